/*
 * Runs the player managers' start-up hooks over stored players. The upgrade and loaded-at-start
 * passes share RunPass and work on records from the cache lookup, while the forced repair reads
 * documents straight from the database and saves each one itself. TryForceRepair sets a flag
 * around the repair and then expects an empty cache, so it has to run before anything loads
 * players.
 */
#include "server_game/logic/module/user_passes.h"

#include <chrono>
#include <string>

#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_config/server_config.h"
#include "server_kit/xlog.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/db_mgr/record_store.h"

namespace game {
namespace {

// A steady clock, so a change of the system time does not distort the measured cost.
int64_t PassSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One player passes through every manager, in list order, before the next is loaded. A player that
// cannot be loaded is skipped without a log line, though the count logged at the start includes
// it.
template <typename Hook>
void RunPass(const char* name, const std::vector<uint64_t>& uuids, Hook hook) {
  const auto& list = mgrs::Lists().UserMgrList;
  xlog::InfoF("[{}] Start. UserCount: {}  mgrLen: {}", name, uuids.size(), list.size());
  const int64_t start = PassSteadyMs();
  for (uint64_t uuid : uuids) {
    auto rec = struct_data::GetUserDataByUuid(uuid);
    if (!rec.ok() || !rec.value) continue;
    for (const auto& m : list) hook(*m.mgr, *rec.value);
  }
  xlog::InfoF("[{}] End, time cost: {} ms", name, PassSteadyMs() - start);
}

}  // namespace

void RunUpgradeUserData(const std::vector<uint64_t>& uuids) {
  RunPass("UpgradeUserData", uuids, [](mgrs::IUserMgr& m, struct_data::UserData& r) { m.UpgradeUserData(r); });
}

void RunOnUserLoadedFromDBWhenGameStart(const std::vector<uint64_t>& uuids) {
  RunPass("OnUserLoadedFromDBWhenGameStart", uuids,
          [](mgrs::IUserMgr& m, struct_data::UserData& r) { m.OnUserLoadedFromDBWhenGameStart(r); });
}

void ForceRepairAllUserData() {
  xlog::Info("ForceRepairAllUserData Begin");
  const int64_t start = PassSteadyMs();
  const auto coll = db_mgr::GameDB.GetCollectionUsers();
  const auto filter = db_mgr::MakeDoc([](db_mgr::BsonWriter& w) {
    w.Put("ServerGameID", server_config::GameServer.ServerGameID).Bool("Removed", false);
  });
  // Taken before the walk as the expected total, so a cursor that ends early shows: 1000 counted
  // but 998 walked is logged as an error.
  const auto count = db_mgr::Count(coll, filter);
  if (!count.ok()) xlog::Fatal("ForceRepairAllUserData count error", count.error);
  const auto& list = mgrs::Lists().UserMgrList;
  int64_t walked = 0;
  const auto res = db_mgr::ForEachDoc(coll, filter, {}, [&](const db_mgr::BsonReader& doc) {
    // Raised before the Basic check, so skipped records still match the count.
    ++walked;
    struct_data::UserData rec;
    if (auto bad = struct_data::ReadStoredUserData(doc, rec); !bad.empty()) {
      xlog::Fatal("ForceRepairAllUserData error", bad);
    }
    // Returning true moves on to the next document; a failed save below is logged and does not end
    // the walk either.
    if (!rec.Basic) return true;
    for (const auto& m : list) m.mgr->ForceRepairUserData(rec);
    if (auto err = rec.SaveToDatabase(); !err.empty()) xlog::Error("ForceRepairAllUserData save error", err);
    return true;
  });
  if (!res.ok()) xlog::Error("ForceRepairAllUserData cursor error", res.error);
  const int64_t ms = PassSteadyMs() - start;
  if (walked == count.value) {
    xlog::InfoF("ForceRepairAllUserData End, time cost: {} ms, total count: {}", ms, walked);
  } else {
    xlog::ErrorF("ForceRepairAllUserData End, time cost: {} ms, total count: {}, countInDB: {}", ms, walked,
                 count.value);
  }
}

void TryForceRepair() {
  xlog::Info("[ForceRepairGameData] start");
  struct_data::IsInForceRepairGameData = true;
  const int64_t start = PassSteadyMs();
  ForceRepairAllUserData();
  xlog::InfoF("function for {} execute time {}", "ForceRepairAllUserData", PassSteadyMs() - start);
  // A record cached during the repair could hold the state from before it, and a later timed save
  // would write that over the repaired one.
  if (!struct_data::UserCacheDataMgr().GetAllCacheDataUuidList().empty()) {
    xlog::Fatal("user data should not be loaded into cache");
  }
  struct_data::IsInForceRepairGameData = false;
  xlog::Info("[ForceRepairGameData] end");
}

}  // namespace game
