/*
 * Writes replies, pushes and error codes to client connections, and keeps score of what goes wrong
 * on them. Ordinary messages pass through SendMsg, which checks the sequence against the kind of
 * message; error and warning replies are built with an empty body and written directly. Errors are
 * counted in two places, the player's record and the connection's context, and either count can
 * end the connection.
 */
#include "server_game/msg_mgr/msg_sender.h"

#include <fmt/format.h>

#include <map>
#include <unordered_map>

#include "cfg/cfg_data.h"
#include "cfg/error_code.h"
#include "ostrel/fault.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/msg_mgr/agents.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/msg_names.h"
#include "server_kit/stacktrace.h"
#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"

namespace game {
namespace {

constexpr uint32_t kMaxMsgLen = 131072;

// The transparent comparator std::less<> lets a string_view be looked up without building a
// string.
std::map<std::string, IgnoreMsgItem, std::less<>>& IgnoreMap() {
  static std::map<std::string, IgnoreMsgItem, std::less<>> m = [] {
    std::map<std::string, IgnoreMsgItem, std::less<>> out;
    // Keys must be spelled as RequestNameOfCase builds them, or the lookup by MsgName misses. The
    // third value, PrintPerCount, is used as a divisor and must not be zero.
    for (const char* n : {"csmsgbody_mcsgetbookinforeq", "csmsgbody_mscgetbookinforsp"}) {
      out.emplace(n, IgnoreMsgItem{n, 0, 100000, 0});
    }
    return out;
  }();
  return m;
}

// Error and warning replies can be driven by a client at its request limit:
// their lines carry raw frames, never a symbol lookup, and the frames are
// taken once per call site and request type (the path is the same each
// time), since even an unwind costs more than the rest of a reply.
std::string_view ReplyStack(const void* site) {
  constexpr size_t kMaxKept = 4096;
  thread_local std::unordered_map<uint64_t, std::string> kept;
  thread_local std::string scratch;
  // Combines the call site with the current request type, so one site reached from two request
  // types keeps two stacks.
  const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(site)) ^
                       (std::hash<std::string_view>{}(CurrentMsgProtoName) * 0x9E3779B97F4A7C15ULL);
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  std::string frames = server_kit::RawStackText(16, 2);
  // Once the table is full, a new key is unwound on each call and kept only in scratch, so that
  // view lasts until the next such call on this thread. Views into the table stay valid, because
  // its entries are never erased and rehashing does not move them.
  if (kept.size() >= kMaxKept) return scratch = std::move(frames);
  return kept.emplace(key, std::move(frames)).first->second;
}

// Bypasses SendMsg on purpose of the sequence rule: an empty body is named "<nil>", which does not
// end in "rsp", so SendMsg would drop the reply whenever its sequence is not 0.
void WriteError(const AgentPtr& agent, int32_t wireCode, uint32_t sequence, const std::string* text) {
  auto msg = CreateMsg(wireCode, sequence);
  if (text) msg->mutable_head()->set_msg(*text);
  msg->mutable_body();
  agent->WriteMsg(*msg);
}

}  // namespace

