#include "ostrel/network/tcp_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <future>

#include "ostrel/log.h"

namespace ostrel::network {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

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

namespace {

std::pair<std::string, std::string> SplitHostPort(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, ""};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, addr.substr(colon + 1)};
}

std::shared_ptr<MsgParser> MakeParser(int len_msg_len, std::uint32_t min_len,
                                      std::uint32_t max_len, bool little_endian) {
  auto p = std::make_shared<MsgParser>();
  p->SetMsgLen(len_msg_len, min_len, max_len);
  p->SetByteOrder(little_endian);
  return p;
}

}  // namespace

TCPServer::~TCPServer() { Close(); }

void TCPServer::Start() {
  pool_ = Pool ? Pool : &IoPool::Default();
  strand_.emplace(asio::make_strand(pool_->context()));
  auto [host, port] = SplitHostPort(Addr);
  error_code ec;
  tcp::resolver resolver(pool_->context());
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive, ec);
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (!ec) {
    ln_.emplace(*strand_);
    const tcp::endpoint ep = results.begin()->endpoint();
    ln_->open(ep.protocol(), ec);
    if (!ec) ln_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) ln_->bind(ep, ec);
    if (!ec) ln_->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) LogFatalF("listen tcp {}: {}", Addr, ec.message());
  port_ = ln_->local_endpoint().port();

  if (MaxConnNum <= 0) {
    MaxConnNum = 100;
    LogInfoF("invalid MaxConnNum, reset to {}", MaxConnNum);
  }
  if (PendingWriteNum <= 0) {
    PendingWriteNum = 100;
    LogInfoF("invalid PendingWriteNum, reset to {}", PendingWriteNum);
  }
  if (!NewAgent) LogFatalF("NewAgent must not be nil");
  parser_ = MakeParser(LenMsgLen, MinMsgLen, MaxMsgLen, LittleEndian);
  {
    std::lock_guard lk(mu_);
    accept_running_ = true;
  }
  asio::post(*strand_, [this] { Accept(); });
}

void TCPServer::Accept() {
  if (closing_) {
    std::lock_guard lk(mu_);
    accept_running_ = false;
    cv_.notify_all();
    return;
  }
  ln_->async_accept(asio::make_strand(pool_->context()),
                    [this](error_code ec, tcp::socket s) { OnAccept(ec, std::move(s)); });
}

void TCPServer::OnAccept(error_code ec, tcp::socket socket) {
  if (ec) {
    if (!closing_ && IsTemporaryAcceptError(ec)) {
      using std::chrono::milliseconds;
      accept_delay_ = NextBackoff(accept_delay_, milliseconds(5), milliseconds(1000));
      LogInfoF("accept error: {}; retrying in {}", ec.message(), accept_delay_);
      if (!retry_timer_) retry_timer_.emplace(*strand_);
      retry_timer_->expires_after(accept_delay_);
      retry_timer_->async_wait([this](error_code) { Accept(); });
      return;
    }
    std::lock_guard lk(mu_);
    accept_running_ = false;
    cv_.notify_all();
    return;
  }
  accept_delay_ = {};
  std::shared_ptr<TCPConn> conn;
  {
    std::unique_lock lk(mu_);
    if (conns_gone_) {
      lk.unlock();
      error_code ignored;
      socket.close(ignored);
      return Accept();
    }
    if (conns_.size() >= static_cast<std::size_t>(MaxConnNum)) {
      const std::size_t n = conns_.size();
      lk.unlock();
      error_code ignored;
      socket.close(ignored);
      LogDebugF("too many connections {} {}", n, MaxConnNum);
      return Accept();
    }
    conn = std::make_shared<TCPConn>(
        std::move(socket), parser_,
        TCPConnOptions{static_cast<std::size_t>(PendingWriteNum), AddressPreamble, Trusted});
    conns_.insert(conn);
    ++tasks_;
  }
  std::shared_ptr<Agent> agent = NewAgent(conn);
  conn->Start(std::move(agent), [this, weak = std::weak_ptr<TCPConn>(conn)] {
    if (auto c = weak.lock()) ConnEnded(c);
  });
  Accept();
}

