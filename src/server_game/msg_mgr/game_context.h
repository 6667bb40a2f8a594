// The program context: what handlers and managers need of the process
// (clocks, settings, stores, bus, alerts, request limits), in one place so
// that tests can build it with doubles. Ctx() is the process's; a test
// installs its own with SetCtx before it drives the code under test.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server_common_data/common_struct_data.h"
#include "server_config/server_config.h"
#include "xkit_util/circuit_breaker_mgr/circuit_breaker_mgr.h"
#include "xkit_util/xkit/result.h"

namespace inner_proto {
class InnerMsg;
}
namespace net_proto {
class CSMsg;
}

namespace game {

struct GameContext {
  std::function<int64_t()> nowMs;   // game clock, Unix ms
  // Liveness clock (heartbeats), ms: the steady clock, which neither a clock
  // offset catching up nor a system clock step moves.
  std::function<int64_t()> steadyMs;
  std::function<bool()> isDev;
  server_config::GameServerStc* server = nullptr;
  server_config::LogicConfigStc* logic = nullptr;
  // The session record written by the login server; none when absent.
  std::function<xkit::Result<std::optional<common_struct_data::SessionData>>(uint64_t gameUuid)>
      getSession;
  std::function<std::string(std::string_view ip)> countryOf;
  // Operator alerts: to a robot, and to the area's managers.
  std::function<void(const std::string& robotId, const std::string& msg)> sendToRobot;
  std::function<void(const std::string& msg)> notifyServerManager;
  // Broadcast to the area's login servers; the failure text, empty on success.
  std::function<std::string(const inner_proto::InnerMsg&)> broadcastToLogin;
  circuit_breaker_mgr::FrequencyLimits* limits = nullptr;
  // The lowest client version admitted, and the server's open time (ms);
  // both owned by the global manager.
  std::function<int32_t()> appVersion;
  std::function<int64_t()> serverOpenMilliTime;
  // Whole seconds since the process started.
  std::function<int64_t()> runningSeconds;
  // A test's stand-in for the push to a signed-in player's connection.
  std::function<bool(uint64_t gameUuid, const net_proto::CSMsg& msg)> push;

  // The game clock: nowMs when bound, else the process's game clock.
  int64_t NowMs() const;
  // steadyMs when bound, else the steady clock.
  int64_t SteadyMs() const;
  bool IsDev() const { return isDev && isDev(); }
  // Sends msg to the player's connection; false when the player is not
  // signed in here.
  bool Push(uint64_t gameUuid, const net_proto::CSMsg& msg) const;

  // Bound to the process: game clock, settings singletons, area store, bus.
  static GameContext Process();
};

GameContext& Ctx();
void SetCtx(GameContext ctx);

// "<code> <error text>", for log lines.
std::string ErrText(int32_t code);

}  // namespace game
