/*
 * Loads the client version and the server's global record at start, publishes both through the
 * game context, and keeps the record saved. Saving runs as a chain of one-shot timers, each
 * queueing a copy of the work in the save pool and arming the next. OnInit must load the record
 * before it starts that chain, and OnDestroy queues a last save and stops the timer.
 */
#include "server_game/logic/mgrs/global/global_mgr.h"

#include <stdexcept>

#include "inner_proto.pb.h"
#include "ostrel/skeleton.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_kit/xlog.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace game::mgrs {

void Plug_global(Plugs& plugs) {
  plugs.AddMgr(Slot::GlobalMgr, "global_mgr.GlobalMgr", &global_mgr::Ins, nullptr);
}

namespace global_mgr {

GlobalMgr Ins;

void GlobalMgr::OnInit() {
  TryUpdateVersion(nullptr);
  auto rec = struct_data::GetServerGlobalInfoFromDB();
  if (!rec.ok()) {
    xlog::Error("GlobalMgr load err ", rec.error);
    // Read successfully moments before by the program start: do not go on.
    throw std::runtime_error("GlobalMgr load err " + rec.error);
  }
  GlobalInfo = std::move(rec.value);
  DataOnline();
  // These read Ins at each call, so a version taken later from a notice is seen without setting
  // the hook again.
  Ctx().appVersion = [] { return Ins.VersionInfo.AppVersion; };
  Ctx().serverOpenMilliTime = [] { return Ins.GetServerOpenMilliTime(); };
}

void GlobalMgr::OnDestroy() { DataOffline(); }

void GlobalMgr::SetOpenServerTime(int64_t, bool) { xlog::Warn("unsupported SetOpenServerTime"); }

void GlobalMgr::TryUpdateVersion(const inner_proto::OnVersionUpdate* notice) {
  if (notice != nullptr) {
    VersionInfo.AppVersion = notice->app_version();
    VersionInfo.URL = notice->url();
    xlog::Info("On Update TryUpdateVersion", VersionInfo.Encode());
    return;
  }
  auto got = storage_mgr::GetVersion();
  if (!got.ok()) {
    xlog::Error("get version error", got.error);
    return;
  }
  if (!got.value) xlog::Fatal("get version is nil");
  VersionInfo = *got.value;
  xlog::Info("On Init TryUpdateVersion", VersionInfo.Encode());
}

void GlobalMgr::AutoSaveDB() {
  if (bridge::Skeleton == nullptr) return;
  // Fires once; the callback arms the next timer after saving, so its early return ends the chain
  // for good.
  SaveDBTimer = bridge::Skeleton->AfterFunc(kAutoSaveInterval, [this] {
    // Shutdown has begun: its own save is the last one.
    if (struct_data::IsSavePoolInForceMode()) return;
    DoSaveDB();
    AutoSaveDB();
  });
}

void GlobalMgr::DoSaveDB() {
  // Queued under the table name and this server's id; the write itself is left to the pool.
  struct_data::DBSaveMgr().AddPendingSaveData("db_server_global_info",
                                              static_cast<uint64_t>(GlobalInfo.ServerGameID),
                                              struct_data::NewGlobalInfoSave(GlobalInfo));
}

void GlobalMgr::DataOffline() {
  DoSaveDB();
  SaveDBTimer.Stop();
}

}  // namespace global_mgr
}  // namespace game::mgrs
