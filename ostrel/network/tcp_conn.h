// One TCP client connection: length-prefixed records, an optional address
// preamble, a read loop and a writer, both on the connection's strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

#include "ostrel/network/addr.h"
#include "ostrel/network/conn.h"
#include "ostrel/network/listener.h"
#include "ostrel/network/msg_parser.h"

namespace ostrel::network {

struct TCPConnOptions {
  std::size_t pending_write_num = 100;
  // The peer sends a 2-byte LE length and its address text before any record.
  bool address_preamble = false;
  std::shared_ptr<const TrustedProxies> trusted;
};

// Above this, the read buffer is let go before the next record, so an idle
// connection does not keep the capacity of its largest record.
inline constexpr std::size_t kKeptReadBuffer = 8192;

class TCPConn : public QueuedConn, public std::enable_shared_from_this<TCPConn> {
 public:
  // The socket must be bound to a strand of its own.
  TCPConn(boost::asio::ip::tcp::socket socket, std::shared_ptr<const MsgParser> parser,
          TCPConnOptions options);

  // Starts the read loop; `on_end` runs on the strand once it has ended and
  // the connection has been closed gracefully.
  void Start(std::shared_ptr<Agent> agent, std::function<void()> on_end) {
    StartReading(std::move(agent), std::move(on_end));
  }

  std::string WriteMsg(std::span<const Piece> pieces) override;
  std::string LocalAddr() const override { return EndpointText(local_); }
  std::string RemoteAddr() const override { return EndpointText(remote_); }
  std::string RemoteIp() const override { return IpText(remote_.address()); }
  // strand: the read buffer's capacity (tests).
  std::size_t ReadBufferCapacity() const { return read_buf_.capacity(); }

 private:
  std::shared_ptr<QueuedConn> Self() override { return shared_from_this(); }
  void StartWrite(std::span<const PooledBuffer> batch) override;
  void CloseNow(bool abortive) override;
  bool SocketOpen() const override { return socket_.is_open(); }
  void ReadNext() override;
  void Ended() override;

  void ReadPreamble();
  void OnPreamble();
  void ReadHead();
  void ReadBody(std::uint32_t len);

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const MsgParser> parser_;
  TCPConnOptions options_;
  boost::asio::ip::tcp::endpoint local_, remote_;
  bool preamble_done_ = false;
  std::uint8_t head_[4] = {};
  Bytes read_buf_;
  std::vector<boost::asio::const_buffer> gather_;
};

}  // namespace ostrel::network