IgnoreMsgItem* FindIgnoreMsgItem(std::string_view name) {
  auto& m = IgnoreMap();
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

std::unique_ptr<net_proto::CSMsg> CreateMsg(int32_t errorCode, uint32_t sequence) {
  auto msg = std::make_unique<net_proto::CSMsg>();
  auto* head = msg->mutable_head();
  head->set_error_code(errorCode);
  // Calls nowMs itself rather than NowMs(), so an installed context has to bind it; an empty
  // std::function throws when called.
  head->set_timestamp(Ctx().nowMs());
  head->set_sequence(sequence);
  msg->mutable_body();
  return msg;
}

void SendMsg(const AgentPtr& agent, const net_proto::CSMsg& pak) {
  if (!agent) {
    xlog::Error("agent is nil", 0, "[SendMsg]");
    return;
  }
  const std::string& name = MsgName(pak);
  const uint32_t seq = pak.head().sequence();
  // The two breaches are treated differently: a reply with sequence 0 is logged and still sent,
  // while a push with a sequence is logged and dropped.
  if (name.ends_with("rsp")) {
    if (seq == 0) xlog::Error("rsp包， sequnece 不能为 0", name, seq);
  } else if (seq != 0) {
    xlog::Error("非rsp包，不能有 sequnece 值", name, seq);
    return;
  }
  const auto [before, onWire] = agent->WriteMsg(pak);
  // Logs from 65537 bytes upward, half the limit. The message has already been written by then, so
  // this warns and does not block.
  if (onWire > static_cast<int>(kMaxMsgLen / 2)) {
    xlog::ErrorF("[SendMsgTo] PakSize is too Big ({}): {} => {} Limit: {}", name, before, onWire,
                 kMaxMsgLen);
  }
  if (IgnoreMsgItem* item = FindIgnoreMsgItem(name)) {
    // With PrintPerCount 100000, the 100000th message logs a line and the 99999 before it do not.
    // The return below skips the ordinary line for thinned names.
    if (++item->TotalCount % item->PrintPerCount == 0) {
      xlog::DebugF("[XSendMsgTo] Name: {}: TotalCount: {}", name, item->TotalCount);
    }
    return;
  }
  xlog::DebugF("[SendMsgTo] {}({}) PakSize: {} => {}  Name: {}", GetAgentTempUuid(agent),
               agent->RealRemoteAddr(), before, onWire, name);
}

// Without a signed-in player and a loaded record nothing is counted. An E_505 raises three
// counters, any other code two.
void AddErrorCount(const AgentPtr& agent, int32_t code) {
  auto user = GetUserFromAgent(agent);
  if (!user || !user->MyUserData || !user->MyUserData->Record) return;
  auto& rec = *user->MyUserData->Record;
  rec.TotalErrorCount = rec.TotalErrorCount + 1;
  rec.CurrentErrorCount = rec.CurrentErrorCount + 1;
  if (code != cfg::E_505) return;
  rec.CurrentError505Count = rec.CurrentError505Count + 1;
  // The ban comes when the count reaches 11; ten are tolerated.
  if (rec.CurrentError505Count > 10) {
    xlog::WarnLimitedF("too many 505 error, game uuid {} count: {}", user->GameUUID,
                       static_cast<int32_t>(rec.CurrentError505Count));
    mgrs::bridge::BanAndDestroyAgent("too many 505 error", "", user->GameUUID, agent);
  }
}

void SendErrorMsg(uint32_t sequence, const AgentPtr& agent, int32_t code) {
  if (!agent) return;
  AddErrorCount(agent, code);
  xlog::Debug("SendErrorMsg ", CurrentMsgProtoName, GetAgentDesc(agent, true), code,
              cfg::GetErrorCodeStrById(static_cast<uint32_t>(code)), "stack:", ReplyStack(__builtin_return_address(0)));
  // E_505 reaches the client only in a dev environment. The check follows the counting, so
  // withheld replies still move the player towards the ban.
  if (code == cfg::E_505 && !Ctx().isDev()) return;
  // The lowest bit on the wire tells errors from warnings: code 510 goes out as 1021 from here and
  // as 1020 from SendWarningMsg.
  WriteError(agent, code * 2 + 1, sequence, nullptr);
}

// Leaves the error counters alone, unlike the two error variants.
void SendWarningMsg(uint32_t sequence, const AgentPtr& agent, int32_t code) {
  if (!agent) return;
  xlog::Debug("SendWarningMsg ", CurrentMsgProtoName, GetAgentDesc(agent, true), code,
              cfg::GetErrorCodeStrById(static_cast<uint32_t>(code)), "stack:", ReplyStack(__builtin_return_address(0)));
  if (code == cfg::E_505 && !Ctx().isDev()) return;
  WriteError(agent, code * 2, sequence, nullptr);
}

void SendErrorMsgStr(uint32_t sequence, const AgentPtr& agent, int32_t code, const std::string& text) {
  if (!agent) return;
  AddErrorCount(agent, code);
  xlog::Debug("SendErrorMsgStr ", CurrentMsgProtoName, GetAgentDesc(agent, true), code * 2 + 1, text);
  if (code == cfg::E_505 && !Ctx().isDev()) return;
  WriteError(agent, code * 2 + 1, sequence, &text);
}

// The count lives on the connection, so it also works before sign-in. The wording of err matters:
// "seq repeat!" and "frequentError" are searched for in it to pick the alert, and the first also
// leads to a ban.
void AddAgentError(const AgentPtr& agent, const std::string& err) {
  if (!agent) return;
  auto& actx = agent->GetAgentContext();
  const int32_t count = actx.ErrorCount() + 1;
  actx.SetErrorCount(count);
  const std::string desc = GetAgentDesc(agent, true);
  const std::string current = actx.CurrentMsgProtoName();
  // The alert and ban lines name the player, so take it before a close
  // logs it out.
  const auto user = GetUserFromAgent(agent);
  const auto& ctx = Ctx();
  const std::string robot = ctx.logic->GetWechatRobotIdByServerLoginId(ctx.server->ServerLoginId);
  // The head is a runtime format string with two placeholders, area id and connection description;
  // one asking for more arguments would make fmt throw.
  auto alert = [&](const char* head) {
    ctx.sendToRobot(robot, fmt::format(fmt::runtime(head), ctx.server->ServerLoginId, desc) +
                               fmt::format("发送协议: {}", current));
  };
  // Client-caused: a limited warning, not an error line (those page the
  // operators); the alert below has its own limit.
  if (count > 3) {
    xlog::WarnLimitedF("agent error & Destroy Agent {} {}", err, desc);
  } else {
    xlog::WarnLimitedF("Agent error {} {}", err, desc);
  }
  if (err.find("seq repeat!") != std::string::npos) {
    alert("大区: {} 有玩家尝试作弊\n{}\n");
  } else if (err.find("frequentError") != std::string::npos) {
    alert("大区: {} 有玩家疯狂发包\n{}\n");
  }
  // Errors one to three leave the connection open unless the ban below applies; the fourth closes
  // it and returns before that ban.
  if (count > 3) {
    if (mgrs::bridge::DestroyAgent) mgrs::bridge::DestroyAgent(agent);
    return;
  }
  if (user && err.find("seq repeat!") != std::string::npos) {
    mgrs::bridge::BanAndDestroyAgent("seq repeat!", "", user->GameUUID, agent);
  }
}

void FrequentError(int code, const std::string& typeName, const AgentPtr& agent) {
  if (auto user = GetUserFromAgent(agent); user && user->MyUserData && user->MyUserData->Record) {
    auto& rec = *user->MyUserData->Record;
    rec.FrequentErrorCount = rec.FrequentErrorCount + 1;
  }
  // The reply goes out before the error is counted on the connection, because that count may close
  // it. SendErrorMsg also raises the player's general error counters, on top of
  // FrequentErrorCount.
  SendErrorMsg(0, agent, cfg::E_510);
  AddAgentError(agent, fmt::format("frequentError 0 CheckPakFrequency code {} {} {}", code, typeName,
                                   GetAgentDesc(agent, true)));
}

}  // namespace game
