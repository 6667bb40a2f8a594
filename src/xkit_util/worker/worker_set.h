// The workers of a keyed pool: one thread and one bounded queue each; a key
// always maps to the same worker, so its items run in queuing order.
// Items queued by the workers themselves (a retry from a callback) never
// wait for room, and are still handled while the set stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server_kit/xlog.h"
#include "xkit_util/worker/bounded_queue.h"

namespace worker {

// Worker index of a key: a fixed integer hash.
size_t GetWorkerIdx(uint64_t id, size_t worker_count);

// The worker set whose thread is running here (none outside a worker).
inline thread_local const void* t_current_worker_set = nullptr;

template <typename Item>
class WorkerSet {
 public:
  struct Worker {
    explicit Worker(size_t cap) : queue(cap) {}
    BoundedQueue<Item> queue;
    std::atomic<uint64_t> processed_count{0};
    std::thread thread;
  };

  // Starts count workers (at least one) with capacity slots each; every
  // item taken goes to handle on its worker's thread.
  WorkerSet(int32_t capacity, int32_t count, std::function<void(Item&)> handle)
      : capacity_(capacity > 0 ? capacity : 1), handle_(std::move(handle)) {
    const int32_t n = count > 0 ? count : 1;
    workers_.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      workers_.push_back(std::make_unique<Worker>(static_cast<size_t>(capacity_)));
    }
    for (auto& w : workers_) {
      w->thread = std::thread([this, &w = *w] {
        t_current_worker_set = this;
        while (auto item = w.queue.Pop()) {
          ++w.processed_count;
          handle_(*item);
          Done();
        }
      });
    }
  }
  ~WorkerSet() { Stop(); }
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  int32_t capacity() const { return capacity_; }
  size_t size() const { return workers_.size(); }
  size_t IndexOf(uint64_t id) const { return GetWorkerIdx(id, workers_.size()); }
  Worker& ForKey(uint64_t id) { return *workers_[IndexOf(id)]; }
  // True on a thread of this set: it must never wait for room in a queue,
  // since it may be the only thread that can make it.
  bool OnWorkerThread() const { return t_current_worker_set == this; }

  bool Stopping() const { return stopping_.load(); }

  enum class Room { Wait, Try };
  // Queues an item on w: Wait waits for room, Try gives up when the queue
  // is full (item untouched). A worker of this set never waits (it queues
  // beyond the capacity) and may still queue while the set stops; anyone
  // else is refused once Stop has begun.
  bool Put(Worker& w, Item& item, Room room) {
    const bool own = OnWorkerThread();
    if (!own && stopping_.load()) return false;
    {
      std::lock_guard lk(outstanding_mu_);
      ++outstanding_;
    }
    bool ok = false;
    if (own && room == Room::Wait) {
      ok = w.queue.PushOverCapacity(std::move(item));
    } else if (room == Room::Wait) {
      ok = w.queue.Push(std::move(item));
    } else {
      ok = w.queue.TryPush(item);
    }
    if (!ok) Done();
    return ok;
  }
  const Worker& at(size_t idx) const { return *workers_.at(idx); }

  // One info line per worker with its queue filling.
  void LogDetail() const {
    for (size_t i = 0; i < workers_.size(); ++i) {
      xlog::InfoF("detail list idx:{} --- {}/{}", i, workers_[i]->queue.size(), capacity_);
    }
  }

  // Closes the queues: callers waiting for room are refused, the workers
  // still take what is queued and end once it is handled.
  void CloseQueues() {
    stopping_ = true;
    for (auto& w : workers_) w->queue.Close();
  }

  // Drops every queued item not yet taken by a worker; the number dropped.
  size_t DropQueued() {
    size_t n = 0;
    for (auto& w : workers_) {
      const size_t k = w->queue.Clear();
      n += k;
      for (size_t i = 0; i < k; ++i) Done();
    }
    return n;
  }

  // True once nothing is queued or being handled; false after max.
  bool WaitIdle(std::chrono::milliseconds max) {
    std::unique_lock lk(outstanding_mu_);
    return drained_.wait_for(lk, max, [&] { return outstanding_ == 0; });
  }
  // Queued or being handled (a snapshot).
  size_t Outstanding() {
    std::lock_guard lk(outstanding_mu_);
    return outstanding_;
  }

  // Refuses new items from outside, waits until every queued item (and
  // whatever the workers queued meanwhile) has been handled, then ends the
  // workers.
  void Stop() {
    std::call_once(stopped_, [&] {
      stopping_ = true;
      {
        std::unique_lock lk(outstanding_mu_);
        drained_.wait(lk, [&] { return outstanding_ == 0; });
      }
      for (auto& w : workers_) w->queue.Close();
      for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
      }
    });
  }

 private:
  void Done() {
    std::lock_guard lk(outstanding_mu_);
    if (--outstanding_ == 0) drained_.notify_all();
  }

  int32_t capacity_;
  std::function<void(Item&)> handle_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::once_flag stopped_;
  std::atomic<bool> stopping_{false};
  std::mutex outstanding_mu_;
  std::condition_variable drained_;
  size_t outstanding_ = 0;  // queued or being handled
};

}  // namespace worker
