#include "server_game/msg_mgr/msg_names.h"

#include <google/protobuf/util/json_util.h>

#include <cctype>
#include <memory>
#include <unordered_map>
#include <vector>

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

bool IsSecretField(std::string_view name) {
  auto has = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
  return name == "session" || name == "se" || has("sign") || has("token") || has("password") ||
         has("secret") || has("nonce") || has("private") || name == "pwd";
}

void Redact(google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      std::string lower = f->name();
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!IsSecretField(lower)) continue;
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) refl->SetRepeatedString(&m, f, i, "***");
      } else {
        refl->SetString(&m, f, "***");
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_map()) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) Redact(*refl->MutableRepeatedMessage(&m, f, i));
      } else {
        Redact(*refl->MutableMessage(&m, f));
      }
    }
  }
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
  std::unique_ptr<google::protobuf::Message> copy(msg.New());
  copy->CopyFrom(msg);
  Redact(*copy);
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  auto st = google::protobuf::util::MessageToJsonString(*copy, &out, opts);
  if (!st.ok()) return std::string(st.message());
  return out;
}

}  // namespace game
