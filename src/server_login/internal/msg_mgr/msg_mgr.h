// Replies and pushes to clients of the login server, the log name of a
// message, and the connection text used in logs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cs_proto.pb.h"
#include "server_login/internal/logic/struct_data/struct_data.h"

namespace msg_mgr {

using login_data::Agent;

// "csmsgbody_" + the body case without underscores ("csmsgbody_mcsping");
// "<nil>" when no case is chosen.
std::string LogNameOf(const net_proto::CSMsg& msg);
// The handler key of a request type name: "CSLoginReq" -> "mcsloginreq".
std::string HandlerKeyOfTypeName(std::string_view typeName);
// Ping and pong stay out of the dispatch, send and completion logs.
bool IsIgnoredLogName(std::string_view logName);

// A message with the head filled and a present body with no case chosen.
net_proto::CSMsg CreateMsg(int32_t errorCode, uint32_t sequence);

// Replies (names ending in "rsp") carry the request's sequence; pushes carry 0
// and are not sent otherwise.
void SendMsg(Agent* agent, const net_proto::CSMsg& msg);
void SendBytes(Agent* agent, uint32_t guessSize, std::span<const uint8_t> bytes,
               std::string_view logName);

// error_code = code * 2 + 1 (error) or code * 2 (warning).
void SendErrorMsg(std::string_view logName, uint32_t sequence, Agent* agent, int32_t code);
void SendWarningMsg(std::string_view logName, uint32_t sequence, Agent* agent, int32_t code);
void SendWarningMsgStr(std::string_view logName, uint32_t sequence, Agent* agent, int32_t code,
                       const std::string& text);

std::string GetAgentDesc(const Agent* agent, bool withAddr);

// The message as text for debug lines, with every secret-bearing field
// (passwords, tokens, signatures, sessions) replaced.
std::string RedactedText(const google::protobuf::Message& msg);
// RedactedText for a line that can repeat at a client's will: at most 2 KiB,
// and not rendered at all past 2 KiB on the wire.
std::string ClientLogText(const google::protobuf::Message& msg);

}  // namespace msg_mgr
