/*
 * Drives the keyed pool through its public calls: key mapping, order per key, full queues, failing
 * jobs, draining and a stop that abandons queued jobs. Tests that need a busy worker park its
 * first job on a semaphore and use a latch to learn that the job has left the queue, so the queue
 * counts that follow are exact and do not depend on timing. Jobs write to locals captured by
 * reference, and the tests check those results once the pool has been drained or destroyed.
 */
#include "xkit_util/worker/worker_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <stdexcept>

namespace worker {
namespace {

// Pins the mapping itself, so a changed hash fails here even if it still spreads keys well. Key 1
// over 3 workers must give index 2, both from the free function and from a pool of three.
TEST(GetWorkerIdx, FixedHash) {
  const struct {
    uint64_t id;
    size_t workers, want;
  } cases[] = {
      {0, 3, 1},  {1, 3, 2},  {2, 3, 2}, {12345678901234567890ull, 3, 0},
      {~0ull, 7, 4}, {99, 5, 1}, {1000, 5, 2}, {0, 1, 0}, {987654321, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetWorkerIdx(c.id, c.workers), c.want) << c.id << " over " << c.workers;
  }
  WorkerMgr pool(10, 3);
  EXPECT_EQ(pool.GetWorkerIdx(0), 1u);
  EXPECT_EQ(pool.GetWorkerIdx(1), 2u);
}

// A job built from lambdas, so that each test says only what it needs.
struct FnJob : IJob {
  // Has no default, unlike the callbacks: calling an empty std::function throws, so each test must
  // set it before the job runs.
  std::function<std::string()> run;
  std::function<void(const std::string&)> on_failure = [](const std::string&) {};
  std::function<void()> on_success = [] {};
  std::string name = "FnJob";
  std::string GetName() const override { return name; }
  int64_t GetTimeLimit() const override { return 3000; }
  void OnAsyncFailure(const std::string& e) override { on_failure(e); }
  void OnAsyncSuccess() override { on_success(); }
  std::string Run() override { return run(); }
};

std::unique_ptr<IJob> Job(std::function<std::string()> run) {
  auto j = std::make_unique<FnJob>();
  j->run = std::move(run);
  return j;
}

TEST(WorkerMgr, OneKeyRunsInOrderOnOneThread) {
  std::mutex mu;
  std::map<uint64_t, std::vector<int>> seen;
  std::map<uint64_t, std::set<std::thread::id>> threads;
  {
    // All 600 jobs (50 rounds of 12 keys) would fit in a single queue of 1000, so no add can be
    // refused for lack of room. With 12 keys on 4 workers, some keys must share a thread.
    WorkerMgr pool(1000, 4);
    for (int seq = 0; seq < 50; ++seq) {
      for (uint64_t key = 0; key < 12; ++key) {
        ASSERT_TRUE(pool.AddJob(key, Job([&, key, seq] {
          // Jobs of different keys run on different workers at once, and both maps are shared by
          // them.
          std::lock_guard lk(mu);
          seen[key].push_back(seq);
          threads[key].insert(std::this_thread::get_id());
          return std::string();
        })));
      }
    }
    pool.OnDestroy();
  }
  ASSERT_EQ(seen.size(), 12u);
  for (const auto& [key, seqs] : seen) {
    ASSERT_EQ(seqs.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seqs[static_cast<size_t>(i)], i) << "key " << key;
    EXPECT_EQ(threads[key].size(), 1u) << "key " << key;
  }
}

TEST(WorkerMgr, FullQueueDropsTheJobUnlessForced) {
  WorkerMgr pool(3, 1);
  std::latch started(1);
  std::binary_semaphore gate(0);
  ASSERT_TRUE(pool.AddJob(1, Job([&] {
    started.count_down();
    gate.acquire();
    return std::string();
  })));
  // Until the worker has taken the first job, that job fills one of the three slots and the last
  // "fill" job below would be refused.
  started.wait();
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pool.AddSimpleJob(1, "fill", false, [&] {
      ++ran;
      return std::string();
    }));
  }
  bool dropped_called = false;
  auto dropped = std::make_unique<FnJob>();
  // The work and both callbacks set the same flag, so the test notices whichever of them runs for
  // a dropped job.
  dropped->run = [&] {
    dropped_called = true;
    return std::string();
  };
  dropped->on_failure = [&](const std::string&) { dropped_called = true; };
  dropped->on_success = [&] { dropped_called = true; };
  EXPECT_FALSE(pool.AddJob(1, std::move(dropped)));
  EXPECT_EQ(pool.PendingCount(0), 3u);

