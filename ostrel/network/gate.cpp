/*
 * Joins network connections to the logic module: frames read become calls on its queue, and the
 * program's messages become frames written out. Gate::Run starts the WebSocket and TCP servers,
 * which get a GateAgent for a connection through NewAgent. An agent posts its NewAgent call first,
 * then its messages in order, and CloseAgent last; a full queue or too many unhandled messages
 * parks the read, and Resume takes it up again. Objects riding with the posted calls signal
 * completion from their destructors, so a call dropped unhandled also counts as finished.
 */
#include "ostrel/network/gate.h"

#include <optional>

#include <fmt/format.h>

#include "ostrel/network/tcp_server.h"
#include "ostrel/network/ws_server.h"
#include "ostrel/log.h"

namespace ostrel::gate {
namespace {

using network::ReadAction;

// The id slot heading every server frame.
constexpr std::uint8_t kIdSlot[2] = {0, 0};

// Relaxed order is enough, as the ids need only be distinct, not ordered against other memory.
std::atomic<std::uint64_t> g_next_agent_id{1};

// An empty error means success. A failed connection write still carries its sizes, so the callers
// can log them before returning zeros.
struct WriteResult {
  WriteSizes sizes{0, 0};
  std::string error;
};

// Messages of one connection posted to the logic module and not yet handled.
// Beyond this the connection's read parks: a client cannot make the logic
// module's queue hold more than this many of its (possibly large) messages.
constexpr int kMaxInFlight = 8;

// Runs a function once the last copy of it is let go.
class OnRelease {
 public:
  explicit OnRelease(network::Agent::Done f) : f_(std::make_shared<Call>(std::move(f))) {}
  // Calling it does nothing on purpose: the callback may be invoked or simply dropped, and both
  // end in the same release.
  void operator()(Error) const {}

 private:
  struct Call {
    explicit Call(network::Agent::Done f) : f(std::move(f)) {}
    // Runs on whichever thread lets the last copy go. Call cannot be copied, so f runs once
    // however often OnRelease itself is copied.
    ~Call() {
      if (f) f();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    network::Agent::Done f;
  };
  std::shared_ptr<Call> f_;
};

class GateAgent;

// Rides with one routed call; every copy counts as one call in flight.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<GateAgent> a);
  InFlight(const InFlight& o);
  // The moved-from object is left with a null pointer, so its destructor releases nothing and the
  // count passes over unchanged.
  InFlight(InFlight&& o) noexcept = default;
  InFlight& operator=(const InFlight&) = delete;
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight();
  void operator()(Error) const {}

 private:
  // Also keeps the agent alive until its routed calls are done, even if the server has let go of
  // it.
  std::shared_ptr<GateAgent> a_;
};

// One object serves two sides. The read-side methods run on the connection's strand and use the
// pending fields without a lock, while the program's calls may come from any thread and take rw_
// around the connection and context. shared_from_this lets posted calls hold the agent, so it must
// be owned by a shared_ptr, as Gate::NewAgent arranges.
class GateAgent final : public Agent,
                        public network::Agent,
                        public std::enable_shared_from_this<GateAgent> {
 public:
  GateAgent(network::Processor* processor, chanrpc::Server* rpc, network::IoPool* pool,
            std::shared_ptr<network::Conn> conn)
      : id_(g_next_agent_id.fetch_add(1, std::memory_order_relaxed)),
        processor_(processor),
        rpc_(rpc),
        pool_(pool),
        conn_(std::move(conn)) {}

  void AddInFlight() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  // Any thread (the logic module's, mostly): a parked read goes on at once.
  void ReleaseInFlight() {
    // fetch_sub returns the old count, so 1 is taken off: with eight in flight, the first release
    // sees left as 7, which is below the limit and may wake the read.
    const int left = in_flight_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) conn_->ReplyDone();
    // The exchange hands the flag to a single caller, so several releases at once give one Wake
    // for each parking.
    if (left < kMaxInFlight && waiting_room_.exchange(false, std::memory_order_acq_rel)) {
      conn_->Wake();
    }
  }

  std::uint64_t Id() const override { return id_; }
  bool IsClosed() const override { return conn_->IsClosed(); }
  void HoldWrites() override { conn_->HoldWrites(); }
  void ReleaseWrites() override { conn_->ReleaseWrites(); }

  // ---- read side, on the connection's strand ----
  ReadAction Resume() override {
    // The logic module must hear of the agent before its first message, so nothing is delivered
    // until this call is queued. When the queue is full the flag stays false and the next Resume
    // tries again.
    if (!new_agent_posted_) {
      if (!TryGo("NewAgent")) return ReadAction::kWait;
      new_agent_posted_ = true;
    }
    // A message parked earlier goes out before another frame is read, which keeps the client's
    // order.
    if (pending_msg_) return Deliver();
    return ReadAction::kContinue;
  }

