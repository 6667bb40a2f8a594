// Tests only: a client connection that keeps every message written to it, in
// order, so a test can check what a player was sent and in which order.
#pragma once

#include <any>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cs_proto.pb.h"
#include "ostrel/network/gate.h"

namespace game::testing {

class RecordingAgent : public ostrel::gate::Agent {
 public:
  std::vector<net_proto::CSMsg> sent;
  bool destroyed = false;

  std::uint64_t Id() const override { return 1; }
  bool IsClosed() const override { return destroyed; }
  void Close() override {}
  void Destroy() override { destroyed = true; }
  ostrel::gate::AgentContext& GetAgentContext() override { return ctx_; }
  std::string LocalAddr() const override { return "local"; }
  std::string RealRemoteAddr() const override { return "1.2.3.4:5"; }
  std::string RealRemoteIp() const override { return "1.2.3.4"; }
  std::string RemoteAddr() const override { return "1.2.3.4:5"; }
  std::string RemoteIp() const override { return "1.2.3.4"; }
  void SetUserData(std::any v) override { data_ = std::move(v); }
  std::any UserData() const override { return data_; }
  ostrel::gate::WriteSizes WriteBytes(bool, std::uint32_t, std::span<const std::uint8_t>) override {
    return {0, 0};
  }
  ostrel::gate::WriteSizes WriteMsg(const google::protobuf::Message& msg) override {
    sent.push_back(static_cast<const net_proto::CSMsg&>(msg));
    return {0, 0};
  }

 private:
  ostrel::gate::AgentContext ctx_;
  std::any data_;
};

}  // namespace game::testing
