/*
 * Runs jobs on one shared pool of detached threads and brings their callbacks back through a queue
 * that the owner drains. Go raises pendingGo_ on the owner's thread, a worker runs the job and
 * pushes the callback, and Cb runs it and lowers the count, so the counter needs no lock. A
 * LinearContext first puts its jobs in a Strand, which has at most one pool task posted or running
 * at a time.
 */
#include "ostrel/go.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ostrel/fault.h"
#include "ostrel/log.h"

namespace ostrel {

namespace {
std::atomic<size_t> g_threads{64};

class Pool {
 public:
  explicit Pool(size_t n) : q_(100000) {
    for (size_t i = 0; i < n; ++i) {
      std::thread([this] {
        while (auto t = q_.Pop()) (*t)();
      }).detach();
    }
  }
  void Post(std::function<void()> t) { q_.Push(std::move(t)); }

 private:
  BoundedQueue<std::function<void()>> q_;
};

// Never destroyed: workers may still be blocked in a job at process exit.
Pool& ThePool() {
  // A setting of 0 still gives one worker, since without any no posted task would run.
  static Pool& pool = *new Pool(std::max<size_t>(1, g_threads.load()));
  return pool;
}

void RunJob(const Job& job) {
  try {
    if (job) job();
  } catch (...) {
    LogErrorF("{}", FaultWithStack());
  }
}
}  // namespace

void SetBackgroundThreads(size_t n) { g_threads = n; }
void PostToPool(std::function<void()> task) { ThePool().Post(std::move(task)); }

BackgroundRunner::BackgroundRunner(size_t capacity)
    : chanCb_(std::make_shared<BoundedQueue<CallbackFn>>(capacity)) {}

void BackgroundRunner::Go(Job job, CallbackFn cb) {
  ++pendingGo_;
  PostToPool([q = chanCb_, job = std::move(job), cb = std::move(cb)]() mutable {
    RunJob(job);
    // Pushed even after a job that threw, because Close waits for one callback per counted job.
    q->Push(std::move(cb));
  });
}

void BackgroundRunner::Cb(CallbackFn& cb) {
  try {
    if (cb) cb();
  } catch (...) {
    LogErrorF("{}", FaultWithStack());
  }
  // Lowered after the callback, so a job it starts is already counted: 1 becomes 2, then 1, and
  // Close keeps waiting.
  --pendingGo_;
}

void BackgroundRunner::Close() {
  LogInfoF("BackgroundRunner closing, pendingGo: {}", pendingGo_);
  int n = 0;
  while (pendingGo_ > 0) {
    LogInfoF("go close {}/{}", ++n, pendingGo_);
    auto cb = chanCb_->Pop();
    if (!cb) break;
    Cb(*cb);
  }
}

bool BackgroundRunner::Idle() const {
  if (pendingGo_ < 0) {
    LogErrorF("pendingGo < 0");
    return true;
  }
  return pendingGo_ == 0;
}

struct LinearContext::Strand {
  std::shared_ptr<BoundedQueue<CallbackFn>> chanCb;
  std::mutex mu;
  std::deque<std::pair<Job, CallbackFn>> linearGo;
  bool running = false;

  // One job per pool task, then hand the strand back to the pool, so a long
  // queue of one context does not hold a worker for ever.
  static void Step(const std::shared_ptr<Strand>& self) {
    std::pair<Job, CallbackFn> e;
    {
      std::lock_guard lk(self->mu);
      e = std::move(self->linearGo.front());
      self->linearGo.pop_front();
    }
    RunJob(e.first);
    // Queued before the next Step is posted, so one context's callbacks also arrive in submission
    // order.
    self->chanCb->Push(std::move(e.second));
    {
      std::lock_guard lk(self->mu);
      // Tested under the lock that Go takes to append: a job added earlier is seen here, and one
      // added later finds running false and posts a new Step.
      if (self->linearGo.empty()) {
        self->running = false;
        return;
      }
    }
    PostToPool([self] { Step(self); });
  }
};

LinearContext BackgroundRunner::NewLinearContext() {
  auto s = std::make_shared<LinearContext::Strand>();
  s->chanCb = chanCb_;
  return LinearContext(this, std::move(s));
}

void LinearContext::Go(Job job, CallbackFn cb) {
  ++g_->pendingGo_;
  bool start = false;
  {
    std::lock_guard lk(s_->mu);
    s_->linearGo.emplace_back(std::move(job), std::move(cb));
    if (!s_->running) start = s_->running = true;
  }
  if (start) PostToPool([s = s_] { LinearContext::Strand::Step(s); });
}

}  // namespace ostrel
