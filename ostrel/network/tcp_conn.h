// One TCP client connection: length-prefixed records, an optional address
// preamble, a read loop and a writer, both on the connection's strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ostrel/network/addr.h"
#include "ostrel/network/conn.h"
#include "ostrel/network/msg_parser.h"

namespace ostrel::network {

struct TCPConnOptions {
  std::size_t pending_write_num = 100;
  // The peer sends a 2-byte LE length and its address text before any record.
  bool address_preamble = false;
  std::shared_ptr<const TrustedProxies> trusted;
};

class TCPConn : public QueuedConn, public std::enable_shared_from_this<TCPConn> {
 public:
  // The socket must be bound to a strand of its own.
  TCPConn(boost::asio::ip::tcp::socket socket, std::shared_ptr<const MsgParser> parser,
          TCPConnOptions options);

  // Starts the read loop; `on_end` runs on the strand once it has ended and
  // the connection has been closed gracefully.
  void Start(std::shared_ptr<Agent> agent, std::function<void()> on_end);
  // A plain close of the socket (server shutdown): the pending read fails.
  void CloseSocket();
  std::shared_ptr<Agent> ReleaseAgent() { return std::move(agent_); }

  std::string WriteMsg(std::span<const Piece> pieces) override;
  std::string LocalAddr() const override { return EndpointText(local_); }
  std::string RemoteAddr() const override { return EndpointText(remote_); }
  std::string RemoteIp() const override { return IpText(remote_.address()); }

 private:
  void KickWriter() override;
  void PostDestroySocket() override;
  void DoWrite();
  void Continue(ReadAction action);
  void Park();
  void ReadNext();
  void ReadPreamble();
  void OnPreamble();
  void ReadHead();
  void ReadBody(std::uint32_t len);
  void EndRead(ReadStage stage, std::string error);
  void Finish();
  void CloseNow(bool abortive);

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const MsgParser> parser_;
  TCPConnOptions options_;
  boost::asio::ip::tcp::endpoint local_, remote_;
  std::shared_ptr<Agent> agent_;
  std::function<void()> on_end_;
  bool preamble_done_ = false;
  bool finished_ = false;
  std::optional<boost::asio::steady_timer> park_timer_;
  std::chrono::milliseconds park_delay_{0};
  std::uint8_t head_[4] = {};
  Bytes read_buf_;
  std::vector<PooledBuffer> batch_;
  std::vector<boost::asio::const_buffer> gather_;
};

// Next wait after a failed accept or a parked read: `first` (from 0), doubling,
// capped at `cap`.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds prev,
                                      std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap);

}  // namespace ostrel::network
