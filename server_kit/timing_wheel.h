// Hierarchical timing wheel: tasks at millisecond instants, inserted and
// removed in constant time. Each bucket hands only its instant to the outside
// (the offer function); coarse levels are re-sorted into finer ones as time
// advances. Used on one thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "server_kit/circular_buffer.h"
#include "server_kit/runnable.h"

namespace server_kit {

class TimingTaskList;

// A task lives in at most one bucket list; the links are intrusive so that
// adding and removing never allocate.
struct TimingTask {
  TimingTask(std::shared_ptr<Runnable> r, int64_t t) : runnable(std::move(r)), ExpirationTime(t) {}
  TimingTask(const TimingTask&) = delete;
  TimingTask& operator=(const TimingTask&) = delete;
  ~TimingTask() { Remove(); }

  // Unlink from the list it is in, if any.
  void Remove();
  TimingTaskList* List() const { return list; }

  std::shared_ptr<Runnable> runnable;
  int64_t ExpirationTime;

 private:
  friend class TimingTaskList;
  TimingTask* prev = nullptr;
  TimingTask* next = nullptr;
  TimingTaskList* list = nullptr;
};

class TimingTaskList {
 public:
  explicit TimingTaskList(int64_t duration) : Duration(duration) {}
  TimingTaskList(const TimingTaskList&) = delete;
  TimingTaskList& operator=(const TimingTaskList&) = delete;
  ~TimingTaskList();

  void Add(TimingTask* t);
  void Remove(TimingTask* t);
  // Take the tasks out one by one, oldest first, and hand each to `reinsert`;
  // then the bucket is empty with instant -1. Tasks unlinked by `reinsert`
  // itself are simply not seen.
  void Flush(const std::function<void(TimingTask*)>& reinsert);
  bool SetExpirationTime(int64_t t);
  bool ContainsExpirationTime(int64_t t) const {
    return ExpirationTime != -1 && ExpirationTime <= t && t < ExpirationTime + Duration;
  }
  size_t Len() const { return len_; }
  TimingTask* Front() const { return head_; }

  int64_t ExpirationTime = -1;
  const int64_t Duration;

 private:
  TimingTask* head_ = nullptr;
  TimingTask* tail_ = nullptr;
  size_t len_ = 0;
};

struct TaskCountDetail {
  int64_t total = 0;
  std::vector<std::vector<int>> levels;  // finest level first, from the current bucket on
};

class TimingWheel {
 public:
  using OfferFn = std::function<void(int64_t)>;

  TimingWheel(int64_t tickTime, int wheelSize, int64_t startTime, OfferFn offer);

  // False when the task is already due.
  bool AddTimingTask(TimingTask* t);
  // Insert, or run at once when due; true only when the task now waits.
  bool AddOrRun(TimingTask* t);
  void AdvanceClock(int64_t t);
  TimingTaskList* GetTimingTaskList(int64_t t);
  void AddOverflowWheel();
  TaskCountDetail GetTaskCountDetail() const;

  int64_t TickTime() const { return tickTime_; }
  int64_t CurrentTime() const { return currentTime_; }
  TimingWheel* Overflow() const { return overflow_.get(); }

 private:
  struct Executed {
    std::shared_ptr<Runnable> runnable;
    int64_t expirationTime = 0;
  };
  int64_t WindowEnd() const { return currentTime_ - currentTime_ % interval_ + interval_; }

  const int64_t tickTime_;
  const int wheelSize_;
  const int64_t interval_;
  int64_t currentTime_;
  std::vector<std::unique_ptr<TimingTaskList>> buckets_;
  std::unique_ptr<TimingWheel> overflow_;
  std::shared_ptr<CircularBuffer<Executed>> lastExecuted_;  // shared by all levels
  OfferFn offer_;
};

}  // namespace server_kit
