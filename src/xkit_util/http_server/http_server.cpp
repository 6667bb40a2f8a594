/*
 * Serves HTTP over Boost.Asio and Beast, running each request through a chain of middlewares and
 * route handlers. An accept loop makes one session per connection; the session reads a request on
 * its strand, matches it against the routes, and posts the chain to a separate thread pool, which
 * posts the finished reply back to the strand for writing. A handler can also park its request,
 * giving up its thread until a timer or a waker resumes the chain. The shared state has one lock
 * for routes and another for the connection lists, and the latter let the server close whichever
 * client it has waited on longest when room runs out. Start opens the socket before any thread
 * runs, and destruction stops the server, joins the handler pool, then ends the I/O threads.
 */
#include "xkit_util/http_server/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"

namespace xhttp {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace detail {

// Built in full by Handle and then shared as const, so a request can keep using its route without
// holding routes_mu.
struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  HandlersChain handlers;
};

struct ServerState {
  ServerOptions options;

  // Routes may still be added while serving; requests hold what they matched.
  mutable std::shared_mutex routes_mu;
  // Replaced as a whole and not edited in place: a request that copied the old pointer goes on
  // walking an unchanging vector.
  std::shared_ptr<const HandlersChain> global = std::make_shared<const HandlersChain>();
  std::vector<std::shared_ptr<const Route>> routes;
  // Null until NoRoute is called; Dispatch then falls back to NotFoundChain.
  std::shared_ptr<const HandlersChain> no_route;

  asio::thread_pool* handlers = nullptr;  // set by Start, outlives every session

  // Guards port, accepting, both lists, last_cap_warning and each session's place in the waiting
  // list. cv is notified when a session is destroyed and when accepting ends, the two things Stop
  // waits for.
  std::mutex mu;
  std::condition_variable cv;
  // Atomic because the strands read it without taking mu. Nothing sets it back to false.
  std::atomic<bool> stopping{false};
  bool accepting = false;
  uint16_t port = 0;
  // Plain pointers that a session removes in its destructor. An entry can therefore belong to a
  // session whose last reference is already gone, so users must lock weak_from_this() while
  // holding mu.
  std::list<Session*> conns;    // every open connection
  std::list<Session*> waiting;  // waiting on their client, longest first
  Clock::time_point last_cap_warning{};
};

}  // namespace detail

namespace {

// Empty segments are dropped: "/a//b/" and "/a/b" both give {"a", "b"}, and "/" gives an empty
// list. Repeated and trailing slashes thus make no difference to routing.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // After trailing slashes i equals the size, find returns npos and j equals i, so no empty last
    // segment is added.
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Puts exactly one slash at the seam: "/api/" with "v1" and "/api" with "/v1" both give "/api/v1".
// Two empty parts give "/", so the result is never empty.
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
      // Parameters are written before the match is known to succeed, so after a nullopt the map
      // may hold leftovers. Dispatch passes a fresh map for each route for this reason.
      params[p.substr(1)] = segs[i];
      score += 1;
    } else if (p == segs[i]) {
      score += 4;
    } else {
      return std::nullopt;
    }
  }
  // Segments left over mean that the path is longer than the pattern: "/a/b" does not match "/a".
  if (i != segs.size()) return std::nullopt;
  return score + 1;
}

// Malformed escapes are copied through unchanged instead of failing: "%41" becomes "A", while
// "%zz" and a trailing "%4" stay as they are. A plus sign is left alone here; the query code
// handles it.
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
    // Both hex digits must be inside the string: for "%41" i is 0 and 2 < 3 holds, for "%4" the
    // test 2 < 2 fails.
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

// The result is a view into the caller's characters, so it is valid only as long as they are.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The right-most forwarded address that is not itself a trusted proxy.
std::string ClientAddress(const ServerOptions& o, const Request& req,
                          const asio::ip::address& peer_addr, const std::string& peer) {
  // Any client can send forwarding headers, so they count only when the direct peer is one of the
  // configured proxies.
  if (!o.trusted_proxies.Contains(peer_addr)) return peer;
  boost::system::error_code ec;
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
    // Proxies append the address they received from, so the right end was written by the nearest
    // one. Given "client, proxyA" with proxyA configured, the walk skips proxyA and returns
    // client. If every entry is a configured proxy, the left-most is returned.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      auto a = asio::ip::make_address(std::string(*it), ec);
      if (ec) break;  // malformed chain: trust nothing beyond this point
      if (!o.trusted_proxies.Contains(a) || std::next(it) == parts.rend()) {
        return ostrel::network::IpText(a);
      }
    }
  }
  // Reached when X-Forwarded-For is absent or when the walk met an entry that is not an address.
  // If this header does not parse either, the socket's own peer address is the answer.
  auto real = req["X-Real-Ip"];
  if (!real.empty()) {
    auto a =
        asio::ip::make_address(std::string(Trim(std::string_view(real.data(), real.size()))), ec);
    if (!ec) return ostrel::network::IpText(a);
  }
  return peer;
}

// One static instance shared by all requests, which lets a context refer to it by plain pointer.
const HandlersChain& NotFoundChain() {
  static const HandlersChain chain{[](Context& c) { c.String(404, "404 page not found"); }};
  return chain;
}

// Far above the length of any real chain, so index_ gets here only through Abort, and At is not
// asked for a handler afterwards.
constexpr std::size_t kAbortIndex = static_cast<std::size_t>(-1) / 2;

}  // namespace