  ReadAction OnMessage(std::span<std::uint8_t> frame) override {
    if (processor_ == nullptr) return ReadAction::kContinue;
    network::Unmarshaled u = processor_->Unmarshal(frame);
    if (!u.error.empty()) {
      // The client's bytes: a warning (limited), never an operator alert.
      LogWarningLimitedF("unmarshal message error: {} [{}], size {}", u.error, conn_->RemoteAddr(),
                         frame.size());
      return ReadAction::kStop;
    }
    // Kept in members rather than locals because Deliver may park; Resume then sends the same
    // message again without a second Unmarshal.
    pending_len_ = u.data_len;
    pending_msg_ = std::move(u.msg);
    return Deliver();
  }

  void OnReadError(network::ReadStage stage, std::string_view error) override {
    if (stage == network::ReadStage::kRemoteIp) {
      LogDebugF("read remote ip: {}", error);
    } else {
      LogDebugF("read message: {}", error);
    }
  }

  // "CloseAgent" joins the logic module's queue behind this connection's
  // last message, without a thread waiting for each close: `done` runs once
  // the call has been handled (or dropped by a closed module).
  void OnClose(Done done) override {
    // An agent that never got as far as posting NewAgent gets no CloseAgent either. With nothing
    // to queue, done has to be called directly.
    if (rpc_ == nullptr || !new_agent_posted_) return done();
    const chanrpc::Function* f = rpc_->Find(kCloseAgent);
    if (f == nullptr) return done();
    chanrpc::CallInfo ci;
    ci.f = f;
    // std::any is read back by exact type, so the pointer is stored as AgentPtr; a shared_ptr to
    // GateAgent would fail the cast in RegisterAgentEvent.
    ci.args.emplace_back(AgentPtr(shared_from_this()));
    ci.cb = chanrpc::Cb0(OnRelease(std::move(done)));
    if (rpc_->ChanCall().TryPush(ci)) return;
    if (rpc_->Closed()) {
      LogErrorF("chanrpc error: {}", "chanrpc server closed");
      // done is not called here: ci goes out of scope with the last OnRelease, and that runs it.
      // Calling it as well would run it twice.
      return;
    }
    // The queue is full: wait for room off the I/O threads. Only room is
    // waited for, not the handling, so closes go in as fast as it drains.
    pool_->Blocking([rpc = rpc_, ci = std::move(ci)]() mutable {
      // If the queue closes during the wait, the call is destroyed with this function and done
      // still runs.
      if (!rpc->ChanCall().Push(std::move(ci))) {
        LogErrorF("chanrpc error: {}", "chanrpc server closed");
      }
    });
  }

  // ---- the program's side, any thread ----
  void Close() override {
    std::unique_lock lk(rw_);
    conn_->Close();
  }
  void Destroy() override {
    std::unique_lock lk(rw_);
    conn_->Destroy();
  }
  AgentContext& GetAgentContext() override {
    std::shared_lock lk(rw_);
    return ctx_;
  }
  std::string LocalAddr() const override {
    std::shared_lock lk(rw_);
    return conn_->LocalAddr();
  }
  std::string RemoteAddr() const override {
    std::shared_lock lk(rw_);
    return conn_->RemoteAddr();
  }
  std::string RemoteIp() const override {
    std::shared_lock lk(rw_);
    return conn_->RemoteIp();
  }
  std::string RealRemoteAddr() const override {
    std::shared_lock lk(rw_);
    return conn_ ? conn_->RealRemoteAddr() : "agent has no connection";
  }
  std::string RealRemoteIp() const override {
    std::shared_lock lk(rw_);
    return conn_->RealRemoteIP();
  }
  void SetUserData(std::any v) override {
    std::unique_lock lk(rw_);
    ctx_.SetUserData(std::move(v));
  }
  std::any UserData() const override {
    std::shared_lock lk(rw_);
    return ctx_.UserData();
  }

  WriteSizes WriteMsg(const google::protobuf::Message& msg) override {
    if (processor_ == nullptr) return {0, 0};
    network::PooledBuffer body;
    // The pooled body has to live until WriteBody returns, since the span passed there points into
    // it.
    if (std::string err = processor_->Marshal(msg, body); !err.empty()) {
      LogErrorF("marshal message {} error: {}", msg.GetTypeName(), err);
      return {0, 0};
    }
    WriteResult r = WriteBody(false, 0, body.span());
    if (!r.error.empty()) {
      LogErrorF("WriteMsg {} error: {}.  size {} => {}", msg.GetTypeName(), r.error,
                   r.sizes.first, r.sizes.second);
      return {0, 0};
    }
    return r.sizes;
  }

