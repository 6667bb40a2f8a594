// Background work whose completion callbacks return to the module thread.
//
// Jobs run on a fixed process-wide pool sized for blocking work (database
// loads, HTTP calls); the callback of every job, also of one that threw, is
// queued for the owning module's loop. A LinearContext is a strand on that
// pool: its jobs run one at a time, in submission order.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "ostrel/queue.h"

namespace ostrel {

using Job = std::function<void()>;
using CallbackFn = std::function<void()>;

// Size of the process-wide job pool; takes effect only before the first job.
void SetBackgroundThreads(size_t n);
// Queue one task on the pool (waits while its bounded queue is full).
void PostToPool(std::function<void()> task);

class LinearContext;

class BackgroundRunner {
 public:
  explicit BackgroundRunner(size_t capacity);
  BackgroundRunner(const BackgroundRunner&) = delete;
  BackgroundRunner& operator=(const BackgroundRunner&) = delete;

  // Owner's thread. The callback may be empty; it is delivered anyway.
  void Go(Job job, CallbackFn cb);
  // Owner's loop: one callback taken from ChanCb.
  void Cb(CallbackFn& cb);
  // Wait for every outstanding callback and run it.
  void Close();
  bool Idle() const;
  int PendingGo() const { return pendingGo_; }
  LinearContext NewLinearContext();

  BoundedQueue<CallbackFn>& ChanCb() { return *chanCb_; }

 private:
  friend class LinearContext;
  std::shared_ptr<BoundedQueue<CallbackFn>> chanCb_;
  int pendingGo_ = 0;
};

// A handle; copies share one strand.
class LinearContext {
 public:
  // Owner's thread.
  void Go(Job job, CallbackFn cb);

 private:
  friend class BackgroundRunner;
  struct Strand;
  LinearContext(BackgroundRunner* g, std::shared_ptr<Strand> s) : g_(g), s_(std::move(s)) {}
  BackgroundRunner* g_;
  std::shared_ptr<Strand> s_;
};

}  // namespace ostrel
