/*
 * Runs both ends of a record connection: a server that accepts sockets and a client that dials
 * them, each giving its connections an agent made by NewAgent. On the server, OnAccept registers a
 * connection, ConnEnded takes it out, and CloseAgent tells the agent, whose done call lowers the
 * task count that Close waits on. The client spends one blocking thread per connection, which
 * dials, waits for the read loop to end, closes the agent and perhaps dials again. In both classes
 * mu_ guards the connection set, and a closing flag checked under it keeps late arrivals out.
 */
#include "ostrel/network/tcp_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <future>

#include "ostrel/fault.h"
#include "ostrel/log.h"

namespace ostrel::network {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Splits at the last colon and strips brackets from the host: "[::1]:80" gives "::1" and "80",
// while "db" gives "db" and an empty port.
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

void CloseAgent(const std::shared_ptr<Agent>& agent, Agent::Done done) {
  // An agent may call done and then throw, which would reach done again from the catch; the
  // wrapper is there so that the caller's count drops once.
  done = Once(std::move(done));
  if (!agent) return done();
  try {
    agent->OnClose(done);
  } catch (...) {
    LogErrorF("agent close: {}", FaultWithStack());
    done();
  }
}

TCPServer::~TCPServer() { Close(); }

void TCPServer::Start() {
  // The listener is built first and started last: Port works from here on, but OnAccept must find
  // the limits and the parser in place.
  ln_.emplace(Pool ? *Pool : IoPool::Default(), Addr);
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
  ln_->Start([this](tcp::socket s) { OnAccept(std::move(s)); });
}

void TCPServer::OnAccept(tcp::socket socket) {
  std::shared_ptr<TCPConn> conn;
  {
    std::unique_lock lk(mu_);
    if (conns_gone_) return;  // the socket closes here
    if (conns_.size() >= static_cast<std::size_t>(MaxConnNum)) {
      const std::size_t n = conns_.size();
      lk.unlock();
      error_code ignored;
      socket.close(ignored);
      LogDebugF("too many connections {} {}", n, MaxConnNum);
      return;
    }
    conn = std::make_shared<TCPConn>(
        std::move(socket), parser_,
        TCPConnOptions{static_cast<std::size_t>(PendingWriteNum), AddressPreamble, Trusted});
    conns_.insert(conn);
    // Counted under the lock that inserts it, so Close cannot see zero tasks while NewAgent is
    // still running below without the lock.
    ++tasks_;
  }
  std::shared_ptr<Agent> agent;
  try {
    agent = NewAgent(conn);
  } catch (...) {
    LogErrorF("new agent: {}", FaultWithStack());
  }
  if (!agent) {
    conn->Destroy();
    ConnEnded(conn);
    return;
  }
  // A weak pointer, since a callback held by the connection must not own that connection.
  conn->Start(std::move(agent), [this, weak = std::weak_ptr<TCPConn>(conn)] {
    if (auto c = weak.lock()) ConnEnded(c);
  });
}

void TCPServer::ConnEnded(const std::shared_ptr<TCPConn>& conn) {
  {
    std::lock_guard lk(mu_);
    if (!conns_gone_) conns_.erase(conn);
  }
  CloseAgent(conn->ReleaseAgent(), [this] { TaskDone(); });
}

void TCPServer::TaskDone() {
  // Notifies with the lock held: Close cannot return, and the server be destroyed, before
  // notify_all is done with cv_.
  std::lock_guard lk(mu_);
  --tasks_;
  cv_.notify_all();
}

std::size_t TCPServer::ConnCount() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// Ends the listener before emptying the set, then waits until tasks_ is zero; the wait releases
// mu_, which ConnEnded and TaskDone need. A later call, or one before Start, returns at once.
void TCPServer::Close() {
  if (!ln_ || closed_) return;
  closed_ = true;
  ln_->Close();
  std::unique_lock lk(mu_);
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

// True when the whole interval passed, false when Close cut it short. Close sets the flag under
// mu_, so the wake-up cannot fall between the check and the wait.
bool TCPClient::WaitInterval() {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, ConnectInterval, [this] { return close_flag_.load(); });
}

bool TCPClient::Dial(IoPool& pool, tcp::socket& socket) {
  auto [host, port] = SplitHostPort(Addr);
  error_code ec;
  tcp::resolver resolver(pool.context());
  auto results = resolver.resolve(host, port, ec);
  if (!ec) {
    {
      std::lock_guard lk(mu_);
      if (close_flag_) return false;
      dialing_.insert(&socket);
    }
    // Started and cancelled on the socket's strand, so Close can cut a dial
    // that would otherwise wait for the system's connect time-out.
    std::promise<error_code> connected;
    asio::post(socket.get_executor(), [this, &socket, &results, &connected] {
      // Close may have posted its close before this ran; that would find a socket not yet open and
      // cancel nothing, so the flag has to stop the connect here.
      if (close_flag_) return connected.set_value(asio::error::operation_aborted);
      asio::async_connect(socket, results, [&connected](error_code e, const tcp::endpoint&) {
        connected.set_value(e);
      });
    });
    // Blocks this connect thread, which keeps the results, the promise and the socket alive for
    // the handlers that refer to them.
    ec = connected.get_future().get();
    {
      std::lock_guard lk(mu_);
      dialing_.erase(&socket);
    }
    // A close Close posted meanwhile runs before this, while the socket lives.
    std::promise<void> drained;
    asio::post(socket.get_executor(), [&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
  if (ec) {
    if (!close_flag_) LogInfoF("connect to {} error: {}", Addr, ec.message());
    return false;
  }
  return !close_flag_;
}

void TCPClient::ConnectTask() {
  IoPool& pool = Pool ? *Pool : IoPool::Default();
  while (!close_flag_) {
    tcp::socket socket(pool.context().get_executor());
    if (!Dial(pool, socket)) {
      // A failed dial is retried whatever AutoReconnect says; that setting counts once a
      // connection was made.
      if (close_flag_ || !WaitInterval()) return;
      continue;
    }
    auto conn = std::make_shared<TCPConn>(
        std::move(socket), parser_,
        TCPConnOptions{static_cast<std::size_t>(PendingWriteNum), false, nullptr});
    {
      std::lock_guard lk(mu_);
      // Checked under the lock that inserts: either Close finds the connection in the set, or this
      // thread sees the flag.
      if (close_flag_) {
        conn->Destroy();
        return;
      }
      conns_.insert(conn);
    }
    std::shared_ptr<Agent> agent;
    try {
      agent = NewAgent(conn);
    } catch (...) {
      LogErrorF("new agent: {}", FaultWithStack());
    }
    if (agent) {
      std::promise<void> ended;
      conn->Start(std::move(agent), [&ended] { ended.set_value(); });
      ended.get_future().wait();
    } else {
      conn->Destroy();
    }
    {
      std::lock_guard lk(mu_);
      conns_.erase(conn);
    }
    // The read loop has ended: nothing else touches the agent now.
    std::promise<void> closed;
    CloseAgent(conn->ReleaseAgent(), [&closed] { closed.set_value(); });
    closed.get_future().wait();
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
    for (tcp::socket* s : dialing_) {
      asio::post(s->get_executor(), [s] {
        error_code ignored;
        s->close(ignored);
      });
    }
    cv_.notify_all();
  }
  // Joined without mu_, which the tasks take on their way out.
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  std::lock_guard lk(mu_);
  running_ = false;
}

}  // namespace ostrel::network