// ---------------------------------------------------------------- Context

Context::Context(Request& req, Response& res, const ServerOptions& options, int fd,
                 std::string client_ip, std::string peer_ip)
    : req_(req),
      res_(res),
      options_(options),
      fd_(fd),
      client_ip_(std::move(client_ip)),
      peer_ip_(std::move(peer_ip)) {
  // The target is cut at the first "?": "/a%20b?x=1" gives the path "/a b" and the raw query
  // "x=1". The query stays encoded because "&" and "=" have to be found before decoding can
  // produce more of them.
  std::string_view target(req_.target().data(), req_.target().size());
  auto q = target.find('?');
  // Decoding comes before routing splits the path, so an encoded slash acts as a segment separator
  // there.
  path_ = PercentDecode(target.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
}

// The context shares ownership of the global chain and the route, but fallback is a plain pointer
// that the caller must keep alive; the session does so through no_route_. Call this before the
// first Next, since it puts index_ back to 0.
void Context::Bind(std::shared_ptr<const HandlersChain> global,
                   std::shared_ptr<const detail::Route> route, const HandlersChain* fallback,
                   std::map<std::string, std::string, std::less<>> params) {
  global_ = std::move(global);
  route_ = std::move(route);
  fallback_ = fallback;
  params_ = std::move(params);
  index_ = 0;
}

// Gives the pattern that matched, such as "/a/:id", not the requested path. It is empty when no
// route matched, and the view lasts as long as the context holds the route.
std::string_view Context::FullPath() const {
  return route_ ? std::string_view(route_->pattern) : std::string_view();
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
  // Empty pairs are skipped and a missing "=" means an empty value: "a=1&&b" calls f with ("a",
  // "1") and then ("b", ""). The walk stops as soon as f returns false.
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Plus signs become spaces before percent-decoding. In the other order an encoded plus, "%2B",
    // would first turn into "+" and then wrongly into a space.
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    if (!f(PercentDecode(key), PercentDecode(value))) return;
  }
}
}  // namespace

// The first pair with this name wins. "?a" gives an empty string, whereas a name that does not
// occur gives nullopt.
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
    // As in GetQuery, the first value of a repeated key is kept. All values are strings; numbers
    // are not converted.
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

// Replaces any body set before. Nothing goes out here: the reply is kept in memory and its length
// is worked out in Session::Write, so later handlers and finish hooks can still change it.
void Context::Data(int code, std::string_view content_type, std::string body) {
  Status(code);
  SetHeader("Content-Type", content_type);
  res_.body() = std::move(body);
}

