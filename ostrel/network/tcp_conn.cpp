/*
 * Reads records from one socket as a chain of asynchronous steps and writes the batches its base
 * class passes in. ReadNext goes to the preamble once, if enabled, and otherwise to ReadHead, then
 * ReadBody, then the agent, whose answer goes to Continue; a failure ends the chain in EndRead.
 * The steps share head_ and read_buf_, so only one read may be pending at a time. Each handler
 * holds a shared pointer to the connection, which keeps it and its buffers alive until the handler
 * has run.
 */
#include "ostrel/network/tcp_conn.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "ostrel/log.h"

namespace ostrel::network {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Only decides which records get debug lines; the size limit itself is enforced by CheckReadLen.
constexpr std::uint32_t kBigRecord = 10000;
}  // namespace

// The base class is initialized first, so the executor is taken from the socket before the socket
// is moved into the member.
TCPConn::TCPConn(asio::ip::tcp::socket socket, std::shared_ptr<const MsgParser> parser,
                 TCPConnOptions options)
    : QueuedConn(socket.get_executor(), options.pending_write_num, kMaxWriteBatch),
      socket_(std::move(socket)),
      parser_(std::move(parser)),
      options_(std::move(options)) {
  // Errors are ignored, as the peer may already be gone; the endpoint then stays at its default.
  // Both are stored now because a disconnected socket can no longer report its remote end.
  error_code ec;
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  SetRealAddr(EndpointText(remote_), IpText(remote_.address()));
}

std::string TCPConn::WriteMsg(std::span<const Piece> pieces) {
  PooledBuffer buf;
  // Frame copies the pieces, so the caller may reuse their memory after the call. A non-empty
  // result means that nothing was queued.
  if (std::string err = parser_->Frame(pieces, buf); !err.empty()) return err;
  Write(std::move(buf));
  return {};
}

void TCPConn::CloseNow(bool abortive) {
  if (!socket_.is_open()) return;
  error_code ec;
  if (abortive) {
    // Linger with a zero timeout makes close discard unsent data and reset the connection.
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
  } else {
    // Lets data already given to the system go out, followed by a normal end of stream.
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
  }
  socket_.close(ec);
}

void TCPConn::StartWrite(std::span<const PooledBuffer> batch) {
  gather_.clear();
  // Only pointers are gathered here, so the buffers of the batch must stay alive until OnWritten
  // is called.
  for (const auto& b : batch) gather_.emplace_back(b.data(), b.size());
  asio::async_write(socket_, gather_, [self = shared_from_this()](error_code ec, std::size_t) {
    self->OnWritten(!ec);
  });
}

void TCPConn::ReadNext() {
  if (options_.address_preamble && !preamble_done_) {
    ReadPreamble();
  } else {
    ReadHead();
  }
}

void TCPConn::ReadPreamble() {
  asio::async_read(socket_, asio::buffer(head_, 2),
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     if (ec) return self->EndRead(ReadStage::kRemoteIp, ec.message());
                     // Low byte first, whatever order the records use: 09 00 announces nine bytes
                     // of text. The field allows up to 65535, and zero gives an empty text.
                     const std::size_t n = std::size_t{self->head_[0]} |
                                           std::size_t{self->head_[1]} << 8;
                     self->read_buf_.resize(n);
                     asio::async_read(self->socket_, asio::buffer(self->read_buf_),
                                      [self](error_code ec2, std::size_t) {
                                        if (ec2) {
                                          return self->EndRead(ReadStage::kRemoteIp,
                                                               ec2.message());
                                        }
                                        self->Guarded([&] { self->OnPreamble(); });
                                      });
                   });
}

void TCPConn::OnPreamble() {
  preamble_done_ = true;
  const std::string text(read_buf_.begin(), read_buf_.end());
  const std::optional<std::string> ip = HostIPv4(text);
  // Trust depends on the address the socket is connected to, not on the claimed one; without a
  // proxy list nobody is trusted.
  const bool trusted = options_.trusted && options_.trusted->Contains(remote_.address());
  // A text without a usable IPv4 address ends the connection even when the peer is untrusted and
  // its claim would not have been used.
  if (!ip) {
    // An unbelieved claim is not kept, not even for the logs.
    SetRealAddr(trusted ? text : EndpointText(remote_), "");
    return EndRead(ReadStage::kRemoteIp, "ip address invalid");
  }
  if (trusted) {
    SetRealAddr(text, *ip);
  } else {
    // An untrusted peer's well-formed preamble is read and dropped, and the connection goes on
    // under its socket address.
    SetRealAddr(EndpointText(remote_), IpText(remote_.address()));
  }
  ReadHead();
}

void TCPConn::ReadHead() {
  // Swapping with an empty vector gives the memory back, which clear or resize would not. It
  // happens here because the wait for the next length is where a connection can sit idle.
  if (read_buf_.capacity() > kKeptReadBuffer) Bytes().swap(read_buf_);
  const auto n = static_cast<std::size_t>(parser_->len_msg_len());
  asio::async_read(socket_, asio::buffer(head_, n),
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     if (ec) return self->EndRead(ReadStage::kMessage, ec.message());
                     const std::uint32_t len = self->parser_->DecodeLen(self->head_);
                     if (len > kBigRecord) {
                       LogDebugF("read msg length: {}, ip: {}", len, self->RemoteAddr());
                     }
                     // Checked before ReadBody resizes the buffer, so a claimed length above the
                     // maximum never causes an allocation.
                     std::string err = self->parser_->CheckReadLen(len, self->RemoteAddr());
                     if (!err.empty()) return self->EndRead(ReadStage::kMessage, err);
                     self->Guarded([&] { self->ReadBody(len); });
                   });
}

void TCPConn::ReadBody(std::uint32_t len) {
  read_buf_.resize(len);
  asio::async_read(socket_, asio::buffer(read_buf_),
                   [self = shared_from_this(), len](error_code ec, std::size_t) {
                     if (ec) return self->EndRead(ReadStage::kMessage, ec.message());
                     if (len > kBigRecord) {
                       LogDebugF("read msg finished. ip: {}", self->RemoteAddr());
                     }
                     // The agent gets a view of read_buf_ that holds only until the next read or
                     // the buffer's release, so it must copy what it keeps. No further read is
                     // started here; that is left to Continue, according to the agent's answer.
                     self->Guarded(
                         [&] { self->Continue(self->agent().OnMessage(self->read_buf_)); });
                   });
}

void TCPConn::Ended() {
  // A large record must not stay pinned by a connection that is winding down.
  Bytes().swap(read_buf_);
}

}  // namespace ostrel::network
