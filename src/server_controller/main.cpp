// The controller: the operations back office's relay into one area. Start, in
// order: log, launch status, resource root, configuration (with the area
// environment from the login server), design tables, bus and area store,
// MongoDB, then the bus receive and logic modules.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>

#include "cfg/cfg_data.h"
#include "ostrel/fault.h"
#include "ostrel/log.h"
#include "ostrel/module.h"
#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_controller/logic_module.h"
#include "server_kit/env.h"
#include "server_kit/xlog.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/inner_msg_module/inner_msg_module.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/message_queue3/inner_msg_util.h"
#include "xkit_util/message_queue3/message_queue3.h"
#include "xkit_util/storage_mgr/identity_lease.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/wechat_sender/wechat_sender.h"

namespace {

// The exit status of a controller whose area another controller took.
constexpr int kExitLeaseLost = 4;
std::atomic<bool> g_lost_lease{false};

// "" when the working directory holds "resources", else "../".
std::string ResourceRoot() {
  std::error_code ec;
  return std::filesystem::exists("resources", ec) ? "" : "../";
}

void DoInitEnvDriver() {
  const auto& c = server_config::ServerController;
  xlog::Info("do init start");
  auto q = message_queue3::MessageQueue3::New(
      c.NatsUrl, c.NatsToken, message_queue3::ControllerSubjects(c.ServerLoginId), c.ServerLoginId);
  if (!q.queue) xlog::Fatal("NewMessageQueue3 error", q.error);
  message_queue3::SetMsgQueueIns(std::move(q.queue));
  storage_mgr::DoInit(c.RedisAddress, c.RedisPassword, c.ServerLoginId);
  xlog::Info("do init finished");
}

}  // namespace

int main() {
  ostrel::BlockStopSignals();
  env::SetProcessName("controller");
  xkit::DoInitLog("./log_info/controller.log");
  wechat_sender::InstallAlertHook();
  ostrel::RegisterXlogFuncs();
  try {
    xkit::SetLaunchStatus(xkit::kLaunchStatusWait);
    const std::string root = ResourceRoot();
    server_config::DoInit(root, common_struct_data::E_ServerType::Controller);
    cfg::DoInitByResourceRoot(root + "resources/");
    xlog::Info("server controller start");
    DoInitEnvDriver();
    const auto& c = server_config::ServerController;
    // One controller per area: two would relay every request twice.
    storage_mgr::IdentityLease::Options lo;
    lo.redis.address = c.RedisAddress;
    lo.redis.password = c.RedisPassword;
    lo.key = storage_mgr::ControllerLeaseKey(c.ServerLoginId);
    lo.on_state = [](storage_mgr::IdentityLease::State s, const std::string& why) {
      if (s != storage_mgr::IdentityLease::State::LostToAnother || g_lost_lease.exchange(true))
        return;
      xlog::ErrorF(
          "this controller stops: another controller holds the area now ({}); "
          "it relays nothing more",
          why);
      // The orderly stop, as at SIGTERM (blocked in every thread, taken by main's wait).
      kill(getpid(), SIGTERM);
    };
    auto lease = storage_mgr::IdentityLease::Take(std::move(lo));
    if (!lease.lease) xlog::Fatal("controller not started:", lease.error);
    db_mgr::Init(c.DBName, c.DBUrl, static_cast<int32_t>(c.DBMaxConnNum));
    xlog::Info("Env ", env::Detail());
    xkit::SetLaunchStatus(xkit::kLaunchStatusSuccess);

    controller::HandlerEnv henv{
        .is_dev = [] { return env::IsDev(); },
        .index_file = root + "resources/conf/db_index_def.yaml",
        .game_db_name = db_mgr::GameDB.DBName,
    };
    auto logic = std::make_shared<controller::LogicModule>(std::move(henv));
    auto inner = std::make_shared<inner_msg_module::InnerMsgModule>(
        *message_queue3::MsgQueueIns(), logic->skeleton(),
        [raw = logic.get()](const message_queue3::InnerMsg& m) {
          // The area's requests are the other controller's now.
          if (g_lost_lease.load()) return;
          if (auto* s = raw->Sender()) s->HandlerServerMsg(m);
        },
        "inner msg channel len:");
    ostrel::Run({ostrel::NewModuleStruct("InnerMsgModule", inner, std::chrono::milliseconds(100)),
                 ostrel::NewModuleStruct("LogicModule", logic)});
  } catch (const std::exception& e) {
    xlog::Fatal("start server error", e.what(), ostrel::StackText());
  }
  message_queue3::SetMsgQueueIns(nullptr);
  xlog::Info("Server Closed");
  xlog::Sync();
  db_mgr::Disconnect();
  return g_lost_lease.load() ? kExitLeaseLost : 0;
}
