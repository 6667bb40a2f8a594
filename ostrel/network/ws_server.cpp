/*
 * Accepts WebSocket connections on /ws, with or without TLS, and gives each one an agent. A socket
 * first sits among the handshakes in WsCore while its session goes through TLS, the request
 * header, the checks and the upgrade; then OnUpgraded moves it to the connections and asks for an
 * agent. From there ReadNext feeds messages to the agent and StartWrite sends queued ones, until
 * Ended takes the session out and the agent reports done. Server and sessions share WsCore under
 * one mutex, and Close marks it gone and waits for the counted agents.
 */
#include "ostrel/network/ws_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include "ostrel/fault.h"
#include "ostrel/log.h"
#include "ostrel/network/cork_stream.h"

namespace ostrel::network {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

class WsSessionBase;

// State shared by the server and its sessions; sessions may outlive Close.
struct WsCore {
  IoPool* pool = nullptr;
  std::size_t max_conn = 0;
  std::size_t pending_write_num = 0;
  std::uint32_t max_msg_len = 0;
  std::chrono::milliseconds timeout{0};
  NewAgentFunc new_agent;
  std::shared_ptr<const TrustedProxies> trusted;
  std::optional<asio::ssl::context> tls;
  std::optional<Listener> ln;
  // Lets the listener's callback turn its plain pointer into an owning one; weak, so that the core
  // does not keep itself alive.
  std::weak_ptr<WsCore> self;

  std::mutex mu;
  std::condition_variable cv;
  // Accepted sockets still in their TLS or WebSocket handshake: capped like
  // the connections, and closed by Close.
  std::set<std::shared_ptr<WsSessionBase>> handshakes;
  std::set<std::shared_ptr<WsSessionBase>> conns;
  // Set by Close and not cleared again; OnAccept and OnUpgraded check it under mu before they add
  // a session.
  bool conns_gone = false;
  // Upgraded connections whose agent has not reported done; handshakes are not counted.
  int tasks = 0;

  void TaskDone() {
    std::lock_guard lk(mu);
    --tasks;
    cv.notify_all();
  }
};

// Hides the stream type, so plain and TLS sessions can sit in the same sets.
class WsSessionBase : public QueuedConn {
 public:
  using QueuedConn::QueuedConn;
  virtual void Run() = 0;
};

namespace {

bool OriginAllowed(const http::request<http::empty_body>& req) {
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  auto u = boost::urls::parse_uri(origin->value());
  if (!u) return false;
  std::string host(u->encoded_host_and_port());
  std::string want(req[http::field::host]);
  if (host.size() != want.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(host[i])) !=
        std::tolower(static_cast<unsigned char>(want[i]))) {
      return false;
    }
  }
  return true;
}

