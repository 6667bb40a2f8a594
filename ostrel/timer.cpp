#include "ostrel/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "ostrel/fault.h"
#include "ostrel/log.h"

namespace ostrel {

using Clock = std::chrono::steady_clock;

struct TimerState {
  std::function<void()> cb;  // module thread only
  // Weak: a fired timer waits in this queue, so a strong pointer would be a
  // cycle that keeps the callback (and what it holds) once the module is gone.
  std::weak_ptr<BoundedQueue<TimerRef>> target;
  // Guarded by the wheel's mutex.
  bool armed = false;
  std::multimap<Clock::time_point, TimerRef>::iterator pos;
};

namespace {
// The one platform timer thread: fires timers in deadline order by handing
// them to their dispatcher's queue.
class TimerThread {
 public:
  TimerThread() {
    std::thread([this] { Loop(); }).detach();
  }
  void Arm(const TimerRef& t, Clock::time_point when) {
    std::lock_guard lk(mu_);
    t->armed = true;
    t->pos = timers_.emplace(when, t);
    if (t->pos == timers_.begin()) cv_.notify_one();
  }
  void Disarm(const TimerRef& t) {
    std::lock_guard lk(mu_);
    if (!t->armed) return;
    t->armed = false;
    timers_.erase(t->pos);
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      TimerRef t = std::move(first->second);
      timers_.erase(first);
      t->armed = false;
      lk.unlock();
      if (auto q = t->target.lock()) q->Push(std::move(t));  // waits while the module's queue is full
      t.reset();  // a callback is released here, off the lock, when nobody takes it
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, TimerRef> timers_;
};

// Never destroyed: its thread runs until the process ends.
TimerThread& Timers() {
  static TimerThread& t = *new TimerThread();
  return t;
}

const date::time_zone* MachineZone() {
  static const date::time_zone* z = [] {
    try {
      return date::current_zone();
    } catch (...) {
      return date::locate_zone("UTC");
    }
  }();
  return z;
}
}  // namespace

void Timer::Stop() {
  if (!s_) return;
  Timers().Disarm(s_);
  s_->cb = nullptr;
}

struct Cron::State {
  Timer t;
  bool stopped = false;
};

void Cron::Stop() {
  if (!s_) return;
  s_->stopped = true;
  s_->t.Stop();
}

Dispatcher::Dispatcher(size_t capacity, WallClock wallClock)
    : chanTimer_(std::make_shared<BoundedQueue<TimerRef>>(capacity)),
      wallClock_(wallClock ? std::move(wallClock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

Timer Dispatcher::AfterFunc(std::chrono::milliseconds d, std::function<void()> cb) {
  auto s = std::make_shared<TimerState>();
  s->cb = std::move(cb);
  s->target = chanTimer_;
  Timers().Arm(s, Clock::now() + d);
  return Timer(s);
}

void Dispatcher::Fire(const TimerRef& t) {
  auto cb = std::move(t->cb);
  t->cb = nullptr;
  if (!cb) return;
  try {
    cb();
  } catch (...) {
    LogErrorF("{}", FaultWithStack());
  }
}

Cron Dispatcher::CronFunc(const CronExpr& expr, std::function<void()> cb) {
  return CronFuncAtSpecificLocation(expr, std::move(cb), MachineZone());
}

Cron Dispatcher::CronFuncAtSpecificLocation(const CronExpr& expr, std::function<void()> cb,
                                            const date::time_zone* zone) {
  using namespace std::chrono;
  Cron c;
  const auto now = floor<milliseconds>(wallClock_());
  const auto first = expr.Next(now, zone);
  if (!first) return c;
  c.s_ = std::make_shared<Cron::State>();
  // The re-arming callback holds the state weakly: a dropped Cron handle
  // still fires (the timer owns the callback), a stopped one never re-arms.
  auto arm = std::make_shared<std::function<void(sys_seconds)>>();
  auto state = c.s_;
  *arm = [this, expr, zone, cb = std::move(cb), state, arm_w = std::weak_ptr(arm)](sys_seconds due) {
    if (state->stopped) return;
    // Occurrences are taken on the wall clock only; the steady wait may end
    // before the wall clock reaches `due`, so the next one is sought after
    // `due` as well as after now, and `due` never comes round twice.
    const auto now = floor<milliseconds>(wallClock_());
    if (auto n = expr.Next(std::max(now, time_point_cast<milliseconds>(due)), zone)) {
      if (auto a = arm_w.lock()) {
        state->t = AfterFunc(duration_cast<milliseconds>(*n - now), [a, at = *n] { (*a)(at); });
      }
    }
    cb();
  };
  c.s_->t = AfterFunc(duration_cast<milliseconds>(*first - now), [arm, at = *first] { (*arm)(at); });
  return c;
}

}  // namespace ostrel
