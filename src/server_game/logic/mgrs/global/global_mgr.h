// The first manager: the server's global information (saved every 180 s
// through the save pool, and once more at shutdown) and the lowest client
// version the server admits.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ostrel/timer.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr.h"
#include "server_common_data/common_struct_data.h"
#include "server_game/logic/struct_data/server_records.h"

namespace inner_proto {
class OnVersionUpdate;
}

namespace game::mgrs::global_mgr {

inline constexpr std::chrono::milliseconds kAutoSaveInterval{180000};

class GlobalMgr final : public IMgr {
 public:
  // Reads the version record and the global information (which goes online).
  void OnInit() override;
  // Queues the last save and stops the timer.
  void OnDestroy() override;
  void RegisterTrigger() {}
  void RegisterTriggerEventsOfScrollNotice() {}

  struct_data::DBServerGlobalInfo& GetGlobalInfo() { return GlobalInfo; }
  int64_t GetServerOpenMilliTime() const { return GlobalInfo.ServerOpenMilliTime; }
  // Not supported: logs a warning, changes nothing.
  void SetOpenServerTime(int64_t time, bool save);

  // With a notice, takes its version and address; without one, reads the
  // record from Redis (absent: fatal; unreadable: logged, unchanged).
  void TryUpdateVersion(const inner_proto::OnVersionUpdate* notice);
  const common_struct_data::VersionData& GetVersionInfo() const { return VersionInfo; }

  // The periodic save (public for the operations that change the record).
  void DataOnline() { AutoSaveDB(); }
  void AutoSaveDB();
  void DoSaveDB();
  void DataOffline();

  struct_data::DBServerGlobalInfo GlobalInfo;
  common_struct_data::VersionData VersionInfo;

 private:
  ostrel::Timer SaveDBTimer;
};

extern GlobalMgr Ins;

}  // namespace game::mgrs::global_mgr
