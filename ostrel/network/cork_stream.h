// A stream layer that gathers writes: while corked, each write is copied
// behind what is held and completes at once; the held bytes then go to the
// next layer in one write. Reads pass through untouched. The WebSocket
// session sits on it so a batch of messages costs one system call, not one
// per message.
//
// Everything runs on the stream's executor (a strand). The byte order on the
// next layer always equals the order of the write calls: a write made while
// a flush is in flight is held behind it, never written alongside it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ostrel::network {

template <class Next>
class CorkStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;

  template <class... Args>
  explicit CorkStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
  CorkStream(const CorkStream&) = delete;
  CorkStream& operator=(const CorkStream&) = delete;

  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // The flush's completion must not outlive the object that owns this
  // stream; it holds `owner` while a write to the next layer is in flight.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Writes are held (and complete at once) until Uncork.
  void Cork() { corked_ = true; }
  // Held bytes wait for the next async_flush (or a write made uncorked).
  void Uncork() { corked_ = false; }

  // Completes once every byte written so far has been handed to the next
  // layer, or with the error that stopped that. Never completes inline.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler) { Wait(Waiter(std::move(handler)), 0); }, token);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (failed_) return Post(std::move(handler), failed_, 0);
          // Nothing held or in flight: a lone write goes straight down,
          // without the copy and the extra handler posts.
          if (!corked_ && !flushing_ && held_.empty()) {
            return next_.async_write_some(b, std::move(handler));
          }
          const std::size_t n = Append(b);
          if (!corked_) return Wait(Waiter(std::move(handler)), n);
          // A large batch does not wait for its end to start going out.
          if (!flushing_ && held_.size() >= kEarlyFlush) StartFlush();
          Post(std::move(handler), error_code{}, n);
        },
        token, buffers);
  }

  // Sends what is held, then tears the next layer down. Beast holds its write
  // lock across the teardown, so a corked batch cannot finish first: the
  // cork is lifted here.
  template <class Handler>
  void AsyncTeardown(boost::beast::role_type role, Handler&& handler) {
    corked_ = false;
    Wait(Waiter([this, role, h = std::forward<Handler>(handler)](error_code, std::size_t) mutable {
           using boost::beast::websocket::async_teardown;
           async_teardown(role, next_, std::move(h));
         }),
         0);
  }

  // The blocking form; not to be mixed with a flush in flight.
  void Teardown(boost::beast::role_type role, error_code& ec) {
    corked_ = false;
    if (!failed_ && !held_.empty()) boost::asio::write(next_, boost::asio::buffer(held_), ec);
    held_.clear();
    using boost::beast::websocket::teardown;
    teardown(role, next_, ec);
  }

 private:
  using Waiter = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  struct Pending {
    Waiter handler;
    std::size_t n;
  };
  // A batch beyond this starts its write before the batch has ended.
  static constexpr std::size_t kEarlyFlush = 64 * 1024;
  // A buffer grown past this by a burst is let go once sent, so an idle
  // connection keeps little.
  static constexpr std::size_t kKeptBuffer = 16 * 1024;

  template <class Handler>
  void Post(Handler&& handler, error_code ec, std::size_t n) {
    boost::asio::post(next_.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  template <class Buffers>
  std::size_t Append(const Buffers& buffers) {
    const std::size_t n = boost::beast::buffer_bytes(buffers);
    const std::size_t at = held_.size();
    held_.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, n), buffers);
    return n;
  }

  // `w` completes once the bytes held now have gone to the next layer.
  void Wait(Waiter w, std::size_t n) {
    if (failed_ || (!flushing_ && held_.empty())) {
      const error_code ec = failed_;
      boost::asio::post(next_.get_executor(),
                        [w = std::move(w), ec, n]() mutable { std::move(w)(ec, n); });
      return;
    }
    if (held_.empty()) {
      in_flight_.push_back({std::move(w), n});  // its bytes are in the write under way
      return;
    }
    waiting_.push_back({std::move(w), n});
    if (!flushing_) StartFlush();
  }

  void StartFlush() {
    flushing_ = true;
    sending_.swap(held_);
    for (Pending& p : waiting_) in_flight_.push_back(std::move(p));
    waiting_.clear();
    boost::asio::async_write(
        next_, boost::asio::buffer(sending_),
        [this, keep = owner_.lock()](error_code ec, std::size_t) { OnFlushed(ec); });
  }

  // On the executor. Waiters run last: one may cork and write again.
  void OnFlushed(error_code ec) {
    flushing_ = false;
    sending_.clear();
    if (sending_.capacity() > kKeptBuffer) sending_.shrink_to_fit();
    std::vector<Pending> done;
    done.swap(in_flight_);
    if (ec) {
      failed_ = ec;
      held_.clear();
      for (Pending& p : waiting_) done.push_back(std::move(p));
      waiting_.clear();
    } else if (!held_.empty() && (!corked_ || !waiting_.empty() || held_.size() >= kEarlyFlush)) {
      StartFlush();
    }
    for (Pending& p : done) std::move(p.handler)(ec, p.n);
  }

  Next next_;
  std::weak_ptr<void> owner_;
  std::vector<std::uint8_t> held_;     // behind the write in flight
  std::vector<std::uint8_t> sending_;  // the write in flight
  std::vector<Pending> waiting_;       // complete once `held_` has gone
  std::vector<Pending> in_flight_;     // complete once `sending_` has gone
  bool corked_ = false;
  bool flushing_ = false;
  error_code failed_;
};

// Found by argument-dependent lookup from Beast's WebSocket close.
template <class Next>
void teardown(boost::beast::role_type role, CorkStream<Next>& stream,
              boost::system::error_code& ec) {
  stream.Teardown(role, ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CorkStream<Next>& stream, Handler&& handler) {
  stream.AsyncTeardown(role, std::forward<Handler>(handler));
}

}  // namespace ostrel::network