template <class Stream>
class WsSession : public WsSessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // The base class is built first, so the executor is read before the socket is moved into ws_.
  // The endpoints are stored because a closed socket can no longer give them, and error codes keep
  // a peer that has already left from causing a throw here.
  template <class... Args>
  WsSession(std::shared_ptr<WsCore> core, tcp::socket socket, Args&&... args)
      : WsSessionBase(socket.get_executor(), core->pending_write_num, kMaxWriteBatch),
        core_(std::move(core)),
        ws_(std::move(socket), std::forward<Args>(args)...) {
    error_code ec;
    auto& s = beast::get_lowest_layer(ws_).socket();
    local_ = s.local_endpoint(ec);
    remote_ = s.remote_endpoint(ec);
    s.set_option(tcp::no_delay(true), ec);
    SetRealAddr(EndpointText(remote_), IpText(remote_.address()));
  }

  // Kept out of the constructor because shared_from_this works once a shared_ptr owns the session.
  void Run() override {
    ws_.next_layer().SetOwner(this->shared_from_this());
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
      self->Guarded([&] { self->Handshake(); });
    });
  }

  // Joins the pieces into one message and queues it: "ab" and "c" become "abc". Returns an empty
  // string on success, else the reason for the refusal. The bytes are copied, so the caller may
  // drop its pieces on return.
  std::string WriteMsg(std::span<const Piece> pieces) override {
    std::uint32_t total = 0;
    for (const Piece& p : pieces) total += static_cast<std::uint32_t>(p.size());
    if (total > core_->max_msg_len) {
      return fmt::format("message too long c {}/{}", total, core_->max_msg_len);
    }
    if (total == 0) return "message too short";
    PooledBuffer buf(total);
    std::size_t at = 0;
    for (const Piece& p : pieces) {
      // An empty piece may have a null pointer, which memcpy must not get even for zero bytes.
      if (!p.empty()) std::memcpy(buf.data() + at, p.data(), p.size());
      at += p.size();
    }
    Write(std::move(buf));
    return {};
  }
  std::string LocalAddr() const override { return EndpointText(local_); }
  std::string RemoteAddr() const override { return EndpointText(remote_); }
  std::string RemoteIp() const override { return IpText(remote_.address()); }

 private:
  std::shared_ptr<QueuedConn> Self() override { return this->shared_from_this(); }
  bool SocketOpen() const override { return beast::get_lowest_layer(ws_).socket().is_open(); }

  // With abortive set, a linger time of zero makes close drop unsent data and send a reset;
  // otherwise the sending side is shut down first, which tells the peer that the stream has ended.
  // Closing also cancels pending operations, whose handlers then run with an error.
  void CloseNow(bool abortive) override {
    auto& s = beast::get_lowest_layer(ws_).socket();
    if (!s.is_open()) return;
    error_code ec;
    if (abortive) {
      s.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      s.shutdown(asio::socket_base::shutdown_send, ec);
    }
    s.close(ec);
  }

  // The request never became a connection.
  void Drop() {
    LeaveHandshake();
    CloseNow(false);
  }
  void LeaveHandshake() {
    std::lock_guard lk(core_->mu);
    core_->handshakes.erase(this->shared_from_this());
  }

  // The TLS handshake and the HTTP exchange use the stream under the
  // gathering layer: nothing is held there before the upgrade.
  Stream& stream() { return ws_.next_layer().next_layer(); }

  // A plain stream goes straight to the request. With TLS, a peer that stalls is cut by the
  // timeout, which completes the handshake with an error and leads to Drop.
  void Handshake() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ReadRequest();
    } else {
      beast::get_lowest_layer(ws_).expires_after(core_->timeout);
      stream().async_handshake(
          asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
            if (ec) return self->Drop();
            self->Guarded([&] { self->ReadRequest(); });
          });
    }
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // This deadline also covers a refusal sent by Respond, since it stays in force until
    // expires_never.
    beast::get_lowest_layer(ws_).expires_after(core_->timeout);
    http::async_read_header(stream(), http_buf_, *parser_,
                            [self = this->shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->Drop();
                              self->Guarded([&] { self->OnRequest(); });
                            });
  }

  // The response is shared with the handler because async_write just refers to it. Whether or not
  // the write succeeds, the session is dropped afterwards.
  void Respond(http::status status, std::string text) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = std::move(text);
    res->prepare_payload();
    http::async_write(stream(), *res,
                      [self = this->shared_from_this(), res](error_code, std::size_t) {
                        self->Drop();
                      });
  }

  void OnRequest() {
    const auto& req = parser_->get();
    const std::string_view target = req.target();
    path_ = std::string(target.substr(0, target.find('?')));
    if (path_ != "/ws") return Respond(http::status::not_found, "404 page not found\n");
    if (req.method_string() != "GET") {
      return Respond(http::status::method_not_allowed, "Method not allowed");
    }
    if (!websocket::is_upgrade(req)) return Respond(http::status::bad_request, "Bad Request");
    if (!OriginAllowed(req)) return Respond(http::status::forbidden, "Forbidden");
    auto parsed = boost::urls::parse_origin_form(target);
    if (parsed) {
      auto it = parsed->params().find("realRemoteAddr");
      if (it != parsed->params().end()) claimed_ = (*it).value;
    }
    // The WebSocket layer keeps its own time from here; a deadline left on the socket stream would
    // later cut the open connection.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = core_->timeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    ws_.read_message_max(core_->max_msg_len);
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) {
      if (ec) {
        LogDebugF("upgrade error: {}", ec.message());
        return self->Drop();
      }
      self->Guarded([&] { self->OnUpgraded(); });
    });
  }

  // Turns a finished handshake into a connection. Between leaving one set and joining the other
  // the session is in neither, and a Close in that gap is caught by the conns_gone check.
  void OnUpgraded() {
    LeaveHandshake();
    parser_.reset();
    http_buf_.clear();
    http_buf_.shrink_to_fit();
    if (claimed_.empty()) {
      // Any client can upgrade without it, as often as it likes.
      LogWarningLimitedF("parse remote addr error {}", path_);
      return CloseNow(false);
    }
    auto self = this->shared_from_this();
    {
      std::unique_lock lk(core_->mu);
      if (core_->conns_gone) {
        lk.unlock();
        return CloseNow(false);
      }
      // Handshakes are counted apart against the same number, so up to max_conn of each can exist
      // at once.
      if (core_->conns.size() >= core_->max_conn) {
        const std::size_t n = core_->conns.size();
        lk.unlock();
        CloseNow(false);
        LogDebugF("too many connections {} {}", n, core_->max_conn);
        return;
      }
      core_->conns.insert(self);
      // Raised together with the insert, so Close waits for this connection even while new_agent
      // runs without the lock.
      ++core_->tasks;
    }
    if (core_->trusted && core_->trusted->Contains(remote_.address())) {
      SetRemoteAddr(claimed_);
    }
    claimed_.clear();
    std::shared_ptr<Agent> agent;
    try {
      agent = core_->new_agent(self);
    } catch (...) {
      LogErrorF("new agent: {}", FaultWithStack());
    }
    if (!agent) {
      Destroy();
      return Ended();
    }
    StartReading(std::move(agent), nullptr);
  }

  // Believed only for trusted proxies; an unusable claim leaves the IP empty.
  void SetRemoteAddr(const std::string& text) {
    const auto ip = HostIPv4(text);
    SetRealAddr(text, ip ? *ip : std::string());
  }

  // Reads one message at a time. The span given to OnMessage points into read_buf_, which is
  // emptied once the call returns, so an agent must copy what it wants to keep.
  void ReadNext() override {
    // An idle connection keeps no large buffer from an earlier message.
    if (read_buf_.capacity() > kKeptReadBuffer) read_buf_.shrink_to_fit();
    ws_.async_read(read_buf_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->EndRead(ReadStage::kMessage, ec.message());
      auto data = self->read_buf_.data();
      std::span<std::uint8_t> msg(static_cast<std::uint8_t*>(data.data()), data.size());
      self->Guarded([&] {
        const ReadAction a = self->agent().OnMessage(msg);
        self->read_buf_.consume(self->read_buf_.size());
        self->Continue(a);
      });
    });
  }

  // Holds a reference to itself while the set gives up its own. The callback owns the core and not
  // the session, since the agent may report done after the session is gone.
  void Ended() override {
    auto self = this->shared_from_this();
    {
      std::lock_guard lk(core_->mu);
      if (!core_->conns_gone) core_->conns.erase(self);
    }
    CloseAgent(ReleaseAgent(), [core = core_] { core->TaskDone(); });
  }

  // Each buffer is still its own WebSocket message; the layer below holds
  // their frames and sends the batch with one write once the last is framed.
  void StartWrite(std::span<const PooledBuffer> batch) override {
    if (batch.size() == 1) {  // a lone message passes the layer untouched
      return ws_.async_write(asio::buffer(batch[0].data(), batch[0].size()),
                             [self = this->shared_from_this()](error_code ec, std::size_t) {
                               self->OnWritten(!ec);
                             });
    }
    out_ = batch;
    out_next_ = 0;
    ws_.next_layer().Cork();
    WriteNextMessage();
  }

  void WriteNextMessage() {
    const PooledBuffer& b = out_[out_next_];
    ws_.async_write(asio::buffer(b.data(), b.size()),
                    [self = this->shared_from_this()](error_code ec, std::size_t) {
                      if (!ec && ++self->out_next_ < self->out_.size()) {
                        return self->WriteNextMessage();
                      }
                      // What was framed before a failure still goes out first.
                      self->out_ = {};
                      self->ws_.next_layer().Uncork();
                      self->ws_.next_layer().async_flush(
                          [self, ok = !ec](error_code flush_ec, std::size_t) {
                            self->OnWritten(ok && !flush_ec);
                          });
                    });
  }

  std::shared_ptr<WsCore> core_;
  // No permessage-deflate: the server never offers it, so its code is left out.
  websocket::stream<CorkStream<Stream>, false> ws_;
  tcp::endpoint local_, remote_;
  beast::flat_buffer http_buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::string path_;
  std::string claimed_;
  beast::flat_buffer read_buf_;
  std::span<const PooledBuffer> out_;  // the batch being framed
  std::size_t out_next_ = 0;
};

