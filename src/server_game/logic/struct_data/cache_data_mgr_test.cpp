#include "server_game/logic/struct_data/cache_data_mgr.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>

namespace struct_data {
namespace {

// What the fake database holds and how its next writes go.
struct FakeStore {
  std::mutex mu;
  std::function<void(uint64_t uuid, int version)> onWrite;  // on the worker, before the write
  std::map<uint64_t, int> saved;           // uuid -> version written last
  std::map<uint64_t, int> failNext;        // uuid -> writes left to fail (-1: all)
  std::vector<std::pair<uint64_t, int>> writes;  // every attempt, in order
};

class FakeRecord final : public ICacheableData {
 public:
  FakeRecord(FakeStore& store, uint64_t uuid) : store_(store), uuid_(uuid) {}

  int version = 1;
  bool online = false;
  bool modified = false;
  int removedCalls = 0;
  int beforeSaveCalls = 0;

  void BeforeRemovingFromCache() override { ++removedCalls; }
  void BeforeSavingCacheData() override { ++beforeSaveCalls; }
  bool CanBeRemovedFromCache() const override { return !online; }
  std::unique_ptr<ICacheableData> DeepCopyForCache() const override {
    auto c = std::make_unique<FakeRecord>(store_, uuid_);
    c->version = version;
    return c;
  }
  uint64_t GetUuid() const override { return uuid_; }
  bool IsModified() const override { return online || modified; }
  std::string SaveToDatabase() override {
    if (store_.onWrite) store_.onWrite(uuid_, version);
    std::lock_guard lk(store_.mu);
    store_.writes.emplace_back(uuid_, version);
    auto it = store_.failNext.find(uuid_);
    if (it != store_.failNext.end() && it->second != 0) {
      if (it->second > 0) --it->second;
      return "write failed";
    }
    store_.saved[uuid_] = version;
    return {};
  }
  void SetModifiedStatus(bool flag) override { modified = flag; }
  std::string TypeName() const override { return "FakeRecord"; }

 private:
  FakeStore& store_;
  uint64_t uuid_;
};

// The save pool behind the cache under test, with instant retries.
// RunAll waits until everything queued, retries included, was handled.
class PoolQueue final : public ISaveQueue {
 public:
  PoolQueue() { Reset(); }
  bool Add(const std::string& type, uint64_t key, std::unique_ptr<db_save_mgr::DatabaseData> d) override {
    ++queued_;
    return pool_->AddPendingSaveData(type, key, std::move(d));
  }
  // Saves queued since the last RunAll.
  size_t Queued() const { return queued_; }
  void RunAll() {
    pool_->OnDestroy();
    Reset();
  }