void Context::JSON(int code, const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 into the replacement character; with the library's
  // default, dump would throw on such a string. The -1 asks for compact output.
  Data(code, "application/json; charset=utf-8",
       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Presents the global chain and the route's chain, or the fallback, as one list without copying
// either. With 2 global handlers, index 3 is the route's handler 3 - 2 = 1. A null result marks
// the end.
const Handler* Context::At(std::size_t i) const {
  const std::size_t g = global_ ? global_->size() : 0;
  if (i < g) return &(*global_)[i];
  const HandlersChain* rest = route_ ? &route_->handlers : fallback_;
  if (rest != nullptr && i - g < rest->size()) return &(*rest)[i - g];
  return nullptr;
}

// May be called again from inside a handler: the inner call runs the rest of the chain, and since
// index_ is shared, the outer loop then finds nothing left. A handler that simply returns lets the
// loop continue, so calling Next is needed only to do work after the later handlers.
void Context::Next() {
  while (!paused_ && index_ < kAbortIndex) {
    const Handler* h = At(index_);
    if (h == nullptr) return;
    // Advanced before the call, or a handler that calls Next would start itself again.
    ++index_;
    (*h)(*this);
  }
}

// Keeps later handlers from starting but does not interrupt the current one, which still has to
// return. Finish hooks run after an abort as well.
void Context::Abort() { index_ = kAbortIndex; }
void Context::AbortWithStatus(int code) {
  Status(code);
  Abort();
}
bool Context::IsAborted() const { return index_ >= kAbortIndex; }

// Only records the pause; the session starts the timer once the whole chain has returned. Code
// after Next() in earlier middlewares thus runs when the pause begins, not when the reply is
// ready, so work for the very end belongs in OnFinish.
void Context::After(std::chrono::milliseconds d, Handler then) {
  paused_ = true;
  pause_for_ = std::max(d, std::chrono::milliseconds(0));
  then_ = std::move(then);
  wake_.reset();
}

Waker Context::AfterOrWake(std::chrono::milliseconds d, Handler then) {
  After(d, std::move(then));
  // Each pause gets its own state, so a Waker kept from an earlier pause cannot cut this one
  // short.
  wake_ = std::make_shared<Waker::State>();
  return Waker(wake_);
}

void Waker::Wake() const {
  // The mark is set before poke is read, while Session::Pause stores poke before it reads the
  // mark. Whichever side comes first, at least one sees the other and no wake is lost. Calls after
  // the first do nothing.
  if (!state_ || state_->woken.exchange(true)) return;
  std::function<void()> poke;
  {
    std::lock_guard lk(state_->mu);
    // Copied so that the call happens outside the lock.
    poke = state_->poke;
  }
  // Not waiting yet: the session sees the mark when it begins to.
  if (poke) poke();
}

// The pause is cleared first so that then may pause again; in that case the Next below returns at
// once and the chain waits once more. Otherwise the chain goes on with the handler after the one
// that paused.
void Context::Resume() {
  paused_ = false;
  // Moved out before the call because then may itself call After, which stores a new then_.
  Handler then = std::exchange(then_, nullptr);
  if (then) then(*this);
  Next();
}

void Context::OnFinish(Handler f) { finish_.push_back(std::move(f)); }

// Hooks run last registered first, on the handler thread and before the reply is written. Each has
// its own try block, so one that throws does not keep the others from running.
void Context::RunFinishHooks() {
  for (auto it = finish_.rbegin(); it != finish_.rend(); ++it) {
    try {
      (*it)(*this);
    } catch (const std::exception& e) {
      xlog::ErrorF("http finish hook failed: {} {} {}", Method(), Path(), e.what());
    } catch (...) {
      xlog::ErrorF("http finish hook failed: {} {}", Method(), Path());
    }
  }
  finish_.clear();
}

// Blocks the handler thread for up to d and returns true once the client has closed, or
// half-closed, its side. With 2500 ms left it polls for at most 1000, 1000 and then 500 ms.
bool Context::WaitClientGone(std::chrono::milliseconds d) const {
  auto until = Clock::now() + d;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // Incoming data is not asked for, so a pipelined request does not end the wait. POLLHUP,
    // POLLERR and POLLNVAL are reported without being requested.
    pollfd p{fd_, POLLRDHUP, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  }
}

std::chrono::milliseconds Context::ServerWriteTimeout() const { return options_.write_timeout; }

// ---------------------------------------------------------------- Router

RouterGroup RouterGroup::Group(std::string_view prefix, HandlersChain middlewares) const {
  // The root's middlewares run for every request (see Session::OnRead), so
  // a group of the root starts with none of its own.
  auto mws =
      root_ ? std::make_shared<HandlersChain>() : std::make_shared<HandlersChain>(*middlewares_);
  // For a group other than the root the parent's list was copied above, so a later Use on that
  // parent does not reach this group.
  for (auto& m : middlewares) mws->push_back(std::move(m));
  return RouterGroup(state_, JoinPath(prefix_, prefix), std::move(mws));
}

// On the root this affects every request dispatched from now on, also for existing routes. On any
// other group it affects only routes and subgroups added afterwards, and it changes the list
// without a lock, so one group must not be set up from two threads at once.
RouterGroup& RouterGroup::Use(Handler h) {
  if (root_) {
    std::unique_lock lk(state_->routes_mu);
    auto next = std::make_shared<HandlersChain>(*state_->global);
    next->push_back(std::move(h));
    state_->global = std::move(next);
  } else {
    middlewares_->push_back(std::move(h));
  }
  return *this;
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  auto r = std::make_shared<detail::Route>();
  r->method = std::string(method);
  r->pattern = JoinPath(prefix_, path);
  r->segments = SplitPath(r->pattern);
  // A group's middlewares are fixed when the route is added; the root's
  // are applied at dispatch, so Use() on the server covers every route.
  if (!root_) r->handlers = *middlewares_;
  for (auto& h : handlers) r->handlers.push_back(std::move(h));
  // The route is complete by now, so the exclusive lock, which holds up dispatching, covers just
  // the insertion.
  std::unique_lock lk(state_->routes_mu);
  state_->routes.push_back(std::move(r));
}

// ---------------------------------------------------------------- Connections

namespace detail {

// One connection. Socket, timers and phase belong to the strand; while a
// request is in its handler chain the request, reply and context belong to
// the handler thread running it, handed back and forth by posts.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The timers take the socket's executor, which is the connection's strand, so their handlers
  // cannot run at the same time as the socket's.
  Session(std::shared_ptr<ServerState> st, tcp::socket sock)
      : st_(std::move(st)),
        sock_(std::move(sock)),
        deadline_(sock_.get_executor()),
        pause_(sock_.get_executor()) {}

  // A session leaves conns here and not in End, so an empty list tells Stop that no handler or
  // pending operation refers to a session any more. Register must have been called, since conn_it_
  // is erased unconditionally.
  ~Session() {
    std::lock_guard lk(st_->mu);
    if (wait_it_) st_->waiting.erase(*wait_it_);
    st_->conns.erase(conn_it_);
    st_->cv.notify_all();
  }

  // Called by the acceptor under the server lock. A new connection waits on
  // its client from its accept on, so the waiting order is the accept order
  // however the I/O threads happen to start the sessions.
  void Register(std::list<Session*>::iterator it) {
    conn_it_ = it;
    wait_it_ = st_->waiting.insert(st_->waiting.end(), this);
  }
  // The entry has already been popped by TakeLongestWaiting; without this reset the session would
  // later erase it a second time.
  void ForgetWaiting() { wait_it_.reset(); }  // under the server lock

  tcp::socket::executor_type Executor() { return sock_.get_executor(); }

  void Start() {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (ec) return End();
    peer_addr_ = ep.address();
    peer_ = ostrel::network::IpText(peer_addr_);
    // A fresh connection gets read_timeout for its whole first request.
    WaitForRequest(st_->options.read_timeout, false);
  }

  // The server stops: a connection between requests ends now; one inside a
  // request finishes it and then closes.
  void StopGently() {
    // Other phases need no action: Write and OnWrite check stopping themselves and close after the
    // reply.
    if (phase_ == Phase::Waiting || phase_ == Phase::Reading) End();
  }

  void ForceClose() {
    if (phase_ == Phase::Handling) {
      // The chain still runs (and may poll the socket): cut the connection
      // but keep the descriptor until the chain hands back.
      closing_ = true;
      boost::system::error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      // If the request is paused, no chain is running to hand back. Cancelling makes the pause
      // timer's handler run, find closing_ set and end the session.
      pause_.cancel();
      return;
    }
    End();
  }

 private:
  // The usual round is Waiting, Reading, Handling, Writing and back to Waiting. A paused request
  // stays in Handling, Refuse goes from Reading straight to Writing, and Closed is final.
  enum class Phase { Waiting, Reading, Handling, Writing, Closed };

  // Joins the end of the waiting list unless already in it.
  void SetWaiting(bool on) {
    std::lock_guard lk(st_->mu);
    if (on) {
      // The entry is kept through Reading as well, so a client that sends its request slowly can
      // also be chosen for closing.
      if (!wait_it_) wait_it_ = st_->waiting.insert(st_->waiting.end(), this);
      return;
    }
    if (wait_it_) {
      st_->waiting.erase(*wait_it_);
      wait_it_.reset();
    }
  }

  void ArmDeadline(std::chrono::milliseconds d) {
    // Cancelling cannot recall a timer handler that is already queued with success. If one from
    // generation 4 is queued and this call makes it 5, the comparison in the handler drops it;
    // otherwise it would close a connection that has moved on.
    ++deadline_gen_;
    // Zero or less means no deadline, which also makes a timeout option of 0 switch that limit
    // off.
    if (d.count() <= 0) {
      deadline_.cancel();
      return;
    }
    deadline_.expires_after(d);
    deadline_.async_wait(
        [self = shared_from_this(), gen = deadline_gen_](boost::system::error_code ec) {
          if (ec || gen != self->deadline_gen_) return;
          self->End();
        });
  }
  void DisarmDeadline() { ArmDeadline(std::chrono::milliseconds(0)); }

  // With rearm false, d covers both the wait and the reading of the request. With rearm true, d
  // limits only the idle wait, and read_timeout starts when the first bytes arrive.
  void WaitForRequest(std::chrono::milliseconds d, bool rearm) {
    phase_ = Phase::Waiting;
    SetWaiting(true);
    ArmDeadline(d);
    if (buf_.size() > 0) return ReadRequest(rearm);  // a pipelined request is here
    // Waits for readability without supplying a buffer, so an idle connection ties up no read
    // memory.
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), rearm](boost::system::error_code ec) {
                       if (ec || self->phase_ == Phase::Closed) return self->End();
                       self->ReadRequest(rearm);
                     });
  }

  void ReadRequest(bool rearm) {
    phase_ = Phase::Reading;
    if (rearm) ArmDeadline(st_->options.read_timeout);
    // A Beast parser handles one message, so each request needs a new one, and the limits must be
    // set before reading starts.
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min(st_->options.header_limit, kMaxHeaderLimit)));
    parser_->body_limit(st_->options.body_limit);
    // The read may bring in bytes beyond this request. They stay in buf_, where WaitForRequest
    // finds them next time.
    http::async_read(sock_, buf_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->OnRead(ec);
                     });
  }

  void OnRead(boost::system::error_code ec) {
    // A request that completes after stopping was set is dropped without an answer.
    if (phase_ == Phase::Closed || st_->stopping) return End();
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large);
    if (ec == http::error::header_limit) {
      return Refuse(BufferedTargetTooLong() ? http::status::uri_too_long
                                            : http::status::request_header_fields_too_large);
    }
    // Covers the client closing as well as malformed input; both end the connection without a
    // reply.
    if (ec) return End();
    if (parser_->get().target().size() > st_->options.target_limit) {
      return Refuse(http::status::uri_too_long);
    }
    SetWaiting(false);
    DisarmDeadline();
    phase_ = Phase::Handling;
    req_ = parser_->release();
    parser_.reset();
    res_ = Response{http::status::ok, req_.version()};
    res_.set(http::field::server, "xhttp");
    // The context keeps references to req_ and res_, so both are filled first and must stay in
    // place until ctx_ is reset in OnWrite.
    ctx_.emplace(req_, res_, st_->options, sock_.native_handle(),
                 ClientAddress(st_->options, req_, peer_addr_, peer_), peer_);
    Dispatch();
    asio::post(*st_->handlers, [self = shared_from_this()] { self->RunChain(false); });
  }

  // The header outgrew its limit: is it the request line's target that is
  // too long? A parsed request line is in the parser; one that outgrew the
  // limit itself is still in the read buffer.
  bool BufferedTargetTooLong() const {
    if (const auto target = parser_->get().target(); !target.empty()) {
      return target.size() > st_->options.target_limit;
    }
    const auto data = buf_.data();
    const std::string_view head(static_cast<const char*>(data.data()), data.size());
    // In "GET /abc HTTP/1.1" start is 3 and end is 8, so the target has 8 - 3 - 1 = 4 characters.
    // If the end has not arrived yet, everything buffered after the space is counted.
    const std::size_t start = head.find(' ');
    if (start == std::string_view::npos) return false;
    std::size_t end = head.find_first_of(" \r\n", start + 1);
    if (end == std::string_view::npos) end = head.size();
    return end - start - 1 > st_->options.target_limit;
  }

  // Answers a request over a limit without reading the rest of it, then
  // closes. Until the close, a second later at most, the client's further
  // bytes are read and thrown away (into no growing buffer) so that the reply
  // is not lost to a reset while the client is still sending.
  void Refuse(http::status status) {
    SetWaiting(false);
    phase_ = Phase::Writing;
    parser_.reset();
    // Beast writes HTTP/1.1 as 11. The reply is a member because it has to outlive the
    // asynchronous write.
    head_.emplace(status, 11);
    head_->set(http::field::server, "xhttp");
    head_->keep_alive(false);
    head_->content_length(0);
    // This one deadline covers both the write and the discarding, because Discard does not re-arm
    // it.
    ArmDeadline(std::chrono::seconds(1));
    http::async_write(sock_, *head_,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->head_.reset();
                        if (ec || self->phase_ == Phase::Closed) return self->End();
                        boost::system::error_code ignored;
                        // Closing just the sending side tells the client that the reply is
                        // complete while its remaining bytes can still be received.
                        self->sock_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->buf_.clear();
                        self->buf_.shrink_to_fit();
                        self->Discard();
                      });
  }
  void Discard() {
    // The prepared space is not committed, so each read overwrites the last and the buffer stays
    // at 16 KiB. The loop ends when the client closes or when the deadline closes the socket.
    sock_.async_read_some(buf_.prepare(16 << 10),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            if (ec || self->phase_ == Phase::Closed) return self->End();
                            self->Discard();
                          });
  }

  void Dispatch() {
    auto segs = SplitPath(ctx_->Path());
    std::string_view method = ctx_->Method();
    std::shared_lock lk(st_->routes_mu);
    std::shared_ptr<const detail::Route> best;
    int best_score = -1;
    std::map<std::string, std::string, std::less<>> best_params;
    for (const auto& r : st_->routes) {
      // The method is compared exactly, so a known path with another method ends in the fallback
      // chain like an unknown path.
      if (r->method != method) continue;
      std::map<std::string, std::string, std::less<>> params;
      auto score = Match(*r, segs, params);
      if (score && *score > best_score) {
        best = r;
        best_score = *score;
        best_params = std::move(params);
      }
    }
    // Passed even when a route matched; Context::At looks at it only if there is none.
    const HandlersChain* fallback = st_->no_route ? st_->no_route.get() : &NotFoundChain();
    no_route_ = st_->no_route;  // keeps the fallback alive if NoRoute is called again
    ctx_->Bind(st_->global, std::move(best), fallback, std::move(best_params));
  }

  // On a handler thread.
  void RunChain(bool resume) {
    try {
      if (resume) {
        ctx_->Resume();
      } else {
        ctx_->Next();
      }
    } catch (const std::exception& e) {
      xlog::ErrorF("http handler panic: {} {} {}", ctx_->Method(), ctx_->Path(), e.what());
      Fail();
    } catch (...) {
      xlog::ErrorF("http handler panic: {} {}", ctx_->Method(), ctx_->Path());
      Fail();
    }
    if (ctx_->IsPaused()) {
      // Once this is posted the strand may resume the chain on another thread, so nothing after it
      // may touch ctx_. Starting the timer on the strand also ensures that the resumed chain
      // cannot overlap this one.
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Pause(); });
      return;
    }
    // Runs after Fail as well, so hooks see the 500 reply when a handler has thrown.
    ctx_->RunFinishHooks();
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Write(); });
  }

  void Fail() {
    // Assigned in place because ctx_ refers to res_. Headers and body set by earlier handlers are
    // discarded.
    res_ = Response{http::status::internal_server_error, req_.version()};
    res_.set(http::field::server, "xhttp");
    // The handler may have called After before throwing; if the pause stayed set, RunChain would
    // park the request instead of sending the error.
    ctx_->paused_ = false;
    ctx_->then_ = nullptr;
    ctx_->Abort();
  }

  void Pause() {
    // ForceClose may have come while the chain was still running; this is the first point where
    // the strand can act on it.
    if (closing_) return End();
    pause_wake_ = ctx_->PauseWake();
    if (pause_wake_) {
      {
        std::lock_guard lk(pause_wake_->mu);
        // Weak references, because a handler may keep its Waker for a long time. Strong ones would
        // hold the connection open and form a cycle from the session through pause_wake_ back to
        // itself.
        pause_wake_->poke = [weak = weak_from_this(), w = std::weak_ptr<Waker::State>(pause_wake_)] {
          if (auto self = weak.lock()) {
            asio::post(self->Executor(), [self, w] { self->OnWake(w.lock()); });
          }
        };
      }
      // Woken before the pause began.
      if (pause_wake_->woken) return EndPause(true);
    }
    pause_.expires_after(ctx_->PauseFor());
    pause_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (self->closing_) return self->End();
      // A cancelled timer reports an error both for a wake and for a close. The mark tells them
      // apart: a woken pause resumes and anything else ends the session.
      const bool woken = self->pause_wake_ && self->pause_wake_->woken;
      if (ec && !woken) return self->End();
      self->EndPause(true);
    });
  }

  // On the strand: a waker of the current pause was called.
  void OnWake(const std::shared_ptr<Waker::State>& w) {
    // The post may arrive after its pause is over. Comparing the states keeps a late wake from
    // cancelling the timer of a newer pause.
    if (w && w == pause_wake_) pause_.cancel();
  }

  void EndPause(bool resume) {
    // Removing poke stops a Waker that outlives the pause from posting to the strand. End passes
    // false to get this cleanup without resuming the chain.
    if (pause_wake_) {
      std::lock_guard lk(pause_wake_->mu);
      pause_wake_->poke = nullptr;
    }
    pause_wake_.reset();
    if (resume) asio::post(*st_->handlers, [self = shared_from_this()] { self->RunChain(true); });
  }

  void Write() {
    if (closing_) return End();
    phase_ = Phase::Writing;
    // Stored because OnWrite needs the answer after the request has been cleared.
    keep_alive_ = req_.keep_alive() && !st_->stopping;
    res_.keep_alive(keep_alive_);
    ArmDeadline(st_->options.write_timeout);
    auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->OnWrite(ec);
    };
    // A HEAD reply carries the headers of the full reply, including the length of the body that
    // the handlers produced, but not the body. A separate message with an empty body type is
    // needed because writing res_ would send its body too.
    if (req_.method() == http::verb::head) {
      head_.emplace(res_.result(), res_.version());
      for (const auto& f : res_) head_->set(f.name_string(), f.value());
      head_->content_length(res_.body().size());
      http::async_write(sock_, *head_, std::move(done));
    } else {
      res_.prepare_payload();
      http::async_write(sock_, res_, std::move(done));
    }
  }

  void OnWrite(boost::system::error_code ec) {
    DisarmDeadline();
    // Reset ahead of req_ and res_, which it refers to.
    ctx_.reset();
    no_route_.reset();
    head_.reset();
    req_ = {};
    res_ = {};
    if (ec || !keep_alive_ || closing_ || st_->stopping) {
      boost::system::error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_send, ignored);
      return End();
    }
    // Between requests a connection keeps no read buffer.
    if (buf_.size() == 0) buf_.shrink_to_fit();
    // Bytes of a pipelined request may still be in buf_; in that case reading begins at once
    // instead of waiting.
    WaitForRequest(st_->options.idle_timeout, true);
  }

  // May be called repeatedly; only the first call acts. Pending operations then complete with
  // errors and drop their references, and the last one to go destroys the session.
  void End() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    closing_ = true;
    SetWaiting(false);
    deadline_.cancel();
    pause_.cancel();
    EndPause(false);
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  std::shared_ptr<ServerState> st_;
  tcp::socket sock_;
  asio::steady_timer deadline_;
  asio::steady_timer pause_;
  std::shared_ptr<Waker::State> pause_wake_;  // the current pause's, when it can be woken
  uint64_t deadline_gen_ = 0;
  Phase phase_ = Phase::Waiting;
  bool closing_ = false;
  bool keep_alive_ = false;
  asio::ip::address peer_addr_;
  std::string peer_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  Response res_;
  // Holds the header-only replies of Refuse and of HEAD requests until their write completes.
  std::optional<http::response<http::empty_body>> head_;
  std::optional<Context> ctx_;
  std::shared_ptr<const HandlersChain> no_route_;
  std::list<Session*>::iterator conn_it_;
  // Has a value exactly while this session is in the waiting list, and is guarded by the server
  // lock, not the strand.
  std::optional<std::list<Session*>::iterator> wait_it_;
};

}  // namespace detail

