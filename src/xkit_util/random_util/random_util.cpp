#include "xkit_util/random_util/random_util.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cmath>
#include <cstring>

#include "server_kit/xlog.h"

namespace random_util {

uint64_t DefaultRandomSource::GetCurrentSeed() {
  xlog::Error("defaultRandomSource not support GetCurrentSeed");
  return 0;
}

double DefaultRandomSource::float64() {
  uint64_t v = 0;
  unsigned char buf[sizeof v];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    // The kernel generator directly; it blocks only before boot-time seeding.
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  std::memcpy(&v, buf, sizeof v);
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
