// Requests that must arrive: each is sent again until its peer answers it.
//
// A time-out sends it again at once (the wait was the time-out); a send that
// fails at once, or an E_500 reply (the peer's handler failed and may get
// past it next time), sends it again one time-out later. Any other reply
// settles it: 0 as done, another code as refused for good, with a warning.
// A message under a key that is still waiting replaces it (a newer status
// change); replies to the replaced one are ignored. Past the cap the oldest
// is no longer sent, with a warning; each resend is a warning too.
//
// Owned by the program's sender and driven by its sweep; logic thread only.
// What must also survive a restart is stored by its owner with the record
// that caused it, sent again after the start, and cleared when settled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "xkit_util/message_queue3/message_queue3.h"

namespace cross_server_msg_sender {

class CrossServerMsgSender;

struct UntilAnsweredOptions {
  std::string what;         // names the messages in log lines ("wallet binding")
  int32_t target_type = 0;  // inner_proto::LoginServer or GameServer
  std::size_t cap = 10000;  // messages waiting at most
  // False drops a message before it is sent again (its server is no longer
  // listed). Unset: always sent again.
  std::function<bool(int32_t target_id)> target_listed;
  // Once a message is settled: its key and the reply (code 0 or a refusal).
  std::function<void(uint64_t key, const message_queue3::InnerMsg& reply)> settled;
};

class UntilAnswered {
 public:
  // retry_ms: the pause after a failed send or an E_500 reply, on now_ms
  // (the sender's clock of time-outs).
  UntilAnswered(CrossServerMsgSender& sender, UntilAnsweredOptions opts, int64_t retry_ms,
                std::function<int64_t()> now_ms);
  UntilAnswered(const UntilAnswered&) = delete;
  UntilAnswered& operator=(const UntilAnswered&) = delete;

  const std::string& What() const { return opts_.what; }
  // Sends body as a request to the target and keeps it until answered.
  void Send(uint64_t key, int32_t target_id, inner_proto::InnerMsgBody body);
  bool Waiting(uint64_t key) const { return entries_.contains(key); }
  std::size_t Size() const { return entries_.size(); }
  // Sends again what waits for its pause to end (the sender's sweep).
  void SendDue(int64_t now_ms);

 private:
  struct Entry {
    int32_t target_id = 0;
    inner_proto::InnerMsgBody body;
    uint64_t order = 0;    // position in order_, oldest first
    uint64_t attempt = 0;  // replies and time-outs of older attempts are ignored
    int64_t due_ms = 0;    // 0: waiting for a reply
  };
  void Attempt(uint64_t key, Entry& e);
  void OnReply(uint64_t key, uint64_t attempt, const message_queue3::InnerMsg& rsp);
  void OnTimeout(uint64_t key, uint64_t attempt);
  void Later(Entry& e, int64_t now_ms);
  void Erase(std::map<uint64_t, Entry>::iterator it);
  std::string Target(int32_t id) const;

  CrossServerMsgSender& sender_;
  UntilAnsweredOptions opts_;
  int64_t retry_ms_;
  std::function<int64_t()> now_ms_;
  std::map<uint64_t, Entry> entries_;
  std::map<uint64_t, uint64_t> order_;  // order -> key
  uint64_t next_order_ = 0;
  uint64_t next_attempt_ = 0;
  int64_t next_due_ms_ = std::numeric_limits<int64_t>::max();
  bool sending_ = false;  // a failed send runs its time-out action inside the send
};

}  // namespace cross_server_msg_sender
