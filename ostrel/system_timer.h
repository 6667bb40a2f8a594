// Timing tasks on the accelerated game clock. Tasks wait in a timing wheel
// touched only by the module thread; only bucket instants travel through the
// delay queue, whose timer thread hands each due instant to the module loop
// and waits until the loop has processed it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include "ostrel/queue.h"
#include "server_kit/timing_wheel.h"

namespace ostrel {

using server_kit::Runnable;
using server_kit::TimingTask;

// A time-ordered queue of instants with a blocking, clock-aware Pop.
class DelayQueue {
 public:
  using ClockFn = std::function<int64_t()>;
  explicit DelayQueue(ClockFn now);

  void Offer(int64_t expiration);
  // Waits until the head is due by the clock; nothing once cancelled.
  std::optional<int64_t> Pop();
  std::optional<int64_t> Peek();
  void Cancel();
  // Wake a waiting Pop so that it reads the clock again.
  void Refresh();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> pq_;
  bool cancelled_ = false;
  ClockFn now_;
};

// The identity of a timing task: an equal runnable (same type, equal fields)
// at the same instant.
struct TimingTaskKey {
  std::shared_ptr<Runnable> runnable;
  int64_t ExpirationTime;
};

struct TimingTaskCountDetail {
  int64_t inMap = 0;
  int64_t inWheel = 0;
  std::vector<std::vector<int>> levels;
};

class SystemTimer {
 public:
  SystemTimer(int64_t startTime, DelayQueue::ClockFn now);
  ~SystemTimer();
  SystemTimer(const SystemTimer&) = delete;
  SystemTimer& operator=(const SystemTimer&) = delete;

  void Start();
  void Stop();
  void Refresh() { delayQueue_.Refresh(); }
  // Module loop: process one instant taken from ExpirationTime().
  void TimeUp(int64_t expiration);

  std::shared_ptr<TimingTask> RegisterTimingTask(std::shared_ptr<Runnable> r, int64_t expiration);
  bool IsTimingTaskExist(const Runnable& r, int64_t expiration) const;
  std::shared_ptr<TimingTask> UnregisterTimingTask(const Runnable& r, int64_t expiration);
  TimingTaskCountDetail CountDetail() const;

  // Due instants, timer thread to module thread; unbuffered.
  BoundedQueue<int64_t>& ExpirationTime() { return expirationTime_; }

 private:
  struct KeyLess {
    using is_transparent = void;
    struct View {
      const Runnable* r;
      int64_t t;
    };
    static View V(const TimingTaskKey& k) { return {k.runnable.get(), k.ExpirationTime}; }
    static View V(const View& v) { return v; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      View x = V(a), y = V(b);
      if (x.t != y.t) return x.t < y.t;
      return Compare(*x.r, *y.r) < 0;
    }
  };
  void Flush(TimingTask* t);

  DelayQueue delayQueue_;
  server_kit::TimingWheel wheel_;
  BoundedQueue<int64_t> expirationTime_{0};
  BoundedQueue<char> consumed_{0};
  std::map<TimingTaskKey, std::shared_ptr<TimingTask>, KeyLess> timingTaskMap_;
  server_kit::TimingTaskList* taskListInProcess_ = nullptr;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace ostrel
