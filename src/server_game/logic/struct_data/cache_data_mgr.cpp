/*
 * Keeps records in memory and writes them to the database through a save pool. One queue, ordered
 * by last visit, picks records to evict above the limit; the other, ordered by next save time,
 * picks the saves that are due. Each save writes a deep copy under a rising sequence number, and
 * the callbacks compare it with the entry's SaveSeq so that an old save cannot settle a newer one.
 * An evicted record stays in the map, marked in PendingRemovalMap, until its latest save succeeds,
 * and a read before that cancels the eviction. DataMutex guards this state but is not held while
 * saves are queued.
 */
#include "server_game/logic/struct_data/cache_data_mgr.h"

#include <algorithm>
#include <utility>

#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/random_util/random_util.h"

namespace struct_data {

// Both fields enter the hash because queue items are looked up by uuid and time together, as the
// IndexOf calls do.
size_t CacheItemHash::operator()(const CacheDataActiveValueItem& i) const {
  return std::hash<uint64_t>{}(i.Uuid) ^ (std::hash<int64_t>{}(i.LastVisitTime) * 0x9e3779b97f4a7c15ULL);
}
size_t CacheItemHash::operator()(const CacheDataTimeSavingItem& i) const {
  return std::hash<uint64_t>{}(i.Uuid) ^
         (std::hash<int64_t>{}(i.NextTimeSavingTime) * 0x9e3779b97f4a7c15ULL);
}

// One queued save: a deep copy of the record and the save's stamps. Owned by
// the save pool; its callbacks run on the worker.
class CacheDataManager::SaveCopy final : public db_save_mgr::DatabaseData {
 public:
  SaveCopy(CacheDataManager& mgr, std::unique_ptr<ICacheableData> data, uint64_t uuid,
           int64_t lastTrySaveTime, uint64_t seq)
      : mgr_(mgr), data_(std::move(data)), uuid_(uuid), lastTrySaveTime_(lastTrySaveTime), seq_(seq) {}

  void OnAsyncSaveSuccess() override {
    // A superseded copy wrote nothing, although its empty error text counts as success, so it must
    // not confirm a save.
    if (superseded_) return;
    mgr_.OnSaveSuccess(*this);
  }
  void OnAsyncSaveFailure(db_save_mgr::SaveFailure& failure) override {
    // The pool writes this same copy again after its pause, on this worker.
    if (mgr_.OnSaveFailure(*this, failure.Final() && failure.CanRetry(), failure.CanRetry())) failure.Retry();
  }
  // An empty result means success. Only a retry checks its number: during the pause a newer save
  // may have been stored, and writing this older copy would undo it.
  std::string SaveToDatabase() override {
    if (!data_) return "no record";
    if (isRetry_) {
      if (mgr_.opts_.BeforeRetryCheck) mgr_.opts_.BeforeRetryCheck(uuid_);
      if (!mgr_.IsLatestSave(uuid_, seq_)) {
        superseded_ = true;
        return {};
      }
    }
    return data_->SaveToDatabase();
  }

