// The login server's two pieces of concurrency plumbing, kept together so the
// rule of who holds what is written once:
//
//   RWMutexForAllLogic  shared     by every client handler on a PkgHandlerPool
//                                  worker, for the handler's whole run (reply
//                                  included), and by the environment route;
//                       exclusive  by the logic thread for the whole handling
//                                  of one bus message (reply callbacks and bus
//                                  handlers replace the registry, the area
//                                  record and the version record).
//   Nothing takes it again inside a handler: the lock is not re-entrant, and a
//   shared re-lock behind a waiting writer would deadlock.
//
// The lock prefers writers: once a bus message waits, new client handlers wait
// behind it, so a steady stream of sign-ins cannot starve bus messages
// (std::shared_mutex over glibc prefers readers). So nothing under the shared
// lock may wait on the logic thread (hand-overs to it never wait for room),
// and pauses that belong to a request (the 500 ms of wallet and LINE
// sign-ins) run on a timer with neither the lock nor a worker held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace server_login_mutex {

class WriterPreferringRWMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // For tests and status lines.
  int Readers() const;
  int WaitingWriters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

WriterPreferringRWMutex& RWMutexForAllLogic();

// A fixed set of workers taking tasks in submission order. Submit waits while
// every worker is busy (nothing is dropped); TrySubmit never waits and queues
// at most `maxQueued` tasks behind busy workers. A task wakes one sleeping
// worker, the one that slept last, and none when none sleeps unwoken: a
// worker back from a task takes the next one without sleeping. A task that
// throws is logged with its stack and the worker goes on.
class WorkerPool {
 public:
  WorkerPool(std::string name, int workers, size_t maxQueued = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once the pool is released.
  bool Submit(std::function<void()> task);
  // False at once when the pool is released or full (the caller refuses).
  bool TrySubmit(std::function<void()> task);
  // Stops taking tasks, waits up to `wait` for the running and queued ones;
  // false on time-out (the workers are then left to finish on their own).
  bool Release(std::chrono::milliseconds wait);

  int Running() const;
  int Size() const { return static_cast<int>(threads_.size()); }

 private:
  // Where one worker sleeps: one waiter per condition, so a wake-up is one
  // futex call (a condition shared by every worker also makes the signaller
  // wait for earlier wakers to leave).
  struct Bed {
    std::condition_variable cv;
    bool woken = false;
  };
  void Loop(Bed& bed);
  // Under mu_: takes the worker that slept last out of sleeping_; null when
  // every idle worker is already woken.
  Bed* TakeSleeper();

  std::string name_;
  const size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable room_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> tasks_;
  // One per worker, kept until the threads are joined: a wake-up may reach a
  // bed after its worker has gone on.
  std::vector<Bed> beds_;
  std::vector<Bed*> sleeping_;
  // Workers waiting for a task, woken or not yet.
  int idle_ = 0;
  int running_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

inline constexpr int kPkgHandlerWorkers = 50;
// Client requests that may wait for a worker before the dispatch refuses
// them: the logic thread never waits on the pool.
inline constexpr size_t kPkgHandlerQueue = 1000;
inline constexpr int kRedisOpWorkers = 50;
// Password hashes run on half the cores at most, so that requests needing no
// hash keep the rest; this many may wait before sign-ins are refused.
int PasswordHashWorkers();
inline constexpr size_t kPasswordHashQueue = 256;

}  // namespace server_login_mutex