// ---------------------------------------------------------------- Server

// Named, not anonymous: the server's runtime (declared in the header) holds
// an Acceptor.
namespace detail {

// Takes the connection that has waited longest for its client off the
// waiting list; the caller closes it outside the server lock.
std::shared_ptr<detail::Session> TakeLongestWaiting(detail::ServerState& st) {
  // The caller must hold st.mu. A failed lock means that the session's last reference is gone and
  // its destructor is waiting for this mutex, so it is passed over for the next one.
  while (!st.waiting.empty()) {
    detail::Session* victim = st.waiting.front();
    st.waiting.pop_front();
    victim->ForgetWaiting();
    if (auto sp = victim->weak_from_this().lock()) return sp;
  }
  return nullptr;
}

void Evict(std::shared_ptr<detail::Session> victim) {
  // ForceClose changes state that belongs to the victim's strand, so it is posted there. Null is
  // accepted when no victim was found.
  if (victim) asio::post(victim->Executor(), [victim] { victim->ForceClose(); });
}

// ENFILE, the system-wide file limit, is compared by number beside Asio's named errors for the
// process limit and for memory. Closing a connection can help with each of these.
bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(std::shared_ptr<detail::ServerState> st, asio::io_context& ioc)
      : st_(std::move(st)),
        ioc_(ioc),
        acc_(asio::make_strand(ioc)),
        backoff_timer_(acc_.get_executor()) {}

