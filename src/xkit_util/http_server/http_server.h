// HTTP server for the programs' routes: route groups, ":name" path
// parameters and a trailing "*name" wildcard, query and JSON binding, a
// middleware chain (Next/Abort), crash recovery and the client address.
//
// Sockets are served asynchronously on a few I/O threads, so an open
// connection costs a socket and a small buffer, never a thread: a request's
// header and body must arrive within read_timeout, and a keep-alive
// connection may sit idle for idle_timeout. Handler chains run on a pool of
// handler threads, so a handler may block (Redis, MongoDB, a profile) without
// holding up any socket. A handler that only needs to wait pauses its chain
// with Context::After (or AfterOrWake, to be resumed by a completion), which
// holds no thread at all.
#pragma once

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel/network/addr.h"

namespace xhttp {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class Context;
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

inline constexpr std::size_t kMaxHeaderLimit = 64 << 10;

struct ServerOptions {
  // "::" is every interface of both families (one dual-stack socket; IPv4
  // alone where the host has no IPv6).
  std::string address = "0.0.0.0";
  uint16_t port = 0;  // 0 picks a free port (see HttpServer::Port)
  // Peers whose forwarded-address headers are believed. Empty: the socket
  // peer is always the client.
  ostrel::network::TrustedProxies trusted_proxies;
  // From a connection's first byte wait (or a keep-alive's first byte of
  // the next request) until the whole request has been read. 0: none.
  std::chrono::milliseconds read_timeout{10'000};
  // How long a keep-alive connection may wait for its next request. 0: none.
  std::chrono::milliseconds idle_timeout{60'000};
  // Writing one response. 0: none.
  std::chrono::milliseconds write_timeout{0};
  // Past these a request is answered 431 (header), 414 (request target) or
  // 413 (body) and its connection closed; nothing more of it is buffered and
  // no handler or logger sees it. The header limit is capped at
  // kMaxHeaderLimit: the parser stores one field in at most 64 KiB and throws
  // on a longer one, which would leave the client without an answer.
  std::size_t header_limit = 64 << 10;
  std::size_t body_limit = 8 << 20;
  std::size_t target_limit = 8 << 10;
  // Beyond this many open connections a new one replaces the connection that
  // has waited longest for its client (idle or still sending a request).
  std::size_t max_connections = 10'000;
  std::size_t io_threads = 2;
  // Threads that run handler chains; a blocked handler holds one of them.
  std::size_t handler_threads = 8;
};

// A server open to anyone (initial, pay): every interface of both families,
// 64 KiB of header and 64 KiB of body at most.
ServerOptions OutsideServerOptions(uint16_t port);

namespace detail {
class Session;
struct ServerState;
struct Route;
}  // namespace detail

// Ends a pause begun with Context::AfterOrWake before its time is up. Any
// thread; copies share one pause, and only the first call counts. A call
// after the pause ended (its time out, the connection closed) does nothing.
class Waker {
 public:
  Waker() = default;
  void Wake() const;

  // Shared by the wakers of one pause and its session.
  struct State {
    std::atomic<bool> woken{false};
    std::mutex mu;
    std::function<void()> poke;  // set while the session waits on the pause
  };

 private:
  friend class Context;
  explicit Waker(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Context {
 public:
  // Built by the server for each request.
  Context(Request& req, Response& res, const ServerOptions& options, int fd, std::string client_ip,
          std::string peer_ip);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Request.
  std::string_view Method() const { return req_.method_string(); }
  std::string_view Path() const { return path_; }
  std::string_view RawQuery() const { return raw_query_; }
  std::string_view FullPath() const;
  std::string Header(std::string_view name) const;
  const std::string& Body() const { return req_.body(); }
  void SetBody(std::string body) { req_.body() = std::move(body); }
  const Request& Req() const { return req_; }

  std::string Param(std::string_view name) const;
  std::optional<std::string> GetQuery(std::string_view name) const;
  std::string Query(std::string_view name) const { return GetQuery(name).value_or(""); }
  std::string DefaultQuery(std::string_view name, std::string def) const {
    return GetQuery(name).value_or(std::move(def));
  }
  // Strict decimal parse of a query value: none when absent or not a number.
  template <typename T>
  requires std::is_arithmetic_v<T> std::optional<T> QueryNum(std::string_view name)
  const {
    auto v = GetQuery(name);
    if (!v || v->empty()) return std::nullopt;
    T out{};
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    if (ec != std::errc{} || p != v->data() + v->size()) return std::nullopt;
    return out;
  }
  // The query values as a JSON object of texts (for logging or generic use).
  nlohmann::json QueryObject() const;

  // Decodes the body as JSON into out; false (and the reason) on failure.
  template <typename T>
  bool BindJSON(T& out, std::string* error = nullptr) const {
    try {
      nlohmann::json::parse(req_.body()).get_to(out);
      return true;
    } catch (const std::exception& e) {
      if (error != nullptr) *error = e.what();
      return false;
    }
  }

  // The client's address: the socket peer, or a forwarded address when the
  // peer is a trusted proxy.
  const std::string& ClientIP() const { return client_ip_; }
  const std::string& PeerIP() const { return peer_ip_; }

  // Response.
  void Status(int code);
  int StatusCode() const;
  void SetHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  void String(int code, std::string text);
  void Data(int code, std::string_view content_type, std::string body);
  void JSON(int code, const nlohmann::json& value);
  Response& Res() { return res_; }

  // Middleware chain.
  void Next();
  void Abort();
  void AbortWithStatus(int code);
  bool IsAborted() const;

  // Pauses the chain for d without holding any thread: the handler returns
  // at once, and after d then(*this) runs on a handler thread, followed by
  // the rest of the chain unless then aborts or pauses again. Handlers that
  // wrap Next() see it return while the chain is paused; code that must run
  // when the request ends belongs in OnFinish.
  void After(std::chrono::milliseconds d, Handler then);
  // As After, but the pause also ends as soon as the returned Waker is
  // called: for a handler waiting on a completion elsewhere, resumed by it
  // (or by the time-out) and never polled. then tells the two apart itself.
  Waker AfterOrWake(std::chrono::milliseconds d, Handler then);
  bool IsPaused() const { return paused_; }
  // Runs f when the chain has ended (completed, aborted or failed), before
  // the reply is written; the latest registered runs first.
  void OnFinish(Handler f);

  // Waits up to d; returns early (true) when the client closes its side or
  // the server stops. Blocks its handler thread.
  bool WaitClientGone(std::chrono::milliseconds d) const;
  std::chrono::milliseconds ServerWriteTimeout() const;

 private:
  friend class detail::Session;
  void Bind(std::shared_ptr<const HandlersChain> global, std::shared_ptr<const detail::Route> route,
            const HandlersChain* fallback, std::map<std::string, std::string, std::less<>> params);
  const Handler* At(std::size_t i) const;
  // Resumes a paused chain: the continuation, then the rest.
  void Resume();
  void RunFinishHooks();
  std::chrono::milliseconds PauseFor() const { return pause_for_; }
  // The waker state of the current pause; none for a plain After.
  const std::shared_ptr<Waker::State>& PauseWake() const { return wake_; }

  Request& req_;
  Response& res_;
  const ServerOptions& options_;
  int fd_;
  std::string client_ip_;
  std::string peer_ip_;
  std::string path_;
  std::string raw_query_;
  std::map<std::string, std::string, std::less<>> params_;
  std::shared_ptr<const HandlersChain> global_;
  std::shared_ptr<const detail::Route> route_;
  const HandlersChain* fallback_ = nullptr;  // no route: the 404 chain
  std::size_t index_ = 0;
  bool paused_ = false;
  std::chrono::milliseconds pause_for_{0};
  Handler then_;
  std::shared_ptr<Waker::State> wake_;
  std::vector<Handler> finish_;
};

class HttpServer;

class RouterGroup {
 public:
  RouterGroup Group(std::string_view prefix, HandlersChain middlewares = {}) const;
  RouterGroup& Use(Handler h);

  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);
  template <typename... H>
  void GET(std::string_view path, H&&... h) {
    Handle("GET", path, HandlersChain{Handler(std::forward<H>(h))...});
  }
  template <typename... H>
  void POST(std::string_view path, H&&... h) {
    Handle("POST", path, HandlersChain{Handler(std::forward<H>(h))...});
  }
  // Every common method on one path.
  template <typename... H>
  void Any(std::string_view path, H&&... h) {
    for (auto m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE"})
      Handle(m, path, HandlersChain{Handler(h)...});
  }

 protected:
  RouterGroup(detail::ServerState* state, std::string prefix, std::shared_ptr<HandlersChain> mws)
      : state_(state), prefix_(std::move(prefix)), middlewares_(std::move(mws)) {}
  detail::ServerState* state_;
  std::string prefix_;
  // Shared with the group object so Use() after Group() still applies to
  // routes added later through this group only.
  std::shared_ptr<HandlersChain> middlewares_;
  bool root_ = false;
};

class HttpServer : public RouterGroup {
 public:
  explicit HttpServer(ServerOptions options);
  // Stops at once and waits for running handlers.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Chain run when no route matches (after the global middlewares); default 404.
  void NoRoute(HandlersChain handlers);

  // Binds and starts serving. False (and the reason) when the address
  // cannot be listened on.
  bool Start(std::string* error = nullptr);
  uint16_t Port() const;
  // Open connections (for status pages and tests).
  std::size_t Connections() const;

  // Stops accepting, closes idle connections, lets running requests finish
  // until the deadline, then closes every connection. True when everything
  // ended within the deadline.
  bool Stop(std::chrono::milliseconds deadline);

 private:
  struct Runtime;
  std::shared_ptr<detail::ServerState> shared_;
  std::unique_ptr<Runtime> runtime_;
};

// Catches a throwing handler: logs it at error level and answers 500.
Handler Recovery();

struct CorsOptions {
  std::vector<std::string> allow_origins = {"*"};
  std::vector<std::string> allow_methods = {"GET",    "POST", "PUT",    "PATCH",
                                            "DELETE", "HEAD", "OPTIONS"};
  std::vector<std::string> allow_headers = {"Origin", "Content-Length", "Content-Type", "token"};
  std::vector<std::string> expose_headers;
  bool allow_credentials = false;
  std::chrono::seconds max_age{12 * 3600};
};
// Answers preflight requests with 204 and decorates every cross-origin reply.
Handler Cors(CorsOptions options = {});

}  // namespace xhttp
