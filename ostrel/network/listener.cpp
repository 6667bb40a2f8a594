/*
 * Opens one listening socket and keeps a single asynchronous accept or retry wait pending, handing
 * each new socket to a callback. Start posts the first Accept; each completion reaches OnAccepted,
 * which accepts again, waits on a timer or ends the loop through Stopped. Handlers on strand_
 * alone touch closing_ and delay_, while mu_ guards running_, which tells Close that the last
 * handler is done. Close blocks on work run by that strand, so it must not be called from a
 * handler on it once the loop is running.
 */
#include "ostrel/network/listener.h"

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <exception>
#include <future>

#include "ostrel/log.h"

namespace ostrel::network {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// ECANCELED, the result of closing the acceptor under a pending accept, is not in the list, so
// Close ends the loop instead of starting a retry.
bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// With first 5 and cap 1000 the waits run 5, 10, 20 and so on to 640, then 1000, because 1280 is
// cut to the cap. The caller resets prev to 0 to start over.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds prev,
                                      std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap) {
  if (prev.count() <= 0) return first;
  return std::min(prev * 2, cap);
}

Listener::Listener(IoPool& pool, const std::string& addr)
    : pool_(pool),
      addr_(addr),
      strand_(pool.context().get_executor()),
      ln_(strand_),
      retry_timer_(strand_) {
  // The last colon splits host from port, so an IPv6 literal keeps its own colons: "[::1]:80"
  // gives "[::1]" and "80". The brackets are then stripped, since the resolver takes the bare
  // address.
  const auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  tcp::resolver resolver(pool.context());
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive, ec);
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (!ec) {
    tcp::endpoint ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
    ln_.open(ep.protocol(), ec);
    if (!ec) ln_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) ln_.bind(ep, ec);
    if (!ec) ln_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) LogFatalF("listen tcp {}: {}", addr, ec.message());
  // Read back from the socket, because binding to port 0 lets the system choose the real port.
  port_ = ln_.local_endpoint(ec).port();
}

Listener::~Listener() { Close(); }

void Listener::Start(OnAccept on_accept) {
  on_accept_ = std::move(on_accept);
  {
    // Set before the post, so a Close right after Start waits for the loop instead of taking the
    // not-running path.
    std::lock_guard lk(mu_);
    running_ = true;
  }
  asio::post(strand_, [this] { Accept(); });
}

void Listener::Accept() {
  if (closing_) return Stopped();
  // The executor argument binds the new socket to a context asked from the pool for this accept;
  // the completion handler still runs on strand_.
  ln_.async_accept(pool_.context().get_executor(),
                   [this](error_code ec, tcp::socket s) { OnAccepted(ec, std::move(s)); });
}

void Listener::OnAccepted(error_code ec, tcp::socket socket) {
  if (ec) {
    if (!closing_ && IsTemporaryAcceptError(ec)) {
      using std::chrono::milliseconds;
      delay_ = NextBackoff(delay_, milliseconds(5), milliseconds(1000));
      // The count with its unit, as the duration formatter prints it: that
      // formatter's inline code may come from a unit with the vptr check,
      // which cannot run without a free descriptor.
      LogInfoF("accept error: {}; retrying in {}ms", ec.message(), delay_.count());
      retry_timer_.expires_after(delay_);
      // The timer's error is ignored: a cancelled wait also goes to Accept, which sees closing_
      // and reports the stop.
      retry_timer_.async_wait([this](error_code) { Accept(); });
      return;
    }
    return Stopped();
  }
  delay_ = {};
  // An accept can succeed just before Close runs, with its handler queued behind; that socket is
  // dropped, not delivered.
  if (closing_) {
    error_code ignored;
    socket.close(ignored);
    return Stopped();
  }
  try {
    on_accept_(std::move(socket));
  } catch (const std::exception& e) {
    // The socket (if still ours) closes with this frame; the loop goes on.
    LogErrorF("accept {}: {}", addr_, e.what());
  }
  Accept();
}

void Listener::Stopped() {
  // Notifying under the lock keeps a woken Close, perhaps in the destructor, from going on to
  // destroy cv_ during the call.
  std::lock_guard lk(mu_);
  running_ = false;
  cv_.notify_all();
}

void Listener::Close() {
  {
    std::lock_guard lk(mu_);
    // No handler is pending before Start or after the loop has ended, so the acceptor can be
    // closed on this thread.
    if (!running_) {
      if (ln_.is_open()) {
        error_code ignored;
        ln_.close(ignored);
      }
      return;
    }
  }
  std::promise<void> posted;
  // Capturing the local promise by reference works because this call waits for it before
  // returning.
  asio::post(strand_, [this, &posted] {
    if (!closing_) {
      closing_ = true;
      error_code ignored;
      ln_.close(ignored);
      retry_timer_.cancel();
    }
    posted.set_value();
  });
  posted.get_future().wait();
  std::unique_lock lk(mu_);
  // Closing only cancels the pending accept or timer; its handler still has to run and reach
  // Stopped before the object may go away.
  cv_.wait(lk, [this] { return !running_; });
}

}  // namespace ostrel::network
