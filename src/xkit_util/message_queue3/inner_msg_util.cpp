/*
 * Turns an area, a server type and an id into bus subjects, and back again from the sender id a
 * message carries. CreateInnerMsg packs type and id into the head; on the receiving side
 * SubjectOfSender unpacks them and rebuilds the name through the same builders the subscription
 * lists use, so a plain string comparison tells whether a reply came from the server asked. The
 * clock pointer is the one piece of changeable state shared here.
 */
#include "xkit_util/message_queue3/inner_msg_util.h"

#include <atomic>
#include <chrono>

#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/log_redact/log_redact.h"

namespace message_queue3 {
namespace {

int64_t GameMs() { return time_util::Now(); }
// Atomic because the clock may be swapped while other threads stamp messages.
std::atomic<NowMsFunc> g_now{&GameMs};

void CheckArea(int32_t area) {
  if (area == 0) xlog::Panic("loginServerId is 0");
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
// Differs from the Ops subject in the last separator alone: area 7 gives opsmsg.ops:7 here and
// opsmsg.ops.7 there, two separate subjects.
std::string GetStreamNameOfWebChain(int32_t area) {
  CheckArea(area);
  return fmt::format("opsmsg.ops:{}", area);
}

std::vector<std::string> GameSubjects(int32_t area, int32_t game_server_id) {
  return {GetStreamNameOfGame(area, game_server_id), GetStreamNameOfGameBroadcast(area),
          GetStreamNameOfAllBroadcast(area)};
}
// The last subject is the same one GameSubjects lists, so a single publish to it reaches login and
// game servers of the area.
std::vector<std::string> LoginSubjects(int32_t area, int32_t login_idx) {
  return {GetStreamNameOfLogin(area, login_idx), GetStreamNameOfLoginBroadcast(area),
          GetStreamNameOfAllBroadcast(area)};
}
std::vector<std::string> ControllerSubjects(int32_t area) { return {GetStreamNameOfController(area)}; }

std::string SubjectOfSender(int32_t area, int32_t sender_id) {
  // The low two decimal digits hold the type, the rest the id: 1203 splits into id 12 and type 3.
  const int32_t id = sender_id / 100;
  switch (sender_id % 100) {
    case inner_proto::LoginServer: return GetStreamNameOfLogin(area, id);
    case inner_proto::GameServer: return GetStreamNameOfGame(area, id);
    // From here on the id is ignored, as these subjects are named by area alone.
    case inner_proto::ControllerServer: return GetStreamNameOfController(area);
    case inner_proto::GameMiddleware: return GetStreamNameOfGameMiddleware(area);
    case inner_proto::OpsServer: return GetStreamNameOfOps(area);
    case inner_proto::OpsWeb: return GetStreamNameOfWebChain(area);
    default: return {};
  }
}

// Null restores the game clock, so NowMs has a function to call at any time.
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
  // Marks the body as present before a payload is chosen; until then GetInnerProtoName gets past
  // has_body and reports bodyIsNil from the oneof check.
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
  // A oneof member that is not a message has no type name to report.
  if (field->message_type() == nullptr) return {kErr, kErr};
  // The view points into the schema descriptor, not the message, so OnReceiveInnerMsg can still
  // log it after handing the message over.
  return {field->message_type()->name(), {}};
}

std::string Stringify(const google::protobuf::Message& msg) { return log_redact::RedactedJson(msg, false); }

std::string Stringify(const google::protobuf::Message* msg) {
  return msg == nullptr ? std::string("nil") : Stringify(*msg);
}

}  // namespace message_queue3
