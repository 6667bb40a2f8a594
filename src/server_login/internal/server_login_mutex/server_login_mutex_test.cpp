/*
 * Exercises the lock's writer preference and the pool's waiting, bounds, order and draining with
 * real threads. Where a test needs a known state, it holds the lock or parks workers on a promise
 * used as a gate, then polls the counters until they show that state before acting. The checks
 * that something has not happened follow a fixed 30 ms sleep, so a slow machine does not make them
 * fail.
 */
#include "server_login/internal/server_login_mutex/server_login_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace server_login_mutex {
namespace {

using namespace std::chrono_literals;

// The predicate runs on the calling thread about every millisecond while others change the state,
// so it must read atomics or take a lock. It is tried before the deadline is checked, so a
// condition that already holds succeeds whatever the limit.
template <typename Pred>
bool WaitFor(Pred p, std::chrono::milliseconds max = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + max;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A waiting writer holds back readers that arrive after it; the readers that
// were already in finish first, then the writer, then the late reader.
TEST(WriterPreferringRWMutex, WaitingWriterHoldsBackNewReaders) {
  WriterPreferringRWMutex m;
  m.lock_shared();  // a running client handler

  std::atomic<bool> writer_in{false};
  auto writer = std::async(std::launch::async, [&] {
    std::unique_lock lk(m);
    writer_in = true;
    // Keeps writer_in true for a while, so a reader admitted alongside the writer would be likely
    // to see it.
    std::this_thread::sleep_for(20ms);
    writer_in = false;
  });
  // The writer must be queued before the late reader starts, or that reader could rightly join the
  // first one.
  ASSERT_TRUE(WaitFor([&] { return m.WaitingWriters() == 1; }));

  std::atomic<bool> late_reader_in{false};
  std::atomic<bool> saw_writer{false};
  auto late_reader = std::async(std::launch::async, [&] {
    std::shared_lock lk(m);
    late_reader_in = true;
    saw_writer = writer_in.load();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(late_reader_in) << "a new reader overtook the waiting writer";
  EXPECT_FALSE(writer_in);

  m.unlock_shared();
  writer.get();
  late_reader.get();
  EXPECT_TRUE(late_reader_in);
  EXPECT_FALSE(saw_writer);
}

TEST(WriterPreferringRWMutex, ReadersShareWhenNoWriterWaits) {
  WriterPreferringRWMutex m;
  std::shared_lock a(m);
  auto other = std::async(std::launch::async, [&] {
    std::shared_lock b(m);
    // Evaluated while b is still held, and a is held by the main thread throughout, hence exactly
    // 2.
    return m.Readers();
  });
  EXPECT_EQ(other.get(), 2);
}

TEST(WorkerPool, SubmitWaitsWhileEveryWorkerIsBusy) {
  WorkerPool pool("t", 2);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  ASSERT_TRUE(pool.Submit([open] { open.wait(); }));
  ASSERT_TRUE(pool.Submit([open] { open.wait(); }));
  // Submit returns once a task is queued, not started. With both running, no worker is idle and
  // the third Submit has to wait.
  ASSERT_TRUE(WaitFor([&] { return pool.Running() == 2; }));

  std::atomic<bool> third_submitted{false};
  auto submitter = std::async(std::launch::async, [&] {
    pool.Submit([] {});
    third_submitted = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(third_submitted);
  // Must come before submitter.get(): the third Submit cannot return until a gated worker is free.
  gate.set_value();
  submitter.get();
  EXPECT_TRUE(third_submitted);
}

TEST(WorkerPool, TrySubmitQueuesUpToItsBoundAndNeverWaits) {
  WorkerPool pool("t", 2, 1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  auto blocked = [open, &ran] {
    open.wait();
    ++ran;
  };
  // Submit waits for idle workers (they may still be starting).
  ASSERT_TRUE(pool.Submit(blocked));
  ASSERT_TRUE(pool.Submit(blocked));
  ASSERT_TRUE(WaitFor([&] { return pool.Running() == 2; }));
  EXPECT_TRUE(pool.TrySubmit(blocked)) << "one may wait behind the busy workers";
  EXPECT_FALSE(pool.TrySubmit(blocked)) << "beyond the bound: refused at once";
  gate.set_value();
  EXPECT_TRUE(WaitFor([&] { return ran == 3; }));
}

// Tasks start in submission order; the queue behind busy workers keeps its
// bound; and a task handed to a sleeping pool is never left unwoken, whether
// the workers sleep (one task at a time) or are busy (a burst from two threads).
TEST(WorkerPool, TasksStartInOrderWithinTheBoundAndNoneIsLeftAsleep) {
  WorkerPool one("t", 1, 3);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  ASSERT_TRUE(one.Submit([open] { open.wait(); }));
  ASSERT_TRUE(WaitFor([&] { return one.Running() == 1; }));
  std::mutex mu;
  std::vector<int> started;
  auto record = [&](int i) {
    return [&, i] {
      std::lock_guard lk(mu);
      started.push_back(i);
    };
  };
  // The one worker is busy, so these find queue sizes 0, 1 and 2, all below the bound of 3; the
  // next finds 3 and is refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(one.TrySubmit(record(i))) << i;
  EXPECT_FALSE(one.TrySubmit(record(3))) << "beyond the bound: refused at once";
  gate.set_value();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return started.size() == 3;
  }));
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));

  for (int i = 0; i < 200; ++i) {
    std::promise<void> ran;
    // The promise is set inside the task, so the next submission may find the worker asleep or
    // still on its way back to the queue. Both paths must get the task run.
    ASSERT_TRUE(one.TrySubmit([&ran] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(3s), std::future_status::ready) << "task " << i;
  }

  // The two bursts make 4000 tasks, which fit under this bound even if none has started.
  WorkerPool four("t", 4, 10000);
  std::atomic<int> done{0};
  auto burst = [&] {
    for (int i = 0; i < 2000; ++i) {
      while (!four.TrySubmit([&done] { ++done; })) std::this_thread::yield();
    }
  };
  auto a = std::async(std::launch::async, burst);
  auto b = std::async(std::launch::async, burst);
  a.get();
  b.get();
  EXPECT_TRUE(WaitFor([&] { return done == 4000; })) << done;
  EXPECT_TRUE(four.Release(3s));
}

TEST(WorkerPool, ThrowingTaskKeepsTheWorker) {
  WorkerPool pool("t", 1);
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  std::promise<int> done;
  // With one worker and no allowance, this waits until the worker has caught the exception and
  // counted itself idle again.
  ASSERT_TRUE(pool.Submit([&] { done.set_value(7); }));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
  EXPECT_EQ(pool.Size(), 1);
}

TEST(WorkerPool, ReleaseDrainsAndRefusesNewTasks) {
  WorkerPool pool("t", 3);
  std::atomic<int> ran{0};
  // Six tasks on three workers make the later calls wait for room, so at most three are unfinished
  // when Release starts.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Submit([&] {
    std::this_thread::sleep_for(5ms);
    ++ran;
  }));
  EXPECT_TRUE(pool.Release(3s));
  EXPECT_EQ(ran, 6);
  // A closed pool ends Submit's wait at once, so this returns false instead of blocking.
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace server_login_mutex
