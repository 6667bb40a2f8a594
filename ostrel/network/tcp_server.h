// TCP listener and connector of length-prefixed records.
#pragma once

#include <boost/asio/ip/tcp.hpp>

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
#include "ostrel/network/listener.h"
#include "ostrel/network/tcp_conn.h"

namespace ostrel::network {

using NewAgentFunc = std::function<std::shared_ptr<Agent>(std::shared_ptr<Conn>)>;

// Tells a connection's agent that it has ended and counts the agent as busy
// until it reports done; a fault of the agent is logged and counts as done.
void CloseAgent(const std::shared_ptr<Agent>& agent, Agent::Done done);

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
  // connection's agent has finished with it.
  void Close();
  // The port actually bound (useful with port 0).
  std::uint16_t Port() const { return ln_ ? ln_->Port() : 0; }
  std::size_t ConnCount() const;

 private:
  void OnAccept(boost::asio::ip::tcp::socket socket);
  void ConnEnded(const std::shared_ptr<TCPConn>& conn);
  void TaskDone();

  std::optional<Listener> ln_;
  std::shared_ptr<MsgParser> parser_;
  bool closed_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<TCPConn>> conns_;
  bool conns_gone_ = false;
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
  // Ends every connection and dial (a dial in progress is cancelled) and
  // returns once every connect task has ended.
  void Close();

 private:
  void ConnectTask();
  bool WaitInterval();
  // Dials once; false when it failed or the client is closing.
  bool Dial(IoPool& pool, boost::asio::ip::tcp::socket& socket);

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> close_flag_{false};
  bool running_ = false;
  std::set<std::shared_ptr<TCPConn>> conns_;
  std::set<boost::asio::ip::tcp::socket*> dialing_;
  std::vector<std::thread> tasks_;
  std::shared_ptr<MsgParser> parser_;
};

}  // namespace ostrel::network
