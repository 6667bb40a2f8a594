// Bounded hand-off queues between threads, and the waker an event loop
// sleeps on while it polls several of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel {

// Wakes one loop that serves several queues. Queues bump the generation on
// every push and close; the loop samples it before polling, so a push that
// lands between the poll and the wait is never missed. The condition
// variable is signalled only while the loop sleeps: the generation and the
// sleeping flag are sequentially consistent, so either the notifier sees the
// flag or the loop sees the new generation before it waits.
class Waker {
 public:
  void Notify() {
    gen_.fetch_add(1);
    if (!sleeping_.load()) return;
    { std::lock_guard lk(mu_); }  // the loop is inside wait, or has seen the generation
    cv_.notify_all();
  }
  uint64_t Generation() const { return gen_.load(); }
  // Spins for at most `spin` (a hand-off answered within microseconds costs
  // no sleep and no wake-up), then sleeps until the generation moves.
  void WaitChange(uint64_t seen, std::chrono::nanoseconds spin = {}) {
    if (spin.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + spin;
      for (int i = 1;; ++i) {
        if (gen_.load(std::memory_order_relaxed) != seen) return;
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        CpuRelax();
      }
    }
    std::unique_lock lk(mu_);
    sleeping_.store(true);
    cv_.wait(lk, [&] { return gen_.load() != seen; });
    sleeping_.store(false);
  }

 private:
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> gen_{0};
  std::atomic<bool> sleeping_{false};
};

// A multi-producer, multi-consumer FIFO of at most `capacity` elements.
// Capacity 0 is a rendezvous: Push returns only once a consumer took the
// element. Storage is a ring that grows on demand up to the capacity and is
// then reused, so steady traffic does not allocate.
template <typename T>
class BoundedQueue {
 public:
  using value_type = T;
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return capacity_; }

  // Waits while full. False when the queue is closed (the element is dropped).
  bool Push(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || size_ < Limit(); });
    if (closed_) return false;
    PutLocked(std::move(v));
    if (capacity_ == 0) return AwaitTaken(lk, std::nullopt, nullptr) == PushResult::kOk;
    Wake(lk);
    return true;
  }

  enum class PushResult { kOk, kTimeout, kClosed };
  // Waits at most `wait` for room (and, unbuffered, for a consumer to take
  // the element). On kTimeout and kClosed `v` is left untouched.
  template <typename Rep, typename Period>
  PushResult PushFor(T& v, std::chrono::duration<Rep, Period> wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock lk(mu_);
    if (!not_full_.wait_until(lk, until, [&] { return closed_ || size_ < Limit(); })) return PushResult::kTimeout;
    if (closed_) return PushResult::kClosed;
    if (capacity_ == 0) {
      PutLocked(std::move(v));
      return AwaitTaken(lk, until, &v);
    }
    PutLocked(std::move(v));
    Wake(lk);
    return PushResult::kOk;
  }

  // Never waits. On failure (full, or closed) `v` is left untouched.
  bool TryPush(T& v) {
    std::unique_lock lk(mu_);
    if (closed_ || capacity_ == 0 || size_ >= capacity_) return false;
    PutLocked(std::move(v));
    Wake(lk);
    return true;
  }

  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    if (size_ == 0) return std::nullopt;
    return TakeLocked(lk);
  }

  // Takes up to `max` elements in one lock and appends them to `out` in
  // order; the number taken.
  size_t TryPopMany(std::vector<T>& out, size_t max) {
    std::unique_lock lk(mu_);
    const size_t n = std::min(size_, max);
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(ring_[head_]));
      ring_[head_] = T{};
      head_ = (head_ + 1) % ring_.size();
    }
    size_ -= n;
    popped_ += n;
    lk.unlock();
    if (n == 0) return 0;
    if (n == 1) {
      not_full_.notify_one();
    } else {
      not_full_.notify_all();
    }
    if (capacity_ == 0) taken_cv_.notify_all();
    return n;
  }

  // Waits for an element; nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || size_ > 0; });
    if (size_ == 0) return std::nullopt;
    return TakeLocked(lk);
  }

  // Later pushes fail and waiting producers are released; what is queued
  // stays and can still be taken.
  void Close() {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    not_full_.notify_all();
    taken_cv_.notify_all();
    Wake(lk);
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return size_;
  }

  // The loop that polls this queue; set before traffic starts.
  void SetWaker(std::shared_ptr<Waker> w) {
    std::lock_guard lk(mu_);
    waker_ = std::move(w);
  }

 private:
  size_t Limit() const { return capacity_ == 0 ? 1 : capacity_; }

  void PutLocked(T&& v) {
    if (size_ == ring_.size()) Grow();
    ring_[(head_ + size_) % ring_.size()] = std::move(v);
    ++size_;
    ++pushed_;
  }

  void Grow() {
    size_t n = ring_.empty() ? std::min<size_t>(Limit(), 64) : std::min(ring_.size() * 2, Limit());
    if (n <= ring_.size()) n = ring_.size() + 1;
    std::vector<T> next(n);
    for (size_t i = 0; i < size_; ++i) next[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(next);
    head_ = 0;
  }

  // Unbuffered hand-off: the element was just put; wait until a consumer took
  // it. When the queue closes (or the deadline passes) first, the element is
  // withdrawn, so nothing stale stays behind for a later Close to answer; it
  // goes back through `back` when given.
  PushResult AwaitTaken(std::unique_lock<std::mutex>& lk,
                        std::optional<std::chrono::steady_clock::time_point> until, T* back) {
    uint64_t ticket = pushed_;
    Wake(lk);
    lk.lock();
    auto done = [&] { return closed_ || popped_ >= ticket; };
    if (until) {
      taken_cv_.wait_until(lk, *until, done);
    } else {
      taken_cv_.wait(lk, done);
    }
    if (popped_ >= ticket) return PushResult::kOk;
    // Capacity 0 holds one element at a time: ours is at the head.
    if (back != nullptr) *back = std::move(ring_[head_]);
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    --size_;
    ++popped_;
    not_full_.notify_one();
    return closed_ ? PushResult::kClosed : PushResult::kTimeout;
  }

  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lk) {
    std::optional<T> out(std::move(ring_[head_]));
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    --size_;
    ++popped_;
    lk.unlock();
    not_full_.notify_one();
    if (capacity_ == 0) taken_cv_.notify_all();
    return out;
  }

  // Called with the lock held; releases it. The condition variable is
  // signalled before the unlock: once a consumer can take the element, its
  // owner may destroy the queue, so a producer touches nothing of it after
  // the unlock (the waker is kept alive by the copy).
  void Wake(std::unique_lock<std::mutex>& lk) {
    std::shared_ptr<Waker> w = waker_;
    not_empty_.notify_one();
    lk.unlock();
    if (w != nullptr) w->Notify();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_cv_;
  std::vector<T> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  bool closed_ = false;
  std::shared_ptr<Waker> waker_;
};

}  // namespace ostrel
