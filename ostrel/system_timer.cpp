/*
 * Carries due instants from the timing wheel to the module thread and runs their tasks there. The
 * wheel offers a bucket's instant to the delay queue; the timer thread pops it once due, pushes it
 * to expirationTime_ and blocks on consumed_ until TimeUp is done with it. TimeUp advances the
 * wheel and flushes that bucket, where AddOrRun runs a task or puts it back. timingTaskMap_ owns
 * the waiting tasks, while the wheel is handed raw pointers.
 */
#include "ostrel/system_timer.h"

#include <chrono>

#include "ostrel/fault.h"
#include "ostrel/log.h"

namespace ostrel {

DelayQueue::DelayQueue(ClockFn now) : now_(std::move(now)) {}

void DelayQueue::Offer(int64_t expiration) {
  std::lock_guard lk(mu_);
  pq_.push(expiration);
  // With 500 at the head, offering 300 wakes Pop to shorten its wait; offering 700 leaves that
  // wait as it is.
  if (pq_.top() == expiration) cv_.notify_all();
}

std::optional<int64_t> DelayQueue::Pop() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Tested before the head, so cancelling drops even instants that are already due.
    if (cancelled_) return std::nullopt;
    if (pq_.empty()) {
      cv_.wait(lk);
      continue;
    }
    int64_t wait = pq_.top() - now_();
    if (wait <= 0) {
      int64_t t = pq_.top();
      pq_.pop();
      return t;
    }
    // A wake only leads to a new reading of the clock: head 5000 at clock 4200 waits up to 800 ms,
    // less if Refresh or an earlier offer cuts in.
    cv_.wait_for(lk, std::chrono::milliseconds(wait));
  }
}

std::optional<int64_t> DelayQueue::Peek() {
  std::lock_guard lk(mu_);
  if (pq_.empty()) return std::nullopt;
  return pq_.top();
}

void DelayQueue::Cancel() {
  std::lock_guard lk(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

void DelayQueue::Refresh() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

SystemTimer::SystemTimer(int64_t startTime, DelayQueue::ClockFn now)
    : delayQueue_(std::move(now)), wheel_(1, 20, startTime, [this](int64_t t) { delayQueue_.Offer(t); }) {}

SystemTimer::~SystemTimer() { Stop(); }

void SystemTimer::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] {
    while (auto t = delayQueue_.Pop()) {
      if (!expirationTime_.Push(*t)) break;
      if (!consumed_.Pop()) break;
    }
    expirationTime_.Close();
  });
}

void SystemTimer::Stop() {
  if (!started_) return;
  started_ = false;
  // The timer thread may be blocked in Pop or on either handoff queue; all three waits must end
  // before the join, or it would hang.
  delayQueue_.Cancel();
  expirationTime_.Close();
  consumed_.Close();
  thread_.join();
  LogInfoF("system timer stopped");
}

void SystemTimer::Flush(TimingTask* raw) {
  // The map owns the task; hold it while it may run and unregister itself.
  std::shared_ptr<TimingTask> hold;
  TimingTaskKey probe{raw->runnable, raw->ExpirationTime};
  auto it = timingTaskMap_.find(probe);
  if (it != timingTaskMap_.end() && it->second.get() == raw) hold = it->second;
  bool kept = false;
  try {
    kept = wheel_.AddOrRun(raw);
  } catch (...) {
    LogErrorF("error {}", FaultWithStack());
  }
  if (kept) return;
  // Ran, was refused or threw: it no longer waits, so its key goes.
  it = timingTaskMap_.find(probe);
  // The pointer test spares an equal task that was registered under this key during the run.
  if (it != timingTaskMap_.end() && it->second.get() == raw) timingTaskMap_.erase(it);
}

void SystemTimer::TimeUp(int64_t expiration) {
  std::string fault;
  try {
    auto head = delayQueue_.Peek();
    // If 3000 was offered after 5000 was popped, 5000 goes back and 3000 is fetched first.
    if (head && *head < expiration) {
      // An earlier bucket was offered after this instant was popped: keep
      // buckets in time order.
      delayQueue_.Offer(expiration);
    } else {
      server_kit::TimingTaskList* b = wheel_.GetTimingTaskList(expiration);
      wheel_.AdvanceClock(expiration);
      if (b != nullptr) {
        taskListInProcess_ = b;
        b->Flush([this](TimingTask* t) { Flush(t); });
      }
    }
  } catch (...) {
    fault = FaultWithStack();
  }
  taskListInProcess_ = nullptr;
  // Release the timer thread for the next instant before anything else.
  if (started_) consumed_.Push(0);
  if (!fault.empty()) LogErrorF("error {}", fault);
}

std::shared_ptr<TimingTask> SystemTimer::RegisterTimingTask(std::shared_ptr<Runnable> r, int64_t expiration) {
  auto task = std::make_shared<TimingTask>(std::move(r), expiration);
  // Only a task the wheel keeps gets a key; one that ran at once or was refused is still returned.
  if (wheel_.AddOrRun(task.get())) {
    timingTaskMap_.insert_or_assign(TimingTaskKey{task->runnable, expiration}, task);
  }
  return task;
}

bool SystemTimer::IsTimingTaskExist(const Runnable& r, int64_t expiration) const {
  return timingTaskMap_.find(KeyLess::View{&r, expiration}) != timingTaskMap_.end();
}

std::shared_ptr<TimingTask> SystemTimer::UnregisterTimingTask(const Runnable& r, int64_t expiration) {
  auto it = timingTaskMap_.find(KeyLess::View{&r, expiration});
  if (it == timingTaskMap_.end()) {
    LogErrorF("timing task ({} {}, {}) not found", r.TypeName(), r.ValueText(), expiration);
    return nullptr;
  }
  // Moved out before the erase, so the task is still alive for Remove().
  auto task = std::move(it->second);
  timingTaskMap_.erase(it);
  task->Remove();
  return task;
}

TimingTaskCountDetail SystemTimer::CountDetail() const {
  auto d = wheel_.GetTaskCountDetail();
  return TimingTaskCountDetail{static_cast<int64_t>(timingTaskMap_.size()), d.total, std::move(d.levels)};
}

}  // namespace ostrel