  // Sends bytes that are already encoded, so unlike WriteMsg it works without a processor.
  // Failures are logged here and reported to the caller as two zeros.
  WriteSizes WriteBytes(bool compressedOutside, std::uint32_t guessSize,
                        std::span<const std::uint8_t> data) override {
    WriteResult r = WriteBody(compressedOutside, guessSize, data);
    if (!r.error.empty()) {
      LogErrorF("WriteBytes error: {}.  size {} => {}", r.error, r.sizes.first, r.sizes.second);
      return {0, 0};
    }
    return r.sizes;
  }

 private:
  // False means one thing only: the queue is full and worth retrying. No server, no registered
  // function and a closed server all give true, since waiting would not help.
  bool TryGo(const char* id) {
    if (rpc_ == nullptr) return true;
    const chanrpc::Function* f = rpc_->Find(id);
    if (f == nullptr) return true;  // dropped, as any call without a function
    chanrpc::CallInfo ci;
    ci.f = f;
    ci.args.emplace_back(std::shared_ptr<gate::Agent>(shared_from_this()));
    // Closed is asked after the failed push, so that a refusal by a closed queue is not taken for
    // a full one, which would park the read.
    return rpc_->ChanCall().TryPush(ci) || rpc_->Closed();
  }

  ReadAction Deliver() {
    if (in_flight_.load(std::memory_order_acquire) >= kMaxInFlight) {
      waiting_room_.store(true, std::memory_order_release);
      // A release between the check and the flag would not see the flag.
      if (in_flight_.load(std::memory_order_acquire) >= kMaxInFlight ||
          !waiting_room_.exchange(false, std::memory_order_acq_rel)) {
        return ReadAction::kWait;
      }
    }
    // Comes before Route because the logic module may finish the call, and so reach ReplyDone,
    // before Route returns.
    conn_->AwaitReply();
    const network::Routed r =
        processor_->Route(pending_len_, pending_msg_,
                          std::any(std::shared_ptr<gate::Agent>(shared_from_this())),
                          chanrpc::Cb0(InFlight(shared_from_this())));
    // The message stays in pending_msg_, so the next Resume offers it again.
    if (r.status == network::RouteStatus::kFull) return ReadAction::kWait;
    pending_msg_.reset();
    if (!r.error.empty()) {
      LogDebugF("route message error: {}", r.error);
      return ReadAction::kStop;
    }
    return ReadAction::kAfterReply;
  }

  WriteResult WriteBody(bool compressed_outside, std::uint32_t guess,
                        std::span<const std::uint8_t> body) {
    if (HookOnOpWrite) HookOnOpWrite();
    // Zero tells the receiver that the payload is plain; it is overwritten only when the payload
    // is an LZ4 block.
    std::uint8_t size_slot[4] = {0, 0, 0, 0};
    std::size_t before = body.size();
    std::span<const std::uint8_t> out = body;
    network::CompressResult compressed;  // keeps a pooled buffer until the copy below
    // The caller has compressed the bytes already, so they go out as given. The guess fills the
    // size slot and also stands in for the uncompressed length in the returned sizes.
    if (compressed_outside) {
      if (guess != 0) {
        network::PutLE32(size_slot, guess);
        before = guess;
      }
    } else if (body.size() > CompressSizeLimit) {
      compressed = network::Compress(true, body);
      if (!compressed.error.empty()) return {{0, 0}, compressed.error};
      if (compressed.compressed) {
        out = compressed.bytes;
        // Set only if the block really shrank; a body that Compress returned unchanged must keep
        // the zero slot or the receiver would try to decompress it.
        network::PutLE32(size_slot, static_cast<std::uint32_t>(before));
      }
    }
    const network::Piece pieces[] = {kIdSlot, size_slot, out};
    const WriteSizes sizes{static_cast<int>(before + 10), static_cast<int>(out.size() + 10)};
    if (std::string err = conn_->WriteMsg(pieces); !err.empty()) return {sizes, err};
    return {sizes, {}};
  }

