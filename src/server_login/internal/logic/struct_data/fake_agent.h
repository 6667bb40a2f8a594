// A connection double for handler tests: records what is written to it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cs_proto.pb.h"
#include "server_login/internal/logic/struct_data/struct_data.h"

namespace login_data::testing {

// Stands in for a network connection: both write paths end in Push, which appends a decoded CSMsg
// that tests read back with Last or Written. WriteMsg also keeps the serialized bytes, while
// WriteBytes does not. The message lists are guarded by mu_, so handlers may write from several
// threads while a test reads. Closing just sets a flag and leaves the user data in place, as
// sign-out is a separate step.
class FakeAgent : public Agent {
 public:
  explicit FakeAgent(std::string ip = "10.0.0.1") : ip_(std::move(ip)) {}
  std::uint64_t Id() const override { return id_; }
  bool IsClosed() const override { return closed_; }
  void Close() override { closed_ = true; }
  void Destroy() override { closed_ = true; }
  ostrel::gate::AgentContext& GetAgentContext() override { return ctx_; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RealRemoteAddr() const override { return ip_ + ":5555"; }
  std::string RealRemoteIp() const override { return ip_; }
  std::string RemoteAddr() const override { return ip_ + ":5555"; }
  std::string RemoteIp() const override { return ip_; }
  void SetUserData(std::any v) override { ctx_.SetUserData(std::move(v)); }
  std::any UserData() const override { return ctx_.UserData(); }
  ostrel::gate::WriteSizes WriteBytes(bool, std::uint32_t, std::span<const std::uint8_t> data) override {
    net_proto::CSMsg m;
    m.ParseFromArray(data.data(), static_cast<int>(data.size()));
    Push(m);
    return {static_cast<int>(data.size()), static_cast<int>(data.size())};
  }
  ostrel::gate::WriteSizes WriteMsg(const google::protobuf::Message& msg) override {
    // CopyFrom on a generic message needs the same message type, so handlers have to pass a CSMsg
    // here.
    net_proto::CSMsg m;
    m.CopyFrom(msg);
    {
      // The lock ends with this block because Push takes the same mutex, which is not recursive;
      // holding it across the call would deadlock.
      std::lock_guard lk(mu_);
      raw_.push_back(msg.SerializeAsString());
    }
    Push(m);
    return {0, 0};
  }
  // The bytes of every message written with WriteMsg, as the wire carries them.
  std::vector<std::string> RawWritten() const {
    std::lock_guard lk(mu_);
    return raw_;
  }

  std::vector<net_proto::CSMsg> Written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  net_proto::CSMsg Last() const {
    std::lock_guard lk(mu_);
    // A default message stands for "nothing written"; its error code is 0, so a test expecting
    // success should also check the body.
    return written_.empty() ? net_proto::CSMsg() : written_.back();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    written_.clear();
    raw_.clear();
  }
  bool closed() const { return closed_; }

 private:
  void Push(const net_proto::CSMsg& m) {
    std::lock_guard lk(mu_);
    written_.push_back(m);
  }
  // Shared by all fakes in the process, so two of them do not get the same id as a key in
  // AgentMap.
  static inline std::atomic<std::uint64_t> next_id_{1};
  const std::uint64_t id_ = next_id_++;
  std::string ip_;
  ostrel::gate::AgentContext ctx_;
  mutable std::mutex mu_;
  std::vector<net_proto::CSMsg> written_;
  std::vector<std::string> raw_;
  std::atomic<bool> closed_{false};
};

}  // namespace login_data::testing
