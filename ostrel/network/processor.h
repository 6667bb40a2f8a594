// The message processor: turns a client frame into a decoded protobuf message
// and hands it to the logic module's call server; turns an outgoing message
// into the body of a server frame.
//
// Routed calls use the registered type as call id, with the arguments
// (std::size_t body_len, std::shared_ptr<T> msg, user data), where the gate's
// user data is its std::shared_ptr<gate::Agent>.
#pragma once

#include <google/protobuf/message.h>

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "ostrel/chanrpc.h"
#include "ostrel/network/buffer_pool.h"
#include "ostrel/network/frame.h"

namespace ostrel::network {

struct Unmarshaled {
  std::size_t data_len = 0;  // body length, counting the 2 checksum bytes
  std::shared_ptr<google::protobuf::Message> msg;
  std::string error;
};

enum class RouteStatus {
  kDone,
  kFull,  // the router's queue is full: nothing was delivered, try again later
};

struct Routed {
  RouteStatus status = RouteStatus::kDone;
  std::string error;
};

class Processor {
 public:
  virtual ~Processor() = default;
  // Encodes the message into `body` (the gate puts the server frame around it).
  virtual std::string Marshal(const google::protobuf::Message& msg, PooledBuffer& body) = 0;
  // Never waits: a full router queue gives kFull. `on_handled` is kept
  // with the routed call and let go once the call has run or been dropped
  // (the gate counts a connection's calls in flight by it).
  virtual Routed Route(std::size_t data_len, const std::shared_ptr<google::protobuf::Message>& msg,
                       const std::any& user_data, chanrpc::Callback on_handled) = 0;
  // Decodes a client frame (unscrambling it in place).
  virtual Unmarshaled Unmarshal(std::span<std::uint8_t> data) = 0;
  // The largest body a client frame may claim once decompressed; the gate
  // sets it to its own largest frame before it starts its servers.
  virtual void SetMaxBodyLen(std::uint32_t n) = 0;
};

namespace protobuf {

class Processor : public network::Processor {
 public:
  using Handler = std::function<void(chanrpc::Values&)>;

  Processor() = default;

  // Registration faults are fatal; ids run from 0 in registration order.
  template <typename T>
  std::uint16_t Register() {
    return RegisterType(std::type_index(typeid(T)), T::descriptor()->full_name(),
                        [] { return std::make_shared<T>(); },
                        [](const std::shared_ptr<google::protobuf::Message>& m) {
                          return std::any(std::static_pointer_cast<T>(m));
                        });
  }
  template <typename T>
  void SetRouter(chanrpc::Server* server) {
    Info(std::type_index(typeid(T)), T::descriptor()->full_name()).router = server;
  }
  template <typename T>
  void SetHandler(Handler handler) {
    Info(std::type_index(typeid(T)), T::descriptor()->full_name()).handler = std::move(handler);
  }
  void SetByteOrder(bool little_endian) { little_endian_ = little_endian; }
  void SetMaxBodyLen(std::uint32_t n) override { max_body_len_ = n; }
  void Range(const std::function<void(std::uint16_t, std::type_index)>& f) const;

  std::string Marshal(const google::protobuf::Message& msg, PooledBuffer& body) override;
  Routed Route(std::size_t data_len, const std::shared_ptr<google::protobuf::Message>& msg,
               const std::any& user_data, chanrpc::Callback on_handled) override;
  Unmarshaled Unmarshal(std::span<std::uint8_t> data) override;

 private:
  struct MsgInfo {
    std::type_index type;
    std::string name;
    std::function<std::shared_ptr<google::protobuf::Message>()> make;
    std::function<std::any(const std::shared_ptr<google::protobuf::Message>&)> to_any;
    chanrpc::Server* router = nullptr;
    Handler handler;
  };
  std::uint16_t RegisterType(
      std::type_index type, const std::string& name,
      std::function<std::shared_ptr<google::protobuf::Message>()> make,
      std::function<std::any(const std::shared_ptr<google::protobuf::Message>&)> to_any);
  MsgInfo& Info(std::type_index type, const std::string& name);
  const MsgInfo* Find(const google::protobuf::Message& msg) const;

  bool little_endian_ = true;
  std::atomic<std::uint32_t> max_body_len_{kMaxMsgLen};
  std::vector<MsgInfo> msg_info_;
  std::unordered_map<std::type_index, std::uint16_t> msg_id_;
};

}  // namespace protobuf
}  // namespace ostrel::network
