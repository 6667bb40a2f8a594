// A closable bounded FIFO shared by producers on any thread and one consumer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace worker {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

  // Waits for room; false when the queue is (or gets) closed.
  bool Push(T&& item) {  // item is left untouched when refused
    std::unique_lock lk(mu_);
    ++blocked_;
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    --blocked_;
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Queues even beyond the capacity: for the queue's own consumer thread,
  // which would otherwise wait for room that only it can make.
  bool PushOverCapacity(T&& item) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Queues only when there is room right now.
  bool TryPush(T& item) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The next item; none once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return out;
  }

  // Drops every queued item; the number dropped.
  size_t Clear() {
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lk(mu_);
      dropped.swap(items_);
      not_full_.notify_all();
    }
    return dropped.size();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Producers waiting for room (a snapshot, for status and tests).
  size_t blocked_producers() const {
    std::lock_guard lk(mu_);
    return blocked_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  size_t blocked_ = 0;
  bool closed_ = false;
};

}  // namespace worker
