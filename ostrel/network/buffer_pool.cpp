#include "ostrel/network/buffer_pool.h"

#include <array>
#include <mutex>

namespace ostrel::network {
namespace {

// Idle buffers kept per class; beyond this a returned buffer is let go, so a
// burst does not pin its peak memory for ever.
constexpr std::size_t kMaxIdle = 4096;

struct Pool {
  std::mutex mu;
  std::vector<Bytes> idle;
};

std::array<Pool, 3>& Pools() {
  static std::array<Pool, 3> pools;
  return pools;
}

int ClassOf(std::size_t size) {
  for (int i = 0; i < 3; ++i) {
    if (size <= kPoolSizes[i]) return i;
  }
  return -1;
}

}  // namespace

Bytes GetBufferPool(std::size_t size) {
  const int c = ClassOf(size);
  if (c < 0) return Bytes(size);
  Pool& p = Pools()[c];
  {
    std::lock_guard lk(p.mu);
    if (!p.idle.empty()) {
      Bytes b = std::move(p.idle.back());
      p.idle.pop_back();
      return b;
    }
  }
  return Bytes(kPoolSizes[c]);
}

void ReturnBufferToPool(std::size_t size, Bytes buffer) {
  const int c = ClassOf(size);
  // A buffer of the wrong length would break the class promise of Get.
  if (c < 0 || buffer.size() != kPoolSizes[c]) return;
  Pool& p = Pools()[c];
  std::lock_guard lk(p.mu);
  if (p.idle.size() < kMaxIdle) p.idle.push_back(std::move(buffer));
}

std::size_t IdleBuffers(std::size_t pool_size) {
  const int c = ClassOf(pool_size);
  if (c < 0) return 0;
  Pool& p = Pools()[c];
  std::lock_guard lk(p.mu);
  return p.idle.size();
}

}  // namespace ostrel::network
