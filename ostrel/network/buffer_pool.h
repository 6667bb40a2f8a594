// Reusable byte buffers in three size classes (2048, 8192, 32768 bytes), shared
// by every thread. Compression, decompression and outgoing frames take their
// buffers here so the steady state allocates nothing per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace ostrel::network {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPoolSizes[] = {2048, 8192, 32768};

// A buffer whose length is its class size (2048, 8192 or 32768) for sizes up
// to 32768, else a fresh buffer of exactly `size` bytes.
Bytes GetBufferPool(std::size_t size);
// Gives a buffer back under the size it was taken with; sizes above 32768
// drop it.
void ReturnBufferToPool(std::size_t size, Bytes buffer);

// Idle buffers currently held by the pool of that class (for tests).
std::size_t IdleBuffers(std::size_t pool_size);

// A pooled buffer with a used length; goes back to its pool when destroyed.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  explicit PooledBuffer(std::size_t size) : storage_(GetBufferPool(size)), size_(size) {}
  // Adopts a buffer; it joins a pool later only if its length is a class size.
  PooledBuffer(Bytes storage, std::size_t size)
      : storage_(std::move(storage)), size_(size <= storage_.size() ? size : storage_.size()) {}
  PooledBuffer(PooledBuffer&& o) noexcept
      : storage_(std::move(o.storage_)), size_(std::exchange(o.size_, 0)) {}
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      storage_ = std::move(o.storage_);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { Release(); }

  std::uint8_t* data() { return storage_.data(); }
  const std::uint8_t* data() const { return storage_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Shrinks the used length (never beyond the storage).
  void resize(std::size_t n) { size_ = n <= storage_.size() ? n : storage_.size(); }
  std::span<std::uint8_t> span() { return {storage_.data(), size_}; }
  std::span<const std::uint8_t> span() const { return {storage_.data(), size_}; }

 private:
  void Release() {
    if (!storage_.empty()) {
      const std::size_t n = storage_.size();  // before the move below empties it
      ReturnBufferToPool(n, std::move(storage_));
    }
    storage_ = Bytes{};
    size_ = 0;
  }
  Bytes storage_;
  std::size_t size_ = 0;
};

}  // namespace ostrel::network
