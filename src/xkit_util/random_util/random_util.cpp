#include "xkit_util/random_util/random_util.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include "server_kit/xlog.h"

namespace random_util {

uint64_t DefaultRandomSource::GetCurrentSeed() {
  xlog::Error("defaultRandomSource not support GetCurrentSeed");
  return 0;
}

namespace {

// The generator's bytes, fetched a block at a time: each RAND_bytes call
// checks for a fork with a system call, and a roll draws several values.
// A forked child must never reuse its parent's bytes, so a fork discards
// every thread's block.
std::atomic<uint64_t> g_fork_generation{0};

struct RandomBlock {
  std::array<unsigned char, 256> bytes{};
  std::size_t at = bytes.size();
  uint64_t generation = 0;
};
thread_local RandomBlock t_block;

void FillRandom(unsigned char* buf, std::size_t size) {
  if (RAND_bytes(buf, static_cast<int>(size)) == 1) return;
  // The kernel generator directly; it blocks only before boot-time seeding.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(buf + got, size - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
}

uint64_t NextRandom64() {
  static const bool fork_hook = [] {
    pthread_atfork(nullptr, nullptr,
                   [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)fork_hook;
  RandomBlock& b = t_block;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (b.at + sizeof(uint64_t) > b.bytes.size() || b.generation != generation) {
    FillRandom(b.bytes.data(), b.bytes.size());
    b.at = 0;
    b.generation = generation;
  }
  uint64_t v = 0;
  std::memcpy(&v, b.bytes.data() + b.at, sizeof v);
  // Drawn bytes do not stay in memory.
  std::memset(b.bytes.data() + b.at, 0, sizeof v);
  b.at += sizeof v;
  return v;
}

}  // namespace

double DefaultRandomSource::float64() {
  const uint64_t v = NextRandom64();
  return static_cast<double>(v & ((uint64_t{1} << 53) - 1)) / 9007199254740992.0;
}

int64_t RandUtil::RandomInt64(int64_t b1, int64_t b2) {
  if (b1 == b2) return b1;
  const int64_t lo = b1 < b2 ? b1 : b2;
  const int64_t hi = b1 < b2 ? b2 : b1;
  // The width may exceed int64 for extreme bounds; unsigned keeps it exact.
  const uint64_t width = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (width == 1) return lo;
  const double r = source_->float64();
  uint64_t off = static_cast<uint64_t>(std::floor(r * static_cast<double>(width)));
  if (off >= width) off = width - 1;  // rounding of huge widths
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + off);
}

std::vector<int> RandUtil::RandomWithWeightRepeat(const std::vector<int32_t>& weights, int n) {
  std::vector<int> out;
  // 64-bit sums: many large weights must not wrap around.
  int64_t total = 0;
  for (int32_t w : weights) total += w;
  if (n > 0) out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int64_t a = RandomInt64(0, total);
    int64_t sum = 0;
    for (size_t k = 0; k < weights.size(); ++k) {
      sum += weights[k];
      if (sum > a) {
        out.push_back(static_cast<int>(k));
        break;
      }
    }
  }
  return out;
}

std::string RandUtil::FromAlphabet(const char* alphabet, int64_t size, int len) {
  std::string out;
  if (len <= 0) return out;
  out.reserve(static_cast<size_t>(len));
  for (int i = 0; i < len; ++i) out.push_back(alphabet[RandomInt64(0, size)]);
  return out;
}

std::string RandUtil::RandomSimpleString(int len) {
  return FromAlphabet(kSimpleAlphabet, 62, len);
}

std::string RandUtil::RandomComplexString(int len) {
  return FromAlphabet(kComplexAlphabet, 76, len);
}

RandUtil& Default() {
  static RandUtil instance(std::make_shared<DefaultRandomSource>());
  return instance;
}

}  // namespace random_util
