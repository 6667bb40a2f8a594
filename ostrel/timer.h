// Real-clock timers whose callbacks run on a module thread. A process-wide
// timer thread only queues a fired timer on its dispatcher's ChanTimer; the
// module loop then runs the callback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "ostrel/cron_expr.h"
#include "ostrel/queue.h"

namespace ostrel {

struct TimerState;
using TimerRef = std::shared_ptr<TimerState>;

class Timer {
 public:
  Timer() = default;
  explicit Timer(TimerRef s) : s_(std::move(s)) {}
  // Module thread. A firing already queued then does nothing.
  void Stop();
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  TimerRef s_;
};

class Cron {
 public:
  Cron() = default;
  // Module thread: stop the pending occurrence; no further ones are armed.
  void Stop();

 private:
  friend class Dispatcher;
  struct State;
  std::shared_ptr<State> s_;
};

class Dispatcher {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // `wallClock` (the system clock when empty) places cron occurrences.
  explicit Dispatcher(size_t capacity, WallClock wallClock = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  Timer AfterFunc(std::chrono::milliseconds d, std::function<void()> cb);
  // Occurrences on the wall clock in the machine's local zone, each fired
  // once; the wait between them is measured on the steady clock.
  Cron CronFunc(const CronExpr& expr, std::function<void()> cb);
  Cron CronFuncAtSpecificLocation(const CronExpr& expr, std::function<void()> cb, const date::time_zone* zone);

  // Module loop: run the callback of one fired timer (at most once).
  static void Fire(const TimerRef& t);

  BoundedQueue<TimerRef>& ChanTimer() { return *chanTimer_; }

 private:
  std::shared_ptr<BoundedQueue<TimerRef>> chanTimer_;
  WallClock wallClock_;
};

}  // namespace ostrel
