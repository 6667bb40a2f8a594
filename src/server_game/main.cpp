// The game server: one game server of an area. Start, in order: log, launch
// status, resource root, configuration (with the area environment from the
// login server), flags, country database, bus and area store, design tables,
// MongoDB, first-start records, clock offset, profiling, then the modules.
#include <cstdlib>
#include <exception>
#include <memory>

#include "cfg/cfg_data.h"
#include "ostrel/fault.h"
#include "ostrel/module.h"
#include "server_common_data/flag_data.h"
#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_game/gate/gate_module.h"
#include "server_game/logic/module/bus_recovery.h"
#include "server_game/logic/module/game_start.h"
#include "server_game/logic/module/identity_guard.h"
#include "server_game/logic/module/logic_module.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/module/user_life.h"
#include "server_kit/env.h"
#include "server_kit/xlog.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/ip_to_country/ip_to_country.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/inner_msg_module/inner_msg_module.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace {
// The exit status of a stop that left records unsaved or work dropped.
constexpr int kExitUnsaved = 3;

// The stop's last line; raises the exit status when something was left.
void LogStopEnd() {
  const auto& stop = struct_data::StopResult();
  if (stop.AnythingUnsaved() || stop.droppedJobs > 0) {
    game::RaiseExitStatus(kExitUnsaved);
    xlog::ErrorF("Server Closed with {} players unsaved and {} other records unsaved, {} queued jobs dropped{}{}",
                 stop.unsavedPlayers.size(), stop.unsavedOthers, stop.droppedJobs,
                 stop.unsavedPlayers.empty() ? "" : ", players: ", struct_data::NameUnsavedPlayers(stop.unsavedPlayers));
  } else {
    xlog::Info("Server Closed");
  }
}
}  // namespace

int main(int argc, char** argv) {
  ostrel::BlockStopSignals();
  env::SetProcessName("game");
  game::InitLog();
  try {
    xkit::SetLaunchStatus(xkit::kLaunchStatusWait);
    const std::string root = game::ResourceRoot();
    server_config::DoInit(root, common_struct_data::E_ServerType::Game);
    flag_data::ParseFlagData(argc, argv);
    ip_to_country::DoInit(root + "resources/data/GeoLite2-Country.mmdb");
    game::DoInitEnvDriver();
    cfg::SetCsvDirName("csv_cfg_a");
    cfg::DoInitByResourceRoot(root + "resources/");
    const auto& c = server_config::GameServer;
    db_mgr::Init(c.DBName, c.DBUrl, static_cast<int32_t>(c.DBMaxConnNum));
    // One live process per game server, taken before the first write: a
    // second one would handle every bus message again and overwrite the
    // newer saves.
    const auto lease = game::TakeIdentityLease();
    game::TryCreateBasicDBInfo();
    game::LoadServerRecordAndClock();
    game::TryStartPprof();
    game::InstallBusRecovery(*message_queue3::MsgQueueIns());

    auto logic = std::make_shared<game::LogicModule>();
    auto inner = std::make_shared<inner_msg_module::InnerMsgModule>(
        *message_queue3::MsgQueueIns(), logic->skeleton(), [](const message_queue3::InnerMsg& m) {
          // The holder of this identity handles the area's requests now.
          if (game::LostLeaseToAnother()) return;
          if (auto* sender = game::Sender()) sender->HandlerServerMsg(m);
        });
    auto gate = std::make_shared<game::GateModule>(logic->ChanRPC());
    // The final saves wait for the database; a second signal ends the wait.
    ostrel::SetOnStopSignalAgain([] { struct_data::GiveUpFinalSaves(); });
    ostrel::Run({ostrel::NewModuleStruct("InnerMsgModule", inner, std::chrono::milliseconds(100)),
                 ostrel::NewModuleStruct("LogicModule", logic),
                 ostrel::NewModuleStruct("GateModule", gate)});
    if (struct_data::StopResult().workersLeftRunning) {
      // A worker still inside the driver or a job uses the client pool, the
      // records and what the modules own: end here, before any of it is
      // torn down, with the logs flushed.
      LogStopEnd();
      xlog::Info("exit");
      xlog::Sync();
      std::_Exit(game::ExitStatus());
    }
  } catch (const std::exception& e) {
    xlog::Fatal("start server error", e.what(), ostrel::StackText());
  }
  message_queue3::SetMsgQueueIns(nullptr);
  LogStopEnd();
  xlog::Sync();
  db_mgr::Disconnect();
  xlog::Info("exit");
  xlog::Sync();
  return game::ExitStatus();
}
