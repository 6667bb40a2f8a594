// The record layer of the game server: the player cache, the player lookups
// every manager uses, the online-player map, the name and address indexes,
// the player summaries, and the save and job pools.
//
// Everything here belongs to the logic thread (before it starts, to the main
// thread running the logic module's start), except the pools themselves and
// the cache's own locked bookkeeping.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server_game/logic/struct_data/cache_data_mgr.h"
#include "server_game/logic/struct_data/user_data.h"
#include "xkit_util/db_save_mgr/db_save_mgr.h"
#include "xkit_util/worker/worker_mgr.h"
#include "xkit_util/xkit/result.h"

namespace game {
class User;  // the online player object, defined by the logic module
}

namespace struct_data {

using xkit::Result;

inline constexpr const char* kUserCacheName = "UserCacheDataMgr";
inline constexpr int64_t kUserAutoSaveDataDuration = 300000;  // ms

// What the record layer calls but does not own; bound by the logic module.
struct RecordHooks {
  // Adds a simple job by key to the job pool; false when dropped. Defaults
  // to the record layer's own job pool.
  std::function<bool(uint64_t key, std::string jobName, bool printFailure,
                     std::function<std::string()> fn)>
      AddSimpleJob;
  // Runs fn on the logic thread (from a worker thread). Unset: fn is dropped
  // with an error log.
  std::function<void(std::function<void()> fn)> RunOnLogicThread;
};
RecordHooks& Hooks();

// True only while the forced repair pass runs: records read by uuid from
// the database are then not cached.
inline bool IsInForceRepairGameData = false;

// ---- package state (created by DoInit)
CacheDataManager& UserCacheDataMgr();
db_save_mgr::DBSaveMgr& DBSaveMgr();
worker::WorkerMgr& WorkerMgr();

// Signed-in players by uuid.
using OnlineUserMap = std::unordered_map<uint64_t, std::shared_ptr<game::User>>;
inline OnlineUserMap OnlineUsersMap;
// The online session of a player, or null.
std::shared_ptr<game::User> GetUserOnline(uint64_t uuid);
bool IsUserOnline(uint64_t uuid);

struct BasicStatisticsDataStc {
  int64_t TotalGameUser = 0;
};
inline BasicStatisticsDataStc BasicStatisticsData;
// Players that signed in since the process started.
inline std::unordered_set<uint64_t> DailyActiveUsers;
// The summary of every player of the server; its size is the registered count.
inline std::unordered_map<uint64_t, SimpleUserDataInGame> SimpleUserDataCacheMap;
// Player name -> uuid. A name is never given to a second player: add only
// with emplace (or AddNameToUuidMap), never overwrite.
inline std::unordered_map<std::string, uint64_t> userNameToUuidMap;

// Session effects on the record: start and end of the online player's session.
void OnLogin(game::User& user, int64_t now);
void OnLogout(game::User& user, int64_t now);

// ---- lookups (logic thread)
// The error text of a player that is not stored on this server (or removed).
inline constexpr const char* kNotFound = "mongo: no documents in result";
inline bool IsNotFound(const std::string& err) { return err == kNotFound; }

// The cache's operations on a player record.
void AddDataIntoCacheMap(std::shared_ptr<UserData> rec);
void ForceSaveCacheData(uint64_t uuid);

// Cache first (removed records included), else the database and then cached
// (not during the forced repair pass). A removed record is kNotFound.
Result<std::shared_ptr<UserData>> GetUserDataByUuid(uint64_t uuid);
// The cached record (a visit), or null when absent, or removed and not asked for.
std::shared_ptr<UserData> GetUserDataFromCache(uint64_t uuid, bool includeRemoved);
// Unknown address: Err_1010.
Result<std::shared_ptr<UserData>> GetUserDataByAddress(const std::string& address);
// An empty address is ignored; a known one keeps its first uuid (error log).
void AddAddressToUuidMap(const std::string& address, uint64_t uuid);
// The player of this server holding the address in the address index.
std::optional<uint64_t> FindUuidByAddress(const std::string& address);

// ---- name index
bool IsNameTaken(const std::string& name);
std::optional<uint64_t> GetUuidByName(const std::string& name);
// False (and no change) when the name is empty or already taken.
bool AddNameToUuidMap(const std::string& name, uint64_t uuid);

// ---- passes
// Counter block, cache, maps and pools. Tests may pass their own queue and
// clock through opts (Name, duration and limit are filled in when empty).
void DoInit();
void DoInitWith(CacheDataManager::Options opts, std::unique_ptr<db_save_mgr::DBSaveMgr> pool,
                std::unique_ptr<worker::WorkerMgr> jobs);
// Reads every stored player of this server (fatal on a database error);
// the uuids in load order.
std::vector<uint64_t> LoadAllUserDataIntoCache();
void UpdatePerSecond();
void SaveAllGameData();
// Shutdown, first step: the save pool goes into forced mode and every cached
// player and the counter block are queued; the save workers write them while
// the caller goes on.
void BeginFinalSaves();
// Shutdown: BeginFinalSaves unless done, then waits for the saves: a failed
// one is tried again with a growing pause until the database answers, with
// a line every 5 s saying how many are unsaved and why, until
// GiveUpFinalSaves; then waits for the job pool's queued work the same way.
// After GiveUpFinalSaves no queued save or job is begun (jobs are dropped
// and counted), writes under way get a few seconds, and it returns with the
// workers still inside them left running (see StopResult).
void OnDestroy();
// Ends the final saves' wait at once (the save pool is abandoned, so that
// a caller waiting for room is refused too); any thread (the second stop
// signal, or a lease lost to another process); why ends up in its line.
void GiveUpFinalSaves(std::string_view why = "at a second stop signal");
// What the stop left, known once OnDestroy returned.
struct StopOutcome {
  std::vector<uint64_t> unsavedPlayers;  // sorted ids
  size_t unsavedOthers = 0;              // server records and the like
  size_t droppedJobs = 0;
  // Pool threads still inside a database call: the process must end
  // without waiting for them (nor tearing down what they use).
  bool workersLeftRunning = false;
  bool AnythingUnsaved() const { return !unsavedPlayers.empty() || unsavedOthers > 0; }
};
const StopOutcome& StopResult();
// "id id id ... and N more": at most limit ids.
std::string NameUnsavedPlayers(const std::vector<uint64_t>& uuids, size_t limit = 300);
// True once shutdown has put the save pool in forced mode.
bool IsSavePoolInForceMode();
// Drops the package state (tests; after OnDestroy).
void ResetForTest();

}  // namespace struct_data
