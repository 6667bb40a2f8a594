/*
 * Runs one WebSocket connection whose socket work happens on a private I/O thread, while callers
 * block on a condition variable or a future. The constructor connects synchronously by running the
 * io_context on the calling thread, and starts the I/O thread only once the handshake succeeds.
 * From then on a self-renewing read decodes frames into an inbox, which the read calls drain under
 * a mutex. Writes are posted to the same thread.
 */
#include "tests/game/game_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "ostrel/network/frame.h"

namespace gametest {

namespace beast = boost::beast;
namespace asio = boost::asio;

// mu guards inbox and closed, which both threads use; connected is written only before the I/O
// thread starts, so it is read without the lock.
struct GameClient::Impl {
  template <typename Start>
  void RunOnce(Start start, beast::error_code& ec) {
    bool finished = false;
    start([&](beast::error_code e) {
      ec = e;
      finished = true;
    });
    // A finished run leaves the context stopped, so without a restart the next run would return at
    // once and the operation would never complete.
    ioc.restart();
    ioc.run();
    if (!finished) ec = asio::error::operation_aborted;
  }

  void ReadNext() {
    ws->async_read(buf, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lk(mu);
        closed = true;
        cv.notify_all();
        return;
      }
      auto d = buf.data();
      ostrel::network::Bytes body;
      const auto* p = static_cast<const std::uint8_t*>(d.data());
      net_proto::CSMsg m;
      const bool ok = ostrel::network::DecodeServerFrame(std::span(p, d.size()), 1 << 20, body).empty() &&
                      m.ParseFromArray(body.data(), static_cast<int>(body.size()));
      // Consumed only after decoding, because d points into buf; left in place, these bytes would
      // precede the next message.
      buf.consume(buf.size());
      if (ok) {
        std::lock_guard lk(mu);
        inbox.push_back(std::move(m));
        cv.notify_all();
      }
      ReadNext();
    });
  }

  asio::io_context ioc;
  std::optional<beast::websocket::stream<beast::tcp_stream>> ws;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  beast::flat_buffer buf;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<net_proto::CSMsg> inbox;
  bool closed = false;
  bool connected = false;
};

GameClient::GameClient(unsigned short port, std::chrono::milliseconds wait, const std::string& target)
    : impl_(std::make_unique<Impl>()) {
  auto& c = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!c.connected) {
    c.ws.emplace(c.ioc);
    beast::error_code ec;
    beast::get_lowest_layer(*c.ws).expires_after(std::chrono::seconds(3));
    c.RunOnce([&](auto done) {
      beast::get_lowest_layer(*c.ws).async_connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), done);
    }, ec);
    if (!ec) {
      c.ws->binary(true);
      beast::get_lowest_layer(*c.ws).expires_after(std::chrono::seconds(3));
      c.RunOnce([&](auto done) { c.ws->async_handshake("127.0.0.1", target, done); },
                ec);
      if (!ec) {
        c.connected = true;
        break;
      }
    }
    // Checked only after a failed attempt, so even a zero wait tries once. Returning here leaves
    // connected false and no thread to join.
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The 3 second expiry set for the handshake would otherwise also cut off later reads on a quiet
  // connection.
  beast::get_lowest_layer(*c.ws).expires_never();
  c.ioc.restart();
  c.work.emplace(asio::make_work_guard(c.ioc));
  asio::post(c.ioc, [&c] { c.ReadNext(); });
  c.thread = std::thread([&c] { c.ioc.run(); });
}

GameClient::~GameClient() {
  auto& c = *impl_;
  if (c.thread.joinable()) {
    asio::post(c.ioc, [&c] {
      beast::error_code ec;
      beast::get_lowest_layer(*c.ws).socket().close(ec);
    });
    c.work.reset();
    c.ioc.stop();
    // Joined before Impl is freed, since the pending handlers refer to it.
    c.thread.join();
  }
}

bool GameClient::connected() const { return impl_->connected; }

bool GameClient::Send(const net_proto::CSMsg& msg) {
  auto& c = *impl_;
  if (!c.connected) return false;
  const std::string s = msg.SerializeAsString();
  // The write handler shares ownership of the frame and the promise, so both outlive this call if
  // the 5 second wait runs out first.
  auto frame = std::make_shared<ostrel::network::Bytes>(ostrel::network::EncodeClientFrame(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), false));
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  asio::post(c.ioc, [&c, frame, done] {
    c.ws->async_write(asio::buffer(*frame), [frame, done](beast::error_code ec, std::size_t) {
      done->set_value(!ec);
    });
  });
  return fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready && fut.get();
}

std::optional<net_proto::CSMsg> GameClient::Read(std::chrono::milliseconds limit) {
  auto& c = *impl_;
  std::unique_lock lk(c.mu);
  c.cv.wait_for(lk, limit, [&] { return !c.inbox.empty() || c.closed; });
  // Tested by inbox rather than closed, so messages that arrived before the close are still handed
  // out.
  if (c.inbox.empty()) return std::nullopt;
  auto m = std::move(c.inbox.front());
  c.inbox.pop_front();
  return m;
}

std::optional<net_proto::CSMsg> GameClient::ReadUntil(net_proto::CSMsgBody::BodyOneofCase bodyCase,
                                                      std::chrono::milliseconds limit) {
  // One deadline covers all reads: with a limit of 5000 ms, a skipped message after 2000 ms leaves
  // 3000 ms for the next. A limit of zero returns none without looking at the inbox.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Read(left);
    if (!m) return std::nullopt;
    if (m->body().body_oneof_case() == bodyCase) return m;
    skipped.push_back(*m);
  }
}

bool GameClient::closed() {
  std::lock_guard lk(impl_->mu);
  return impl_->closed && impl_->inbox.empty();
}

bool GameClient::WaitClosed(std::chrono::milliseconds limit) {
  auto& c = *impl_;
  std::unique_lock lk(c.mu);
  // Unlike closed(), this ignores messages still waiting in the inbox.
  return c.cv.wait_for(lk, limit, [&] { return c.closed; });
}

}  // namespace gametest
