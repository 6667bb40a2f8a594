#include "server_game/msg_mgr/msg_names.h"

#include <cctype>
#include <memory>
#include <unordered_map>
#include <vector>

#include "xkit_util/log_redact/log_redact.h"

namespace game {
namespace {

const std::string kNilName = "<nil>";

const std::unordered_map<int, std::string>& NamesByNumber() {
  static const auto names = [] {
    std::unordered_map<int, std::string> m;
    for (const auto& c : proto_data::ClientBodyCases().cases()) {
      m.emplace(c.number, RequestNameOfCase(c.case_name));
    }
    return m;
  }();
  return names;
}

}  // namespace

std::string RequestNameOfCase(std::string_view caseName) {
  std::string out = "csmsgbody_";
  for (size_t i = 0; i < caseName.size(); ++i) {
    const char ch = caseName[i];
    if (ch == '_') {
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

const std::string& MsgName(const net_proto::CSMsg& msg) {
  const auto* c = MsgCase(msg);
  if (c == nullptr) return kNilName;
  const auto& names = NamesByNumber();
  auto it = names.find(c->number);
  return it == names.end() ? kNilName : it->second;
}

std::string MsgTypeName(const net_proto::CSMsg& msg) {
  const auto* c = MsgCase(msg);
  return "*net_proto." + (c == nullptr ? kNilName : std::string(c->type_name));
}

std::string MsgLogText(const google::protobuf::Message& msg) {
  return log_redact::RedactedJson(msg, true);
}

}  // namespace game