  tcp::acceptor& Socket() { return acc_; }

  void Accept() {
    // Each accepted socket gets a strand of its own, so connections run in parallel while the
    // handlers of one stay in order.
    acc_.async_accept(asio::make_strand(ioc_),
                      [self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
                        self->OnAccept(ec, std::move(s));
                      });
  }

  // From any thread.
  void Close() {
    asio::post(acc_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acc_.close(ec);
      self->backoff_timer_.cancel();
      self->Finish();
    });
  }

 private:
  void OnAccept(boost::system::error_code ec, tcp::socket s) {
    if (st_->stopping || ec == asio::error::operation_aborted) return Finish();
    if (ec) {
      // These errors concern a single connection attempt or an interrupted call, so accepting goes
      // on without a delay.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) return Accept();
      backoff_ =
          std::clamp(backoff_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      if (OutOfDescriptors(ec)) {
        // Make room by closing the connection that has waited longest.
        std::shared_ptr<detail::Session> victim;
        {
          std::lock_guard lk(st_->mu);
          victim = TakeLongestWaiting(*st_);
        }
        Evict(std::move(victim));
      }
      xlog::WarnF("http accept error: {} (retry in {} ms)", ec.message(), backoff_.count());
      backoff_timer_.expires_after(backoff_);
      backoff_timer_.async_wait([self = shared_from_this()](boost::system::error_code tec) {
        if (tec || self->st_->stopping) return self->Finish();
        self->Accept();
      });
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    std::shared_ptr<detail::Session> sess;
    std::shared_ptr<detail::Session> victim;
    {
      std::lock_guard lk(st_->mu);
      if (st_->conns.size() >= st_->options.max_connections) {
        const auto now = Clock::now();
        if (now - st_->last_cap_warning >= std::chrono::minutes(1)) {
          st_->last_cap_warning = now;
          xlog::WarnF("http connections at the cap ({}): closing those that wait longest",
                      st_->options.max_connections);
        }
        victim = TakeLongestWaiting(*st_);
      }
      // A victim counts until its session is destroyed, so conns is still at the cap here. Having
      // found one is enough to admit the newcomer, and the count may briefly exceed the cap.
      if (st_->conns.size() < st_->options.max_connections || victim) {
        sess = std::make_shared<detail::Session>(st_, std::move(s));
        sess->Register(st_->conns.insert(st_->conns.end(), sess.get()));
      }
    }
    Evict(std::move(victim));
    if (sess) {
      asio::post(sess->Executor(), [sess] { sess->Start(); });
    } else {
      boost::system::error_code ignored;
      s.close(ignored);  // every connection is inside a request
    }
    Accept();
  }

  void Finish() {
    // Both Close and a cancelled accept or retry end up here. All of them run on the acceptor's
    // strand, so the flag needs no lock.
    if (finished_) return;
    finished_ = true;
    std::lock_guard lk(st_->mu);
    st_->accepting = false;
    st_->cv.notify_all();
  }

  std::shared_ptr<detail::ServerState> st_;
  asio::io_context& ioc_;
  tcp::acceptor acc_;
  asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  bool finished_ = false;
};

}  // namespace detail