void TCPServer::ConnEnded(const std::shared_ptr<TCPConn>& conn) {
  {
    std::lock_guard lk(mu_);
    if (!conns_gone_) conns_.erase(conn);
  }
  pool_->Blocking([this, conn] {
    if (auto agent = conn->ReleaseAgent()) agent->OnClose();
    TaskDone();
  });
}

void TCPServer::TaskDone() {
  std::lock_guard lk(mu_);
  --tasks_;
  cv_.notify_all();
}

std::size_t TCPServer::ConnCount() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void TCPServer::Close() {
  if (!ln_ || closing_) return;
  std::promise<void> stopped;
  asio::post(*strand_, [this, &stopped] {
    closing_ = true;
    error_code ignored;
    ln_->close(ignored);
    if (retry_timer_) retry_timer_->cancel();
    stopped.set_value();
  });
  stopped.get_future().wait();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !accept_running_; });
  LogInfoF("close tcp server step 1   conns len:{}", conns_.size());
  for (const auto& c : conns_) c->CloseSocket();
  LogInfoF("close tcp server step 2");
  conns_.clear();
  conns_gone_ = true;
  lk.unlock();
  LogInfoF("close tcp server step 3");
  lk.lock();
  cv_.wait(lk, [this] { return tasks_ == 0; });
  LogInfoF("close tcp server step 4");
}

// ---- TCPClient ----

TCPClient::~TCPClient() { Close(); }

void TCPClient::Start() {
  std::lock_guard lk(mu_);
  if (ConnNum <= 0) {
    ConnNum = 1;
    LogInfoF("invalid ConnNum, reset to {}", ConnNum);
  }
  if (ConnectInterval.count() <= 0) {
    ConnectInterval = std::chrono::seconds(3);
    LogInfoF("invalid ConnectInterval, reset to {}", ConnectInterval);
  }
  if (PendingWriteNum <= 0) {
    PendingWriteNum = 100;
    LogInfoF("invalid PendingWriteNum, reset to {}", PendingWriteNum);
  }
  if (!NewAgent) LogFatalF("NewAgent must not be nil");
  if (running_) LogFatalF("client is running");
  running_ = true;
  close_flag_ = false;
  parser_ = MakeParser(LenMsgLen, MinMsgLen, MaxMsgLen, LittleEndian);
  for (int i = 0; i < ConnNum; ++i) tasks_.emplace_back([this] { ConnectTask(); });
}

bool TCPClient::WaitInterval() {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, ConnectInterval, [this] { return close_flag_.load(); });
}

void TCPClient::ConnectTask() {
  IoPool& pool = Pool ? *Pool : IoPool::Default();
  auto [host, port] = SplitHostPort(Addr);
  while (!close_flag_) {
    tcp::socket socket(asio::make_strand(pool.context()));
    error_code ec;
    tcp::resolver resolver(pool.context());
    auto results = resolver.resolve(host, port, ec);
    if (!ec) asio::connect(socket, results, ec);
    if (ec) {
      LogInfoF("connect to {} error: {}", Addr, ec.message());
      if (!WaitInterval()) return;
      continue;
    }
    auto conn = std::make_shared<TCPConn>(
        std::move(socket), parser_,
        TCPConnOptions{static_cast<std::size_t>(PendingWriteNum), false, nullptr});
    {
      std::lock_guard lk(mu_);
      if (close_flag_) {
        conn->Destroy();
        return;
      }
      conns_.insert(conn);
    }
    std::promise<void> ended;
    conn->Start(NewAgent(conn), [&ended] { ended.set_value(); });
    ended.get_future().wait();
    {
      std::lock_guard lk(mu_);
      conns_.erase(conn);
    }
    if (auto agent = conn->ReleaseAgent()) agent->OnClose();
    if (!AutoReconnect || !WaitInterval()) return;
  }
}

void TCPClient::Close() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    close_flag_ = true;
    for (const auto& c : conns_) c->CloseSocket();
    conns_.clear();
    cv_.notify_all();
  }
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  std::lock_guard lk(mu_);
  running_ = false;
}

}  // namespace ostrel::network