 private:
  void Reset() {
    pool_ = std::make_unique<db_save_mgr::DBSaveMgr>(
        100, 2, db_save_mgr::RetryPolicy{4, std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    queued_ = 0;
  }
  std::unique_ptr<db_save_mgr::DBSaveMgr> pool_;
  std::atomic<size_t> queued_{0};
};

// Holds saves on the pool's workers until opened, at the latest when it goes
// out of scope (so a failed assertion cannot leave a worker waiting). The
// workers start at once: without it a save can end before the test looks.
class SaveGate {
 public:
  SaveGate() = default;
  SaveGate(const SaveGate&) = delete;
  SaveGate& operator=(const SaveGate&) = delete;
  ~SaveGate() { Open(); }
  // For the write hook; outlives the gate.
  std::shared_future<void> Ready() const { return ready_; }
  void Open() {
    if (open_) return;
    open_ = true;
    go_.set_value();
  }

 private:
  std::promise<void> go_;
  std::shared_future<void> ready_ = go_.get_future().share();
  bool open_ = false;
};

constexpr int64_t kPeriod = 300000;
constexpr int64_t kStart = 1'700'000'000'000;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  void TearDown() override { queue.RunAll(); }

  void Make(int64_t random = 0) {
    queue.RunAll();  // no copy of the old cache may still be queued
    CacheDataManager::Options o;
    o.Name = "TestCache";
    o.AutoSaveDataDuration = kPeriod;
    o.GetCacheCountLimit = [this] { return limit; };
    o.Saves = &queue;
    o.Now = [this] { return now; };
    o.RandomBelow = [random](int64_t) { return random; };
    o.BeforeRetryCheck = [this](uint64_t u) {
      if (beforeRetry) beforeRetry(u);
    };
    cache = std::make_unique<CacheDataManager>(std::move(o));
  }

  std::shared_ptr<FakeRecord> Add(uint64_t uuid) {
    auto r = std::make_shared<FakeRecord>(store, uuid);
    cache->AddDataIntoCacheMap(r);
    return r;
  }
  // Record 1 offline and older, record 2 online; a pass with limit 1
  // chooses 1 and queues its save.
  std::shared_ptr<FakeRecord> EvictOne() {
    auto rec = Add(1);
    now += 1;
    Add(2)->online = true;
    limit = 1;
    now += 1000;
    cache->PopDataFromCacheMap();
    return rec;
  }
  size_t WritesOf(uint64_t uuid) {
    std::lock_guard lk(store.mu);
    size_t n = 0;
    for (const auto& [u, v] : store.writes) n += (u == uuid);
    return n;
  }
  std::optional<int> Saved(uint64_t uuid) {
    std::lock_guard lk(store.mu);
    auto it = store.saved.find(uuid);
    if (it == store.saved.end()) return std::nullopt;
    return it->second;
  }

  int64_t now = kStart;
  int limit = -1;
  FakeStore store;
  std::function<void(uint64_t)> beforeRetry;
  std::unique_ptr<CacheDataManager> cache;
  PoolQueue queue;  // after the cache: drained before the cache goes
};

TEST_F(CacheTest, FirstSaveIsSpreadOverHalfToOneAndAHalfPeriods) {
  for (int64_t r : {int64_t{0}, int64_t{299}}) {
    Make(r);
    auto rec = Add(1);
    EXPECT_TRUE(rec->modified) << "a new entry is due for its first save";
    EXPECT_EQ(cache->Inspect(1)->NextTimeSavingTime, kStart + 150000 + r * 1000);
  }
}

TEST_F(CacheTest, AddingAKnownUuidKeepsTheCachedRecord) {
  auto first = Add(1);
  auto second = std::make_shared<FakeRecord>(store, 1);
  second->version = 2;
  cache->AddDataIntoCacheMap(second);
  EXPECT_EQ(cache->GetCacheDataByUuid(1), first);
  EXPECT_EQ(cache->Size(), 1u);
}

TEST_F(CacheTest, DueSavesWriteModifiedOrOnlineRecordsAndKeepTheSchedule) {
  auto modified = Add(1);
  auto idle = Add(2);
  auto online = Add(3);
  idle->modified = false;
  online->modified = false;
  online->online = true;
  const int64_t due = kStart + kPeriod / 2;

  now = due - 1;
  cache->UpdateTimeSavingTasks();
  EXPECT_EQ(queue.Queued(), 0u);

  // A late pass: the next save still counts from the scheduled time.
  now = due + 5000;
  cache->UpdateTimeSavingTasks();
  queue.RunAll();
  EXPECT_EQ(WritesOf(1), 1u);
  EXPECT_EQ(WritesOf(2), 0u) << "not modified: skipped";
  EXPECT_EQ(WritesOf(3), 1u) << "online: always written";
  EXPECT_FALSE(modified->modified) << "the mark is cleared when the save is queued";
  for (uint64_t u : {1, 2, 3}) EXPECT_EQ(cache->Inspect(u)->NextTimeSavingTime, due + kPeriod) << u;

  now = due + kPeriod;
  cache->UpdateTimeSavingTasks();
  queue.RunAll();
  EXPECT_EQ(WritesOf(1), 1u);
  EXPECT_EQ(WritesOf(3), 2u);
}

TEST_F(CacheTest, AFailedDueSaveIsWrittenAgainAtTheNextDuePass) {
  auto rec = Add(1);
  store.failNext[1] = 1;
  now = kStart + kPeriod / 2;
  cache->UpdateTimeSavingTasks();
  queue.RunAll();
  EXPECT_FALSE(Saved(1));
  EXPECT_TRUE(cache->Inspect(1)->SaveFailed);
  EXPECT_FALSE(rec->modified);

  now += kPeriod;
  cache->UpdateTimeSavingTasks();
  queue.RunAll();
  EXPECT_EQ(Saved(1), 1);
  EXPECT_FALSE(cache->Inspect(1)->SaveFailed);
}

TEST_F(CacheTest, AFailedSaveIsNotFlaggedOnceANewerSaveBegan) {
  auto rec = Add(1);
  store.failNext[1] = 1;
  now = kStart + kPeriod / 2;
  cache->UpdateTimeSavingTasks();  // save 1 (will fail)
  rec->version = 2;
  cache->ForceSaveCacheData(1);    // save 2, newer state
  queue.RunAll();
  EXPECT_EQ(Saved(1), 2);
  EXPECT_FALSE(cache->Inspect(1)->SaveFailed);
}

TEST_F(CacheTest, EvictionTakesTheLeastRecentlyVisitedOfflineRecords) {
  for (uint64_t u = 1; u <= 4; ++u) {
    now = kStart + static_cast<int64_t>(u) * 1000;
    Add(u);
  }
  now = kStart + 10000;
  cache->GetCacheDataByUuid(1);  // visited again: now the most recent
  limit = 2;
  SaveGate gate;  // the evictions' saves wait until the entries are looked at
  store.onWrite = [ready = gate.Ready()](uint64_t, int) { ready.wait(); };
  cache->PopDataFromCacheMap();
  for (const auto& [uuid, chosen] : {std::pair{2, true}, {3, true}, {1, false}, {4, false}}) {
    const auto info = cache->Inspect(uuid);
    ASSERT_TRUE(info) << uuid;
    EXPECT_EQ(info->PendingRemoval, chosen) << uuid;
  }
  EXPECT_EQ(cache->Size(), 4u) << "chosen entries stay readable until their save succeeds";

  gate.Open();
  queue.RunAll();
  EXPECT_EQ(cache->Size(), 2u);
  EXPECT_TRUE(cache->Contains(1));
  EXPECT_TRUE(cache->Contains(4));
  EXPECT_EQ(Saved(2), 1);
  EXPECT_EQ(Saved(3), 1);
}

TEST_F(CacheTest, EvictionLimits) {
  struct Case {
    const char* name;
    int limit;
    int offline;
    int online;
    size_t left;
  };
  const std::vector<Case> cases = {
      {"negative limit evicts nothing", -1, 5, 0, 5},
      {"zero limit evicts nothing", 0, 5, 0, 5},
      {"limit above size evicts nothing", 10, 5, 0, 5},
      {"limit below size", 3, 5, 0, 3},
      {"limit below the online count keeps every online record", 12, 8, 12, 12},
  };
  for (const Case& c : cases) {
    Make();
    now = kStart;
    uint64_t u = 0;
    for (int i = 0; i < c.online; ++i) Add(++u)->online = true;
    for (int i = 0; i < c.offline; ++i) Add(++u);
    limit = c.limit;
    // Online records go back with the current time; later passes reach the
    // offline ones behind them.
    for (int pass = 0; pass < 3; ++pass) {
      now += 1000;
      cache->PopDataFromCacheMap();
      queue.RunAll();
    }
    EXPECT_EQ(cache->Size(), c.left) << c.name;
  }
}

TEST_F(CacheTest, ALookupCancelsAPendingEviction) {
  SaveGate gate;  // the eviction's save is still in flight during the lookup
  store.onWrite = [ready = gate.Ready()](uint64_t, int) { ready.wait(); };
  auto rec = EvictOne();
  ASSERT_TRUE(cache->Inspect(1)->PendingRemoval);

  now += 500;
  EXPECT_EQ(cache->GetCacheDataByUuid(1), rec);
  EXPECT_FALSE(cache->Inspect(1)->PendingRemoval);
  EXPECT_EQ(cache->Inspect(1)->NextTimeSavingTime, now + kPeriod);
  EXPECT_TRUE(rec->modified);

  gate.Open();
  queue.RunAll();  // the eviction's save still runs, but removes nothing
  EXPECT_EQ(Saved(1), 1);
  EXPECT_TRUE(cache->Contains(1));
}

TEST_F(CacheTest, ARecordEvictedTwiceLeavesOnlyWithTheSecondSave) {
  // Both saves wait until the test has queued them, so save A is still in
  // flight when the record comes back.
  SaveGate gate;
  // Shared with the hook, which the teardown's saves may still run.
  auto cachedWhenBWrites = std::make_shared<std::atomic<bool>>(false);
  store.onWrite = [this, cachedWhenBWrites, ready = gate.Ready()](uint64_t u, int v) {
    ready.wait();
    if (u == 1 && v == 2) *cachedWhenBWrites = cache->Contains(1);
  };
  auto rec = Add(1);
  now += 1;
  Add(2);
  limit = 1;
  now += 1000;
  cache->PopDataFromCacheMap();  // evicts 1: save A of version 1
  ASSERT_TRUE(cache->Inspect(1)->PendingRemoval);
  cache->GetCacheDataByUuid(1);  // back
  rec->version = 2;
  now += 1000;
  cache->GetCacheDataByUuid(2);
  cache->PopDataFromCacheMap();  // evicts 1 again: save B of version 2
  ASSERT_TRUE(cache->Inspect(1)->PendingRemoval);
  ASSERT_EQ(queue.Queued(), 2u);

  // Save A's success must not remove the entry; B's does.
  gate.Open();
  queue.RunAll();
  EXPECT_TRUE(*cachedWhenBWrites);
  EXPECT_FALSE(cache->Contains(1));
  EXPECT_EQ(Saved(1), 2);
}

TEST_F(CacheTest, AnEvictedRecordsSaveIsTriedAtMostFourTimes) {
  struct Case {
    const char* name;
    int failures;  // -1: every write fails
    size_t tries;
    bool leaves;
  };
  const std::vector<Case> cases = {
      {"third try succeeds", 2, 3, true},
      {"fourth try succeeds", 3, 4, true},
      {"never succeeds", -1, 4, false},
  };
  for (const Case& c : cases) {
    Make();
    store.writes.clear();
    store.saved.clear();
    store.failNext[1] = c.failures;
    EvictOne();
    queue.RunAll();
    EXPECT_EQ(WritesOf(1), c.tries) << c.name;
    EXPECT_EQ(cache->Contains(1), !c.leaves) << c.name;
    if (!c.leaves) {
      EXPECT_TRUE(cache->Inspect(1)->PendingRemoval) << c.name << ": readable, and written at shutdown";
    }
  }
}

// An evicted record whose four tries failed goes back into the save
// schedule: the next due pass writes it (again with four tries), and a
// success ends the eviction. A lookup in between keeps one schedule entry.
TEST_F(CacheTest, AnEvictedRecordWhoseTriesFailedIsSavedAtALaterPass) {
  store.failNext[1] = 8;  // the eviction's four tries and the first pass's four
  EvictOne();
  queue.RunAll();
  ASSERT_EQ(WritesOf(1), 4u);
  ASSERT_TRUE(cache->Inspect(1)->PendingRemoval);
  EXPECT_TRUE(cache->Inspect(1)->SaveFailed);
  const int64_t due = cache->Inspect(1)->NextTimeSavingTime;
  EXPECT_EQ(due, now + kPeriod) << "due like a cached record's failed save";

  now = due - 1;
  cache->UpdateTimeSavingTasks();
  queue.RunAll();
  EXPECT_EQ(WritesOf(1), 4u) << "not before it is due";
  now = due;
  cache->UpdateTimeSavingTasks();
  queue.RunAll();
  EXPECT_EQ(WritesOf(1), 8u);
  EXPECT_FALSE(Saved(1));
  ASSERT_TRUE(cache->Contains(1));

  now = cache->Inspect(1)->NextTimeSavingTime;
  cache->UpdateTimeSavingTasks();
  queue.RunAll();
  EXPECT_EQ(Saved(1), 1);
  EXPECT_FALSE(cache->Contains(1)) << "stored: the eviction ends";
  now += 10 * kPeriod;
  cache->UpdateTimeSavingTasks();
  queue.RunAll();
  EXPECT_EQ(WritesOf(1), 9u);

  // Failed again, then looked up before its pass: cached, saved once a period.
  Make();
  store.writes.clear();
  store.saved.clear();
  store.failNext[1] = 4;
  auto rec = EvictOne();
  queue.RunAll();
  ASSERT_TRUE(cache->Inspect(1)->PendingRemoval);
  now += 1000;
  ASSERT_EQ(cache->GetCacheDataByUuid(1), rec);
  EXPECT_FALSE(cache->Inspect(1)->PendingRemoval);
  now = cache->Inspect(1)->NextTimeSavingTime;
  const size_t before = WritesOf(1);
  cache->UpdateTimeSavingTasks();
  queue.RunAll();
  EXPECT_EQ(WritesOf(1), before + 1) << "one schedule entry";
  EXPECT_EQ(Saved(1), 1);
  EXPECT_TRUE(cache->Contains(1));
}

// However late a pass runs (a clock step, a logic thread that waited for
// the save queue), it queues one save per record, and the next is due at
// the first period boundary after now.
TEST_F(CacheTest, ALatePassQueuesOneSavePerRecordAndKeepsThePhase) {
  struct Case {
    const char* name;
    int64_t late;
  };
  const Case cases[] = {
      {"on time", 0},
      {"just before the next boundary", kPeriod - 1},
      {"on the next boundary", kPeriod},
      {"an hour", 3'600'000},
      {"a day and a bit", 86'400'000 + 7},
  };
  for (const Case& c : cases) {
    Make();
    auto rec = Add(1);
    rec->online = true;  // always modified
    const int64_t due = cache->Inspect(1)->NextTimeSavingTime;
    now = due + c.late;
    cache->UpdateTimeSavingTasks();
    EXPECT_EQ(queue.Queued(), 1u) << c.name;
    const int64_t next = cache->Inspect(1)->NextTimeSavingTime;
    EXPECT_GT(next, now) << c.name;
    EXPECT_LE(next, now + kPeriod) << c.name;
    EXPECT_EQ((next - due) % kPeriod, 0) << c.name;
    queue.RunAll();
  }
}

TEST_F(CacheTest, ARetryIsNotWrittenOnceANewerSaveBegan) {
  store.failNext[1] = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool retryWaiting = false, go = false;
  beforeRetry = [&](uint64_t) {
    std::unique_lock lk(mu);
    retryWaiting = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  };
  auto rec = EvictOne();  // save A of version 1 fails; its retry waits
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return retryWaiting; });
  }
  rec->version = 3;
  cache->GetCacheDataByUuid(1);
  cache->ForceSaveCacheData(1);  // save B, queued behind the retry
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  queue.RunAll();
  EXPECT_EQ(WritesOf(1), 2u) << "A and B only: the retry saw a newer save and wrote nothing";
  EXPECT_EQ(Saved(1), 3);
  EXPECT_TRUE(cache->Contains(1));
}