struct HttpServer::Runtime {
  explicit Runtime(std::size_t handler_threads)
      : handlers(std::max<std::size_t>(handler_threads, 1)) {}
  // Destroyed in reverse: leftover handler work (holding sessions whose
  // sockets use the io_context) goes before the io_context.
  asio::io_context ioc;
  // Keeps run() from returning while there is nothing to do; otherwise the I/O threads could end
  // early.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  asio::thread_pool handlers;
  std::vector<std::thread> threads;
  std::shared_ptr<detail::Acceptor> acceptor;
};

HttpServer::HttpServer(ServerOptions options)
    : RouterGroup(nullptr, "", std::make_shared<HandlersChain>()),
      shared_(std::make_shared<detail::ServerState>()) {
  shared_->options = std::move(options);
  // Groups made from the server carry this plain pointer, so they must not be used once the server
  // is gone.
  state_ = shared_.get();
  root_ = true;
}

HttpServer::~HttpServer() {
  // With a zero deadline Stop checks once and then cuts whatever is still open.
  Stop(std::chrono::milliseconds(0));
  if (!runtime_) return;
  // Running handlers finish first (cut sockets wake those that wait on
  // their client); then the I/O threads end.
  runtime_->handlers.join();
  runtime_->work.reset();
  runtime_->ioc.stop();
  for (auto& t : runtime_->threads) t.join();
}

