#include "xkit_util/db_save_mgr/db_save_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <semaphore>
#include <stdexcept>

namespace db_save_mgr {
namespace {

// Records what happened to each saved record, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
};

struct Record : DatabaseData {
  Record(Journal& j, std::string name, std::function<std::string()> save = nullptr)
      : journal(j), name(std::move(name)), save(std::move(save)) {}
  Journal& journal;
  std::string name;
  std::function<std::string()> save;
  void OnAsyncSaveFailure(SaveFailure&) override { journal.Add(name + ":failure"); }
  void OnAsyncSaveSuccess() override { journal.Add(name + ":success"); }
  std::string SaveToDatabase() override { return save ? save() : std::string(); }
};

TEST(DBSaveMgr, FullQueueMakesTheCallerWaitAndNothingIsLost) {
  Journal j;
  DBSaveMgr pool(2, 1);
  std::latch started(1);
  std::binary_semaphore gate(0);
  ASSERT_TRUE(pool.AddPendingSaveData("user", 1, std::make_unique<Record>(j, "r1", [&] {
                                        started.count_down();
                                        gate.acquire();
                                        return std::string();
                                      })));
  started.wait();
  ASSERT_TRUE(pool.AddPendingSaveData("user", 1, std::make_unique<Record>(j, "r2")));
  ASSERT_TRUE(pool.AddPendingSaveData("user", 1, std::make_unique<Record>(j, "r3")));
  std::thread caller(
      [&] { EXPECT_TRUE(pool.AddPendingSaveData("user", 1, std::make_unique<Record>(j, "r4"))); });
  while (pool.WaitingCallers() != 1) std::this_thread::yield();
  EXPECT_EQ(pool.PendingCount(0), 2u);
  gate.release();
  caller.join();
  pool.OnDestroy();
  EXPECT_EQ(j.events,
            (std::vector<std::string>{"r1:success", "r2:success", "r3:success", "r4:success"}));
}

// Behind a write that does not return, a stop that gives up must not wait
// for room: the waiting caller is refused, the queued record is never
// written and its owner hears so; the write under way ends on its own.
TEST(DBSaveMgr, AbandonRefusesWaitingCallersAndBeginsNoQueuedSave) {
  Journal j;
  DBSaveMgr pool(1, 1);
  pool.SetReadyToClose();
  std::latch started(1);
  std::binary_semaphore gate(0);
  ASSERT_TRUE(pool.AddPendingSaveData("user", 1, std::make_unique<Record>(j, "r1", [&] {
                                        started.count_down();
                                        gate.acquire();
                                        return std::string();
                                      })));
  started.wait();
  ASSERT_TRUE(pool.AddPendingSaveData("user", 1, std::make_unique<Record>(j, "r2")));
  auto caller = std::async(std::launch::async, [&] {
    return pool.AddPendingSaveData("counter", 1, std::make_unique<Record>(j, "r3"));
  });
  while (pool.WaitingCallers() != 1) std::this_thread::yield();
  pool.Abandon();
  EXPECT_FALSE(caller.get());
  gate.release();
  ASSERT_TRUE(pool.WaitIdle(std::chrono::seconds(60)));
  pool.OnDestroy();
  EXPECT_EQ(j.events, (std::vector<std::string>{"r1:success", "r2:failure"}));
  EXPECT_EQ(pool.UnsavedByType(), (std::map<std::string, size_t>{{"counter", 1}, {"user", 1}}));
}

TEST(DBSaveMgr, AThrowingSaveIsAFailedSave) {
  Journal j;
  {
    DBSaveMgr pool(10, 1);
    pool.AddPendingSaveData(
        "user", 9, std::make_unique<Record>(j, "a", [] { return std::string("write conflict"); }));
    pool.AddPendingSaveData("user", 9, std::make_unique<Record>(j, "b", []() -> std::string {
                              throw std::runtime_error("bad document");
                            }));
    pool.AddPendingSaveData("user", 9, std::make_unique<Record>(j, "c"));
  }  // the destructor drains
  EXPECT_EQ(j.events, (std::vector<std::string>{"a:failure", "b:failure", "c:success"}));
}

TEST(DBSaveMgr, OnDestroyDrainsEveryWorkerAndRefusesLaterRecords) {
  Journal j;
  DBSaveMgr pool(500, 4);
  pool.SetReadyToClose();
  for (uint64_t k = 0; k < 200; ++k) {
    pool.AddPendingSaveData("user", k, std::make_unique<Record>(j, std::to_string(k)));
  }
  pool.OnDestroy();
  EXPECT_EQ(j.events.size(), 200u);
  EXPECT_FALSE(pool.AddPendingSaveData("user", 1, std::make_unique<Record>(j, "late")));
  EXPECT_EQ(j.events.size(), 200u);
}

TEST(DBSaveMgr, KeysSpreadOverWorkersLikeTheJobPool) {
  DBSaveMgr pool(10, 3);
  EXPECT_EQ(pool.GetWorkerIdx(0), 1u);
  EXPECT_EQ(pool.GetWorkerIdx(1), 2u);
  DBSaveMgr single(10, 1);
  EXPECT_EQ(single.GetWorkerIdx(12345), 0u);
}

// Fails its first `failures` tries, then saves; its failure callback asks
// for another try the way the test case says.
struct FlakyRecord : DatabaseData {
  enum class Again { InPlace, RequeueSameKey, RequeueOtherKey, GiveUp };
  FlakyRecord(Journal& j, DBSaveMgr& pool, std::string name, uint64_t key, uint64_t other_key,
              int failures, Again again)
      : journal(j),
        pool(pool),
        name(std::move(name)),
        key(key),
        other_key(other_key),
        failures(failures),
        again(again) {}
  Journal& journal;
  DBSaveMgr& pool;
  std::string name;
  uint64_t key, other_key;
  int failures;
  Again again;
  std::vector<int> attempts;  // SaveFailure::Attempt of each failure

