#include "xkit_util/message_queue3/inner_msg_util.h"

#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <chrono>

#include "server_kit/time_util.h"
#include "server_kit/xlog.h"

namespace message_queue3 {
namespace {

int64_t GameMs() { return time_util::Now(); }
std::atomic<NowMsFunc> g_now{&GameMs};

void CheckArea(int32_t area) {
  if (area == 0) xlog::Panic("loginServerId is 0");
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool IsSecretField(std::string_view name) {
  return Contains(name, "password") || Contains(name, "token") || Contains(name, "secret") ||
         Contains(name, "private_key") || Contains(name, "privatekey") || name == "pwd" ||
         name.ends_with("db_url") || name.ends_with("dburl");
}

// "scheme://user:pass@host" -> "scheme://***@host".
std::string CutUrlCredentials(const std::string& v) {
  auto scheme = v.find("://");
  if (scheme == std::string::npos) return v;
  auto at = v.find('@', scheme + 3);
  auto slash = v.find('/', scheme + 3);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return v;
  return v.substr(0, scheme + 3) + "***" + v.substr(at);
}

void Redact(google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      bool secret = IsSecretField(f->name());
      bool url = f->name().ends_with("url") || f->name().ends_with("address");
      if (!secret && !url) continue;
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i)
          refl->SetRepeatedString(&m, f, i,
                                  secret ? "***" : CutUrlCredentials(refl->GetRepeatedString(m, f, i)));
      } else {
        refl->SetString(&m, f, secret ? "***" : CutUrlCredentials(refl->GetString(m, f)));
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) Redact(*refl->MutableRepeatedMessage(&m, f, i));
      } else {
        Redact(*refl->MutableMessage(&m, f));
      }
    }
  }
}

}  // namespace

std::string GetStreamNameOfLogin(int32_t area, int32_t idx) {
  CheckArea(area);
  return fmt::format("msg.login_{}:{}", area, idx);
}
std::string GetStreamNameOfGame(int32_t area, int32_t id) {
  CheckArea(area);
  return fmt::format("msg.game_{}:{}", area, id);
}
std::string GetStreamNameOfGameBroadcast(int32_t area) {
  CheckArea(area);
  return fmt::format("msg.broadcast.game:{}", area);
}
std::string GetStreamNameOfLoginBroadcast(int32_t area) {
  CheckArea(area);
  return fmt::format("msg.broadcast.login:{}", area);
}
std::string GetStreamNameOfAllBroadcast(int32_t area) {
  CheckArea(area);
  return fmt::format("msg.broadcast.all:{}", area);
}
std::string GetStreamNameOfController(int32_t area) {
  CheckArea(area);
  return fmt::format("msg.controller.{}", area);
}
std::string GetStreamNameOfGameMiddleware(int32_t area) {
  CheckArea(area);
  return fmt::format("msg.gameMiddleware.{}", area);
}
std::string GetStreamNameOfOps(int32_t area) {
  CheckArea(area);
  return fmt::format("opsmsg.ops.{}", area);
}
std::string GetStreamNameOfWebChain(int32_t area) {
  CheckArea(area);
  return fmt::format("opsmsg.ops:{}", area);
}

std::vector<std::string> GameSubjects(int32_t area, int32_t game_server_id) {
  return {GetStreamNameOfGame(area, game_server_id), GetStreamNameOfGameBroadcast(area),
          GetStreamNameOfAllBroadcast(area)};
}
std::vector<std::string> LoginSubjects(int32_t area, int32_t login_idx) {
  return {GetStreamNameOfLogin(area, login_idx), GetStreamNameOfLoginBroadcast(area),
          GetStreamNameOfAllBroadcast(area)};
}
std::vector<std::string> ControllerSubjects(int32_t area) { return {GetStreamNameOfController(area)}; }

void SetNowMsFunc(NowMsFunc f) { g_now.store(f != nullptr ? f : &GameMs); }
int64_t NowMs() { return g_now.load()(); }

std::unique_ptr<InnerMsg> CreateInnerMsg(const std::string& token, int32_t sender_type,
                                         int32_t sender_id_in_type, int32_t error_code,
                                         uint32_t req_sequence, uint32_t rsp_sequence) {
  if (!(sender_type == inner_proto::HttpInitialServer ||
        sender_type == inner_proto::ControllerServer || sender_id_in_type != 0)) {
    xlog::ErrorF("CreateInnerMsg error, sendServerType: {}", sender_type);
    return nullptr;
  }
  auto msg = std::make_unique<InnerMsg>();
  auto* head = msg->mutable_head();
  head->set_token(token);
  head->set_error_code(error_code);
  head->set_timestamp(NowMs());
  head->set_req_sequence(req_sequence);
  head->set_rsp_sequence(rsp_sequence);
  // 32-bit signed arithmetic that wraps like the peers'.
  head->set_sender_id(static_cast<int32_t>(static_cast<uint32_t>(sender_type) +
                                           static_cast<uint32_t>(sender_id_in_type) * 100u));
  msg->mutable_body();
  return msg;
}

ProtoName GetInnerProtoName(const InnerMsg* msg) {
  static constexpr std::string_view kNil = "bodyIsNil";
  static constexpr std::string_view kErr = "bodyIsErr";
  if (msg == nullptr || !msg->has_body()) return {kNil, kNil};
  const auto& body = msg->body();
  const auto* desc = body.GetDescriptor();
  const auto* oneof = desc->FindOneofByName("body_oneof");
  if (oneof == nullptr) return {kErr, kErr};
  const auto* field = body.GetReflection()->GetOneofFieldDescriptor(body, oneof);
  if (field == nullptr) return {kNil, kNil};
  if (field->message_type() == nullptr) return {kErr, kErr};
  return {field->message_type()->name(), {}};
}

std::string Stringify(const google::protobuf::Message& msg) {
  std::unique_ptr<google::protobuf::Message> copy(msg.New());
  copy->CopyFrom(msg);
  Redact(*copy);
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = false;
  auto st = google::protobuf::util::MessageToJsonString(*copy, &out, opts);
  if (!st.ok()) return std::string(st.message());
  return out;
}

std::string Stringify(const google::protobuf::Message* msg) {
  return msg == nullptr ? std::string("nil") : Stringify(*msg);
}

}  // namespace message_queue3
