// Baseline for the gate benchmark: a bare Beast WebSocket echo server in
// Beast's usual form (one io_context run by as many threads as the gate's
// pool has, a strand per connection), sending every message straight back.
//
//   bare_echo <port> [threads]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// A session lives through the shared_ptr held by its pending handler. A handler that returns
// without starting another operation drops the last reference, which closes the socket, so each
// path either starts the next step or ends the connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : ws_(std::move(s)) {}
  void Start() {
    ws_.binary(true);
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      // The reply is sent out of buf_ itself, so the buffer has to stay untouched until the write
      // completes.
      self->ws_.async_write(self->buf_.data(),
                            [self](beast::error_code ec2, std::size_t) {
                              if (ec2) return;
                              // async_read appends, so without this the next echo would repeat the
                              // old bytes.
                              self->buf_.consume(self->buf_.size());
                              self->Read();
                            });
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
};

void Accept(tcp::acceptor& ln, asio::io_context& ioc) {
  // The lambda refers to main's acceptor and io_context, which are still there because main joins
  // the pool before returning.
  ln.async_accept(asio::make_strand(ioc), [&](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(s))->Start();
    }
    Accept(ln, ioc);
  });
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  // 16 cores give 4 threads; an unknown count, reported as 0, gives 1.
  const int threads = argc > 2 ? std::stoi(argv[2])
                               : std::clamp<int>(std::thread::hardware_concurrency(), 1, 4);
  asio::io_context ioc;
  tcp::acceptor ln(ioc, {asio::ip::make_address("127.0.0.1"), port});
  Accept(ln, ioc);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
  std::vector<std::thread> pool;
  // Starts at 1 because main's own run() below is one of the threads.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
