// Names of client messages as logs, the log-thinning table, the rate-limit
// keys and the reply rule know them, and their log text with secrets hidden.
#pragma once

#include <string>
#include <string_view>

#include "cs_proto.pb.h"
#include "proto_data/body_cases.h"

namespace game {

// "csmsgbody_" + the case name without underscores, except one followed by a
// digit (mcs_map_event_1_finished_req -> csmsgbody_mcsmapevent_1finishedreq).
std::string RequestNameOfCase(std::string_view caseName);
// The name of the case chosen in a message's body; "<nil>" without one.
const std::string& MsgName(const net_proto::CSMsg& msg);
// "*net_proto." + the type name of the chosen case ("*net_proto.<nil>" without one).
std::string MsgTypeName(const net_proto::CSMsg& msg);
// The chosen case, nullptr without one.
const proto_data::BodyCase* MsgCase(const net_proto::CSMsg& msg);

// What the dispatch needs of a message's chosen case, looked up once per
// message: the case, MsgName and MsgTypeName.
struct MsgNames {
  const proto_data::BodyCase* chosen;  // nullptr without one
  const std::string& name;
  const std::string& typeName;
};
MsgNames NamesOf(const net_proto::CSMsg& msg);

// JSON text of a message for logs: session texts, signatures, tokens,
// passwords, secrets, nonces and private keys replaced by "***".
std::string MsgLogText(const google::protobuf::Message& msg);
// MsgLogText for a line that can repeat at a client's will: at most 2 KiB,
// and not rendered at all past 2 KiB on the wire.
std::string ClientLogText(const google::protobuf::Message& msg);

}  // namespace game
