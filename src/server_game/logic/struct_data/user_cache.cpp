/*
 * Holds the process-wide state behind the player records: the cache, the save pool and its queue,
 * the job pool, and the address index. DoInitWith builds them and must run before the accessors
 * that dereference them; LoadAllUserDataIntoCache then fills the cache and the address and name
 * maps. While running, UpdatePerSecond drives the timed saves. At the stop BeginFinalSaves queues
 * everything once, and OnDestroy waits for the saves, then the jobs, and records in StopOutcome
 * what was left. GiveUpFinalSaves, called from another thread, puts a bound on that wait.
 */
#include "server_game/logic/struct_data/user_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "cfg/error_code.h"
#include "server_config/server_config.h"
#include "server_game/msg_mgr/user.h"
#include "server_game/logic/struct_data/game_store.h"
#include "server_game/logic/struct_data/server_records.h"
#include "server_kit/env.h"
#include "server_kit/xlog.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace struct_data {

namespace {

// At process exit members are destroyed in reverse order, so the cache goes before the queue it
// may point to, and the queue before the pool it was built on. Keep that order when adding
// members.
struct State {
  RecordHooks hooks;
  std::unique_ptr<db_save_mgr::DBSaveMgr> pool;
  std::unique_ptr<ISaveQueue> queue;
  std::unique_ptr<worker::WorkerMgr> jobs;
  std::unique_ptr<CacheDataManager> cache;
  std::unordered_map<std::string, uint64_t> addressToUuidMap;
  bool forceMode = false;
  StopOutcome stop;
};

// Asked from another thread (a second stop signal) while the final saves wait.
std::atomic<bool> g_giveUpFinalSaves{false};

// Built once, at first use, even when two threads arrive together. The members themselves have no
// lock.
State& S() {
  static State s;
  return s;
}

constexpr int32_t kJobWorkers = 3;
constexpr int32_t kJobQueue = 100;
constexpr int32_t kSaveQueue = 500;
constexpr int32_t kSaveQueueDev = 50000;

// With a setting of 3000 and 3500 players online the limit is 3500, so it never falls below the
// number online. The cache gets the function and not a number, because the online count changes.
int UserCacheLimit() {
  const int64_t setting = server_config::LogicConfig.UserDataCacheMaxCount;
  const int64_t online = static_cast<int64_t>(OnlineUsersMap.size());
  return static_cast<int>(std::max(setting, online));
}

}  // namespace

RecordHooks& Hooks() { return S().hooks; }

// These three dereference without a check, so DoInitWith must have run; GetUserDataFromCache alone
// answers null before that.
CacheDataManager& UserCacheDataMgr() { return *S().cache; }
db_save_mgr::DBSaveMgr& DBSaveMgr() { return *S().pool; }
worker::WorkerMgr& WorkerMgr() { return *S().jobs; }

std::shared_ptr<game::User> GetUserOnline(uint64_t uuid) {
  auto it = OnlineUsersMap.find(uuid);
  return it == OnlineUsersMap.end() ? nullptr : it->second;
}
bool IsUserOnline(uint64_t uuid) { return OnlineUsersMap.contains(uuid); }

void OnLogin(game::User& user, int64_t now) {
  user.LoginTimeMilliSec = now;
  if (user.MyUserData) user.MyUserData->OnLogin(now);
}

void OnLogout(game::User& user, int64_t now) {
  if (user.MyUserData) user.MyUserData->OnLogout(now);
}

void AddDataIntoCacheMap(std::shared_ptr<UserData> rec) { S().cache->AddDataIntoCacheMap(std::move(rec)); }
void ForceSaveCacheData(uint64_t uuid) { S().cache->ForceSaveCacheData(uuid); }

// ---- lookups

std::shared_ptr<UserData> GetUserDataFromCache(uint64_t uuid, bool includeRemoved) {
  if (!S().cache) return nullptr;
  // The cast is not checked at run time, so the cache must hold nothing but UserData.
  auto rec = std::static_pointer_cast<UserData>(S().cache->GetCacheDataByUuid(uuid));
  if (!rec || (rec->Removed && !includeRemoved)) return nullptr;
  return rec;
}

