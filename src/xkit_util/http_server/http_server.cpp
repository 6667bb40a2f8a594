#include "xkit_util/http_server/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "server_kit/xlog.h"

namespace xhttp {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  HandlersChain handlers;
};

struct ConnInfo {
  int fd = -1;
  bool busy = false;  // inside a request; guarded by ServerState::mu
};

struct ServerState {
  ServerOptions options;
  HandlersChain global;  // middlewares of the root group
  std::vector<Route> routes;
  HandlersChain no_route;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::list<ConnInfo> conns;
  std::size_t live_threads = 0;  // accept thread + connection threads
  int listen_fd = -1;
  uint16_t port = 0;
};

}  // namespace detail

namespace {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (b.empty()) return out.empty() ? "/" : out;
  if (b.front() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Static segments score highest, so "/a/list" wins over "/a/:id".
std::optional<int> Match(const detail::Route& r, const std::vector<std::string>& segs,
                         std::map<std::string, std::string, std::less<>>& params) {
  int score = 0;
  std::size_t i = 0;
  for (; i < r.segments.size(); ++i) {
    const auto& p = r.segments[i];
    if (!p.empty() && p[0] == '*') {
      std::string rest;
      for (std::size_t k = i; k < segs.size(); ++k) rest += "/" + segs[k];
      if (rest.empty()) rest = "/";
      params[p.substr(1)] = rest;
      return score;
    }
    if (i >= segs.size()) return std::nullopt;
    if (!p.empty() && p[0] == ':') {
      params[p.substr(1)] = segs[i];
      score += 1;
    } else if (p == segs[i]) {
      score += 4;
    } else {
      return std::nullopt;
    }
  }
  if (i != segs.size()) return std::nullopt;
  return score + 1;
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The right-most forwarded address that is not itself a trusted proxy.
std::string ClientAddress(const detail::ServerState& st, const Request& req,
                          const std::string& peer) {
  boost::system::error_code ec;
  auto peer_addr = asio::ip::make_address(peer, ec);
  if (ec || !st.options.trusted_proxies.Contains(peer_addr)) return peer;
  auto xff = req["X-Forwarded-For"];
  if (!xff.empty()) {
    std::vector<std::string_view> parts;
    std::string_view rest(xff.data(), xff.size());
    while (true) {
      auto c = rest.find(',');
      parts.push_back(Trim(rest.substr(0, c)));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      auto a = asio::ip::make_address(std::string(*it), ec);
      if (ec) break;  // malformed chain: trust nothing beyond this point
      if (!st.options.trusted_proxies.Contains(a) || std::next(it) == parts.rend()) {
        return ostrel::network::IpText(a);
      }
    }
  }
  auto real = req["X-Real-Ip"];
  if (!real.empty()) {
    auto a = asio::ip::make_address(std::string(Trim(std::string_view(real.data(), real.size()))), ec);
    if (!ec) return ostrel::network::IpText(a);
  }
  return peer;
}

}  // namespace

// ---------------------------------------------------------------- Context

Context::Context(Request& req, Response& res, const detail::ServerState& server,
                 detail::ConnInfo& conn, std::string client_ip, std::string peer_ip)
    : req_(req),
      res_(res),
      server_(server),
      conn_(conn),
      client_ip_(std::move(client_ip)),
      peer_ip_(std::move(peer_ip)) {
  std::string_view target(req_.target().data(), req_.target().size());
  auto q = target.find('?');
  path_ = PercentDecode(target.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
}

void Context::Bind(const HandlersChain* chain,
                   std::map<std::string, std::string, std::less<>> params,
                   std::string_view pattern) {
  chain_ = chain;
  params_ = std::move(params);
  route_pattern_ = std::string(pattern);
  index_ = 0;
}

std::string Context::Header(std::string_view name) const {
  auto v = req_[boost::beast::string_view(name.data(), name.size())];
  return std::string(v.data(), v.size());
}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

namespace {
// Calls f(key, value) for each "k=v" pair of a query, decoded, in order.
template <typename F>
void ForEachQueryPair(std::string_view q, F&& f) {
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    if (!f(PercentDecode(key), PercentDecode(value))) return;
  }
}
}  // namespace

std::optional<std::string> Context::GetQuery(std::string_view name) const {
  std::optional<std::string> out;
  ForEachQueryPair(raw_query_, [&](std::string k, std::string v) {
    if (k != name) return true;
    out = std::move(v);
    return false;
  });
  return out;
}

nlohmann::json Context::QueryObject() const {
  nlohmann::json out = nlohmann::json::object();
  ForEachQueryPair(raw_query_, [&](std::string k, std::string v) {
    if (!out.contains(k)) out[k] = std::move(v);
    return true;
  });
  return out;
}

void Context::Status(int code) { res_.result(static_cast<unsigned>(code)); }
int Context::StatusCode() const { return static_cast<int>(res_.result_int()); }

void Context::SetHeader(std::string_view name, std::string_view value) {
  res_.set(boost::beast::string_view(name.data(), name.size()),
           boost::beast::string_view(value.data(), value.size()));
}
void Context::DelHeader(std::string_view name) {
  res_.erase(boost::beast::string_view(name.data(), name.size()));
}

void Context::String(int code, std::string text) {
  Data(code, "text/plain; charset=utf-8", std::move(text));
}

void Context::Data(int code, std::string_view content_type, std::string body) {
  Status(code);
  SetHeader("Content-Type", content_type);
  res_.body() = std::move(body);
}

void Context::JSON(int code, const nlohmann::json& value) {
  Data(code, "application/json; charset=utf-8",
       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

constexpr std::size_t kAbortIndex = static_cast<std::size_t>(-1) / 2;

void Context::Next() {
  if (chain_ == nullptr) return;
  while (index_ < chain_->size()) {
    const auto& h = (*chain_)[index_++];
    h(*this);
  }
}

void Context::Abort() { index_ = kAbortIndex; }
void Context::AbortWithStatus(int code) {
  Status(code);
  Abort();
}
bool Context::IsAborted() const { return index_ >= kAbortIndex; }

bool Context::WaitClientGone(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn_.fd, POLLRDHUP, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  }
}

std::chrono::milliseconds Context::ServerWriteTimeout() const {
  return server_.options.write_timeout;
}

// ---------------------------------------------------------------- Router

RouterGroup RouterGroup::Group(std::string_view prefix, HandlersChain middlewares) const {
  // The root's middlewares run for every request (see Dispatch), so a group
  // of the root starts with none of its own.
  auto mws = root_ ? std::make_shared<HandlersChain>() : std::make_shared<HandlersChain>(*middlewares_);
  for (auto& m : middlewares) mws->push_back(std::move(m));
  return RouterGroup(state_, JoinPath(prefix_, prefix), std::move(mws));
}

RouterGroup& RouterGroup::Use(Handler h) {
  if (root_) state_->global.push_back(std::move(h));
  else middlewares_->push_back(std::move(h));
  return *this;
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  detail::Route r;
  r.method = std::string(method);
  r.pattern = JoinPath(prefix_, path);
  r.segments = SplitPath(r.pattern);
  // A group's middlewares are fixed when the route is added; the root's
  // are applied at dispatch, so Use() on the server covers every route.
  if (!root_) r.handlers = *middlewares_;
  for (auto& h : handlers) r.handlers.push_back(std::move(h));
  state_->routes.push_back(std::move(r));
}

// ---------------------------------------------------------------- Server

namespace {

void Dispatch(detail::ServerState& st, Context& ctx) {
  std::string_view method = ctx.Method();
  auto segs = SplitPath(ctx.Path());
  const detail::Route* best = nullptr;
  int best_score = -1;
  std::map<std::string, std::string, std::less<>> best_params;
  for (const auto& r : st.routes) {
    if (r.method != method) continue;
    std::map<std::string, std::string, std::less<>> params;
    auto score = Match(r, segs, params);
    if (score && *score > best_score) {
      best = &r;
      best_score = *score;
      best_params = std::move(params);
    }
  }
  HandlersChain chain = st.global;
  if (best != nullptr) {
    chain.insert(chain.end(), best->handlers.begin(), best->handlers.end());
    ctx.Bind(&chain, std::move(best_params), best->pattern);
  } else {
    if (st.no_route.empty()) {
      chain.push_back([](Context& c) { c.String(404, "404 page not found"); });
    } else {
      chain.insert(chain.end(), st.no_route.begin(), st.no_route.end());
    }
    ctx.Bind(&chain, {}, "");
  }
  ctx.Next();
}

void ServeConnection(const std::shared_ptr<detail::ServerState>& st, tcp::socket sock,
                     detail::ConnInfo* conn) {
  boost::system::error_code ec;
  auto peer_ep = sock.remote_endpoint(ec);
  std::string peer = ec ? std::string() : ostrel::network::IpText(peer_ep.address());
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(st->options.header_limit));
    parser.body_limit(st->options.body_limit);
    http::read(sock, buffer, parser, ec);
    if (ec) break;
    {
      std::lock_guard lk(st->mu);
      if (st->stopping) break;
      conn->busy = true;
    }
    Request req = parser.release();
    Response res{http::status::ok, req.version()};
    res.set(http::field::server, "xhttp");
    {
      Context ctx(req, res, *st, *conn, ClientAddress(*st, req, peer), peer);
      try {
        Dispatch(*st, ctx);
      } catch (const std::exception& e) {
        xlog::ErrorF("http handler panic: {} {} {}", ctx.Method(), ctx.Path(), e.what());
        res = Response{http::status::internal_server_error, req.version()};
      } catch (...) {
        xlog::ErrorF("http handler panic: {} {}", ctx.Method(), ctx.Path());
        res = Response{http::status::internal_server_error, req.version()};
      }
    }
    bool stopping;
    {
      std::lock_guard lk(st->mu);
      stopping = st->stopping;
    }
    res.keep_alive(req.keep_alive() && !stopping);
    if (req.method() == http::verb::head) {
      res.content_length(res.body().size());
      http::response<http::empty_body> head{res.result(), res.version()};
      for (const auto& f : res) head.set(f.name_string(), f.value());
      http::write(sock, head, ec);
    } else {
      res.prepare_payload();
      http::write(sock, res, ec);
    }
    {
      std::lock_guard lk(st->mu);
      conn->busy = false;
      if (st->stopping) break;
    }
    if (ec || !res.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void SetTimeout(int fd, int opt, std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

void AcceptLoop(std::shared_ptr<detail::ServerState> st, std::shared_ptr<tcp::acceptor> acc) {
  while (true) {
    boost::system::error_code ec;
    tcp::socket sock(acc->get_executor());
    acc->accept(sock, ec);
    std::unique_lock lk(st->mu);
    if (st->stopping) break;
    if (ec) {
      if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
      lk.unlock();
      xlog::WarnF("http accept error: {}", ec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (st->conns.size() >= st->options.max_connections) {
      lk.unlock();
      sock.close(ec);
      continue;
    }
    auto& conn = st->conns.emplace_back();
    conn.fd = sock.native_handle();
    auto* cp = &conn;
    ++st->live_threads;
    lk.unlock();
    SetTimeout(cp->fd, SO_RCVTIMEO, st->options.read_timeout);
    SetTimeout(cp->fd, SO_SNDTIMEO, st->options.write_timeout);
    std::thread([st, s = std::move(sock), cp]() mutable {
      ServeConnection(st, std::move(s), cp);
      std::lock_guard lk2(st->mu);
      st->conns.remove_if([cp](const detail::ConnInfo& c) { return &c == cp; });
      --st->live_threads;
      st->cv.notify_all();
    }).detach();
  }
  boost::system::error_code ec;
  acc->close(ec);
  std::lock_guard lk(st->mu);
  --st->live_threads;
  st->cv.notify_all();
}

}  // namespace

HttpServer::HttpServer(ServerOptions options)
    : RouterGroup(nullptr, "", std::make_shared<HandlersChain>()),
      shared_(std::make_shared<detail::ServerState>()) {
  shared_->options = std::move(options);
  state_ = shared_.get();
  root_ = true;
}

HttpServer::~HttpServer() { Stop(std::chrono::milliseconds(0)); }

void HttpServer::NoRoute(HandlersChain handlers) { shared_->no_route = std::move(handlers); }

bool HttpServer::Start(std::string* error) {
  static asio::io_context io;  // only an executor for blocking sockets
  auto acc = std::make_shared<tcp::acceptor>(io);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(shared_->options.address, ec);
  if (ec) {
    if (error) *error = "bad address " + shared_->options.address + ": " + ec.message();
    return false;
  }
  tcp::endpoint ep(addr, shared_->options.port);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  {
    std::lock_guard lk(shared_->mu);
    shared_->listen_fd = acc->native_handle();
    shared_->port = acc->local_endpoint().port();
    ++shared_->live_threads;
  }
  std::thread(AcceptLoop, shared_, acc).detach();
  return true;
}

uint16_t HttpServer::Port() const {
  std::lock_guard lk(shared_->mu);
  return shared_->port;
}

bool HttpServer::Stop(std::chrono::milliseconds deadline) {
  auto& st = *shared_;
  std::unique_lock lk(st.mu);
  if (!st.stopping) {
    st.stopping = true;
    if (st.listen_fd >= 0) ::shutdown(st.listen_fd, SHUT_RDWR);
    // Idle keep-alive connections end now; busy ones finish their request.
    for (auto& c : st.conns)
      if (!c.busy) ::shutdown(c.fd, SHUT_RDWR);
  }
  bool clean = st.cv.wait_for(lk, deadline, [&] { return st.live_threads == 0; });
  if (!clean) {
    for (auto& c : st.conns) ::shutdown(c.fd, SHUT_RDWR);
  }
  return clean;
}

// ---------------------------------------------------------------- Middlewares

Handler Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      xlog::ErrorF("[Recovery] panic recovered: {} {} {}", c.Method(), c.Path(), e.what());
      c.Res().body().clear();
      c.AbortWithStatus(500);
    } catch (...) {
      xlog::ErrorF("[Recovery] panic recovered: {} {}", c.Method(), c.Path());
      c.Res().body().clear();
      c.AbortWithStatus(500);
    }
  };
}

namespace {
std::string JoinList(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}
}  // namespace

Handler Cors(CorsOptions o) {
  bool any = std::find(o.allow_origins.begin(), o.allow_origins.end(), "*") != o.allow_origins.end();
  std::string methods = JoinList(o.allow_methods);
  std::string headers = JoinList(o.allow_headers);
  std::string expose = JoinList(o.expose_headers);
  std::string max_age = std::to_string(o.max_age.count());
  return [=](Context& c) {
    std::string origin = c.Header("Origin");
    if (origin.empty()) return;  // same-origin or not a browser: nothing to add
    bool allowed =
        any || std::find(o.allow_origins.begin(), o.allow_origins.end(), origin) !=
                   o.allow_origins.end();
    if (!allowed) {
      c.AbortWithStatus(403);
      return;
    }
    // With credentials the origin must be echoed, never "*".
    c.SetHeader("Access-Control-Allow-Origin", any && !o.allow_credentials ? "*" : origin);
    if (!any || o.allow_credentials) c.SetHeader("Vary", "Origin");
    if (o.allow_credentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
    if (c.Method() == "OPTIONS") {
      c.SetHeader("Access-Control-Allow-Methods", methods);
      c.SetHeader("Access-Control-Allow-Headers", headers);
      c.SetHeader("Access-Control-Max-Age", max_age);
      c.AbortWithStatus(204);
      return;
    }
    if (!expose.empty()) c.SetHeader("Access-Control-Expose-Headers", expose);
  };
}

}  // namespace xhttp
