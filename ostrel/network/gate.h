// The client-facing gate: starts the WebSocket and/or TCP server, makes one
// agent per connection, decodes and routes each frame to the logic module, and
// writes server frames back (LZ4 for large bodies).
#pragma once

#include <google/protobuf/message.h>

#include <any>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/chanrpc.h"
#include "ostrel/module.h"
#include "ostrel/network/processor.h"

namespace ostrel::network {
class Agent;
class Conn;
class IoPool;
}  // namespace ostrel::network

namespace ostrel::gate {

// Per-connection state of the client dispatch; every field under its own lock.
class AgentContext {
 public:
  std::any UserData() const {
    std::lock_guard lk(mu_);
    return user_data_;
  }
  void SetUserData(std::any v) {
    std::lock_guard lk(mu_);
    user_data_ = std::move(v);
  }
  std::uint32_t Sequence() const {
    std::lock_guard lk(mu_);
    return sequence_;
  }
  void SetSequence(std::uint32_t v) {
    std::lock_guard lk(mu_);
    sequence_ = v;
  }
  std::string LastMsgProtoName() const {
    std::lock_guard lk(mu_);
    return last_msg_proto_name_;
  }
  void SetLastMsgProtoName(std::string v) {
    std::lock_guard lk(mu_);
    last_msg_proto_name_ = std::move(v);
  }
  std::string CurrentMsgProtoName() const {
    std::lock_guard lk(mu_);
    return current_msg_proto_name_;
  }
  void SetCurrentMsgProtoName(std::string v) {
    std::lock_guard lk(mu_);
    current_msg_proto_name_ = std::move(v);
  }
  std::int32_t ErrorCount() const {
    std::lock_guard lk(mu_);
    return error_count_;
  }
  void SetErrorCount(std::int32_t v) {
    std::lock_guard lk(mu_);
    error_count_ = v;
  }

 private:
  mutable std::mutex mu_;
  std::any user_data_;
  std::uint32_t sequence_ = 0;
  std::string last_msg_proto_name_;
  std::string current_msg_proto_name_;
  std::int32_t error_count_ = 0;
};

// (size before compression + 10, size sent + 10); (0, 0) when nothing was sent.
using WriteSizes = std::pair<int, int>;

// What the program sees of one client connection.
class Agent {
 public:
  virtual ~Agent() = default;
  // Process-unique and increasing in creation order: a stable key for maps
  // and rate limits that outlives the connection.
  virtual std::uint64_t Id() const = 0;
  // Close or Destroy was called, or the connection has ended.
  virtual bool IsClosed() const = 0;
  virtual void Close() = 0;
  virtual void Destroy() = 0;
  virtual AgentContext& GetAgentContext() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RealRemoteAddr() const = 0;
  virtual std::string RealRemoteIp() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The socket peer's IP (IPv6 included).
  virtual std::string RemoteIp() const = 0;
  virtual void SetUserData(std::any v) = 0;
  virtual std::any UserData() const = 0;
  // A body serialised (and, when compressedOutside, maybe LZ4-compressed to
  // guessSize bytes) by the caller: broadcasts compress once for many agents.
  virtual WriteSizes WriteBytes(bool compressedOutside, std::uint32_t guessSize,
                                std::span<const std::uint8_t> data) = 0;
  virtual WriteSizes WriteMsg(const google::protobuf::Message& msg) = 0;
  // Counted: while held, written messages wait and then leave together.
  virtual void HoldWrites() {}
  virtual void ReleaseWrites() {}
};

using AgentPtr = std::shared_ptr<Agent>;

// Holds an agent's writes for a scope: a handler's reply and pushes then go
// out in one batch instead of the first alone.
class HeldWrites {
 public:
  explicit HeldWrites(Agent* agent) : agent_(agent) {
    if (agent_) agent_->HoldWrites();
  }
  ~HeldWrites() {
    if (agent_) agent_->ReleaseWrites();
  }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

 private:
  Agent* agent_;
};

// Call ids of the connection events on the logic module's call server.
inline constexpr const char* kNewAgent = "NewAgent";
inline constexpr const char* kCloseAgent = "CloseAgent";

namespace detail {
[[noreturn]] void BadRoutedArgs(const char* what, std::size_t got);
}  // namespace detail

// Typed registration of what the gate routes to a logic module, so no
// handler unpacks the call's arguments by position. A client message of type
// Msg arrives as f(body length, message, agent).
template <typename Msg, typename F>
  requires std::is_invocable_v<F&, std::size_t, std::shared_ptr<Msg>, AgentPtr>
void RegisterMsgHandler(chanrpc::Server& server, F f) {
  server.Register(chanrpc::TypeId<Msg>(), [f = std::move(f)](chanrpc::Values& a) mutable {
    if (a.size() != 3) detail::BadRoutedArgs("client message", a.size());
    f(std::any_cast<std::size_t>(a[0]), std::any_cast<std::shared_ptr<Msg>>(std::move(a[1])),
      std::any_cast<AgentPtr>(std::move(a[2])));
  });
}
// f(agent) runs before the connection's first message.
void RegisterNewAgent(chanrpc::Server& server, std::function<void(AgentPtr)> f);
// f(agent) runs after the connection's last message; the gate forgets the
// connection only once it has returned.
void RegisterCloseAgent(chanrpc::Server& server, std::function<void(AgentPtr)> f);

// Bodies longer than this are compressed.
inline constexpr std::size_t CompressSizeLimit = network::kCompressSizeLimit;
// Called on every client write when set; set it before any module starts.
inline std::function<void()> HookOnOpWrite;

// Runs as a module of its own: fill the settings, then hand it to Run.
class Gate : public Module {
 public:
  int MaxConnNum = 0;
  int PendingWriteNum = 0;
  std::uint32_t MaxMsgLen = 0;
  network::Processor* Processor = nullptr;   // absent: frames are read and dropped
  chanrpc::Server* AgentChanRPC = nullptr;   // absent: no NewAgent / CloseAgent
  std::string WSAddr;
  std::chrono::milliseconds HTTPTimeout{0};
  std::string CertFile, KeyFile;
  std::string TCPAddr;
  int LenMsgLen = 0;
  bool LittleEndian = false;
  // Peers allowed to name the client's real address (TCP preamble, WebSocket
  // realRemoteAddr); empty trusts nobody.
  std::vector<std::string> TrustedProxies;
  network::IoPool* Pool = nullptr;  // null = the process's pool

  void OnInit() override {}
  // Starts the servers, waits for the close signal, closes them. The
  // processor's largest body is set from MaxMsgLen first.
  void Run(CloseSig& closeSig) override;
  void OnDestroy() override {}

  // Bound ports, known once Run has started the servers (0 = none).
  std::uint16_t WSPort() const { return ws_port_.load(); }
  std::uint16_t TCPPort() const { return tcp_port_.load(); }
  // Blocks until Run has started the servers (tests, benchmarks).
  void WaitStarted() const;

  std::shared_ptr<network::Agent> NewAgent(std::shared_ptr<network::Conn> conn);

 private:
  std::atomic<std::uint16_t> ws_port_{0}, tcp_port_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool started_ = false;
};

}  // namespace ostrel::gate