  // Forced: the caller waits for room instead.
  pool.SetAddJobForce(true);
  // Needs its own thread: the queue is full and the worker is parked, so a forced add made here
  // would block before gate.release() could be reached.
  std::thread forced([&] {
    EXPECT_TRUE(pool.AddSimpleJob(1, "forced", false, [&] {
      ++ran;
      return std::string();
    }));
  });
  gate.release();
  forced.join();
  // Drains before the checks, and before ran, gate and started go out of scope: they are declared
  // after pool and so are destroyed ahead of it.
  pool.OnDestroy();
  // Three "fill" jobs and the forced one; the parked job does not count itself.
  EXPECT_EQ(ran.load(), 4);
  EXPECT_FALSE(dropped_called);
}

TEST(WorkerMgr, FailuresAndFaultsAreReportedAndTheWorkerGoesOn) {
  std::string failure;
  bool succeeded = false, after_fault = false;
  {
    WorkerMgr pool(10, 1);
    auto failing = std::make_unique<FnJob>();
    failing->run = [] { return std::string("disk full"); };
    failing->on_failure = [&](const std::string& e) { failure = e; };
    failing->on_success = [&] { succeeded = true; };
    pool.AddJob(5, std::move(failing));
    // Ends by an exception instead of a returned text. The next job has the same key and the only
    // worker, so it runs only if that thread survives.
    pool.AddJob(5, Job([]() -> std::string { throw std::runtime_error("boom"); }));
    pool.AddJob(5, Job([&] {
      after_fault = true;
      return std::string();
    }));
    pool.AddSimpleJob(5, "fails", true, [] { return std::string("simple failure"); });
  }
  EXPECT_EQ(failure, "disk full");
  EXPECT_FALSE(succeeded);
  EXPECT_TRUE(after_fault);
}

TEST(WorkerMgr, OnDestroyDrainsAndLaterJobsAreRefused) {
  std::atomic<int> ran{0};
  WorkerMgr pool(100, 3);
  // 60 jobs stay below the 100 slots even if they all reach one worker, so the results of the adds
  // need no check.
  for (uint64_t k = 0; k < 60; ++k) {
    pool.AddSimpleJob(k, "n", false, [&] {
      ++ran;
      return std::string();
    });
  }
  pool.OnDestroy();
  EXPECT_EQ(ran.load(), 60);
  EXPECT_FALSE(pool.AddSimpleJob(1, "late", false, [&] {
    ++ran;
    return std::string();
  }));
  // Forced mode waits for room, not for a stopped pool: the add must still return false instead of
  // blocking.
  pool.SetAddJobForce(true);
  EXPECT_FALSE(pool.AddSimpleJob(1, "late", false, [&] {
    ++ran;
    return std::string();
  }));
  pool.OnDestroy();  // a second call is harmless
  EXPECT_EQ(ran.load(), 60);
}

TEST(WorkerMgr, AlertJobIsRecognised) {
  EXPECT_TRUE(IsAlertJob(SimpleJob("send-wechat", false, nullptr)));
  // One extra character must be enough to fail, so a match on the prefix would not do.
  EXPECT_FALSE(IsAlertJob(SimpleJob("send-wechat2", false, nullptr)));
  EXPECT_EQ(SimpleJob("x", false, nullptr).GetName(), "SimpleJob:x");
  EXPECT_EQ(SimpleJob("x", false, nullptr).GetTimeLimit(), 3000);
}

// A stop that cannot wait: the jobs no worker has begun are dropped
// without running (and counted), the one running is waited for only as
// long as the caller says.
TEST(WorkerMgr, DropPendingLeavesOnlyTheRunningJob) {
  std::latch started(1);
  std::binary_semaphore gate(0);
  std::atomic<int> ran{0};
  WorkerMgr pool(10, 1);
  ASSERT_TRUE(pool.AddJob(1, Job([&] {
    started.count_down();
    gate.acquire();
    return std::string();
  })));
  started.wait();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.AddJob(1, Job([&] {
      ++ran;
      return std::string();
    })));
  }
  // One parked job and five queued ones; a running job counts until it has been handled.
  EXPECT_EQ(pool.Outstanding(), 6u);
  EXPECT_EQ(pool.DropPending(), 5u);
  EXPECT_EQ(pool.Outstanding(), 1u);
  // The parked job keeps the count at 1, so this wait runs its full 50 ms.
  EXPECT_FALSE(pool.WaitIdle(std::chrono::milliseconds(50)));
  gate.release();
  // Returns as soon as the count reaches zero; the minute is only a ceiling for slow machines.
  EXPECT_TRUE(pool.WaitIdle(std::chrono::seconds(60)));
  pool.OnDestroy();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace worker