// Registers the socket as a handshake under the same lock that checks for a closing server, so
// Close either finds the session or keeps it from being made. A socket over the cap closes as it
// goes out of scope.
void OnAccept(const std::shared_ptr<WsCore>& core, tcp::socket socket) {
  std::shared_ptr<WsSessionBase> s;
  {
    std::unique_lock lk(core->mu);
    if (core->conns_gone) return;  // the socket closes here
    if (core->handshakes.size() >= core->max_conn) {
      const std::size_t n = core->handshakes.size();
      lk.unlock();
      LogDebugF("too many handshakes {} {}", n, core->max_conn);
      return;
    }
    if (core->tls) {
      s = std::make_shared<WsSession<beast::ssl_stream<beast::tcp_stream>>>(
          core, std::move(socket), *core->tls);
    } else {
      s = std::make_shared<WsSession<beast::tcp_stream>>(core, std::move(socket));
    }
    core->handshakes.insert(s);
  }
  // Called without the lock: dispatch may run the handshake right here, and its failure path takes
  // mu again.
  s->Run();
}

// Picks HTTP/1.1 in the TLS protocol negotiation. The list holds a length byte, 8, and the eight
// characters of "http/1.1". A client offering h2 and http/1.1 gets http/1.1; without a match the
// handshake goes on with no protocol agreed, because NOACK does not fail it.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static const unsigned char kProtos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof kProtos, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

