/*
 * Turns the chosen body case of a client message into the names used by logs and lookups, and
 * renders messages as redacted text. Names are built once per case and then handed out by
 * reference, so naming a message costs a table lookup and no string building.
 */
#include "server_game/msg_mgr/msg_names.h"

#include <cctype>
#include <memory>
#include <unordered_map>
#include <vector>

#include "xkit_util/log_redact/log_redact.h"

namespace game {
namespace {

// MsgNames holds references, so the fallback names need static lifetime just like the table's
// strings.
const std::string kNilName = "<nil>";
const std::string kNilTypeName = "*net_proto.<nil>";

struct CaseNames {
  std::string name;
  std::string typeName;
};

// Names of every client case by number, built once.
const std::unordered_map<int, CaseNames>& NamesByNumber() {
  static const auto names = [] {
    std::unordered_map<int, CaseNames> m;
    for (const auto& c : proto_data::ClientBodyCases().cases()) {
      m.emplace(c.number, CaseNames{RequestNameOfCase(c.case_name), "*net_proto." + std::string(c.type_name)});
    }
    return m;
  }();
  return names;
}

const CaseNames* NamesOfCase(const proto_data::BodyCase* c) {
  if (c == nullptr) return nullptr;
  const auto& names = NamesByNumber();
  auto it = names.find(c->number);
  return it == names.end() ? nullptr : &it->second;
}

}  // namespace

std::string RequestNameOfCase(std::string_view caseName) {
  std::string out = "csmsgbody_";
  for (size_t i = 0; i < caseName.size(); ++i) {
    const char ch = caseName[i];
    if (ch == '_') {
      // An underscore survives only before a digit: "a_1_b" becomes "a_1b". A trailing one is
      // dropped, as the bounds check makes digitNext false. The cast matters because isdigit is
      // undefined for negative char values.
      const bool digitNext =
          i + 1 < caseName.size() && std::isdigit(static_cast<unsigned char>(caseName[i + 1]));
      if (!digitNext) continue;
    }
    out.push_back(ch);
  }
  return out;
}

const proto_data::BodyCase* MsgCase(const net_proto::CSMsg& msg) {
  if (!msg.has_body()) return nullptr;
  return proto_data::ChosenCase(msg.body());
}

MsgNames NamesOf(const net_proto::CSMsg& msg) {
  const auto* c = MsgCase(msg);
  const CaseNames* n = NamesOfCase(c);
  // Every case of the schema is in the table: only a body without one misses.
  if (n == nullptr) return {c, kNilName, kNilTypeName};
  return {c, n->name, n->typeName};
}

// The temporary MsgNames dies here, but its name refers to a static string, so the returned
// reference stays valid.
const std::string& MsgName(const net_proto::CSMsg& msg) { return NamesOf(msg).name; }

std::string MsgTypeName(const net_proto::CSMsg& msg) { return NamesOf(msg).typeName; }

std::string MsgLogText(const google::protobuf::Message& msg) {
  return log_redact::RedactedJson(msg, true);
}

std::string ClientLogText(const google::protobuf::Message& msg) {
  return log_redact::ClientLogText(msg, MsgLogText);
}

}  // namespace game
