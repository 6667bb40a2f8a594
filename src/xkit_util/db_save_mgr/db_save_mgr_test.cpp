#include "xkit_util/db_save_mgr/db_save_mgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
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
  void OnAsyncSaveFailure() override { journal.Add(name + ":failure"); }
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
  std::thread caller([&] {
    EXPECT_TRUE(pool.AddPendingSaveData("user", 1, std::make_unique<Record>(j, "r4")));
  });
  while (pool.WaitingCallers() != 1) std::this_thread::yield();
  EXPECT_EQ(pool.PendingCount(0), 2u);
  gate.release();
  caller.join();
  pool.OnDestroy();
  EXPECT_EQ(j.events, (std::vector<std::string>{"r1:success", "r2:success", "r3:success",
                                                "r4:success"}));
}

TEST(DBSaveMgr, AThrowingSaveIsAFailedSave) {
  Journal j;
  {
    DBSaveMgr pool(10, 1);
    pool.AddPendingSaveData("user", 9, std::make_unique<Record>(j, "a", [] {
      return std::string("write conflict");
    }));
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

}  // namespace
}  // namespace db_save_mgr
