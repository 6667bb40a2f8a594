// The login program: signs players in over TCP and WebSocket, keeps accounts
// and the area's game-server registry, and serves the area environment.
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "cfg/cfg_data.h"
#include "ostrel/log.h"
#include "ostrel/module.h"
#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/file_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/gate/gate_module.h"
#include "server_login/internal/logic/account/account.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/module/logic_module.h"
#include "server_login/internal/logic/server_list/server_list.h"
#include "server_login/internal/login_http/login_http.h"
#include "xkit_util/db_mgr/db_index.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/inner_msg_module/inner_msg_module.h"
#include "xkit_util/ip_to_country/ip_to_country.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/message_queue3/message_queue3.h"
#include "xkit_util/pprof_util/pprof_util.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/wechat_sender/wechat_sender.h"

namespace {

// Starts the login process in dependency order and runs its modules until they stop. Configuration
// is loaded first, since the message queue, Redis and the database take their addresses from it.
// The database checks and the version record follow, and a failure in any of them is reported as
// fatal before the modules are built. The logic module is the centre: the gate, the internal
// message module and the HTTP module pass their work to it. On the way out the modules are
// released before the database connection is closed.
void DoInit() {
  const auto& c = server_config::LoginServer;
  xlog::Info("do init start");
  xlog::Info("start NewMessageQueue2");
  auto q = message_queue3::MessageQueue3::New(
      c.NatsUrl, c.NatsToken, message_queue3::LoginSubjects(c.ServerLoginId, c.LoginIdx), c.ServerLoginId);
  if (!q.queue) xlog::Fatal("NewMessageQueue", q.error);
  // main dereferences this instance when it builds the internal message module, so it has to be
  // set by then.
  message_queue3::SetMsgQueueIns(std::move(q.queue));
  storage_mgr::DoInit(c.RedisAddress, c.RedisPassword, c.ServerLoginId);
  xlog::Info("finished NewMessageQueue3");
  xlog::Info("do init finished");
}

// First-start checks of the database, then the deployment's indexes.
void TryCreateBasicDBInfo() {
  if (auto err = mgr_global::DoCheck(); !err.empty()) xlog::Fatal("area record", err);
  if (auto err = account::SeedTotalUserCount(); !err.empty()) xlog::Fatal("SeedTotalUserCount", err);
  if (auto err = db_mgr::TryEnsureIndexByConfig(server_config::LoginServer.DBName, db_mgr::DBIndexDef);
      !err.empty()) {
    xlog::Fatal("TryEnsureIndexByConfig", err);
  }
}

}  // namespace

int main() {
  // Comes before anything that may start a thread, because a new thread inherits the signal mask
  // of the one that creates it.
  ostrel::BlockStopSignals();
  env::SetProcessName("login");
  xkit::DoInitLog("./log_info/login.log");
  // Every entry of level error and above also goes out as an operator alert.
  wechat_sender::InstallAlertHook();
  // Stays at waiting through the whole of start-up and changes to success only after the database
  // checks and the version record have passed.
  xkit::SetLaunchStatus(xkit::kLaunchStatusWait);
  ostrel::RegisterXlogFuncs();

  // Lets the program start from the directory holding `resources` or from one directly below it;
  // in the second case the paths become "../resources/...".
  const std::string root = std::filesystem::exists("resources") ? "" : "../";
  server_config::DoInit(root, common_struct_data::E_ServerType::Login);
  DoInit();
  ip_to_country::DoInit(root + "resources/data/GeoLite2-Country.mmdb");
  cfg::DoInitByResourceRoot(root + "resources/");
  const auto& c = server_config::LoginServer;
  db_mgr::Init(c.DBName, c.DBUrl, static_cast<int32_t>(c.DBMaxConnNum));
  TryCreateBasicDBInfo();
  // The client version record is seeded by the initial server; without it no
  // client version can be checked.
  if (auto err = mgr_server::InitVersion(); !err.empty()) xlog::Fatal("GlobalMgr", err);

  xlog::Info("login server start");
  // An empty address leaves profiling off. The thread is detached and not joined, so it takes its
  // own copy of the address.
  if (!c.AddressOfPProf.empty()) {
    std::thread([addr = c.AddressOfPProf] { pprof_util::Run(addr); }).detach();
  }
  xlog::Info("Env ", env::Detail());
  xkit::SetLaunchStatus(xkit::kLaunchStatusSuccess);

  {
    // The block ends the modules' lifetime before Disconnect below. The logic module is declared
    // first and so destroyed last among these locals, which matters because the callbacks of the
    // others hold a plain pointer to it.
    auto logic = std::make_shared<login_logic::LogicModule>();
    auto inner = std::make_shared<inner_msg_module::InnerMsgModule>(
        *message_queue3::MsgQueueIns(), logic->Skeleton(),
        [l = logic.get()](const message_queue3::InnerMsg& m) { l->HandleInnerMsg(m); });
    auto gate = std::make_shared<login_gate::GateModule>(logic->ChanRPC());
    // The payment route hands its forward to the logic thread, which owns
    // the bus sender.
    auto http = std::make_shared<login_http::HttpModule>(
        [l = logic.get()](login_http::PaymentChange change, login_http::PaymentDone done) {
          // The change is moved into the queued function, as the HTTP handler's arguments are gone
          // by the time the logic thread runs it.
          l->ChanRPC()->Go("RunOnLogic", std::function<void()>([l, change = std::move(change), done]() mutable {
            login_http::SendPaymentChanged(l->Sender(), change, std::move(done));
          }));
        });
    ostrel::Run({
        ostrel::NewModuleStruct("InnerMsgModule", inner, std::chrono::milliseconds(100)),
        ostrel::NewModuleStruct("LogicModule", logic),
        ostrel::NewModuleStruct("GateModule", gate),
        ostrel::NewModuleStruct("HttpModule", http),
    });
  }
  xlog::Info("Server Closed");
  // Writes out buffered log entries, including the closing one above.
  xlog::Sync();
  db_mgr::Disconnect();
  return 0;
}
