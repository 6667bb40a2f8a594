#include "ostrel/network/conn.h"

#include "ostrel/log.h"

namespace ostrel::network {

void QueuedConn::Close() {
  std::lock_guard lk(mu_);
  if (close_flag_) return;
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
  PostDestroySocket();
}

void QueuedConn::Write(PooledBuffer buffer) {
  if (buffer.empty()) return;
  std::lock_guard lk(mu_);
  if (close_flag_) return;
  PushLocked(std::move(buffer));
}

void QueuedConn::PushLocked(PooledBuffer buffer) {
  if (queue_.size() >= pending_write_num_) {
    LogDebugF("close conn: channel full");
    DestroyLocked();
    return;
  }
  queue_.push_back(std::move(buffer));
  if (!writing_) {
    writing_ = true;
    KickWriter();
  }
}

bool QueuedConn::IsClosed() const {
  std::lock_guard lk(mu_);
  return close_flag_;
}

QueuedConn::Take QueuedConn::TakeBatch(std::vector<PooledBuffer>& out, std::size_t max) {
  std::lock_guard lk(mu_);
  if (destroyed_ || queue_.empty()) {
    writing_ = false;
    return Take::kIdle;
  }
  if (queue_.front().empty()) {
    queue_.pop_front();
    writing_ = false;
    return Take::kCloseMarker;
  }
  while (!queue_.empty() && !queue_.front().empty() && out.size() < max) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return Take::kBatch;
}

void QueuedConn::MarkClosed() {
  std::lock_guard lk(mu_);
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

}  // namespace ostrel::network
