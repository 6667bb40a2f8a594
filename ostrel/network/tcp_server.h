// TCP listener and connector of length-prefixed records.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/network/io_pool.h"
#include "ostrel/network/tcp_conn.h"

namespace ostrel::network {

using NewAgentFunc = std::function<std::shared_ptr<Agent>(std::shared_ptr<Conn>)>;

// Whether a failed accept is worth retrying (resource shortage, an aborted
// handshake) rather than the end of the listener.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

class TCPServer {
 public:
  // Settings, filled before Start.
  std::string Addr;
  int MaxConnNum = 0;
  int PendingWriteNum = 0;
  NewAgentFunc NewAgent;
  int LenMsgLen = 0;
  std::uint32_t MinMsgLen = 0;
  std::uint32_t MaxMsgLen = 0;
  bool LittleEndian = false;
  bool AddressPreamble = false;
  std::shared_ptr<const TrustedProxies> Trusted;
  IoPool* Pool = nullptr;  // null = IoPool::Default()

  TCPServer() = default;
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  // Listens (a failure is fatal) and starts accepting.
  void Start();
  // Stops accepting, closes every connection and returns once every
  // connection has run its agent's OnClose.
  void Close();
  // The port actually bound (useful with port 0).
  std::uint16_t Port() const { return port_; }
  std::size_t ConnCount() const;

 private:
  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void ConnEnded(const std::shared_ptr<TCPConn>& conn);
  void TaskDone();

  IoPool* pool_ = nullptr;
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand_;
  std::optional<boost::asio::ip::tcp::acceptor> ln_;
  std::optional<boost::asio::steady_timer> retry_timer_;
  std::chrono::milliseconds accept_delay_{0};
  std::shared_ptr<MsgParser> parser_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<TCPConn>> conns_;
  bool conns_gone_ = false;
  bool accept_running_ = false;
  std::atomic<bool> closing_{false};
  int tasks_ = 0;
};

// Dials `Addr` with `ConnNum` connections, optionally reconnecting.
class TCPClient {
 public:
  std::string Addr;
  int ConnNum = 0;
  std::chrono::milliseconds ConnectInterval{0};
  int PendingWriteNum = 0;
  bool AutoReconnect = false;
  NewAgentFunc NewAgent;
  int LenMsgLen = 0;
  std::uint32_t MinMsgLen = 0;
  std::uint32_t MaxMsgLen = 0;
  bool LittleEndian = false;
  IoPool* Pool = nullptr;

  TCPClient() = default;
  ~TCPClient();
  TCPClient(const TCPClient&) = delete;
  TCPClient& operator=(const TCPClient&) = delete;

  void Start();
  void Close();

 private:
  void ConnectTask();
  bool WaitInterval();

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> close_flag_{false};
  bool running_ = false;
  std::set<std::shared_ptr<TCPConn>> conns_;
  std::vector<std::thread> tasks_;
  std::shared_ptr<MsgParser> parser_;
};

}  // namespace ostrel::network
