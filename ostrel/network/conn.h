// The transport side of a client connection (`Conn`) and the object that
// consumes its messages (`Agent`). Both transports (TCP records, WebSocket
// messages) share one implementation of everything but the socket calls: a
// bounded write queue drained by one writer on the connection's strand,
// graceful Close and abortive Destroy, the parked read, and the catching of
// faults raised on an I/O thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // A parked read asks its agent again now instead of at its next poll.
  // Any thread.
  virtual void Wake() = 0;
  // Between Hold and Release (counted), messages queue but no write starts,
  // so what one handler sends goes out together. Any thread.
  virtual void HoldWrites() {}
  virtual void ReleaseWrites() {}
  // Before handing a message on whose answer the read loop waits for
  // (ReadAction::kAfterReply); then, once the consumer is done with it,
  // ReplyDone. Any thread.
  virtual void AwaitReply() {}
  virtual void ReplyDone() {}
};

// What the read loop does next after handing a message over.
enum class ReadAction {
  kContinue,
  kStop,
  kWait,  // the consumer is full: Resume is asked again after a short wait or a Wake
  // The next read starts once what the consumer writes next has gone out,
  // or at ReplyDone when it writes nothing: a client that waits for its
  // answer has by then sent its next message, which the read then finds
  // without a read that comes back empty first.
  kAfterReply,
};

enum class ReadStage { kRemoteIp, kMessage };

// Consumer of one connection's messages; all run on the connection's strand,
// one at a time, and must not wait. A fault thrown by any of them closes that
// connection only.
class Agent {
 public:
  using Done = std::function<void()>;
  virtual ~Agent() = default;
  // Before the first read, and again after kWait: hand over what is pending.
  virtual ReadAction Resume() = 0;
  // One message; the bytes are the connection's and may be changed in place.
  virtual ReadAction OnMessage(std::span<std::uint8_t> msg) = 0;
  // The read loop ended on a failure (end of stream included).
  virtual void OnReadError(ReadStage stage, std::string_view error) = 0;
  // After the connection left its server (on the strand, or on the
  // connector's own thread); must not wait. `done` is called (on any thread,
  // now or later) once the agent has finished with the connection; the
  // server's Close waits for it.
  virtual void OnClose(Done done) = 0;
};

// A function that runs `f` the first time it is called (copies share that).
Agent::Done Once(Agent::Done f);

// Messages one socket write may carry, on either transport.
inline constexpr std::size_t kMaxWriteBatch = 64;

// The write queue, the writer, the read continuation and the close state
// shared by both transports. Methods marked "strand" run on the
// connection's strand only.
class QueuedConn : public Conn {
 public:
  QueuedConn(boost::asio::any_io_executor strand, std::size_t pending_write_num,
             std::size_t max_batch);

  void Close() override;
  void Destroy() override;
  std::string RealRemoteAddr() const override;
  std::string RealRemoteIP() const override;
  bool IsClosed() const override;
  void Wake() override;
  // Queues one finished buffer (an empty one is ignored).
  void Write(PooledBuffer buffer);
  void HoldWrites() override;
  void ReleaseWrites() override;
  void AwaitReply() override;
  void ReplyDone() override;

 protected:
  // ---- supplied by the transport ----
  virtual std::shared_ptr<QueuedConn> Self() = 0;
  // strand: write the buffers in order, then call OnWritten.
  virtual void StartWrite(std::span<const PooledBuffer> batch) = 0;
  // strand: close the socket; abortive = linger 0.
  virtual void CloseNow(bool abortive) = 0;
  virtual bool SocketOpen() const = 0;
  // strand: start the next read of the read loop.
  virtual void ReadNext() = 0;
  // strand: the read loop has ended (called once).
  virtual void Ended() = 0;

  // ---- for the transport ----
  void SetRealAddr(std::string addr, std::string ip);
  // strand
  void OnWritten(bool ok);
  void Continue(ReadAction action);
  // strand: the read loop failed; reports to the agent and ends it.
  void EndRead(ReadStage stage, std::string_view error);
  // strand: ends the read loop; the connection closes gracefully.
  void Finish();
  // strand: runs f; a fault in it is logged and ends this connection.
  template <typename F>
  void Guarded(F&& f) {
    try {
      f();
    } catch (...) {
      Faulted();
    }
  }
  void StartReading(std::shared_ptr<Agent> agent, std::function<void()> on_end);
  Agent& agent() { return *agent_; }
  bool finished() const { return finished_; }

 public:
  // strand: the agent, taken once the read loop has ended.
  std::shared_ptr<Agent> ReleaseAgent() { return std::move(agent_); }
  // A plain close of the socket (server shutdown): the pending read fails.
  void CloseSocket();

 private:
  enum class Take { kIdle, kBatch, kCloseMarker };
  Take TakeBatch();
  void DoWrite();
  void MarkClosed();
  void DestroyLocked();
  void PushLocked(PooledBuffer buffer);
  void StartWriterLocked();
  void Park();
  // strand: a read waiting for a reply starts now (failing at once when the
  // socket is closed, which ends the read loop as usual).
  void ResumeDeferredRead();
  // Inside a catch block.
  void Faulted();

  boost::asio::any_io_executor strand_;
  const std::size_t max_batch_;

  mutable std::mutex mu_;
  std::deque<PooledBuffer> queue_;  // an empty buffer is the close marker
  std::size_t pending_write_num_;
  bool close_flag_ = false;
  bool destroyed_ = false;
  bool writing_ = false;
  int holds_ = 0;  // HoldWrites not yet released
  // Set by AwaitReply; whoever clears it (the writer going idle, or
  // ReplyDone) resumes the read.
  std::atomic<bool> awaiting_reply_{false};
  std::string real_remote_addr_;
  std::string real_remote_ip_;

  // strand only
  // Not reserved up front: it grows to the largest batch this connection
  // sends and keeps that, so an idle connection pays nothing for it.
  std::vector<PooledBuffer> batch_;
  std::shared_ptr<Agent> agent_;
  std::function<void()> on_end_;
  bool finished_ = false;
  bool read_deferred_ = false;
  std::optional<boost::asio::steady_timer> park_timer_;
  std::chrono::milliseconds park_delay_{0};
};

}  // namespace ostrel::network