  const std::uint64_t id_;
  network::Processor* processor_;
  chanrpc::Server* rpc_;
  network::IoPool* pool_;
  // Counts live InFlight copies, so a single routed call may briefly count more than once while
  // its callback is being copied.
  std::atomic<int> in_flight_{0};
  // True while a parked read wants a Wake from the next release that brings the count below the
  // limit.
  std::atomic<bool> waiting_room_{false};
  std::shared_ptr<network::Conn> conn_;
  AgentContext ctx_;
  mutable std::shared_mutex rw_;
  // Read side only (strand), then OnClose after the read loop has ended.
  bool new_agent_posted_ = false;
  std::size_t pending_len_ = 0;
  std::shared_ptr<google::protobuf::Message> pending_msg_;
};

void RegisterAgentEvent(chanrpc::Server& server, const char* id,
                        std::function<void(AgentPtr)> f) {
  // The handler keeps id as a bare pointer for its error text, so the string must outlive the
  // registration; both callers pass constants.
  server.Register(id, [f = std::move(f), id](chanrpc::Values& a) {
    if (a.size() != 1) detail::BadRoutedArgs(id, a.size());
    f(std::any_cast<AgentPtr>(std::move(a[0])));
  });
}

// Defined down here because these bodies call GateAgent's methods, which need the complete class.
InFlight::InFlight(std::shared_ptr<GateAgent> a) : a_(std::move(a)) { a_->AddInFlight(); }
InFlight::InFlight(const InFlight& o) : a_(o.a_) {
  // A copy of a moved-from object has no agent and must not be counted.
  if (a_) a_->AddInFlight();
}
InFlight::~InFlight() {
  if (a_) a_->ReleaseInFlight();
}

}  // namespace

namespace detail {
void BadRoutedArgs(const char* what, std::size_t got) {
  throw Fault(fmt::format("{} call with {} arguments", what, got));
}
}  // namespace detail

void RegisterNewAgent(chanrpc::Server& server, std::function<void(AgentPtr)> f) {
  RegisterAgentEvent(server, kNewAgent, std::move(f));
}

void RegisterCloseAgent(chanrpc::Server& server, std::function<void(AgentPtr)> f) {
  RegisterAgentEvent(server, kCloseAgent, std::move(f));
}

std::shared_ptr<network::Agent> Gate::NewAgent(std::shared_ptr<network::Conn> conn) {
  // Without a pool of its own the gate uses the process-wide default, so OnClose can rely on pool_
  // being set.
  return std::make_shared<GateAgent>(Processor, AgentChanRPC,
                                     Pool ? Pool : &network::IoPool::Default(), std::move(conn));
}

void Gate::WaitStarted() const {
  std::unique_lock lk(mu_);
  // The predicate lets a caller arriving after the start return at once, and guards against
  // spurious wakeups.
  cv_.wait(lk, [this] { return started_; });
}

// Blocks its thread for the gate's whole life. A server is created only for an address that is
// set, so with both empty it merely waits for the signal.
void Gate::Run(CloseSig& closeSig) {
  // One value bounds both the frame and the body it may claim decompressed.
  if (Processor != nullptr) Processor->SetMaxBodyLen(MaxMsgLen != 0 ? MaxMsgLen : network::kDefaultMaxMsgLen);
  auto trusted = std::make_shared<const network::TrustedProxies>(TrustedProxies);
  // Captures this, so the Gate must stay alive while the servers can still accept connections.
  auto factory = [this](std::shared_ptr<network::Conn> c) { return NewAgent(std::move(c)); };
  std::optional<network::WSServer> ws;
  std::optional<network::TCPServer> tcp;
  if (!WSAddr.empty()) {
    ws.emplace();
    ws->Addr = WSAddr;
    ws->MaxConnNum = MaxConnNum;
    ws->PendingWriteNum = PendingWriteNum;
    ws->MaxMsgLen = MaxMsgLen;
    ws->HTTPTimeout = HTTPTimeout;
    ws->CertFile = CertFile;
    ws->KeyFile = KeyFile;
    ws->NewAgent = factory;
    ws->Trusted = trusted;
    ws->Pool = Pool;
  }
  if (!TCPAddr.empty()) {
    tcp.emplace();
    tcp->Addr = TCPAddr;
    tcp->MaxConnNum = MaxConnNum;
    tcp->PendingWriteNum = PendingWriteNum;
    tcp->LenMsgLen = LenMsgLen;
    tcp->MaxMsgLen = MaxMsgLen;
    tcp->LittleEndian = LittleEndian;
    tcp->AddressPreamble = true;
    tcp->NewAgent = factory;
    tcp->Trusted = trusted;
    tcp->Pool = Pool;
  }
  if (ws) {
    ws->Start();
    // The port is read after Start and stored before started_ is set, so a thread returning from
    // WaitStarted sees both ports.
    ws_port_ = ws->Port();
  }
  if (tcp) {
    tcp->Start();
    tcp_port_ = tcp->Port();
  }
  {
    std::lock_guard lk(mu_);
    started_ = true;
  }
  cv_.notify_all();

  // Waits here until someone signals the close; the servers work on their own meanwhile.
  closeSig.Pop();

  if (ws) ws->Close();
  if (tcp) tcp->Close();
}

}  // namespace ostrel::gate