Result<std::shared_ptr<UserData>> GetUserDataByUuid(uint64_t uuid) {
  Result<std::shared_ptr<UserData>> out;
  // Removed records are asked for too: a cached one is turned into kNotFound below without a
  // database read.
  out.value = GetUserDataFromCache(uuid, true);
  if (!out.value) {
    out = GetUserDataFromDB(uuid);
    // While IsInForceRepairGameData is set, the loaded record goes to the caller without entering
    // the cache.
    if (out.ok() && !IsInForceRepairGameData) S().cache->AddDataIntoCacheMap(out.value);
  }
  // One check for both sources, so a removed record looks the same to callers whether it was
  // cached or just read.
  if (out.ok() && out.value->Removed) {
    out.value.reset();
    out.error = kNotFound;
  }
  if (!out.ok()) {
    if (IsNotFound(out.error)) {
      xlog::Warn(out.error, "[GetUserDataByUuid]", uuid);
    } else {
      xlog::Error(out.error, "[GetUserDataByUuid]", uuid);
    }
  }
  return out;
}

Result<std::shared_ptr<UserData>> GetUserDataByAddress(const std::string& address) {
  auto it = S().addressToUuidMap.find(address);
  // An address missing from the map is answered without asking the database, so new players must
  // be added through AddAddressToUuidMap.
  if (it == S().addressToUuidMap.end()) {
    xlog::Warn("address not exist", "[GetUserDataByAddress]", address, S().addressToUuidMap.size());
    return {nullptr, cfg::Err_1010.message()};
  }
  return GetUserDataByUuid(it->second);
}

std::optional<uint64_t> FindUuidByAddress(const std::string& address) {
  auto it = S().addressToUuidMap.find(address);
  if (it == S().addressToUuidMap.end()) return std::nullopt;
  return it->second;
}

void AddAddressToUuidMap(const std::string& address, uint64_t uuid) {
  // Records without an address would otherwise all compete for the one empty key.
  if (address.empty()) return;
  // emplace does not overwrite: the first uuid keeps the address, and the later one is only
  // logged.
  if (!S().addressToUuidMap.emplace(address, uuid).second) {
    xlog::Error("addressToUuidMap already exist", address);
  }
}

// ---- names

bool IsNameTaken(const std::string& name) { return userNameToUuidMap.contains(name); }

std::optional<uint64_t> GetUuidByName(const std::string& name) {
  auto it = userNameToUuidMap.find(name);
  if (it == userNameToUuidMap.end()) return std::nullopt;
  return it->second;
}

// False means either an empty name or one already taken; the first owner keeps it in both the map
// and the answer of GetUuidByName.
bool AddNameToUuidMap(const std::string& name, uint64_t uuid) {
  if (name.empty()) return false;
  return userNameToUuidMap.emplace(name, uuid).second;
}

// ---- passes

void DoInitWith(CacheDataManager::Options opts, std::unique_ptr<db_save_mgr::DBSaveMgr> pool,
                std::unique_ptr<worker::WorkerMgr> jobs) {
  State& s = S();
  s.pool = std::move(pool);
  s.jobs = std::move(jobs);
  // A queue passed in by the caller is used as it is and stays the caller's. Otherwise one is made
  // over the pool just stored, which is why the pool is set first.
  if (!opts.Saves) {
    s.queue = std::make_unique<DBSaveQueue>(*s.pool);
    opts.Saves = s.queue.get();
  }
  if (opts.Name.empty()) opts.Name = kUserCacheName;
  if (opts.AutoSaveDataDuration == 0) opts.AutoSaveDataDuration = kUserAutoSaveDataDuration;
  if (!opts.GetCacheCountLimit) opts.GetCacheCountLimit = UserCacheLimit;
  s.cache = std::make_unique<CacheDataManager>(std::move(opts));
  OnlineUsersMap.clear();
  // A hook set before this call is kept. The default looks up the job pool at each call, so it
  // follows a later replacement and returns false when there is none.
  if (!s.hooks.AddSimpleJob) {
    s.hooks.AddSimpleJob = [](uint64_t key, std::string name, bool printFailure,
                              std::function<std::string()> fn) {
      return S().jobs && S().jobs->AddSimpleJob(key, std::move(name), printFailure, std::move(fn));
    };
  }
}

void DoInit() {
  // Loading only sets g_counter and queues nothing, so it can run before the pool exists. A
  // SetDirty at this point would already reach the save threshold and need the pool.
  LoadDBGameCounterDataFromDB();
  const int32_t queue = env::IsDev() ? kSaveQueueDev : kSaveQueue;
  DoInitWith({}, std::make_unique<db_save_mgr::DBSaveMgr>(queue, server_config::GameServer.DBWorkCount,
                                                         CacheDataManager::kRetryPolicy),
             std::make_unique<worker::WorkerMgr>(kJobQueue, kJobWorkers));
}

