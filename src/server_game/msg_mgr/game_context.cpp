/*
 * Binds the message code's outside needs (clocks, settings, sessions, alerts, limits) to the
 * process's own services and gives access to them through Ctx(). Two members stay unbound here,
 * steadyMs and push; the methods that use them then fall back on the steady clock and on the
 * online players.
 */
#include "server_game/msg_mgr/game_context.h"

#include <chrono>

#include "cfg/cfg_data.h"
#include "cs_proto.pb.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_game/msg_mgr/user.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/ip_to_country/ip_to_country.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/wechat_sender/wechat_sender.h"

namespace game {

GameContext GameContext::Process() {
  GameContext c;
  c.nowMs = [] { return time_util::Now(); };
  c.isDev = [] { return env::IsDev(); };
  c.server = &server_config::GameServer;
  c.logic = &server_config::LogicConfig;
  c.getSession = [](uint64_t uuid) { return storage_mgr::GetSession(uuid); };
  c.countryOf = [](std::string_view ip) { return ip_to_country::IpToCountryIsoCode(ip); };
  // Clients can drive these alerts: the kit sends at most one a minute.
  c.sendToRobot = [](const std::string& robot, const std::string& msg) {
    wechat_sender::SendFromSite("game.sendToRobot", robot, msg);
  };
  c.notifyServerManager = [](const std::string& msg) {
    wechat_sender::NotifyFromSite("game.notifyServerManager", msg);
  };
  // A non-empty text means failure, so a broadcast made while this default is bound is reported as
  // failed instead of passing for sent.
  c.broadcastToLogin = [](const inner_proto::InnerMsg&) { return std::string("bus not ready"); };
  c.limits = &circuit_breaker_mgr::Default();
  c.appVersion = [] { return 0; };
  c.serverOpenMilliTime = [] { return int64_t{0}; };
  c.runningSeconds = [] { return xkit::GetRunningTimeSecond(); };
  return c;
}

GameContext& Ctx() {
  static GameContext ctx = GameContext::Process();
  return ctx;
}

// Assigns into the one static object: references taken from Ctx() stay valid and see the new
// bindings, while every earlier binding is replaced.
void SetCtx(GameContext ctx) { Ctx() = std::move(ctx); }

int64_t GameContext::NowMs() const { return nowMs ? nowMs() : time_util::Now(); }

int64_t GameContext::SteadyMs() const {
  if (steadyMs) return steadyMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True means the message was handed to SendMsg, which can still drop a push that carries a
// sequence.
bool GameContext::Push(uint64_t gameUuid, const net_proto::CSMsg& msg) const {
  if (push) return push(gameUuid, msg);
  auto user = struct_data::GetUserOnline(gameUuid);
  if (!user || !user->Agent) return false;
  SendMsg(user->Agent, msg);
  return true;
}

std::string ErrText(int32_t code) { return std::to_string(code) + " " + cfg::GetErrorCodeStrById(static_cast<uint32_t>(code)); }

}  // namespace game
