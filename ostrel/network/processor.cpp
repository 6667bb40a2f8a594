/*
 * Keeps a table of protobuf message types and uses it to decode, dispatch and encode messages. A
 * type's position in msg_info_ is its id, and msg_id_ finds that position from the C++ type.
 * Incoming data goes through Unmarshal and then Route, which queues the message for the type's
 * router and afterwards calls its handler; Marshal serves the outgoing side. The tables have no
 * lock, so types, routers and handlers must be set before messages flow.
 */
#include "ostrel/network/processor.h"

#include <fmt/format.h>

#include "ostrel/log.h"

namespace ostrel::network::protobuf {

namespace {
// Ids are 16 bits wide; with this limit they run from 0 to 65534.
constexpr std::size_t kMaxTypes = 65535;
}

std::uint16_t Processor::RegisterType(
    std::type_index type, const std::string& name,
    std::function<std::shared_ptr<google::protobuf::Message>()> make,
    std::function<std::any(const std::shared_ptr<google::protobuf::Message>&)> to_any) {
  if (msg_id_.contains(type)) LogFatalF("message {} is already registered", name);
  if (msg_info_.size() >= kMaxTypes) {
    LogFatalF("too many protobuf messages (max = {})", kMaxTypes);
  }
  const auto id = static_cast<std::uint16_t>(msg_info_.size());
  msg_info_.push_back(MsgInfo{type, name, std::move(make), std::move(to_any), nullptr, {}});
  msg_id_.emplace(type, id);
  return id;
}

// The reference points into a vector, so a later registration may invalidate it; use it at once,
// as the setters do.
Processor::MsgInfo& Processor::Info(std::type_index type, const std::string& name) {
  auto it = msg_id_.find(type);
  if (it == msg_id_.end()) LogFatalF("message {} not registered", name);
  return msg_info_[it->second];
}

const Processor::MsgInfo* Processor::Find(const google::protobuf::Message& msg) const {
  // typeid on a reference to a polymorphic object gives its dynamic type, so a plain Message
  // reference still finds the concrete registered type.
  auto it = msg_id_.find(std::type_index(typeid(msg)));
  return it == msg_id_.end() ? nullptr : &msg_info_[it->second];
}

void Processor::Range(const std::function<void(std::uint16_t, std::type_index)>& f) const {
  for (std::size_t i = 0; i < msg_info_.size(); ++i) {
    f(static_cast<std::uint16_t>(i), msg_info_[i].type);
  }
}

Unmarshaled Processor::Unmarshal(std::span<std::uint8_t> data) {
  Unmarshaled out;
  ClientBody body;
  out.error = DecodeClientFrame(data, little_endian_, max_body_len_, body);
  if (!out.error.empty()) return out;
  if (msg_info_.empty()) {
    out.error = "no message type registered";
    return out;
  }
  out.data_len = body.body_len;
  // The frame is parsed as the type with id 0, so whichever type is registered first decides what
  // clients can send.
  out.msg = msg_info_[0].make();
  // On a parse failure msg is still set, so callers must test error and not the pointer.
  if (!out.msg->ParseFromArray(body.proto.data(), static_cast<int>(body.proto.size()))) {
    out.error = fmt::format("failed to parse {}", msg_info_[0].name);
  }
  return out;
}

Routed Processor::Route(std::size_t data_len,
                        const std::shared_ptr<google::protobuf::Message>& msg,
                        const std::any& user_data, chanrpc::Callback on_handled) {
  const MsgInfo* info = Find(*msg);
  if (info == nullptr) {
    return {RouteStatus::kDone, fmt::format("message {} not registered", msg->GetTypeName())};
  }
  // The router first: a full queue must leave the message wholly undelivered.
  if (info->router != nullptr) {
    const chanrpc::Function* f = info->router->Find(chanrpc::IdRef(info->type));
    // Like any fire-and-forget call: an id without a function is dropped.
    if (f != nullptr) {
      chanrpc::CallInfo ci;
      ci.f = f;
      ci.args.emplace_back(data_len);
      ci.args.emplace_back(info->to_any(msg));
      ci.args.emplace_back(user_data);
      // A fire-and-forget call has no callback to run; this one is only held.
      ci.cb = std::move(on_handled);
      // A full queue returns before the handler has run, so a retry does not run it twice. A
      // closed router counts as done: the call is dropped and the handler below still runs.
      if (!info->router->ChanCall().TryPush(ci) && !info->router->Closed()) {
        return {RouteStatus::kFull, {}};
      }
    }
  }
  // The handler runs on the calling thread, perhaps while the router's side is already using the
  // same shared message.
  if (info->handler) {
    chanrpc::Values args;
    args.emplace_back(data_len);
    args.emplace_back(info->to_any(msg));
    args.emplace_back(user_data);
    info->handler(args);
  }
  return {};
}

std::string Processor::Marshal(const google::protobuf::Message& msg, PooledBuffer& body) {
  if (Find(msg) == nullptr) return fmt::format("message {} not registered", msg.GetTypeName());
  // This call also caches the sizes that the serializer below relies on, so the message must not
  // change in between.
  const std::size_t n = msg.ByteSizeLong();
  body = PooledBuffer(n);
  // A message with only default values encodes to zero bytes and is valid. It skips the
  // serializer, whose result is tested as a pointer that an empty buffer may not have.
  if (n > 0 && !msg.SerializeWithCachedSizesToArray(body.data())) {
    return fmt::format("failed to serialize {}", msg.GetTypeName());
  }
  return {};
}

}  // namespace ostrel::network::protobuf