  CacheDataManager& mgr_;
  std::unique_ptr<ICacheableData> data_;
  uint64_t uuid_;
  int64_t lastTrySaveTime_;
  uint64_t seq_;
  std::string typeName_;
  // Lowered only for evicted records; the final save at a stop is retried without using it up.
  int32_t remainingRetryCount_ = CacheDataManager::kRetryCount;
  bool isRetry_ = false;
  bool superseded_ = false;
};

CacheDataManager::CacheDataManager(Options opts)
    : opts_(std::move(opts)),
      DataActiveValuePQ([](const CacheDataActiveValueItem& a, const CacheDataActiveValueItem& b) {
        return a.LastVisitTime < b.LastVisitTime;
      }),
      DataTimeSavingPQ([](const CacheDataTimeSavingItem& a, const CacheDataTimeSavingItem& b) {
        return a.NextTimeSavingTime < b.NextTimeSavingTime;
      }) {
  if (!opts_.Now) opts_.Now = [] { return time_util::Now(); };
  if (!opts_.RandomBelow) {
    opts_.RandomBelow = [](int64_t n) { return n > 0 ? random_util::Default().RandomInt64(0, n) : 0; };
  }
  // A negative limit turns eviction off.
  if (!opts_.GetCacheCountLimit) opts_.GetCacheCountLimit = [] { return -1; };
}

// A uuid that is already cached keeps its present record, and the new one is dropped with an
// error.
void CacheDataManager::AddDataIntoCacheMap(std::shared_ptr<ICacheableData> data) {
  if (!data) return;
  const uint64_t u = data->GetUuid();
  std::lock_guard lk(DataMutex);
  if (CacheDataMap.contains(u)) {
    xlog::ErrorF("[{}] cache data already exist: {}", opts_.Name, u);
    return;
  }
  const int64_t now = opts_.Now();
  // Spreads the first saves so that records loaded together are not all written together. With a
  // duration of 600000 ms, a draw of 0 gives a save after 300000 ms and a draw of 599 one after
  // 899000 ms.
  const int64_t r = opts_.RandomBelow(opts_.AutoSaveDataDuration / 1000);
  CacheData e;
  e.LastVisitTime = now;
  e.NextTimeSavingTime = now + opts_.AutoSaveDataDuration / 2 + r * 1000;
  data->SetModifiedStatus(true);
  e.Data = std::move(data);
  DataActiveValuePQ.Push({u, now});
  DataTimeSavingPQ.Push({u, e.NextTimeSavingTime});
  CacheDataMap.emplace(u, std::move(e));
}

// The caller gets the shared record and can change it unseen, so each read marks it as modified.
// The visit queue keeps its old time until PopDataFromCacheMap corrects it. Returns null when the
// uuid is not cached.
std::shared_ptr<ICacheableData> CacheDataManager::GetCacheDataByUuid(uint64_t uuid) {
  std::lock_guard lk(DataMutex);
  auto it = CacheDataMap.find(uuid);
  if (it == CacheDataMap.end()) return nullptr;
  CacheData& e = it->second;
  const int64_t now = opts_.Now();
  e.Data->SetModifiedStatus(true);
  e.LastVisitTime = now;
  // Cancels an eviction that is still waiting for its save. The eviction took the record out of
  // both queues, so it goes back into both; the running save then finds no pending removal and
  // leaves the entry in place.
  if (PendingRemovalMap.erase(uuid) > 0) {
    DataActiveValuePQ.Push({uuid, now});
    // Put back in the schedule already if its eviction's saves failed.
    if (const long idx = DataTimeSavingPQ.IndexOf({uuid, e.NextTimeSavingTime}); idx >= 0) {
      DataTimeSavingPQ.Remove(static_cast<size_t>(idx));
    }
    e.NextTimeSavingTime = now + opts_.AutoSaveDataDuration;
    DataTimeSavingPQ.Push({uuid, e.NextTimeSavingTime});
  }
  return e.Data;
}

void CacheDataManager::PopDataFromCacheMap() {
  const int limit = opts_.GetCacheCountLimit();
  if (limit < 0) return;
  const int64_t now = opts_.Now();
  const size_t lim = static_cast<size_t>(limit);
  std::vector<std::pair<uint64_t, std::shared_ptr<ICacheableData>>> chosen;
  {
    std::lock_guard lk(DataMutex);
    std::vector<CacheDataActiveValueItem> kept;
    // The queue and the kept items together are the cached records not already being evicted. With
    // a limit of 100 and 103 removable records not visited since they were queued, the loop evicts
    // three. It also ends once as many records as the limit have refused removal.
    while (DataActiveValuePQ.Len() > 0 && DataActiveValuePQ.Len() + kept.size() > lim &&
           kept.size() < lim) {
      const CacheDataActiveValueItem top = DataActiveValuePQ.Pop();
      auto it = CacheDataMap.find(top.Uuid);
      if (it == CacheDataMap.end()) {
        xlog::ErrorF("[{}] cache data not found: {}", opts_.Name, top.Uuid);
        continue;
      }
      CacheData& e = it->second;
      // Set aside until the loop is over, so that a record in use is not popped twice in one pass.
      if (!e.Data->CanBeRemovedFromCache()) {
        e.LastVisitTime = now;
        kept.push_back({top.Uuid, now});
        continue;
      }
      // Visited since it was queued: a record queued at 100 and read at 500 goes back with 500,
      // and the next oldest is tried.
      if (top.LastVisitTime < e.LastVisitTime) {
        DataActiveValuePQ.Push({top.Uuid, e.LastVisitTime});
        continue;
      }
      e.Data->BeforeRemovingFromCache();
      const long idx = DataTimeSavingPQ.IndexOf({top.Uuid, e.NextTimeSavingTime});
      if (idx < 0) {
        xlog::ErrorF("[{}] failed to remove time saving data item: {}", opts_.Name, top.Uuid);
      } else {
        DataTimeSavingPQ.Remove(static_cast<size_t>(idx));
      }
      // The entry itself stays in the map, so a read still finds the record until OnSaveSuccess
      // drops it.
      PendingRemovalMap.insert(top.Uuid);
      chosen.emplace_back(top.Uuid, e.Data);
    }
    for (const auto& k : kept) DataActiveValuePQ.Push(k);
  }
  // Outside the lock, since TrySaveCacheData takes it again and may wait for room in the queue.
  for (const auto& [u, data] : chosen) TrySaveCacheData(u, data, now);
}

// Collects the due records under the lock and saves them after releasing it. A record neither
// modified nor failed is only given its next time.
void CacheDataManager::UpdateTimeSavingTasks() {
  const int64_t now = opts_.Now();
  struct Due {
    uint64_t uuid;
    std::shared_ptr<ICacheableData> data;
    int64_t t;
  };
  std::vector<Due> due;
  {
    std::lock_guard lk(DataMutex);
    while (DataTimeSavingPQ.Len() > 0 && DataTimeSavingPQ.Peek().NextTimeSavingTime <= now) {
      const CacheDataTimeSavingItem top = DataTimeSavingPQ.Pop();
      auto it = CacheDataMap.find(top.Uuid);
      if (it == CacheDataMap.end()) {
        xlog::ErrorF("[{}] cache data not found: {}", opts_.Name, top.Uuid);
        continue;
      }
      CacheData& e = it->second;
      if (PendingRemovalMap.contains(top.Uuid)) {
        // An evicted record is scheduled only while its save has failed; a
        // failure of this save schedules it again, its success removes it.
        if (e.SaveFailed) {
          e.SaveFailed = false;
          due.push_back({top.Uuid, e.Data, now});
        }
        continue;
      }
      if (e.Data->IsModified() || e.SaveFailed) {
        // Cleared before the copy is made. Should the save fail, SaveFailed makes the record due
        // again without this flag.
        e.Data->SetModifiedStatus(false);
        e.SaveFailed = false;
        due.push_back({top.Uuid, e.Data, top.NextTimeSavingTime});
      }
      // One save per pass however late it runs; the next is due at the
      // first period boundary after now, so the phase does not drift.
      const int64_t period = opts_.AutoSaveDataDuration;
      e.NextTimeSavingTime = top.NextTimeSavingTime + period;
      // With a period of 600, a save due at 1000 but run at 2900 first gets 1600, then 1200 + 600
      // more: 3400, still a whole number of periods from 1000.
      if (period > 0 && e.NextTimeSavingTime <= now) {
        e.NextTimeSavingTime += (now - e.NextTimeSavingTime) / period * period + period;
      }
      DataTimeSavingPQ.Push({top.Uuid, e.NextTimeSavingTime});
    }
  }
  for (const Due& d : due) TrySaveCacheData(d.uuid, d.data, d.t);
}

// BeforeSavingCacheData runs ahead of the copy, so what it changes is saved too. Storing the new
// number in the entry makes every earlier save of this record outdated, even one still in the
// queue.
void CacheDataManager::TrySaveCacheData(uint64_t uuid, const std::shared_ptr<ICacheableData>& data,
                                        int64_t trySaveTime) {
  data->BeforeSavingCacheData();
  uint64_t seq = 0;
  {
    std::lock_guard lk(DataMutex);
    seq = ++nextSaveSeq_;
    auto it = CacheDataMap.find(uuid);
    if (it != CacheDataMap.end()) {
      it->second.LastTrySaveTime = trySaveTime;
      it->second.SaveSeq = seq;
      it->second.SaveFailed = false;
    }
  }
  auto copy = std::make_unique<SaveCopy>(*this, data->DeepCopyForCache(), uuid, trySaveTime, seq);
  copy->typeName_ = data->TypeName();
  // The queue may make us wait for room; no lock is held here.
  if (!opts_.Saves || !opts_.Saves->Add(opts_.Name, uuid, std::move(copy))) {
    xlog::ErrorF("[{}] save not queued: {}", opts_.Name, uuid);
  }
}

// Saves whatever the modified flag says and leaves both flag and schedule alone, so the timed save
// still comes.
void CacheDataManager::ForceSaveCacheData(uint64_t uuid) {
  std::shared_ptr<ICacheableData> data;
  {
    std::lock_guard lk(DataMutex);
    auto it = CacheDataMap.find(uuid);
    if (it != CacheDataMap.end()) data = it->second.Data;
  }
  if (!data) {
    xlog::ErrorF("[{}] cache data not found: {}", opts_.Name, uuid);
    return;
  }
  TrySaveCacheData(uuid, data, opts_.Now());
}

// Works from a snapshot because each save takes the lock itself. Records waiting for removal are
// included.
void CacheDataManager::ForceSaveAllCacheData() {
  std::vector<std::pair<uint64_t, std::shared_ptr<ICacheableData>>> all;
  {
    std::lock_guard lk(DataMutex);
    all.reserve(CacheDataMap.size());
    for (const auto& [u, e] : CacheDataMap) all.emplace_back(u, e.Data);
  }
  xlog::Info("[ForceSaveAllCacheData]", opts_.Name, "Count:", all.size());
  const int64_t now = opts_.Now();
  for (const auto& [u, data] : all) TrySaveCacheData(u, data, now);
}

void CacheDataManager::OnSaveSuccess(const SaveCopy& copy) {
  xlog::DebugF("[OnAsyncSaveSuccess] save cache data successfully: {}, {}", copy.typeName_, copy.uuid_);
  std::lock_guard lk(DataMutex);
  auto it = CacheDataMap.find(copy.uuid_);
  // Only the latest save confirms the record: with saves 7 and 8 begun, the success of 7 changes
  // nothing and that of 8 sets SavedSeq.
  if (it != CacheDataMap.end() && it->second.SaveSeq == copy.seq_) it->second.SavedSeq = copy.seq_;
  if (!PendingRemovalMap.contains(copy.uuid_)) return;
  if (it == CacheDataMap.end()) {
    xlog::ErrorF("[OnAsyncSaveSuccess] unknown error: {}, {}", copy.typeName_, copy.uuid_);
    return;
  }
  if (it->second.SaveSeq != copy.seq_) return;  // a newer save began since
  // The logic thread may still hold the record; the entry only drops its share.
  CacheDataMap.erase(it);
  PendingRemovalMap.erase(copy.uuid_);
}

// Also false when the entry has gone, since OnSaveSuccess drops it only after its latest save and
// an older copy has nothing to add.
bool CacheDataManager::IsLatestSave(uint64_t uuid, uint64_t seq) const {
  std::lock_guard lk(DataMutex);
  auto it = CacheDataMap.find(uuid);
  return it != CacheDataMap.end() && it->second.SaveSeq == seq;
}

// True asks for the same copy to be written again. A cached record is normally just flagged for
// the timed pass; an evicted one is retried here first, because it has left the schedule.
bool CacheDataManager::OnSaveFailure(SaveCopy& copy, bool finalRetry, bool canRetry) {
  xlog::DebugF("[OnAsyncSaveFailure] failed to save cache data: {}, {}, {}", copy.typeName_, copy.uuid_,
               copy.remainingRetryCount_);
  std::lock_guard lk(DataMutex);
  auto it = CacheDataMap.find(copy.uuid_);
  if (it != CacheDataMap.end() && it->second.SaveSeq == copy.seq_ && finalRetry) {
    // A stop's final save: no later pass would write it.
    copy.isRetry_ = true;
    return true;
  }
  if (!PendingRemovalMap.contains(copy.uuid_)) {
    // The record stays cached: flag it for the next due pass unless a
    // newer save (which carries newer state) has begun.
    if (it != CacheDataMap.end() && it->second.SaveSeq == copy.seq_) it->second.SaveFailed = true;
    return false;
  }
  if (it == CacheDataMap.end()) {
    xlog::ErrorF("[OnAsyncSaveFailure] unknown error: {} {}", copy.typeName_, copy.uuid_);
    return false;
  }
  CacheData& e = it->second;
  // The newer save now decides whether the eviction ends.
  if (e.SaveSeq != copy.seq_) return false;
  if (copy.remainingRetryCount_ <= 0 || !canRetry) {
    // Tries used up, or the stop gave up: back into the save schedule, as a
    // cached record whose due save failed, until a later pass stores it and
    // the eviction ends.
    xlog::ErrorF("[{}] evicted record not saved, tried again at a later pass: {}", opts_.Name, copy.uuid_);
    e.SaveFailed = true;
    e.NextTimeSavingTime = opts_.Now() + opts_.AutoSaveDataDuration;
    DataTimeSavingPQ.Push({copy.uuid_, e.NextTimeSavingTime});
    return false;
  }
  // A retry count of 3 allows four writes in all: the first and three more.
  --copy.remainingRetryCount_;
  copy.isRetry_ = true;
  return true;
}

std::vector<uint64_t> CacheDataManager::GetAllCacheDataUuidList() const {
  std::lock_guard lk(DataMutex);
  std::vector<uint64_t> out;
  out.reserve(CacheDataMap.size());
  for (const auto& [u, e] : CacheDataMap) out.push_back(u);
  return out;
}

size_t CacheDataManager::FailedSaveCount() const {
  std::lock_guard lk(DataMutex);
  size_t n = 0;
  for (const auto& [u, e] : CacheDataMap) n += e.SaveFailed;
  return n;
}

// Lists failed saves and also those still under way, whose number is not yet confirmed. Sorting
// makes the result independent of the map's order and happens after the lock is released.
std::vector<uint64_t> CacheDataManager::UnconfirmedSaves() const {
  std::vector<uint64_t> out;
  {
    std::lock_guard lk(DataMutex);
    for (const auto& [u, e] : CacheDataMap) {
      if (e.SaveFailed || e.SaveSeq != e.SavedSeq) out.push_back(u);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Counts records waiting for removal too, so it can stay above the limit for a while.
size_t CacheDataManager::Size() const {
  std::lock_guard lk(DataMutex);
  return CacheDataMap.size();
}

// Unlike GetCacheDataByUuid, this is no visit: it neither marks the record as modified nor cancels
// an eviction.
bool CacheDataManager::Contains(uint64_t uuid) const {
  std::lock_guard lk(DataMutex);
  return CacheDataMap.contains(uuid);
}

// Copies the stamps under the lock and leaves the entry as it was; empty when the uuid is not
// cached.
std::optional<CacheDataManager::EntryInfo> CacheDataManager::Inspect(uint64_t uuid) const {
  std::lock_guard lk(DataMutex);
  auto it = CacheDataMap.find(uuid);
  if (it == CacheDataMap.end()) return std::nullopt;
  const CacheData& e = it->second;
  return EntryInfo{e.LastVisitTime, e.LastTrySaveTime, e.NextTimeSavingTime, e.SaveSeq,
                   PendingRemovalMap.contains(uuid), e.SaveFailed};
}

}  // namespace struct_data
