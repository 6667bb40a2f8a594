#include "server_game/logic/module/bus_recovery.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "ostrel/skeleton.h"
#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/module/user_life.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/agents.h"
#include "server_kit/xlog.h"
#include "xkit_util/http_client/http_client_util.h"
#include "xkit_util/worker/worker_mgr.h"

namespace game {

using server_config::GameServer;
using Status = common_struct_data::E_GameServer_Status;
using namespace std::chrono_literals;

namespace {

// One job key for every read: they run one after another, in order.
constexpr uint64_t kReloadJobKey = 0;
// One try per read; the pause between reads is the logic thread's timer.
constexpr std::chrono::milliseconds kReadTimeout = 5s;

// Logic thread only.
struct ReloadState {
  bool asking = false;     // a read is out
  bool askAgain = false;   // the bus reconnected again while it was out
  int failures = 0;        // failed reads in a row
  ostrel::Timer retry;     // the next read after a failure
};
ReloadState& State() {
  static ReloadState s;
  return s;
}

void AskForSettings();

void OnSettingsRead(std::optional<server_config::RspEnvConfig> env, SettingsAskedAt askedAt) {
  auto& st = State();
  st.asking = false;
  const bool read = env && env->GameServerEnv;
  if (read) {
    st.failures = 0;
    ApplyReloadedSettings(*env, askedAt);
  }
  if (st.askAgain) {
    // Cut off again while this read was out: what was missed then may be
    // newer than this reply.
    st.askAgain = false;
    AskForSettings();
    return;
  }
  if (read) return;
  ++st.failures;
  const auto pause = ReloadRetryPause(st.failures);
  xlog::ErrorF(
      "bus reconnected: the settings could not be read again ({} failed in a row); status and white list "
      "stay as they are, next try in {} ms",
      st.failures, pause.count());
  if (mgrs::bridge::Skeleton == nullptr) return;
  st.retry = mgrs::bridge::Skeleton->AfterFunc(pause, [] { AskForSettings(); });
}

// Queues one read of the settings route on the job pool; its reply comes
// back to the logic thread. The HTTP exchange never runs here.
void AskForSettings() {
  auto& st = State();
  if (st.asking) {
    st.askAgain = true;
    return;
  }
  st.retry.Stop();
  st.asking = true;
  const auto& c = GameServer;
  const SettingsAskedAt askedAt{c.ServerStatusChanges, c.LoginWhiteListChanges};
  auto read = [address = c.HttpLoginServerAddress, token = c.AuthTokenForHttpLoginServer,
               index = c.ServerGameIndex, askedAt] {
    http_client_util::EnvFetchTimings once;
    once.tries = 1;
    once.try_timeout = kReadTimeout;
    once.pause = 0ms;
    auto env = http_client_util::FetchEnvConfig(address, token, server_config::ReqEnvConfig{index}, once);
    if (const auto& post = struct_data::Hooks().RunOnLogicThread) {
      post([env = std::move(env), askedAt]() mutable { OnSettingsRead(std::move(env), askedAt); });
    }
    return std::string();
  };
  if (!struct_data::WorkerMgr().AddSimpleJob(kReloadJobKey, "ReloadSettingsAfterReconnect", true,
                                             std::move(read))) {
    xlog::Error("bus reconnected: the settings read could not be queued");
    OnSettingsRead(std::nullopt, askedAt);
  }
}

}  // namespace

std::chrono::milliseconds ReloadRetryPause(int failures) {
  const int doublings = std::clamp(failures - 1, 0, 6);
  return std::min<std::chrono::milliseconds>(1000ms * (1 << doublings), 60s);
}

void InstallBusRecovery(message_queue3::MessageQueue3& queue) {
  queue.SetReconnectedHook([] {
    xlog::Warn("bus reconnected: reading status and white list again from the login server");
    // Bus client thread: the read is started from the logic thread, which
    // notes the changes that arrived before it.
    const auto post = struct_data::Hooks().RunOnLogicThread;
    if (!post) {
      xlog::Error("bus reconnected before the logic thread runs: the settings are not read again");
      return;
    }
    post([] { AskForSettings(); });
  });
}

void ApplyReloadedSettings(const server_config::RspEnvConfig& env, const SettingsAskedAt& askedAt) {
  auto& c = GameServer;
  if (c.LoginWhiteListChanges != askedAt.whiteListChanges) {
    xlog::Warn("bus reconnected: the white list told over the bus after the read was asked for is kept");
  } else {
    c.LoginWhiteListInfo.reset();
    if (env.LoginWhiteListInfo) {
      common_struct_data::StcLoginWhiteListInfo list;
      for (const auto& i : env.LoginWhiteListInfo->ItemList) list.ItemList.push_back({i.Ip, i.Desc});
      c.LoginWhiteListInfo = std::move(list);
    }
  }
  if (!env.GameServerEnv) return;
  const int32_t status = env.GameServerEnv->ServerStatus;
  if (c.ServerStatusChanges != askedAt.statusChanges) {
    xlog::Warn("bus reconnected: the status told over the bus after the read was asked for is kept:", c.ServerStatus,
               "(the read says", status, ")");
    return;
  }
  xlog::Info("bus reconnected: status and white list read again");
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
