#include "server_login/internal/msg_mgr/msg_mgr.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "cfg/cfg_data.h"
#include "proto_data/body_cases.h"
#include "server_kit/stacktrace.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/log_redact/log_redact.h"

namespace msg_mgr {

namespace {

std::string KeyOfCaseName(std::string_view caseName) {
  std::string key;
  key.reserve(caseName.size());
  for (char c : caseName) {
    if (c != '_') key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return key;
}

void SendCoded(std::string_view kind, std::string_view logName, uint32_t sequence, Agent* agent,
               int32_t code, int32_t wire, const std::string* text) {
  if (text) {
    xlog::Debug(std::string(kind), logName, GetAgentDesc(agent, true), wire, *text);
  } else {
    xlog::Debug(std::string(kind), logName, GetAgentDesc(agent, true), code,
                cfg::GetErrorCodeStrById(static_cast<uint32_t>(code)), "stack:",
                server_kit::StackText(512));
  }
  net_proto::CSMsg msg = CreateMsg(wire, sequence);
  if (text) msg.mutable_head()->set_msg(*text);
  if (agent) agent->WriteMsg(msg);
}

}  // namespace

std::string LogNameOf(const net_proto::CSMsg& msg) {
  const proto_data::BodyCase* c = proto_data::ChosenCase(msg.body());
  if (c == nullptr) return "<nil>";
  return "csmsgbody_" + KeyOfCaseName(c->case_name);
}

std::string HandlerKeyOfTypeName(std::string_view typeName) {
  if (typeName.size() < 2 || typeName.substr(0, 2) != "CS") return {};
  return "mcs" + KeyOfCaseName(typeName.substr(2));
}

bool IsIgnoredLogName(std::string_view logName) {
  return logName == "csmsgbody_mcsping" || logName == "csmsgbody_mscpong";
}

net_proto::CSMsg CreateMsg(int32_t errorCode, uint32_t sequence) {
  net_proto::CSMsg msg;
  auto* head = msg.mutable_head();
  head->set_error_code(errorCode);
  head->set_timestamp(time_util::Now());
  head->set_sequence(sequence);
  // The body is always present on the wire (0x12 0x00 when nothing is
  // chosen): clients reject error and warning replies without it.
  msg.mutable_body();
  return msg;
}

void SendMsg(Agent* agent, const net_proto::CSMsg& msg) {
  const std::string name = LogNameOf(msg);
  const uint32_t seq = msg.head().sequence();
  if (name.size() >= 3 && name.compare(name.size() - 3, 3, "rsp") == 0) {
    if (seq == 0) xlog::Error("rsp包， sequnece 不能为 0", name, seq);
  } else if (seq != 0) {
    xlog::Error("非rsp包，不能有 sequnece 值", name, seq);
    return;
  }
  if (agent == nullptr) return;
  const auto sizes = agent->WriteMsg(msg);
  if (!IsIgnoredLogName(name)) {
    xlog::DebugF("[SendMsgTo] {} PakSize: {} => {} byte Name: {}", GetAgentDesc(agent, true),
                 sizes.first, sizes.second, name);
  }
}

void SendBytes(Agent* agent, uint32_t guessSize, std::span<const uint8_t> bytes,
               std::string_view logName) {
  if (agent == nullptr) return;
  const auto sizes = agent->WriteBytes(true, guessSize, bytes);
  if (!IsIgnoredLogName(logName)) {
    xlog::DebugF("[SendBytesTo] {} PakSize: {} => {} byte Name: {}", GetAgentDesc(agent, true),
                 sizes.first, sizes.second, logName);
  }
}

void SendErrorMsg(std::string_view logName, uint32_t sequence, Agent* agent, int32_t code) {
  SendCoded("SendErrorMsg ", logName, sequence, agent, code, code * 2 + 1, nullptr);
}

void SendWarningMsg(std::string_view logName, uint32_t sequence, Agent* agent, int32_t code) {
  SendCoded("SendWarningMsg ", logName, sequence, agent, code, code * 2, nullptr);
}

void SendWarningMsgStr(std::string_view logName, uint32_t sequence, Agent* agent, int32_t code,
                       const std::string& text) {
  SendCoded("SendWarningMsgStr ", logName, sequence, agent, code, code * 2, &text);
}

std::string GetAgentDesc(const Agent* agent, bool withAddr) {
  if (agent == nullptr) return "agent is nil";
  if (auto user = login_data::UserOf(*agent)) {
    if (withAddr) {
      return fmt::format("LoginUUID: {} IP: {}", user->GetLoginServerUUID(),
                         agent->RealRemoteAddr());
    }
    return fmt::format("LoginUUID: {}", user->GetLoginServerUUID());
  }
  return "RealAddr: " + agent->RealRemoteAddr();
}

std::string RedactedText(const google::protobuf::Message& msg) {
  return log_redact::RedactedCopy(msg)->ShortDebugString();
}

}  // namespace msg_mgr
