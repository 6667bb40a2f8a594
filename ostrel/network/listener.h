// The one listening socket and accept loop of every TCP-based server (client
// TCP, WebSocket, console, cluster). A temporary accept failure (EMFILE,
// ENFILE, ...) waits 5 ms, doubling up to 1 s, instead of spinning.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ostrel/network/io_pool.h"

namespace ostrel::network {

// Whether a failed accept is worth retrying (resource shortage, an aborted
// handshake) rather than the end of the listener.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

// Next wait after a failed accept or a parked read: `first` (from 0), doubling,
// capped at `cap`.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds prev,
                                      std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap);

class Listener {
 public:
  // Each accepted socket, bound to the next I/O thread's context; runs on
  // the listener's own thread, so it must not wait.
  using OnAccept = std::function<void(boost::asio::ip::tcp::socket)>;

  // Listens on "host:port" (empty host: every address; a name prefers its
  // IPv4 address). A failure is fatal.
  Listener(IoPool& pool, const std::string& addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void Start(OnAccept on_accept);
  // Stops accepting; once it returns, on_accept runs no more.
  void Close();
  std::uint16_t Port() const { return port_; }

 private:
  void Accept();
  void OnAccepted(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void Stopped();

  IoPool& pool_;
  std::string addr_;
  // One thread runs the pool's contexts each, so this orders the listener's
  // handlers as a strand would.
  boost::asio::io_context::executor_type strand_;
  boost::asio::ip::tcp::acceptor ln_;
  boost::asio::steady_timer retry_timer_;
  std::chrono::milliseconds delay_{0};
  OnAccept on_accept_;
  std::uint16_t port_ = 0;
  bool closing_ = false;  // strand only

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
};

}  // namespace ostrel::network
