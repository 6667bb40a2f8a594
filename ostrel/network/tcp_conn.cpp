#include "ostrel/network/tcp_conn.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "ostrel/log.h"

namespace ostrel::network {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr std::size_t kMaxGather = 64;
constexpr std::uint32_t kBigRecord = 10000;
}  // namespace

std::chrono::milliseconds NextBackoff(std::chrono::milliseconds prev,
                                      std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap) {
  if (prev.count() <= 0) return first;
  return std::min(prev * 2, cap);
}

TCPConn::TCPConn(asio::ip::tcp::socket socket, std::shared_ptr<const MsgParser> parser,
                 TCPConnOptions options)
    : QueuedConn(options.pending_write_num),
      socket_(std::move(socket)),
      parser_(std::move(parser)),
      options_(std::move(options)) {
  error_code ec;
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  SetRealAddr(EndpointText(remote_), IpText(remote_.address()));
  batch_.reserve(kMaxGather);
  gather_.reserve(kMaxGather);
}

void TCPConn::Start(std::shared_ptr<Agent> agent, std::function<void()> on_end) {
  agent_ = std::move(agent);
  on_end_ = std::move(on_end);
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->Continue(self->agent_->Resume());
  });
}

void TCPConn::CloseSocket() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->CloseNow(false); });
}

std::string TCPConn::WriteMsg(std::span<const Piece> pieces) {
  PooledBuffer buf;
  if (std::string err = parser_->Frame(pieces, buf); !err.empty()) return err;
  Write(std::move(buf));
  return {};
}

void TCPConn::KickWriter() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
}

void TCPConn::PostDestroySocket() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->CloseNow(true); });
}

void TCPConn::CloseNow(bool abortive) {
  if (!socket_.is_open()) return;
  error_code ec;
  if (abortive) {
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
  } else {
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
  }
  socket_.close(ec);
}

void TCPConn::DoWrite() {
  batch_.clear();
  switch (TakeBatch(batch_, kMaxGather)) {
    case Take::kIdle:
      return;
    case Take::kCloseMarker:
      CloseNow(false);
      MarkClosed();
      return;
    case Take::kBatch:
      break;
  }
  gather_.clear();
  for (const auto& b : batch_) gather_.emplace_back(b.data(), b.size());
  asio::async_write(socket_, gather_, [self = shared_from_this()](error_code ec, std::size_t) {
    self->batch_.clear();
    if (ec) {
      self->CloseNow(false);
      self->MarkClosed();
      return;
    }
    self->DoWrite();
  });
}

void TCPConn::Continue(ReadAction action) {
  switch (action) {
    case ReadAction::kContinue:
      park_delay_ = {};
      ReadNext();
      return;
    case ReadAction::kStop:
      Finish();
      return;
    case ReadAction::kWait:
      Park();
      return;
  }
}

void TCPConn::Park() {
  using std::chrono::milliseconds;
  park_delay_ = NextBackoff(park_delay_, milliseconds(1), milliseconds(50));
  if (!park_timer_) park_timer_.emplace(socket_.get_executor());
  park_timer_->expires_after(park_delay_);
  park_timer_->async_wait([self = shared_from_this()](error_code) {
    if (!self->socket_.is_open()) {
      self->Finish();
      return;
    }
    self->Continue(self->agent_->Resume());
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
                     const std::size_t n = std::size_t{self->head_[0]} |
                                           std::size_t{self->head_[1]} << 8;
                     self->read_buf_.resize(n);
                     asio::async_read(self->socket_, asio::buffer(self->read_buf_),
                                      [self](error_code ec2, std::size_t) {
                                        if (ec2) {
                                          return self->EndRead(ReadStage::kRemoteIp,
                                                               ec2.message());
                                        }
                                        self->OnPreamble();
                                      });
                   });
}

void TCPConn::OnPreamble() {
  preamble_done_ = true;
  const std::string text(read_buf_.begin(), read_buf_.end());
  const std::optional<std::string> ip = HostIPv4(text);
  const bool trusted = options_.trusted && options_.trusted->Contains(remote_.address());
  if (!ip) {
    // An unbelieved claim is not kept, not even for the logs.
    SetRealAddr(trusted ? text : EndpointText(remote_), "");
    return EndRead(ReadStage::kRemoteIp, "ip address invalid");
  }
  if (trusted) {
    SetRealAddr(text, *ip);
  } else {
    SetRealAddr(EndpointText(remote_), IpText(remote_.address()));
  }
  ReadHead();
}

void TCPConn::ReadHead() {
  const auto n = static_cast<std::size_t>(parser_->len_msg_len());
  asio::async_read(socket_, asio::buffer(head_, n),
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     if (ec) return self->EndRead(ReadStage::kMessage, ec.message());
                     const std::uint32_t len = self->parser_->DecodeLen(self->head_);
                     if (len > kBigRecord) {
                       LogDebugF("read msg length: {}, ip: {}", len, self->RemoteAddr());
                     }
                     std::string err = self->parser_->CheckReadLen(len, self->RemoteAddr());
                     if (!err.empty()) return self->EndRead(ReadStage::kMessage, std::move(err));
                     self->ReadBody(len);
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
                     self->Continue(self->agent_->OnMessage(self->read_buf_));
                   });
}

void TCPConn::EndRead(ReadStage stage, std::string error) {
  if (finished_) return;
  agent_->OnReadError(stage, error);
  Finish();
}

void TCPConn::Finish() {
  if (finished_) return;
  finished_ = true;
  Close();
  // A large record must not stay pinned by a connection that is winding down.
  Bytes().swap(read_buf_);
  if (on_end_) std::exchange(on_end_, nullptr)();
}

}  // namespace ostrel::network
