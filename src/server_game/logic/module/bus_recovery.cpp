#include "server_game/logic/module/bus_recovery.h"

#include <vector>

#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_game/logic/module/user_life.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/agents.h"
#include "server_kit/xlog.h"

namespace game {

using server_config::GameServer;
using Status = common_struct_data::E_GameServer_Status;

namespace {

// One job key for every reload: they run one after another, in order.
constexpr uint64_t kReloadJobKey = 0;

void Reload() {
  const auto& c = GameServer;
  auto env = server_config::ProcessHooks().fetchEnv(c.HttpLoginServerAddress, c.AuthTokenForHttpLoginServer,
                                                    server_config::ReqEnvConfig{c.ServerGameIndex});
  if (!env || !env->GameServerEnv) {
    xlog::Error("bus reconnected: the settings could not be read again; status and white list may be stale");
    return;
  }
  auto post = struct_data::Hooks().RunOnLogicThread;
  if (!post) return;
  post([env = std::move(*env)] { ApplyReloadedSettings(env); });
}

}  // namespace

void InstallBusRecovery(message_queue3::MessageQueue3& queue) {
  queue.SetReconnectedHook([] {
    xlog::Warn("bus reconnected: reading status and white list again from the login server");
    // The settings route is HTTP: never on the bus client's thread nor the logic thread.
    const bool queued = struct_data::WorkerMgr().AddSimpleJob(kReloadJobKey, "ReloadSettingsAfterReconnect", true, [] {
      Reload();
      return std::string();
    });
    if (!queued) xlog::Error("bus reconnected: the settings reload could not be queued");
  });
}

void ApplyReloadedSettings(const server_config::RspEnvConfig& env) {
  auto& c = GameServer;
  c.LoginWhiteListInfo.reset();
  if (env.LoginWhiteListInfo) {
    common_struct_data::StcLoginWhiteListInfo list;
    for (const auto& i : env.LoginWhiteListInfo->ItemList) list.ItemList.push_back({i.Ip, i.Desc});
    c.LoginWhiteListInfo = std::move(list);
  }
  if (!env.GameServerEnv) return;
  const int32_t status = env.GameServerEnv->ServerStatus;
  if (status != c.ServerStatus) xlog::Warn("server status after reconnection", c.ServerStatus, "->", status);
  c.ServerStatus = status;
  if (status == Status::MainTain || status == Status::NotShow) {
    std::vector<AgentPtr> agents;
    for (const auto& [uuid, u] : struct_data::OnlineUsersMap)
      if (u && u->Agent) agents.push_back(u->Agent);
    for (const auto& a : agents) DestroyAgent(a);
  }
}

}  // namespace game