std::vector<uint64_t> LoadAllUserDataIntoCache() {
  xlog::Info("[LoadAllUserDataIntoCache] Start");
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint64_t> uuids;
  db_mgr::BsonDoc filter;
  // Matches only a stored false: removed players, and documents without the key, stay out of the
  // cache and of both maps.
  filter.Writer().Put("ServerGameID", server_config::GameServer.ServerGameID).Bool("Removed", false);
  const std::string err = store::ForEach(
      db_mgr::GameDB.DBName, db_mgr::GameDB.CollectionName.Users, filter, [&](const db_mgr::BsonReader& doc) {
        auto rec = std::make_shared<UserData>();
        // Returning the text ends the walk and leads to the Fatal below, so one unreadable record
        // is not passed over quietly.
        if (auto bad = ReadStoredUserData(doc, *rec); !bad.empty()) return bad;
        // An empty text lets the walk go on: a record without Basic is neither cached, indexed nor
        // counted.
        if (!rec->Basic) return std::string();
        const uint64_t u = rec->GameUUID;
        S().cache->AddDataIntoCacheMap(rec);
        if (!rec->Basic->Name.empty()) {
          // The first record returned keeps the name. The later player is still cached, indexed by
          // address and counted, but cannot be found by name.
          if (auto owner = GetUuidByName(rec->Basic->Name)) {
            xlog::Warn("[LoadAllUserDataIntoCache] name stored twice, kept by the first owner",
                       rec->Basic->Name, *owner, u);
          } else {
            AddNameToUuidMap(rec->Basic->Name, u);
          }
        }
        AddAddressToUuidMap(rec->WalletAddress, u);
        SimpleUserDataCacheMap[u] = rec->GetSimpleUserData();
        uuids.push_back(u);
        return std::string();
      });
  if (!err.empty()) xlog::Fatal("[LoadAllUserDataIntoCache] error", err);
  BasicStatisticsData.TotalGameUser = static_cast<int64_t>(uuids.size());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  xlog::InfoF("[LoadAllUserDataIntoCache] End, time cost: {} ms, total count: {}", ms, uuids.size());
  return uuids;
}

void UpdatePerSecond() {
  S().cache->PopDataFromCacheMap();
  S().cache->UpdateTimeSavingTasks();
  // Returns at once when nothing changed. Each call queues the changes so far, so the threshold in
  // SetDirty matters only for bursts between two calls.
  DBGameCounterDataObj().TrySaveToDatabase();
}

// Only hands copies to the save queue; waiting for the writes is left to OnDestroy.
void SaveAllGameData() {
  S().cache->ForceSaveAllCacheData();
  xlog::Info("[SaveDBGameCounterDataToDatabase]");
  DBGameCounterDataObj().TrySaveToDatabase();
}

void BeginFinalSaves() {
  State& s = S();
  // The stop may begin the final saves early and OnDestroy calls this again; the flag makes the
  // second call do nothing.
  if (s.forceMode) return;
  s.forceMode = true;
  // The pool is told before the last saves are queued, so it must still accept them after this
  // call.
  if (s.pool) s.pool->SetReadyToClose();
  if (s.cache) SaveAllGameData();
}

namespace {
using Clock = std::chrono::steady_clock;
// How long writes and jobs under way may still run once the stop gave up:
// the driver's own time-out can be much longer.
constexpr auto kGiveUpGrace = std::chrono::seconds(3);
constexpr auto kReportEvery = std::chrono::seconds(5);

// Until the pool is idle (true), or the grace after a give-up has passed.
bool WaitForFinalSaves(db_save_mgr::DBSaveMgr& pool, std::optional<Clock::time_point>& deadline) {
  auto nextReport = Clock::now() + kReportEvery;
  // Waits in slices of 100 ms, so a give-up from another thread is noticed soon even when no write
  // finishes.
  while (!pool.WaitIdle(std::chrono::milliseconds(100))) {
    const auto now = Clock::now();
    // Set once and shared with WaitForJobs through the caller: if the writes use 2 of the 3
    // seconds, the jobs get about 1.
    if (!deadline && g_giveUpFinalSaves.load()) deadline = now + kGiveUpGrace;
    if (deadline && now >= *deadline) return false;
    if (now >= nextReport && !deadline) {
      nextReport = now + kReportEvery;
      const auto u = pool.UnsavedNow(kUserCacheName);
      xlog::WarnF("final saves: {} players and {} other records still unsaved, waiting for the database "
                  "(a second stop signal ends the wait), last error: {}",
                  u.ofType, u.total - u.ofType, u.lastError.empty() ? "none yet, no answer" : u.lastError);
    }
  }
  return true;
}

// Until the job pool is idle (true); after a give-up its queued jobs are
// dropped and the ones running get what is left of the grace.
bool WaitForJobs(worker::WorkerMgr& jobs, std::optional<Clock::time_point>& deadline, size_t& dropped) {
  auto nextReport = Clock::now() + kReportEvery;
  bool dropDone = false;
  while (!jobs.WaitIdle(std::chrono::milliseconds(100))) {
    const auto now = Clock::now();
    // Tested by its own flag and not by the deadline, which the wait for the saves may already
    // have set; the queued jobs must be dropped in that case too.
    if (!dropDone && g_giveUpFinalSaves.load()) {
      dropDone = true;
      dropped = jobs.DropPending();
      xlog::WarnF("stop given up: {} queued jobs dropped, {} still running", dropped, jobs.Outstanding());
      if (!deadline) deadline = now + kGiveUpGrace;
    }
    // Comes after the drop, so even with the grace already used up the queued jobs are removed and
    // counted before this gives up.
    if (deadline && now >= *deadline) return false;
    if (now >= nextReport && !dropDone) {
      nextReport = now + kReportEvery;
      xlog::WarnF("final saves: done; {} jobs (device records and the like) still queued or running, waiting "
                  "(a second stop signal drops them)",
                  jobs.Outstanding());
    }
  }
  return true;
}
}  // namespace

