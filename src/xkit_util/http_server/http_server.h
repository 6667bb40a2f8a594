// HTTP server for the programs' routes: route groups, ":name" path
// parameters and a trailing "*name" wildcard, query and JSON binding, a
// middleware chain (Next/Abort), crash recovery and the client address.
//
// One thread per connection with blocking Beast I/O: request volumes are
// small, handlers may block (token guards wait, profiles run for seconds),
// and a blocked handler must not hold up other connections.
#pragma once

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

struct ServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 0;  // 0 picks a free port (see HttpServer::Port)
  // Peers whose forwarded-address headers are believed. Empty: the socket
  // peer is always the client.
  ostrel::network::TrustedProxies trusted_proxies;
  std::chrono::milliseconds read_timeout{0};   // 0: none
  std::chrono::milliseconds write_timeout{0};  // 0: none
  std::size_t header_limit = 1 << 20;
  std::size_t body_limit = 8 << 20;
  std::size_t max_connections = 1024;
};

namespace detail {
struct ConnInfo;
struct ServerState;
}  // namespace detail

class Context {
 public:
  Context(Request& req, Response& res, const detail::ServerState& server, detail::ConnInfo& conn,
          std::string client_ip, std::string peer_ip);

  // Request.
  std::string_view Method() const { return req_.method_string(); }
  std::string_view Path() const { return path_; }
  std::string_view RawQuery() const { return raw_query_; }
  std::string_view FullPath() const { return route_pattern_; }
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
    requires std::is_arithmetic_v<T>
  std::optional<T> QueryNum(std::string_view name) const {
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

  // Waits up to d; returns early (true) when the client closes its side.
  bool WaitClientGone(std::chrono::milliseconds d) const;
  std::chrono::milliseconds ServerWriteTimeout() const;

  // Set by the router before the chain runs.
  void Bind(const HandlersChain* chain, std::map<std::string, std::string, std::less<>> params,
            std::string_view pattern);

 private:
  Request& req_;
  Response& res_;
  const detail::ServerState& server_;
  detail::ConnInfo& conn_;
  std::string client_ip_;
  std::string peer_ip_;
  std::string path_;
  std::string raw_query_;
  std::string route_pattern_;
  std::map<std::string, std::string, std::less<>> params_;
  const HandlersChain* chain_ = nullptr;
  std::size_t index_ = 0;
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
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Chain run when no route matches (after the global middlewares); default 404.
  void NoRoute(HandlersChain handlers);

  // Binds and starts accepting on a thread of its own. False (and the
  // reason) when the address cannot be listened on.
  bool Start(std::string* error = nullptr);
  uint16_t Port() const;

  // Stops accepting, lets running requests finish until the deadline, then
  // closes every connection. True when everything ended within the deadline.
  bool Stop(std::chrono::milliseconds deadline);

 private:
  std::shared_ptr<detail::ServerState> shared_;
};

// Catches a throwing handler: logs it at error level and answers 500.
Handler Recovery();

struct CorsOptions {
  std::vector<std::string> allow_origins = {"*"};
  std::vector<std::string> allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD",
                                            "OPTIONS"};
  std::vector<std::string> allow_headers = {"Origin", "Content-Length", "Content-Type", "token"};
  std::vector<std::string> expose_headers;
  bool allow_credentials = false;
  std::chrono::seconds max_age{12 * 3600};
};
// Answers preflight requests with 204 and decorates every cross-origin reply.
Handler Cors(CorsOptions options = {});

}  // namespace xhttp