void HttpServer::NoRoute(HandlersChain handlers) {
  std::unique_lock lk(shared_->routes_mu);
  // Swapped under the lock; requests already dispatched hold the previous chain through no_route_.
  shared_->no_route = std::make_shared<const HandlersChain>(std::move(handlers));
}

ServerOptions OutsideServerOptions(uint16_t port) {
  ServerOptions o;
  o.address = "::";
  o.port = port;
  // 64 << 10 is 65536 bytes, applied to the header and the body separately. The address "::" makes
  // Start listen on every interface.
  o.header_limit = 64 << 10;
  o.body_limit = 64 << 10;
  return o;
}

bool HttpServer::Start(std::string* error) {
  // runtime_ is set only after listening has succeeded, so a failed Start can be tried again. Stop
  // does not clear it, so a stopped server cannot be started again.
  if (runtime_) {
    if (error) *error = "already started";
    return false;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(shared_->options.address, ec);
  if (ec) {
    if (error) *error = "bad address " + shared_->options.address + ": " + ec.message();
    return false;
  }
  auto rt = std::make_unique<Runtime>(shared_->options.handler_threads);
  // Declared after rt, so on an early return the acceptor is destroyed before the io_context it
  // uses.
  auto acc = std::make_shared<detail::Acceptor>(shared_, rt->ioc);
  tcp::endpoint ep(addr, shared_->options.port);
  auto& a = acc->Socket();
  a.open(ep.protocol(), ec);
  const bool everyInterfaceV6 = addr.is_v6() && addr.is_unspecified();
  // A system without IPv6 can still serve every IPv4 interface. A specific IPv6 address gets no
  // such fallback and fails.
  if (ec == asio::error::address_family_not_supported && everyInterfaceV6) {
    ep = tcp::endpoint(tcp::v4(), shared_->options.port);
    a.open(ep.protocol(), ec);
  } else if (!ec && everyInterfaceV6) {
    // Lets the one socket take IPv4 clients too. It has to be set before bind.
    a.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  {
    std::lock_guard lk(shared_->mu);
    // Read back from the socket because a configured port of 0 lets the system choose one.
    shared_->port = a.local_endpoint().port();
    shared_->accepting = true;
    shared_->handlers = &rt->handlers;
  }
  rt->acceptor = acc;
  runtime_ = std::move(rt);
  acc->Accept();
  const std::size_t n = std::max<std::size_t>(shared_->options.io_threads, 1);
  for (std::size_t i = 0; i < n; ++i) {
    runtime_->threads.emplace_back([ioc = &runtime_->ioc] {
      // An exception leaves run() but does not stop the io_context, so calling it again carries on
      // with the remaining work. Without the loop each exception would cost one I/O thread.
      while (true) {
        // What throws here is reading a client's bytes (its connection is
        // dropped): a client must not be able to page the operators.
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          xlog::WarnLimitedF("http io thread: {}", e.what());
        } catch (...) {
          xlog::WarnLimitedF("http io thread: unknown exception");
        }
      }
    });
  }
  return true;
}

uint16_t HttpServer::Port() const {
  std::lock_guard lk(shared_->mu);
  return shared_->port;
}

std::size_t HttpServer::Connections() const {
  std::lock_guard lk(shared_->mu);
  // Includes sessions that have been closed but not yet destroyed.
  return shared_->conns.size();
}

namespace {
// Posts f to every open connection's strand.
template <typename F>
void ForEachConnection(detail::ServerState& st, F f) {
  // Declared outside the lock's scope because dropping a last reference here runs the session's
  // destructor, which takes the same mutex.
  std::vector<std::shared_ptr<detail::Session>> live;
  {
    std::lock_guard lk(st.mu);
    live.reserve(st.conns.size());
    for (auto* c : st.conns) {
      if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& sp : live) asio::post(sp->Executor(), [sp, f] { f(*sp); });
}
}  // namespace

bool HttpServer::Stop(std::chrono::milliseconds deadline) {
  auto& st = *shared_;
  if (!runtime_) return true;
  // A repeated Stop skips this part and just waits again. The flag is set before the sessions are
  // visited, so a request that finishes in between already sees it and closes.
  if (!st.stopping.exchange(true)) {
    runtime_->acceptor->Close();
    ForEachConnection(st, [](detail::Session& s) { s.StopGently(); });
  }
  std::unique_lock lk(st.mu);
  // Waits for the accept loop as well as the connections. A handler that calls Stop keeps its own
  // connection in the list, so it would wait out the whole deadline.
  bool clean = st.cv.wait_for(lk, deadline, [&] { return st.conns.empty() && !st.accepting; });
  lk.unlock();
  // The cut is only posted, so after a false result handlers may still be running for a while.
  if (!clean) ForEachConnection(st, [](detail::Session& s) { s.ForceClose(); });
  return clean;
}

// ---------------------------------------------------------------- Middlewares

Handler Recovery() {
  // Covers handlers that run inside this Next call. After a pause this frame is gone, and
  // exceptions from the resumed part are caught in Session::RunChain instead.
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      xlog::ErrorF("[Recovery] panic recovered: {} {} {}", c.Method(), c.Path(), e.what());
      // Removes a half-built body but keeps headers already set, such as those from Cors;
      // Session::Fail would replace the whole response.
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

// The lists are joined once when the middleware is built, and the handler keeps copies. Added to
// the server itself it also runs when no route matched, so a preflight needs no OPTIONS route.
Handler Cors(CorsOptions o) {
  bool any =
      std::find(o.allow_origins.begin(), o.allow_origins.end(), "*") != o.allow_origins.end();
  std::string methods = JoinList(o.allow_methods);
  std::string headers = JoinList(o.allow_headers);
  std::string expose = JoinList(o.expose_headers);
  std::string max_age = std::to_string(o.max_age.count());
  return [=](Context& c) {
    std::string origin = c.Header("Origin");
    if (origin.empty()) return;  // same-origin or not a browser: nothing to add
    bool allowed = any || std::find(o.allow_origins.begin(), o.allow_origins.end(), origin) !=
                              o.allow_origins.end();
    if (!allowed) {
      c.AbortWithStatus(403);
      return;
    }
    // With credentials the origin must be echoed, never "*".
    c.SetHeader("Access-Control-Allow-Origin", any && !o.allow_credentials ? "*" : origin);
    // The reply depends on the Origin header here, and Vary keeps a shared cache from handing it
    // to another origin. A plain "*" is the same for everyone and needs none.
    if (!any || o.allow_credentials) c.SetHeader("Vary", "Origin");
    if (o.allow_credentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
    // Every OPTIONS request with an allowed origin is answered at this point with 204 and does not
    // reach the handlers behind.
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
