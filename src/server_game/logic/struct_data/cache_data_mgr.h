// An in-memory cache of saved records with timed saves and evictions.
//
// Records live in the cache on the logic thread. A save hands a deep copy
// to the save pool; its worker writes the copy and reports back through the
// copy's callbacks, which touch only the cache's bookkeeping under DataMutex.
// Entries hold their record by shared ownership, so an entry dropped by a
// worker's success report never frees a record the logic thread still uses.
//
// Every save gets a sequence number; a report or retry whose number is not
// the entry's latest belongs to an older copy and never removes the entry,
// flags it, or writes again, so an older copy never overwrites a newer one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server_kit/heap.h"
#include "xkit_util/db_save_mgr/db_save_mgr.h"

namespace struct_data {

// What the cache needs of a record.
class ICacheableData {
 public:
  virtual ~ICacheableData() = default;
  virtual void BeforeRemovingFromCache() = 0;
  virtual void BeforeSavingCacheData() = 0;
  virtual bool CanBeRemovedFromCache() const = 0;
  virtual std::unique_ptr<ICacheableData> DeepCopyForCache() const = 0;
  virtual uint64_t GetUuid() const = 0;
  virtual bool IsModified() const = 0;
  // Runs on a save worker, on a copy; the failure text, empty on success.
  virtual std::string SaveToDatabase() = 0;
  virtual void SetModifiedStatus(bool flag) = 0;
  virtual std::string TypeName() const = 0;
};

// Where copies go to be written (the save pool in the program).
class ISaveQueue {
 public:
  virtual ~ISaveQueue() = default;
  // Queues under the key's worker, waiting for room; false once closed.
  virtual bool Add(const std::string& type_name, uint64_t key,
                   std::unique_ptr<db_save_mgr::DatabaseData> data) = 0;
};

// The save pool seen as an ISaveQueue.
class DBSaveQueue final : public ISaveQueue {
 public:
  explicit DBSaveQueue(db_save_mgr::DBSaveMgr& pool) : pool_(pool) {}
  bool Add(const std::string& type_name, uint64_t key,
           std::unique_ptr<db_save_mgr::DatabaseData> data) override {
    return pool_.AddPendingSaveData(type_name, key, std::move(data));
  }

 private:
  db_save_mgr::DBSaveMgr& pool_;
};

struct CacheDataActiveValueItem {
  uint64_t Uuid = 0;
  int64_t LastVisitTime = 0;
  bool operator==(const CacheDataActiveValueItem&) const = default;
};
struct CacheDataTimeSavingItem {
  uint64_t Uuid = 0;
  int64_t NextTimeSavingTime = 0;
  bool operator==(const CacheDataTimeSavingItem&) const = default;
};
struct CacheItemHash {
  size_t operator()(const CacheDataActiveValueItem& i) const;
  size_t operator()(const CacheDataTimeSavingItem& i) const;
};

class CacheDataManager {
 public:
  static constexpr int32_t kRetryCount = 3;  // so at most 4 tries of an evicted record's save
  // The save pool's policy for those retries: short pauses, so that the
  // shutdown drain stays quick even while the database is down.
  static constexpr db_save_mgr::RetryPolicy kRetryPolicy{kRetryCount + 1, std::chrono::milliseconds(20),
                                                         std::chrono::milliseconds(80)};

  struct Options {
    std::string Name;
    int64_t AutoSaveDataDuration = 0;  // ms
    std::function<int()> GetCacheCountLimit;
    ISaveQueue* Saves = nullptr;  // must outlive the cache's reports
    // Defaults: the game clock and the process random source.
    std::function<int64_t()> Now;
    std::function<int64_t(int64_t n)> RandomBelow;  // uniform in [0, n)
    // Called on the worker before a retry's write is checked (tests).
    std::function<void(uint64_t uuid)> BeforeRetryCheck;
  };

  // A snapshot of one entry's bookkeeping.
  struct EntryInfo {
    int64_t LastVisitTime = 0;
    int64_t LastTrySaveTime = 0;
    int64_t NextTimeSavingTime = 0;
    uint64_t SaveSeq = 0;
    bool PendingRemoval = false;
    bool SaveFailed = false;
  };

  explicit CacheDataManager(Options opts);
  CacheDataManager(const CacheDataManager&) = delete;
  CacheDataManager& operator=(const CacheDataManager&) = delete;

  const std::string& Name() const { return opts_.Name; }
  int64_t AutoSaveDataDuration() const { return opts_.AutoSaveDataDuration; }

  // ---- logic thread
  void AddDataIntoCacheMap(std::shared_ptr<ICacheableData> data);
  // A found record counts as visited and modified; a pending eviction is
  // cancelled (a save already queued still runs).
  std::shared_ptr<ICacheableData> GetCacheDataByUuid(uint64_t uuid);
  void PopDataFromCacheMap();
  void UpdateTimeSavingTasks();
  void ForceSaveCacheData(uint64_t uuid);
  void ForceSaveAllCacheData();

  // ---- any thread
  std::vector<uint64_t> GetAllCacheDataUuidList() const;
  size_t Size() const;
  // Records whose latest save failed and is not being tried again.
  size_t FailedSaveCount() const;
  // Records whose latest save has not been confirmed written (queued, under
  // way, refused or failed), evicted ones included; sorted.
  std::vector<uint64_t> UnconfirmedSaves() const;
  bool Contains(uint64_t uuid) const;
  std::optional<EntryInfo> Inspect(uint64_t uuid) const;

 private:
  struct CacheData {
    std::shared_ptr<ICacheableData> Data;
    int64_t LastVisitTime = 0;
    int64_t LastTrySaveTime = 0;
    int64_t NextTimeSavingTime = 0;
    uint64_t SaveSeq = 0;     // of the last save begun
    uint64_t SavedSeq = 0;    // of the last save written (SaveSeq when none is due)
    bool SaveFailed = false;  // that save failed: the next due pass writes again
  };
  class SaveCopy;
  friend class SaveCopy;

  void TrySaveCacheData(uint64_t uuid, const std::shared_ptr<ICacheableData>& data,
                        int64_t trySaveTime);
  // Save-worker reports of one copy.
  void OnSaveSuccess(const SaveCopy& copy);
  // Whether the failed copy is to be written again (pool retry);
  // finalRetry: a stop's final save that the pool may try again;
  // canRetry: the pool would write it again at all (not after a give-up).
  bool OnSaveFailure(SaveCopy& copy, bool finalRetry, bool canRetry);
  // Before a retry's write: still the entry's latest save?
  bool IsLatestSave(uint64_t uuid, uint64_t seq) const;

  Options opts_;
  mutable std::mutex DataMutex;
  std::unordered_map<uint64_t, CacheData> CacheDataMap;
  std::unordered_set<uint64_t> PendingRemovalMap;
  server_kit::IndexedHeap<CacheDataActiveValueItem, CacheItemHash> DataActiveValuePQ;
  server_kit::IndexedHeap<CacheDataTimeSavingItem, CacheItemHash> DataTimeSavingPQ;
  uint64_t nextSaveSeq_ = 0;
};

}  // namespace struct_data
