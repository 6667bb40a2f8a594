/*
 * Files each task in the bucket found by dividing its instant by the tick, and passes instants
 * past the current window to a coarser wheel whose tick is this wheel's whole interval. A bucket's
 * instant is offered when it is set to a new value. The caller then fetches the bucket, advances
 * the clock and flushes the bucket through AddOrRun, in that order. Flushing before advancing
 * would put a waiting task back into the same bucket, and Flush would not end.
 */
#include "server_kit/timing_wheel.h"

#include "server_kit/xlog.h"

namespace server_kit {

void TimingTask::Remove() {
  if (list != nullptr) list->Remove(this);
}

// Only unlinks the tasks, which belong to others; their later destructors then find no list to
// touch.
TimingTaskList::~TimingTaskList() {
  while (head_ != nullptr) Remove(head_);
}

void TimingTaskList::Add(TimingTask* t) {
  t->Remove();
  t->prev = tail_;
  t->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = t;
  } else {
    head_ = t;
  }
  tail_ = t;
  t->list = this;
  ++len_;
}

void TimingTaskList::Remove(TimingTask* t) {
  if (t->list != this) return;
  if (t->prev != nullptr) {
    t->prev->next = t->next;
  } else {
    head_ = t->next;
  }
  if (t->next != nullptr) {
    t->next->prev = t->prev;
  } else {
    tail_ = t->prev;
  }
  t->prev = t->next = nullptr;
  t->list = nullptr;
  --len_;
}

void TimingTaskList::Flush(const std::function<void(TimingTask*)>& reinsert) {
  while (head_ != nullptr) {
    TimingTask* t = head_;
    // Unlinked first, so reinsert may file the task in another bucket or destroy it.
    Remove(t);
    reinsert(t);
  }
  ExpirationTime = -1;
}

bool TimingTaskList::SetExpirationTime(int64_t t) {
  if (ExpirationTime == t) return false;
  ExpirationTime = t;
  return true;
}

TimingWheel::TimingWheel(int64_t tickTime, int wheelSize, int64_t startTime, OfferFn offer)
    : tickTime_(tickTime),
      wheelSize_(wheelSize),
      interval_(tickTime * wheelSize),
      currentTime_(startTime - startTime % tickTime),
      lastExecuted_(std::make_shared<CircularBuffer<Executed>>(15)),
      offer_(std::move(offer)) {
  if (!offer_) xlog::Error("must implement the function offerExpirationTime");
  if (startTime == 0) xlog::Fatal("startTime must be greater than 0, example use: now - one years");
  buckets_.reserve(static_cast<size_t>(wheelSize));
  for (int i = 0; i < wheelSize; ++i) buckets_.push_back(std::make_unique<TimingTaskList>(tickTime));
}

bool TimingWheel::AddTimingTask(TimingTask* t) {
  const int64_t e = t->ExpirationTime;
  if (e < currentTime_ + tickTime_) return false;
  // WindowEnd is a multiple of the interval: with tick 1, size 20 and clock 1005 it is 1020, so
  // 1025 goes up a level.
  if (e >= WindowEnd()) {
    AddOverflowWheel();
    return overflow_->AddTimingTask(t);
  }
  int64_t v = e / tickTime_;
  TimingTaskList* b = buckets_[static_cast<size_t>(v % wheelSize_)].get();
  b->Add(t);
  // A second task for the same instant changes nothing here, so it brings no new offer until Flush
  // resets the bucket to -1.
  if (b->SetExpirationTime(v * tickTime_) && offer_) offer_(v * tickTime_);
  return true;
}

bool TimingWheel::AddOrRun(TimingTask* t) {
  if (!t->runnable || !t->runnable->Comparable()) {
    xlog::ErrorF("task.Runnable({}) is not comparable", t->runnable ? t->runnable->TypeName() : "nil");
    return false;
  }
  if (AddTimingTask(t)) return true;
  t->Remove();
  const auto& r = *t->runnable;
  size_t count = lastExecuted_->Count(
      [&](const Executed& x) { return x.expirationTime == t->ExpirationTime && SameTask(*x.runnable, r); });
  // Three equal runs at one instant are let through; the fourth finds a count of 3 and is dropped.
  if (count > 2) {
    xlog::Error("!!!Infinite Loop Warning!!!:", r.TypeName(), r.ValueText(), t->ExpirationTime, count);
    return false;
  }
  // Recorded before running, so a runnable that adds itself again at the same instant is counted.
  lastExecuted_->Push(Executed{t->runnable, t->ExpirationTime});
  // Keep the runnable alive while it runs, even if it unregisters itself.
  std::shared_ptr<Runnable> keep = t->runnable;
  keep->Run(t->ExpirationTime);
  return false;
}

void TimingWheel::AdvanceClock(int64_t t) {
  if (t >= currentTime_ + tickTime_) {
    currentTime_ = t - t % tickTime_;
    if (overflow_) overflow_->AdvanceClock(currentTime_);
  }
}

TimingTaskList* TimingWheel::GetTimingTaskList(int64_t t) {
  // An instant already reached gives null, so a bucket must be fetched before AdvanceClock.
  if (t < currentTime_ + tickTime_) return nullptr;
  if (t >= WindowEnd()) return overflow_ ? overflow_->GetTimingTaskList(t) : nullptr;
  TimingTaskList* b = buckets_[static_cast<size_t>((t / tickTime_) % wheelSize_)].get();
  return b->ExpirationTime == -1 ? nullptr : b;
}

void TimingWheel::AddOverflowWheel() {
  if (overflow_) return;
  overflow_ = std::make_unique<TimingWheel>(interval_, wheelSize_, currentTime_, offer_);
  overflow_->lastExecuted_ = lastExecuted_;
}

TaskCountDetail TimingWheel::GetTaskCountDetail() const {
  TaskCountDetail d;
  for (const TimingWheel* w = this; w != nullptr; w = w->overflow_.get()) {
    std::vector<int> counts;
    counts.reserve(static_cast<size_t>(w->wheelSize_));
    // With tick 20 and clock 1000 this is 50 % 20 = 10, and counting wraps round from there.
    size_t start = static_cast<size_t>((w->currentTime_ / w->tickTime_) % w->wheelSize_);
    for (int i = 0; i < w->wheelSize_; ++i) {
      const auto& b = w->buckets_[(start + static_cast<size_t>(i)) % static_cast<size_t>(w->wheelSize_)];
      counts.push_back(static_cast<int>(b->Len()));
      d.total += static_cast<int64_t>(b->Len());
    }
    d.levels.push_back(std::move(counts));
  }
  return d;
}

}  // namespace server_kit