  std::string SaveToDatabase() override {
    if (failures-- > 0) return "server selection timeout";
    return {};
  }
  void OnAsyncSaveSuccess() override { journal.Add(name + ":success"); }
  void OnAsyncSaveFailure(SaveFailure& f) override {
    journal.Add(name + ":failure");
    attempts.push_back(f.Attempt());
    switch (again) {
      case Again::InPlace:
        f.Retry();
        break;
      case Again::RequeueSameKey:
      case Again::RequeueOtherKey: {
        const uint64_t k = again == Again::RequeueSameKey ? key : other_key;
        // The record moves on to its new queue: nothing of it is touched after.
        pool.AddPendingSaveData("user", k, f.TakeRecord());
        break;
      }
      case Again::GiveUp:
        break;
    }
  }
};

// Runs fn on a thread of its own; a pool that blocks itself for good would
// hang the test binary, so a stuck run ends the process with a message.
void FinishesOrDie(const std::function<void()>& fn) {
  std::promise<void> done;
  auto fut = done.get_future();
  std::thread([&fn, &done] {
    fn();
    done.set_value();
  }).detach();
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the save pool is stuck";
    std::fprintf(stderr, "the save pool is stuck\n");
    std::_Exit(1);
  }
}

TEST(DBSaveMgr, FailedSavesRetriedFromTheirCallbacksFinish) {
  using Again = FlakyRecord::Again;
  const RetryPolicy fast{4, std::chrono::milliseconds(1), std::chrono::milliseconds(4)};
  const struct {
    const char* name;
    Again again;
  } cases[] = {
      {"retry in place", Again::InPlace},
      {"requeue under the same key", Again::RequeueSameKey},
      {"requeue on the other worker", Again::RequeueOtherKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    // Queue 1 and two workers: each failure callback meets a full queue.
    DBSaveMgr pool(1, 2, fast);
    uint64_t key = 7, other = 8;
    while (pool.GetWorkerIdx(other) == pool.GetWorkerIdx(key)) ++other;
    FinishesOrDie([&] {
      for (int i = 1; i <= 3; ++i) {
        // Alternate workers so that both requeue into each other's full queue.
        const uint64_t k = i % 2 ? key : other, o = i % 2 ? other : key;
        ASSERT_TRUE(pool.AddPendingSaveData(
            "user", k,
            std::make_unique<FlakyRecord>(j, pool, "r" + std::to_string(i), k, o, 2, c.again)));
      }
      ASSERT_TRUE(pool.AddPendingSaveData(
          "user", key, std::make_unique<FlakyRecord>(j, pool, "r4", key, other, 2, c.again)));
      pool.OnDestroy();
    });
    for (const char* r : {"r1", "r2", "r3", "r4"}) {
      std::vector<std::string> mine;
      for (const auto& e : j.events)
        if (e.rfind(std::string(r) + ":", 0) == 0) mine.push_back(e);
      EXPECT_EQ(mine,
                (std::vector<std::string>{std::string(r) + ":failure", std::string(r) + ":failure",
                                          std::string(r) + ":success"}))
          << r;
    }
    if (c.again == Again::InPlace) {
      // A retry keeps its place: a key's later records wait for it.
      const std::vector<std::string> want = {"r1:failure", "r1:failure", "r1:success"};
      std::vector<std::string> key_events;
      for (const auto& e : j.events)
        if (e.starts_with("r1:") || e.starts_with("r3:") || e.starts_with("r4:"))
          key_events.push_back(e);
      ASSERT_EQ(key_events.size(), 9u);
      EXPECT_EQ(std::vector<std::string>(key_events.begin(), key_events.begin() + 3), want);
    }
  }
}

TEST(DBSaveMgr, RetriesAreBoundedAndAFaultIsAFailure) {
  Journal j;
  std::vector<int> attempts;
  std::vector<std::string> errors;
  struct Always : DatabaseData {
    std::vector<int>& attempts;
    std::vector<std::string>& errors;
    bool throws;
    Always(std::vector<int>& a, std::vector<std::string>& e, bool t)
        : attempts(a), errors(e), throws(t) {}
    std::string SaveToDatabase() override {
      if (throws) throw std::runtime_error("bad document");
      return "write conflict";
    }
    void OnAsyncSaveSuccess() override { attempts.push_back(-1); }
    void OnAsyncSaveFailure(SaveFailure& f) override {
      attempts.push_back(f.Attempt());
      errors.push_back(f.Error());
      const bool could = f.CanRetry();
      EXPECT_EQ(f.Retry(), could);
    }
  };
  {
    DBSaveMgr pool(10, 1,
                   RetryPolicy{3, std::chrono::milliseconds(1), std::chrono::milliseconds(2)});
    pool.AddPendingSaveData("user", 1, std::make_unique<Always>(attempts, errors, false));
    pool.AddPendingSaveData("user", 1, std::make_unique<Always>(attempts, errors, true));
    pool.AddPendingSaveData("user", 1, std::make_unique<Record>(j, "after"));
  }
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(errors[0], "write conflict");
  EXPECT_EQ(errors[3], "bad document");
  EXPECT_EQ(j.events, (std::vector<std::string>{"after:success"}));
}

TEST(DBSaveMgr, ATakenRecordIsTheCallersToKeep) {
  std::unique_ptr<DatabaseData> kept;
  struct Keeper : DatabaseData {
    std::unique_ptr<DatabaseData>& kept;
    explicit Keeper(std::unique_ptr<DatabaseData>& k) : kept(k) {}
    std::string SaveToDatabase() override { return "down"; }
    void OnAsyncSaveSuccess() override {}
    void OnAsyncSaveFailure(SaveFailure& f) override {
      kept = f.TakeRecord();
      EXPECT_FALSE(f.Retry());  // the pool no longer holds it
      EXPECT_EQ(f.TakeRecord(), nullptr);
    }
  };
  auto rec = std::make_unique<Keeper>(kept);
  DatabaseData* raw = rec.get();
  {
    DBSaveMgr pool(10, 1);
    pool.AddPendingSaveData("user", 1, std::move(rec));
  }
  EXPECT_EQ(kept.get(), raw);
}

// The final saves of a stop: a record that asks is tried past the attempt
// limit until the database answers, and the pool tells how many wait and
// why; Abandon ends the waiting, and the record hears that it was given up.
TEST(DBSaveMgr, FinalSavesRetryUntilTheDatabaseAnswersOrTheyAreAbandoned) {
  struct Flaky : DatabaseData {
    std::mutex& mu;
    int& failuresLeft;  // -1: for ever
    std::vector<std::string>& seen;
    Flaky(std::mutex& m, int& f, std::vector<std::string>& s) : mu(m), failuresLeft(f), seen(s) {}
    std::string SaveToDatabase() override {
      std::lock_guard lk(mu);
      if (failuresLeft == 0) return {};
      if (failuresLeft > 0) --failuresLeft;
      return "server selection timeout";
    }
    void OnAsyncSaveSuccess() override {
      std::lock_guard lk(mu);
      seen.push_back("saved");
    }
    void OnAsyncSaveFailure(SaveFailure& f) override {
      {
        std::lock_guard lk(mu);
        seen.push_back(f.Error());
      }
      if (f.Final()) {
        EXPECT_TRUE(f.Retry());
      }
    }
  };
  const RetryPolicy quick{2, std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  std::mutex mu;
  {
    // Ten failures, far past the two attempts of a running server.
    int failures = 10;
    std::vector<std::string> seen;
    DBSaveMgr pool(10, 1, quick);
    pool.SetReadyToClose();
    ASSERT_TRUE(pool.AddPendingSaveData("user", 1, std::make_unique<Flaky>(mu, failures, seen)));
    ASSERT_TRUE(pool.WaitIdle(std::chrono::seconds(60)));
    pool.OnDestroy();
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 11u);
    EXPECT_EQ(seen.back(), "saved");
    EXPECT_EQ(pool.UnsavedNow("user").total, 0u);
  }
  {
    int failures = -1;
    std::vector<std::string> seen;
    Journal j;
    DBSaveMgr pool(10, 1, quick);
    pool.SetReadyToClose();
    ASSERT_TRUE(pool.AddPendingSaveData("user", 1, std::make_unique<Flaky>(mu, failures, seen)));
    ASSERT_TRUE(pool.AddPendingSaveData("counter", 2, std::make_unique<Record>(j, "c")));
    EXPECT_FALSE(pool.WaitIdle(std::chrono::milliseconds(300)));
    const auto waiting = pool.UnsavedNow("user");
    EXPECT_EQ(waiting.ofType, 1u);
    EXPECT_EQ(waiting.total, 2u) << "the counter record waits behind it on the one worker";
    EXPECT_EQ(waiting.lastError, "server selection timeout");
    pool.Abandon();
    ASSERT_TRUE(pool.WaitIdle(std::chrono::seconds(60)));
    pool.OnDestroy();
    std::lock_guard lk(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "final saves given up");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "saved"), 0);
    // Queued behind the abandoned one: never written, its owner told.
    EXPECT_EQ(j.events, std::vector<std::string>{"c:failure"});
    EXPECT_EQ(pool.UnsavedByType(), (std::map<std::string, size_t>{{"counter", 1}, {"user", 1}}));
    EXPECT_FALSE(pool.AddPendingSaveData("late", 3, std::make_unique<Record>(j, "l")))
        << "refused, not waiting, once abandoned";
    EXPECT_EQ(pool.UnsavedByType().at("late"), 1u);
  }
}

}  // namespace
}  // namespace db_save_mgr