WSServer::WSServer() : core_(std::make_shared<WsCore>()) { core_->self = core_; }
WSServer::~WSServer() { Close(); }

// Replaces unusable settings, then copies them into the core, where sessions read them; later
// changes to the server's fields do not reach the sessions. The listener is built first but
// accepts last, when the core is complete.
void WSServer::Start() {
  WsCore& c = *core_;
  c.pool = Pool ? Pool : &IoPool::Default();
  c.ln.emplace(*c.pool, Addr);

  if (MaxConnNum <= 0) {
    MaxConnNum = 100;
    LogWarningF("invalid MaxConnNum, reset to {}", MaxConnNum);
  }
  if (PendingWriteNum <= 0) {
    PendingWriteNum = 100;
    LogWarningF("invalid PendingWriteNum, reset to {}", PendingWriteNum);
  }
  if (MaxMsgLen == 0) {
    MaxMsgLen = kDefaultMaxMsgLen;
    LogWarningF("invalid MaxMsgLen, reset to {}", MaxMsgLen);
  }
  if (HTTPTimeout.count() <= 0) {
    HTTPTimeout = std::chrono::seconds(10);
    LogWarningF("invalid HTTPTimeout, reset to {}", HTTPTimeout);
  }
  if (!NewAgent) LogFatalF("NewAgent must not be nil");

  // Either file name turns TLS on, and then both files must load.
  if (!CertFile.empty() || !KeyFile.empty()) {
    c.tls.emplace(asio::ssl::context::tls_server);
    error_code tls_ec;
    c.tls->use_certificate_chain_file(CertFile, tls_ec);
    if (!tls_ec) c.tls->use_private_key_file(KeyFile, asio::ssl::context::pem, tls_ec);
    if (tls_ec) LogFatalF("{}", tls_ec.message());
    SSL_CTX_set_alpn_select_cb(c.tls->native_handle(), SelectHttp11, nullptr);
  }
  c.max_conn = static_cast<std::size_t>(MaxConnNum);
  c.pending_write_num = static_cast<std::size_t>(PendingWriteNum);
  c.max_msg_len = MaxMsgLen;
  c.timeout = HTTPTimeout;
  c.new_agent = NewAgent;
  c.trusted = Trusted;
  c.ln->Start([core = core_.get()](tcp::socket s) {
    // The core outlives its listener (Close ends the accept loop first).
    OnAccept(core->self.lock(), std::move(s));
  });
}

std::uint16_t WSServer::Port() const { return core_->ln ? core_->ln->Port() : 0; }

std::size_t WSServer::ConnCount() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
}

std::size_t WSServer::HandshakeCount() const {
  std::lock_guard lk(core_->mu);
  return core_->handshakes.size();
}

// Ends the accept loop, closes the sockets of both sets and waits until each counted agent has
// reported done. Handshakes are not waited for: their handlers own the session, and through it the
// core. The wait releases mu, which Ended and TaskDone need.
void WSServer::Close() {
  WsCore& c = *core_;
  if (!c.ln || closed_) return;
  closed_ = true;
  c.ln->Close();
  std::unique_lock lk(c.mu);
  for (const auto& s : c.handshakes) s->CloseSocket();
  for (const auto& s : c.conns) s->CloseSocket();
  c.handshakes.clear();
  c.conns.clear();
  c.conns_gone = true;
  c.cv.wait(lk, [&c] { return c.tasks == 0; });
}

}  // namespace ostrel::network
