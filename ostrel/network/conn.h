// The transport side of a client connection (`Conn`) and the object that
// consumes its messages (`Agent`). Both transports (TCP records, WebSocket
// messages) implement Conn the same way: a bounded write queue drained by a
// writer on the connection's strand, graceful Close and abortive Destroy.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/network/buffer_pool.h"
#include "ostrel/network/msg_parser.h"

namespace ostrel::network {

class Conn {
 public:
  virtual ~Conn() = default;
  // Graceful: queued messages are still sent before the socket closes.
  virtual void Close() = 0;
  // Abortive: linger 0, queued messages are discarded.
  virtual void Destroy() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The socket peer's IP (IPv6 included; IPv4-mapped shown as dotted quad).
  virtual std::string RemoteIp() const = 0;
  virtual std::string RealRemoteAddr() const = 0;
  virtual std::string RealRemoteIP() const = 0;
  // Close or Destroy was called, or the connection ended.
  virtual bool IsClosed() const = 0;
  // Queues the pieces as one message. The failure text, empty on success
  // (also when the connection drops it because it is closing).
  virtual std::string WriteMsg(std::span<const Piece> pieces) = 0;
};

// What the read loop does next after handing a message over.
enum class ReadAction {
  kContinue,
  kStop,
  kWait,  // the consumer is full: try Resume again later, read nothing meanwhile
};

enum class ReadStage { kRemoteIp, kMessage };

// Consumer of one connection's messages; all but OnClose run on the
// connection's strand, one at a time.
class Agent {
 public:
  virtual ~Agent() = default;
  // Before the first read, and again after kWait: hand over what is pending.
  virtual ReadAction Resume() = 0;
  // One message; the bytes are the connection's and may be changed in place.
  virtual ReadAction OnMessage(std::span<std::uint8_t> msg) = 0;
  // The read loop ended on a failure (end of stream included).
  virtual void OnReadError(ReadStage stage, std::string_view error) = 0;
  // After the connection left its server; runs off the I/O threads and may wait.
  virtual void OnClose() = 0;
};

// The write queue and close state shared by both transports.
class QueuedConn : public Conn {
 public:
  explicit QueuedConn(std::size_t pending_write_num) : pending_write_num_(pending_write_num) {}

  void Close() override;
  void Destroy() override;
  std::string RealRemoteAddr() const override;
  std::string RealRemoteIP() const override;
  // Queues one finished buffer (an empty one is ignored).
  void Write(PooledBuffer buffer);
  bool IsClosed() const override;

 protected:
  enum class Take { kIdle, kBatch, kCloseMarker };
  // Moves up to `max` queued buffers into `out`; called by the writer.
  Take TakeBatch(std::vector<PooledBuffer>& out, std::size_t max);
  // The writer stopped on a failure, or closed the socket.
  void MarkClosed();
  void SetRealAddr(std::string addr, std::string ip);

  // Posts to the strand: start the writer / abortively close the socket.
  virtual void KickWriter() = 0;
  virtual void PostDestroySocket() = 0;

 private:
  void DestroyLocked();
  void PushLocked(PooledBuffer buffer);

  mutable std::mutex mu_;
  std::deque<PooledBuffer> queue_;  // an empty buffer is the close marker
  std::size_t pending_write_num_;
  bool close_flag_ = false;
  bool destroyed_ = false;
  bool writing_ = false;
  std::string real_remote_addr_;
  std::string real_remote_ip_;
};

}  // namespace ostrel::network