TEST_F(CacheTest, AFailedSaveOfACachedRecordIsNotRetried) {
  auto rec = Add(1);
  store.failNext[1] = 1;
  cache->ForceSaveCacheData(1);
  queue.RunAll();
  EXPECT_EQ(WritesOf(1), 1u);
  EXPECT_TRUE(cache->Inspect(1)->SaveFailed) << "left to the next due pass";
}

TEST_F(CacheTest, ShutdownWritesEveryEntry) {
  Add(1);
  Add(2);
  Add(3);
  limit = 2;
  now += 1000;
  cache->GetCacheDataByUuid(1);
  cache->GetCacheDataByUuid(2);
  store.failNext[3] = -1;        // the eviction's save of 3 never succeeds
  cache->PopDataFromCacheMap();  // 3 is pending removal
  queue.RunAll();
  ASSERT_TRUE(cache->Inspect(3)->PendingRemoval);
  store.failNext[3] = 0;
  now += 1000;
  cache->UpdateTimeSavingTasks();  // nothing due yet
  store.writes.clear();

  auto idle = std::static_pointer_cast<FakeRecord>(cache->GetCacheDataByUuid(1));
  idle->modified = false;
  cache->ForceSaveAllCacheData();
  queue.RunAll();
  for (uint64_t u : {1, 2, 3}) EXPECT_EQ(WritesOf(u), 1u) << u;
  EXPECT_FALSE(cache->Contains(3)) << "its save succeeded at last";
}

TEST_F(CacheTest, ASuccessReportFromAWorkerLeavesAHeldRecordUsable) {
  auto held = EvictOne();
  queue.RunAll();  // the success report runs on the pool's worker
  EXPECT_FALSE(cache->Contains(1));
  // Still ours: the entry only dropped its share (ASan would flag a free).
  held->SetModifiedStatus(true);
  EXPECT_TRUE(held->IsModified());
}

TEST_F(CacheTest, ForceSaveOfAnUnknownUuidSavesNothing) {
  cache->ForceSaveCacheData(42);
  EXPECT_EQ(queue.Queued(), 0u);
  queue.RunAll();
  EXPECT_EQ(WritesOf(42), 0u);
}

}  // namespace
}  // namespace struct_data