void OnDestroy() {
  State& s = S();
  BeginFinalSaves();
  std::optional<Clock::time_point> deadline;  // set once the stop gave up
  StopOutcome out;
  if (s.pool) {
    // The pool is closed only once it is idle. After a give-up it is left as it is, and the
    // outcome says that workers still run.
    if (WaitForFinalSaves(*s.pool, deadline)) {
      s.pool->OnDestroy();
    } else {
      out.workersLeftRunning = true;
    }
  }
  if (s.jobs) {
    if (WaitForJobs(*s.jobs, deadline, out.droppedJobs)) {
      s.jobs->OnDestroy();
    } else {
      out.workersLeftRunning = true;
    }
  }
  // Asked after the wait, so saves confirmed during it no longer count as unsaved.
  if (s.cache) out.unsavedPlayers = s.cache->UnconfirmedSaves();
  if (s.pool) {
    // Players are counted (and named) by the cache, which knows the latest save of each.
    const std::string players = s.cache ? s.cache->Name() : kUserCacheName;
    for (const auto& [type, n] : s.pool->UnsavedByType()) {
      if (type != players) out.unsavedOthers += n;
    }
  }
  if (out.AnythingUnsaved()) {
    xlog::ErrorF("final saves: {} players and {} other records not saved", out.unsavedPlayers.size(),
                 out.unsavedOthers);
  }
  if (out.workersLeftRunning) {
    xlog::Warn("stop given up: workers still inside a database call or a job are left to the process's end");
  }
  // Stored last: StopResult shows an empty outcome until the whole stop is through.
  s.stop = std::move(out);
}

void GiveUpFinalSaves(std::string_view why) {
  // exchange returns the old value, so only the first call logs and abandons the pool, however
  // many stop signals arrive.
  if (g_giveUpFinalSaves.exchange(true)) return;
  // At once: the logic thread may be waiting for room in a save queue
  // behind writes that do not return, before it ever waits for the saves.
  if (auto* pool = S().pool.get()) {
    // Counted before Abandon, so the log shows what was unsaved at the moment of giving up.
    const auto u = pool->UnsavedNow(kUserCacheName);
    xlog::ErrorF("final saves given up {}: {} players and {} other records unsaved, last error: {}", why,
                 u.ofType, u.total - u.ofType, u.lastError);
    pool->Abandon();
  }
}

const StopOutcome& StopResult() { return S().stop; }

// For uuids 11, 12, 13 and a limit of 2 the text is "11 12 and 1 more"; an empty list gives an
// empty text.
std::string NameUnsavedPlayers(const std::vector<uint64_t>& uuids, size_t limit) {
  std::string text;
  const size_t shown = std::min(uuids.size(), limit);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(uuids[i]);
  }
  if (uuids.size() > shown) text += fmt::format(" and {} more", uuids.size() - shown);
  return text;
}

bool IsSavePoolInForceMode() { return S().forceMode; }

void ResetForTest() {
  State& s = S();
  // Both pools are closed before State is replaced, while the cache and the queue still exist.
  if (s.pool) s.pool->OnDestroy();
  if (s.jobs) s.jobs->OnDestroy();
  // Drops the hooks, the address map and the stop outcome as well, so a test sets its hooks after
  // this call. The counter block is not part of State and keeps its values.
  s = State{};
  g_giveUpFinalSaves = false;
  OnlineUsersMap.clear();
  SimpleUserDataCacheMap.clear();
  userNameToUuidMap.clear();
  DailyActiveUsers.clear();
  BasicStatisticsData = {};
}

}  // namespace struct_data
