/*
 * Implements a reader-writer lock and a fixed worker pool, each built on one mutex with condition
 * variables. A submitted task goes into a shared queue, and at most one sleeping worker is picked
 * under the mutex and notified after it is released. Workers leave their loop only when the pool
 * is closed and the queue is empty, so closing drains queued tasks instead of dropping them.
 */
#include "server_login/internal/server_login_mutex/server_login_mutex.h"

#include <algorithm>
#include <exception>

#include "server_kit/stacktrace.h"
#include "server_kit/xlog.h"

namespace server_login_mutex {

void WriterPreferringRWMutex::lock() {
  std::unique_lock lk(mu_);
  // Counted before the wait, so new readers are held back from here on, even while earlier readers
  // still run.
  ++waiting_writers_;
  writers_cv_.wait(lk, [this] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

void WriterPreferringRWMutex::unlock() {
  {
    std::lock_guard lk(mu_);
    writer_ = false;
  }
  // A waiting writer goes first; readers re-check and wait again if so.
  writers_cv_.notify_one();
  readers_cv_.notify_all();
}

void WriterPreferringRWMutex::lock_shared() {
  std::unique_lock lk(mu_);
  readers_cv_.wait(lk, [this] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

void WriterPreferringRWMutex::unlock_shared() {
  bool last = false;
  {
    std::lock_guard lk(mu_);
    last = --readers_ == 0;
  }
  if (last) writers_cv_.notify_one();
}

int WriterPreferringRWMutex::Readers() const {
  std::lock_guard lk(mu_);
  return readers_;
}

int WriterPreferringRWMutex::WaitingWriters() const {
  std::lock_guard lk(mu_);
  return waiting_writers_;
}

WriterPreferringRWMutex& RWMutexForAllLogic() {
  static WriterPreferringRWMutex m;
  return m;
}

WorkerPool::WorkerPool(std::string name, int workers, size_t maxQueued)
    : name_(std::move(name)), max_queued_(maxQueued), beds_(static_cast<size_t>(std::max(workers, 1))) {
  sleeping_.reserve(beds_.size());
  threads_.reserve(beds_.size());
  // beds_ is never resized, so the reference each thread keeps stays valid.
  for (Bed& bed : beds_) threads_.emplace_back([this, &bed] { Loop(bed); });
}

WorkerPool::~WorkerPool() {
  std::vector<Bed*> woken;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    while (Bed* b = TakeSleeper()) woken.push_back(b);
  }
  for (Bed* b : woken) b->cv.notify_one();
  room_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkerPool::Bed* WorkerPool::TakeSleeper() {
  if (sleeping_.empty()) return nullptr;
  Bed* b = sleeping_.back();
  sleeping_.pop_back();
  // Set under mu_ before the notify: a spurious wake-up finds it false and waits on, so the bed is
  // not listed twice.
  b->woken = true;
  return b;
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lk(mu_);
  // Room means an idle worker that no queued task has claimed yet.
  room_cv_.wait(lk, [this] { return closed_ || tasks_.size() < static_cast<size_t>(idle_); });
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  Bed* b = TakeSleeper();
  lk.unlock();
  if (b) b->cv.notify_one();
  return true;
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  Bed* b = nullptr;
  {
    std::lock_guard lk(mu_);
    // With 2 busy workers idle_ is 0, so a bound of 1 accepts a task at queue size 0 and refuses
    // the next at size 1.
    if (closed_ || tasks_.size() >= static_cast<size_t>(idle_) + max_queued_) return false;
    tasks_.push_back(std::move(task));
    b = TakeSleeper();
  }
  if (b) b->cv.notify_one();
  return true;
}

bool WorkerPool::Release(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  closed_ = true;
  room_cv_.notify_all();
  const bool done =
      idle_cv_.wait_for(lk, wait, [this] { return tasks_.empty() && running_ == 0; });
  std::vector<Bed*> woken;
  while (Bed* b = TakeSleeper()) woken.push_back(b);
  lk.unlock();
  for (Bed* b : woken) b->cv.notify_one();
  return done;
}

int WorkerPool::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void WorkerPool::Loop(Bed& bed) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Raised before the queue is looked at, since a waiting Submit needs an idle worker to see
    // room.
    ++idle_;
    room_cv_.notify_one();
    while (tasks_.empty() && !closed_) {
      bed.woken = false;
      sleeping_.push_back(&bed);
      bed.cv.wait(lk, [&bed] { return bed.woken; });
    }
    --idle_;
    if (tasks_.empty()) return;  // closed and drained
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      xlog::ErrorF("worker exits from panic: {}\n{}\n", e.what(), server_kit::StackText(2048));
    } catch (...) {
      xlog::ErrorF("worker exits from panic: {}\n{}\n", "unknown", server_kit::StackText(2048));
    }
    // Destroys the captures outside mu_ and before running_ drops, so a true result from Release
    // means they are gone too.
    task = nullptr;
    lk.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

// The floor of 1 covers a single core and an unknown count, which is reported as 0; a count of 8
// gives 4.
int PasswordHashWorkers() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2)); }

}  // namespace server_login_mutex
