// Everything the game server sends to a client leaves through these: replies
// and pushes (SendMsg), error and warning replies (which also keep the
// player's error counters), and the per-connection error count with its
// operator alerts. Logic thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cs_proto.pb.h"
#include "server_game/msg_mgr/user.h"

namespace game {

// A message with head {error_code, timestamp = game clock ms, sequence} and
// an empty body; callers choose the body case.
std::unique_ptr<net_proto::CSMsg> CreateMsg(int32_t errorCode, uint32_t sequence);

// A reply (name ending in "rsp") must carry the request's sequence, a push
// none: a push with a sequence is not sent.
void SendMsg(const AgentPtr& agent, const net_proto::CSMsg& pak);
void SendErrorMsg(uint32_t sequence, const AgentPtr& agent, int32_t code);
void SendWarningMsg(uint32_t sequence, const AgentPtr& agent, int32_t code);
void SendErrorMsgStr(uint32_t sequence, const AgentPtr& agent, int32_t code, const std::string& text);

// Counts an error reply in the signed-in player's record.
void AddErrorCount(const AgentPtr& agent, int32_t code);
// One more error on the connection; the fourth closes it.
void AddAgentError(const AgentPtr& agent, const std::string& err);
// A request refused by the rate limit.
void FrequentError(int code, const std::string& typeName, const AgentPtr& agent);

// Type name of the request being handled, for the error-reply logs.
inline std::string CurrentMsgProtoName;

// The thinned request and reply names; a thinned name logs one line per
// PrintPerCount.
struct IgnoreMsgItem {
  std::string Name;
  int64_t TotalCount = 0;
  int64_t PrintPerCount = 0;
  int64_t TotalUSTimeCost = 0;
};
IgnoreMsgItem* FindIgnoreMsgItem(std::string_view name);

}  // namespace game
