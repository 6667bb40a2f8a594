// A WebSocket client of the game server for tests: sends CSMsg frames
// (scrambled and checksummed as a real client does) and collects the
// server's messages on its own I/O thread, so that a read can wait a bounded
// time without harming the connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cs_proto.pb.h"
#include "ostrel/network/frame.h"

namespace gametest {

namespace beast = boost::beast;
namespace asio = boost::asio;

class GameClient {
 public:
  // Connects to ws://127.0.0.1:<port>/ws, retrying while the gate is not yet
  // listening (it opens just after the launch status reads "success").
  explicit GameClient(unsigned short port, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!connected_) {
      ws_.emplace(ioc_);
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).expires_after(std::chrono::seconds(3));
      RunOnce([&](auto done) {
        beast::get_lowest_layer(*ws_).async_connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), done);
      }, ec);
      if (!ec) {
        ws_->binary(true);
        beast::get_lowest_layer(*ws_).expires_after(std::chrono::seconds(3));
        RunOnce([&](auto done) { ws_->async_handshake("127.0.0.1", "/ws?realRemoteAddr=127.0.0.1:40000", done); }, ec);
        if (!ec) {
          connected_ = true;
          break;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    beast::get_lowest_layer(*ws_).expires_never();
    ioc_.restart();
    work_.emplace(asio::make_work_guard(ioc_));
    asio::post(ioc_, [this] { ReadNext(); });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~GameClient() {
    if (thread_.joinable()) {
      asio::post(ioc_, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(*ws_).socket().close(ec);
      });
      work_.reset();
      ioc_.stop();
      thread_.join();
    }
  }
  GameClient(const GameClient&) = delete;
  GameClient& operator=(const GameClient&) = delete;

  bool connected() const { return connected_; }

  bool Send(const net_proto::CSMsg& msg) {
    if (!connected_) return false;
    const std::string s = msg.SerializeAsString();
    auto frame = std::make_shared<ostrel::network::Bytes>(ostrel::network::EncodeClientFrame(
        std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), false));
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    asio::post(ioc_, [this, frame, done] {
      ws_->async_write(asio::buffer(*frame), [frame, done](beast::error_code ec, std::size_t) {
        done->set_value(!ec);
      });
    });
    return fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready && fut.get();
  }

  // A request with the given sequence; the head's timestamp defaults to now.
  template <typename Fill>
  bool SendReq(uint32_t seq, Fill fill, int64_t timestampMs = NowMs()) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(seq);
    m.mutable_head()->set_timestamp(timestampMs);
    fill(*m.mutable_body());
    return Send(m);
  }

  // The next server message; none when nothing came in time or the
  // connection closed.
  std::optional<net_proto::CSMsg> Read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return !inbox_.empty() || closed_; });
    if (inbox_.empty()) return std::nullopt;
    auto m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  // Reads until a message with the body case (others are kept in skipped).
  std::optional<net_proto::CSMsg> ReadUntil(net_proto::CSMsgBody::BodyOneofCase bodyCase,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = Read(left);
      if (!m) return std::nullopt;
      if (m->body().body_oneof_case() == bodyCase) return m;
      skipped.push_back(*m);
    }
  }

  // True once the server closed the connection (after what it sent was read).
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_ && inbox_.empty();
  }
  bool WaitClosed(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return closed_; });
  }

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::vector<net_proto::CSMsg> skipped;

 private:
  template <typename Start>
  void RunOnce(Start start, beast::error_code& ec) {
    bool finished = false;
    start([&](beast::error_code e) {
      ec = e;
      finished = true;
    });
    ioc_.restart();
    ioc_.run();
    if (!finished) ec = asio::error::operation_aborted;
  }

  void ReadNext() {
    ws_->async_read(buf_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
        return;
      }
      auto d = buf_.data();
      ostrel::network::Bytes body;
      const auto* p = static_cast<const std::uint8_t*>(d.data());
      net_proto::CSMsg m;
      const bool ok = ostrel::network::DecodeServerFrame(std::span(p, d.size()), 1 << 20, body).empty() &&
                      m.ParseFromArray(body.data(), static_cast<int>(body.size()));
      buf_.consume(buf_.size());
      if (ok) {
        std::lock_guard lk(mu_);
        inbox_.push_back(std::move(m));
        cv_.notify_all();
      }
      ReadNext();
    });
  }

  asio::io_context ioc_;
  std::optional<beast::websocket::stream<beast::tcp_stream>> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  beast::flat_buffer buf_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<net_proto::CSMsg> inbox_;
  bool closed_ = false;
  bool connected_ = false;
};

}  // namespace gametest
