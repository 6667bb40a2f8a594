/*
 * Keeps one request per key alive until its target answers with something other than E_500,
 * sending it again after a time-out, a failed send or an E_500 reply. A time-out retries at once;
 * the other two set a due time that takes effect only when SendDue is called. An entry also ends
 * when its target is no longer listed or when newer keys push it out at the cap. entries_ holds
 * the requests and order_ their age, and both must change together.
 */
#include "xkit_util/cross_server_msg_sender/until_answered.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "server_kit/xlog.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

namespace cross_server_msg_sender {

UntilAnswered::UntilAnswered(CrossServerMsgSender& sender, UntilAnsweredOptions opts, int64_t retry_ms,
                             std::function<int64_t()> now_ms)
    : sender_(sender), opts_(std::move(opts)), retry_ms_(retry_ms), now_ms_(std::move(now_ms)) {}

std::string UntilAnswered::Target(int32_t id) const {
  return fmt::format("{} server {}", opts_.target_type == inner_proto::LoginServer ? "login" : "game", id);
}

void UntilAnswered::Send(uint64_t key, int32_t target_id, inner_proto::InnerMsgBody body) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // At a cap of 2 holding keys 7 and 8, sending 9 drops 7. The empty check ends the loop even
    // for a cap of 0, so the new entry is still kept.
    while (!entries_.empty() && entries_.size() >= opts_.cap) {
      auto oldest = entries_.find(order_.begin()->second);
      xlog::WarnF("too many {}s unanswered (at most {}), the oldest is no longer sent: {} to {}", opts_.what,
                  opts_.cap, oldest->first, Target(oldest->second.target_id));
      Erase(oldest);
    }
    it = entries_.emplace(key, Entry{}).first;
  } else {
    order_.erase(it->second.order);  // replaced: the newest now
  }
  Entry& e = it->second;
  e.target_id = target_id;
  e.body = std::move(body);
  e.order = ++next_order_;
  e.due_ms = 0;
  order_.emplace(e.order, key);
  Attempt(key, e);
}

void UntilAnswered::Attempt(uint64_t key, Entry& e) {
  // Numbers are shared by all keys, so a callback of an earlier attempt cannot match, even if its
  // key was dropped and added again.
  e.attempt = ++next_attempt_;
  e.due_ms = 0;
  auto msg = sender_.CreateReqMsg();
  *msg->mutable_body() = e.body;
  auto on_reply = [this, key, attempt = e.attempt](const InnerMsg& rsp) { OnReply(key, attempt, rsp); };
  auto on_timeout = [this, key, attempt = e.attempt] {
    // A time-out raised inside the send call is ignored, or it would start a nested attempt; a
    // send error is rescheduled below.
    if (!sending_) OnTimeout(key, attempt);
  };
  sending_ = true;
  SendResult r = opts_.target_type == inner_proto::LoginServer
                     ? sender_.SendToLoginServer(e.target_id, *msg, on_reply, on_timeout)
                     : sender_.SendToGameServer(e.target_id, *msg, on_reply, on_timeout);
  sending_ = false;
  if (!r.error.empty()) {
    xlog::WarnF("{} {} not sent to {}: {}; sending it again in {} ms", opts_.what, key, Target(e.target_id),
                r.error, retry_ms_);
    Later(e, now_ms_());
  }
}

void UntilAnswered::Later(Entry& e, int64_t now_ms) {
  e.due_ms = now_ms + retry_ms_;
  next_due_ms_ = std::min(next_due_ms_, e.due_ms);
}

void UntilAnswered::OnReply(uint64_t key, uint64_t attempt, const InnerMsg& rsp) {
  auto it = entries_.find(key);
  // The request now waiting is left alone.
  if (it == entries_.end() || it->second.attempt != attempt) return;  // replaced or dropped meanwhile
  const int32_t code = rsp.head().error_code();
  if (code == kE500) {
    xlog::WarnF("{} {} failed on {} (E_500); sending it again in {} ms", opts_.what, key,
                Target(it->second.target_id), retry_ms_);
    Later(it->second, now_ms_());
    return;
  }
  if (code != 0) xlog::WarnF("{} {} refused by {}, code {}", opts_.what, key, Target(it->second.target_id), code);
  // Any code but E_500 is final. The entry goes before the hook runs, so the hook may send the
  // same key again.
  Erase(it);
  if (opts_.settled) opts_.settled(key, rsp);
}

void UntilAnswered::OnTimeout(uint64_t key, uint64_t attempt) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.attempt != attempt) return;
  Entry& e = it->second;
  if (opts_.target_listed && !opts_.target_listed(e.target_id)) {
    xlog::WarnF("{} {} dropped, {} is no longer listed", opts_.what, key, Target(e.target_id));
    Erase(it);
    return;
  }
  xlog::WarnF("{} {} not answered by {}, sending it again", opts_.what, key, Target(e.target_id));
  Attempt(key, e);
}

void UntilAnswered::SendDue(int64_t now_ms) {
  if (now_ms < next_due_ms_) return;
  // Reset before the attempts, because one that fails lowers it again through Later.
  next_due_ms_ = std::numeric_limits<int64_t>::max();
  std::vector<uint64_t> due;
  for (const auto& [key, e] : entries_) {
    if (e.due_ms == 0) continue;
    if (e.due_ms <= now_ms) {
      due.push_back(key);
    } else {
      next_due_ms_ = std::min(next_due_ms_, e.due_ms);
    }
  }
  // Keys are collected first and looked up again, since attempts and erasures change entries_.
  for (uint64_t key : due) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.due_ms == 0) continue;
    if (opts_.target_listed && !opts_.target_listed(it->second.target_id)) {
      xlog::WarnF("{} {} dropped, {} is no longer listed", opts_.what, key, Target(it->second.target_id));
      Erase(it);
      continue;
    }
    Attempt(key, it->second);
  }
}

void UntilAnswered::Erase(std::map<uint64_t, Entry>::iterator it) {
  order_.erase(it->second.order);
  entries_.erase(it);
}

}  // namespace cross_server_msg_sender
