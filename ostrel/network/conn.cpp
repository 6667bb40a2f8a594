/*
 * Runs the write queue, the read loop's continuation and the closing of a connection, leaving the
 * socket calls to the derived transport. Any thread may queue or close under mu_; the socket work
 * is posted to the strand, where DoWrite takes a batch, StartWrite sends it and OnWritten comes
 * back for the next. The agent's ReadAction decides whether the next read starts now, after a
 * pause, or once a reply is out. However the loop ends, Finish runs its closing steps once.
 */
#include "ostrel/network/conn.h"

#include <boost/asio/post.hpp>

#include <atomic>

#include "ostrel/fault.h"
#include "ostrel/log.h"
#include "ostrel/network/listener.h"

namespace ostrel::network {
namespace asio = boost::asio;

Agent::Done Once(Agent::Done f) {
  struct State {
    std::atomic<bool> ran{false};
    Agent::Done f;
  };
  auto s = std::make_shared<State>();
  s->f = std::move(f);
  // The exchange lets one caller through even when copies run on several threads at once; the
  // others return without waiting for f to finish.
  return [s] {
    if (!s->ran.exchange(true) && s->f) s->f();
  };
}

QueuedConn::QueuedConn(asio::any_io_executor strand, std::size_t pending_write_num,
                       std::size_t max_batch)
    : strand_(std::move(strand)), max_batch_(max_batch), pending_write_num_(pending_write_num) {}

void QueuedConn::Close() {
  std::lock_guard lk(mu_);
  if (close_flag_) return;
  // The marker queues behind the pending messages, so the writer reaches it only after sending
  // them. If the queue is full, PushLocked destroys the connection instead.
  PushLocked(PooledBuffer{});
  close_flag_ = true;
}

void QueuedConn::Destroy() {
  std::lock_guard lk(mu_);
  DestroyLocked();
}

void QueuedConn::DestroyLocked() {
  if (destroyed_) return;
  destroyed_ = true;
  close_flag_ = true;
  queue_.clear();
  // Posted because the caller holds mu_ and may be on any thread. A deferred read has no socket
  // operation that the close could fail, so it is started here to let the read loop end.
  asio::post(strand_, [self = Self()] {
    self->CloseNow(true);
    self->ResumeDeferredRead();
  });
}

void QueuedConn::Write(PooledBuffer buffer) {
  if (buffer.empty()) return;
  std::lock_guard lk(mu_);
  if (close_flag_) return;
  PushLocked(std::move(buffer));
}

void QueuedConn::PushLocked(PooledBuffer buffer) {
  // The limit counts buffers still queued, the close marker included, but not those already moved
  // into batch_. A peer that reads too slowly thus loses its connection rather than growing the
  // queue.
  if (queue_.size() >= pending_write_num_) {
    LogDebugF("close conn: channel full");
    DestroyLocked();
    return;
  }
  queue_.push_back(std::move(buffer));
  if (holds_ == 0) StartWriterLocked();
}

void QueuedConn::StartWriterLocked() {
  if (writing_ || queue_.empty()) return;
  // Set before the post, so that further pushes do not start a second writer; TakeBatch clears it
  // under the same lock when the writer stops.
  writing_ = true;
  asio::post(strand_, [self = Self()] { self->DoWrite(); });
}

void QueuedConn::HoldWrites() {
  std::lock_guard lk(mu_);
  ++holds_;
}

void QueuedConn::ReleaseWrites() {
  std::lock_guard lk(mu_);
  // Only the release that brings the count to zero starts the writer; a surplus release changes
  // nothing.
  if (holds_ > 0 && --holds_ == 0 && !destroyed_) StartWriterLocked();
}

bool QueuedConn::IsClosed() const {
  std::lock_guard lk(mu_);
  return close_flag_;
}

void QueuedConn::AwaitReply() { awaiting_reply_.store(true, std::memory_order_release); }

void QueuedConn::ReplyDone() {
  // Mostly the writer has resumed the read already: no lock then.
  if (!awaiting_reply_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(mu_);
    // A write is on its way: the writer resumes the read once it is out.
    if (writing_ || (!queue_.empty() && holds_ == 0)) return;
  }
  // The writer may clear the flag between the unlock above and this line. The exchange leaves one
  // winner, so the read is resumed once.
  if (!awaiting_reply_.exchange(false, std::memory_order_acq_rel)) return;
  asio::post(strand_, [self = Self()] { self->ResumeDeferredRead(); });
}

void QueuedConn::ResumeDeferredRead() {
  if (!read_deferred_ || finished_) return;
  read_deferred_ = false;
  Guarded([&] { ReadNext(); });
}

QueuedConn::Take QueuedConn::TakeBatch() {
  std::lock_guard lk(mu_);
  // Held: the release starts the writer again with all that was queued.
  if (destroyed_ || queue_.empty() || holds_ > 0) {
    writing_ = false;
    return Take::kIdle;
  }
  if (queue_.front().empty()) {
    queue_.pop_front();
    writing_ = false;
    return Take::kCloseMarker;
  }
  // Stops short of the close marker, which gets a turn of its own. With A, B and the marker queued
  // and room for both, A and B go out first and the next call returns kCloseMarker.
  while (!queue_.empty() && !queue_.front().empty() && batch_.size() < max_batch_) {
    batch_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return Take::kBatch;
}

void QueuedConn::DoWrite() {
  batch_.clear();
  switch (TakeBatch()) {
    case Take::kIdle:
      // read_deferred_ is tested first so that the flag is not used up while no read is waiting
      // for it.
      if (read_deferred_ && awaiting_reply_.exchange(false, std::memory_order_acq_rel)) {
        ResumeDeferredRead();
      }
      return;
    case Take::kCloseMarker:
      CloseNow(false);
      MarkClosed();
      ResumeDeferredRead();
      return;
    case Take::kBatch:
      break;
  }
  StartWrite(batch_);
}

void QueuedConn::OnWritten(bool ok) {
  batch_.clear();
  if (!ok) {
    CloseNow(false);
    MarkClosed();
    ResumeDeferredRead();
    return;
  }
  DoWrite();
}

void QueuedConn::MarkClosed() {
  std::lock_guard lk(mu_);
  // Set here too because a failed write gets this far without Close having been called; later
  // writes are then dropped.
  close_flag_ = true;
  queue_.clear();
}

void QueuedConn::SetRealAddr(std::string addr, std::string ip) {
  std::lock_guard lk(mu_);
  real_remote_addr_ = std::move(addr);
  real_remote_ip_ = std::move(ip);
}

std::string QueuedConn::RealRemoteAddr() const {
  std::lock_guard lk(mu_);
  return real_remote_addr_;
}

std::string QueuedConn::RealRemoteIP() const {
  std::lock_guard lk(mu_);
  return real_remote_ip_;
}

void QueuedConn::CloseSocket() {
  asio::post(strand_, [self = Self()] {
    // The close flag is left alone here: IsClosed turns true once the failing read or write has
    // ended the connection.
    self->CloseNow(false);
    self->ResumeDeferredRead();
  });
}

void QueuedConn::Wake() {
  asio::post(strand_, [self = Self()] {
    // Cancelling completes the wait early, and its handler ignores the error code, so the agent is
    // asked at once.
    if (self->park_timer_) self->park_timer_->cancel();
  });
}

void QueuedConn::StartReading(std::shared_ptr<Agent> agent, std::function<void()> on_end) {
  agent_ = std::move(agent);
  on_end_ = std::move(on_end);
  asio::post(strand_, [self = Self()] {
    self->Guarded([&] { self->Continue(self->agent_->Resume()); });
  });
}

void QueuedConn::Continue(ReadAction action) {
  switch (action) {
    case ReadAction::kContinue:
      park_delay_ = {};
      return ReadNext();
    case ReadAction::kStop:
      return Finish();
    case ReadAction::kWait:
      return Park();
    case ReadAction::kAfterReply:
      park_delay_ = {};
      // ReplyDone may have come already; its resume is queued behind this.
      read_deferred_ = true;
      return;
  }
}

void QueuedConn::Park() {
  using std::chrono::milliseconds;
  // The delay carries over from one wait to the next, within the bounds of 1 and 50 ms, until
  // Continue resets it when the agent accepts a message.
  park_delay_ = NextBackoff(park_delay_, milliseconds(1), milliseconds(50));
  if (!park_timer_) park_timer_.emplace(strand_);
  park_timer_->expires_after(park_delay_);
  park_timer_->async_wait([self = Self()](boost::system::error_code) {
    // A parked connection has no read pending to report a closed socket, so the check is made
    // here. The loop then ends without OnReadError.
    if (!self->SocketOpen()) return self->Finish();
    self->Guarded([&] { self->Continue(self->agent_->Resume()); });
  });
}

void QueuedConn::EndRead(ReadStage stage, std::string_view error) {
  if (finished_) return;
  Guarded([&] { agent_->OnReadError(stage, error); });
  // If OnReadError threw, Faulted has already finished the loop and this call does nothing.
  Finish();
}

void QueuedConn::Finish() {
  if (finished_) return;
  finished_ = true;
  Close();
  Ended();
  // Moved out before the call, so the callback and whatever it captured are released as soon as it
  // returns.
  if (on_end_) std::exchange(on_end_, nullptr)();
}

void QueuedConn::Faulted() {
  LogErrorF("connection {} closed after a fault: {}", RemoteAddr(), FaultWithStack());
  // Destroy comes first: it discards the queue and sets the close flag, so the Close inside Finish
  // has no effect.
  Destroy();
  Finish();
}

}  // namespace ostrel::network
