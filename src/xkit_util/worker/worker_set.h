// The workers of a keyed pool: one thread and one bounded queue each; a key
// always maps to the same worker, so its items run in queuing order.
#pragma once

#include <atomic>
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
        while (auto item = w.queue.Pop()) {
          ++w.processed_count;
          handle_(*item);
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
  const Worker& at(size_t idx) const { return *workers_.at(idx); }

  // One info line per worker with its queue filling.
  void LogDetail() const {
    for (size_t i = 0; i < workers_.size(); ++i) {
      xlog::InfoF("detail list idx:{} --- {}/{}", i, workers_[i]->queue.size(), capacity_);
    }
  }

  // Closes every queue and returns once every queued item has been handled.
  void Stop() {
    std::call_once(stopped_, [&] {
      for (auto& w : workers_) w->queue.Close();
      for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
      }
    });
  }

 private:
  int32_t capacity_;
  std::function<void(Item&)> handle_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::once_flag stopped_;
};

}  // namespace worker
