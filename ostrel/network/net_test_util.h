// Test helpers: an agent that records what its connection delivers, and a
// blocking client socket.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/network/conn.h"

namespace ostrel::network::testing {

// The connection's callbacks fill in the record while a test thread waits on it. mu_ guards the
// messages, the error with its stage and the closed flag, and each change to them wakes the
// waiters.
class RecordingAgent : public Agent {
 public:
  explicit RecordingAgent(std::shared_ptr<Conn> conn, bool echo = false)
      : conn_(std::move(conn)), echo_(echo) {}

  ReadAction Resume() override { return ReadAction::kContinue; }
  ReadAction OnMessage(std::span<std::uint8_t> msg) override {
    // The echo is handed over before the message is recorded and outside mu_, so once WaitMessages
    // sees a message, its WriteMsg call has already returned. The text WriteMsg returns is
    // dropped.
    if (echo_) {
      const Piece p(msg.data(), msg.size());
      conn_->WriteMsg(std::span<const Piece>(&p, 1));
    }
    std::lock_guard lk(mu_);
    // Copied, because the span points into the connection's read buffer, which the next record
    // overwrites.
    messages_.emplace_back(msg.begin(), msg.end());
    cv_.notify_all();
    return ReadAction::kContinue;
  }
  void OnReadError(ReadStage stage, std::string_view error) override {
    std::lock_guard lk(mu_);
    error_stage_ = stage;
    error_ = std::string(error);
    cv_.notify_all();
  }
  void OnClose(Done done) override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    // Called with mu_ released, so code run by it can use this agent's accessors without a
    // deadlock.
    done();
  }

  // Waits (bounded, so a broken build fails instead of hanging).
  bool WaitClosed() {
    // The predicate is checked first, so a close that came before the call returns true at once;
    // false means ten seconds passed without one.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return closed_; });
  }
  // n counts messages since the agent was created, not since the last wait: after two messages,
  // waiting for a third takes n = 3.
  bool WaitMessages(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return messages_.size() >= n; });
  }
  std::string error() {
    std::lock_guard lk(mu_);
    return error_;
  }
  ReadStage error_stage() {
    std::lock_guard lk(mu_);
    return error_stage_;
  }
  // Returns a copy, so a test can inspect it while further messages arrive.
  std::vector<Bytes> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  const std::shared_ptr<Conn>& conn() const { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
  bool echo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> messages_;
  std::string error_;
  // This is only the starting value; the stage means something once OnReadError has run.
  ReadStage error_stage_ = ReadStage::kMessage;
  bool closed_ = false;
};

// Collects the agents a server creates.
class AgentLog {
 public:
  // The log keeps its own reference under the concrete type, so a test can still read the record
  // after the server has let its agent go.
  std::shared_ptr<Agent> Make(std::shared_ptr<Conn> conn, bool echo = false) {
    auto a = std::make_shared<RecordingAgent>(std::move(conn), echo);
    std::lock_guard lk(mu_);
    agents_.push_back(a);
    cv_.notify_all();
    return a;
  }
  // Indexes run from 0 in order of creation, so Wait(0) gives the first agent. The result is null
  // when it has not appeared within ten seconds.
  std::shared_ptr<RecordingAgent> Wait(std::size_t index) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return agents_.size() > index; });
    return agents_.size() > index ? agents_[index] : nullptr;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return agents_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<RecordingAgent>> agents_;
};

// "abc" becomes 03 00 00 00 61 62 63. The server's parser must use a 4-byte little-endian length
// to read it.
inline Bytes Le32Record(std::string_view payload) {
  Bytes r(4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) r[i] = static_cast<std::uint8_t>(n >> (8 * i));
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

inline Bytes Preamble(std::string_view addr) {
  Bytes r{static_cast<std::uint8_t>(addr.size()), static_cast<std::uint8_t>(addr.size() >> 8)};
  r.insert(r.end(), addr.begin(), addr.end());
  return r;
}

// A blocking TCP client.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // From a chosen loopback address (127.0.0.2 ...), as another client host.
  Client(std::uint16_t port, const std::string& from) : socket_(ioc_) {
    // Binding needs an open socket, so it is opened explicitly here; port 0 lets the system pick
    // the source port.
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address(from), 0});
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void Send(const Bytes& b) { boost::asio::write(socket_, boost::asio::buffer(b)); }
  // Reads one 4-byte LE record; empty optional on end of stream or error.
  std::optional<Bytes> ReadRecord(boost::system::error_code* out_ec = nullptr) {
    std::uint8_t h[4];
    boost::system::error_code ec;
    // Blocks until all four bytes are in; a stream that ends earlier sets ec and gives the empty
    // result.
    boost::asio::read(socket_, boost::asio::buffer(h), ec);
    if (!ec) {
      // The top byte is widened to unsigned first, since a value of 128 or more shifted by 24
      // would not fit a signed int.
      const std::uint32_t n = h[0] | h[1] << 8 | h[2] << 16 | std::uint32_t{h[3]} << 24;
      Bytes b(n);
      boost::asio::read(socket_, boost::asio::buffer(b), ec);
      if (!ec) return b;
    }
    // Written only on failure, so after a successful read the caller's error code keeps its old
    // value.
    if (out_ec) *out_ec = ec;
    return std::nullopt;
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Declared before the socket, so it is built first and destroyed last. It is never run, as the
  // calls here are all synchronous.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace ostrel::network::testing
