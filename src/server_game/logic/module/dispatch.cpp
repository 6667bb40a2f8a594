/*
 * Takes a decoded client message to its handler and drops connections that stopped pinging.
 * HandleMsg returns at the first check that fails, so a handler sees just the messages that passed
 * them all, and the agent context carries the last accepted sequence from one message to the next.
 * HandlePing stamps the agent table with the steady-clock second that CheckHeartBeat later
 * measures silence from. DoRegisterProtocol has to run before messages arrive, because it defines
 * the limit and the handlers HandleMsg looks up.
 */
#include "server_game/logic/module/dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "cfg/error_code.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/module/user_life.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/agents.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_names.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"
#include "xkit_util/log_redact/log_redact.h"

namespace game {
namespace {

// The key that ties the limit defined in DoRegisterProtocol to the check in HandleMsg; both must
// use the same one.
constexpr const char* kReqTotal = "ReqTotal";
constexpr int kRetCodeError = 2;
// One more than the longest client text, so that with the `<` test in HandleMsg a body of exactly
// kMaxClientLogText bytes is still logged.
constexpr size_t kBodyLogLimit = log_redact::kMaxClientLogText + 1;

// Read from the steady clock, so just the difference of two readings has a meaning, and a
// wall-clock adjustment cannot distort a handler's cost.
int64_t NowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TryForceSyncTime(const AgentPtr& agent, int64_t lag) {
  // `lag` is server time minus client time, negative when the client is ahead: 14 ms ahead gives
  // -14 and returns, 15 ms gives -15 and goes on. A client that is behind gets no push.
  if (lag >= -14) return;
  auto msg = CreateMsg(0, 0);
  msg->mutable_body()->mutable_msc_sync_time();
  SendMsg(agent, *msg);
  // Before sign-in there is no user; the push has gone out by then and just the log line is
  // skipped.
  if (auto user = GetUserFromAgent(agent)) {
    int64_t online = 0;
    if (user->MyUserData && user->MyUserData->Record) {
      online = static_cast<int64_t>(user->MyUserData->Record->OnlineTimeCurrentLogin) / 1000;
    }
    xlog::DebugF("forceSyncTime uuid:{}, lag:{}, onlineTime: {} sec", user->GameUUID, lag, online);
  }
}

void HandleMsg(std::size_t size, const net_proto::CSMsg& msg, const AgentPtr& agent) {
  auto& actx = agent->GetAgentContext();
  const uint32_t last = actx.Sequence();
  const uint32_t seq = msg.head().sequence();
  const int64_t ts = msg.head().timestamp();
  const MsgNames names = NamesOf(msg);
  const std::string& name = names.name;
  actx.SetCurrentMsgProtoName(name);

  // Gaps are allowed, going back is not, except to 1, which restarts the count. After 5, both 6
  // and 9 pass, 5 and 3 are refused and 1 is accepted; after 1, another 1 is a repeat.
  if (seq == last || (seq < last && seq != 1)) {
    AddAgentError(agent, fmt::format("seq repeat! {}, lastProtoName:{}, seq: {}=>{}", ClientLogText(msg),
                                     actx.LastMsgProtoName(), last, seq));
    return;
  }
  // Stored before the checks below, so a message refused for its rate, body or handler still uses
  // up its sequence. A refused repeat returns earlier and leaves both values untouched.
  actx.SetSequence(seq);
  actx.SetLastMsgProtoName(name);

  // First: a message without a body or without a handler costs the client
  // its rate as any other does.
  const int64_t now = Ctx().nowMs();
  if (const int code = Ctx().limits->CheckPakFrequency(ConnIdOf(agent), kReqTotal, now); code != 0) {
    FrequentError(code, names.typeName, agent);
    return;
  }

  const auto* chosen = names.chosen;
  if (chosen == nullptr) {
    // A client's message without a body: its fault, not the operators'.
    xlog::WarnLimitedF("handleMsg error {} {}", ClientLogText(msg), GetAgentDesc(agent, true));
    SendErrorMsgStr(seq, agent, cfg::E_550, "proto not match");
    return;
  }

  const std::string& typeName = names.typeName;
  CurrentMsgProtoName = typeName;
  // Messages found here get no begin and end lines of their own: they are counted now, timed after
  // the handler, and summed up in one line every PrintPerCount messages.
  IgnoreMsgItem* thin = FindIgnoreMsgItem(name);
  if (thin) {
    ++thin->TotalCount;
  } else if (size < kBodyLogLimit) {
    xlog::Debug("[HandleBegin]", name, GetAgentDesc(agent, true), "Seq:", seq, "Timestamp:", ts,
                "lag:", now - ts, MsgLogText(msg.body()));
  } else {
    xlog::Debug("[HandleBegin]", name, GetAgentDesc(agent, true), "Seq:", seq, "Timestamp:", ts,
                "lag:", now - ts, "Body(hide):", size);
  }

  // Before the handler, so the time push reaches the client ahead of the reply.
  TryForceSyncTime(agent, now - ts);

  const RawHandler* handler = Handlers().Find(chosen->number);
  if (handler == nullptr) {
    xlog::WarnLimitedF("handleMsg not handle {} {}", typeName, ClientLogText(msg));
    SendErrorMsg(seq, agent, cfg::E_551);
    return;
  }

  const int64_t start = NowMicro();
  const bool changed = (*handler)(msg, agent);
  if (changed && msg.head().guide_progress() != 0 && !GetUserFromAgent(agent)) {
    // A request before sign-in (a ping) with a guide progress: the client's doing.
    xlog::WarnLimitedF("setGuideProgress error 1");
  }
  const int64_t us = NowMicro() - start;
  if (thin) {
    thin->TotalUSTimeCost += us;
    // The totals are not reset after printing, so each line covers everything so far.
    // PrintPerCount must not be zero, being a divisor.
    if (thin->TotalCount % thin->PrintPerCount == 0) {
      xlog::DebugF("[XHandleEnd]:{} TotalCount: {}, TotalTimeCost: {} ms", name, thin->TotalCount,
                   thin->TotalUSTimeCost / 1000);
    }
  } else {
    xlog::DebugF("[HandleEnd]:{} uuid:{} IP:{} ms:{} us:{}", name, GetAgentDesc(agent, false),
                 agent->RealRemoteAddr(), us / 1000, us);
  }
}

bool HandlePing(const net_proto::CSMsg&, const AgentPtr& agent) {
  AgentInfo* info = FindAgentInfo(agent);
  if (info == nullptr) {
    xlog::Warn("not found agentInfo", agent ? agent->RealRemoteAddr() : std::string());
    return false;
  }
  // Must stay in whole seconds of the steady clock, the unit CheckHeartBeat subtracts in.
  info->LastPingSecond = Ctx().SteadyMs() / 1000;
  auto pong = CreateMsg(0, 0);
  pong->mutable_body()->mutable_msc_pong();
  SendMsg(agent, *pong);
  return true;
}

void CheckHeartBeat() {
  const auto& ctx = Ctx();
  // Not the game clock: an offset catching up runs it 20 s per tick.
  const int64_t now = ctx.SteadyMs() / 1000;
  // With an interval of 10 s and a count of 3 the limit is 30 s: a gap of 30 stays, 31 is closed.
  const int64_t limit =
      static_cast<int64_t>(ctx.logic->HeartBeatIntervalSecond) * ctx.logic->HeartBeatCount;
  // Destroying a connection changes the table: collect first.
  std::vector<std::pair<AgentPtr, int64_t>> expired;
  for (const auto& [key, info] : AgentMap()) {
    if (now - info.LastPingSecond > limit) expired.emplace_back(info.Agent, now - info.LastPingSecond);
  }
  for (const auto& [agent, gap] : expired) {
    xlog::Info("User Timeout", gap, agent->RealRemoteAddr(), GetAgentDesc(agent, true));
    if (mgrs::bridge::DestroyAgent) mgrs::bridge::DestroyAgent(agent);
  }
}

void DoRegisterProtocol(const mgrs::Plugs& plugs) {
  const auto& ctx = Ctx();
  // The window is configured in seconds and the limiter takes milliseconds: 1 and 1000 allow 1000
  // messages per 1000 ms.
  ctx.limits->SetPakFrequencyLimit(kReqTotal, ctx.logic->FrequentReqTotalPerSecond * 1000,
                                   static_cast<int>(ctx.logic->FrequentReqTotalCountLimit),
                                   kRetCodeError);
  auto& t = Handlers();
  t.Register<net_proto::CSPing>(HandlePing);
  t.Register<net_proto::CSLoginGameServerReq>(HandleAuth);
  t.Register<net_proto::CSLogoutGameServer>(HandleLogout);
  for (const auto& r : plugs.ClientRegistrars()) r(t);
}

}  // namespace game
