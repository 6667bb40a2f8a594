// The program's cross-server sender: numbers requests, keeps reply
// callbacks with a time-out action, dispatches received messages to the
// waiting callback or to the handler registered under the payload's name,
// and answers requesters on their own subject. Owned by the logic thread:
// callbacks, handlers, dispatch and the sweep belong to it and take no lock.
// Building messages and sending without a callback (notices, replies,
// broadcasts, requests nobody waits on) are safe from any thread, as is
// the blocking send.
//
// A reply meets its callback only when it names the request's number and
// comes from the server the request went to; anything else is handled as a
// message nobody waits for. Request numbers start at a random value in
// every process, so a late reply meant for an earlier run of this program
// finds nothing. A reply that reached the bus before its time-out is
// delivered even when the logic thread only gets to it later.
//
// A request (a payload name beginning "Req", request number not 0) that no
// callback or handler takes is answered E_551, and one whose handler throws
// E_500, so the requester never waits for its time-out; notices are never
// answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "xkit_util/message_queue3/message_queue3.h"
#include "xkit_util/cross_server_msg_sender/until_answered.h"

namespace cross_server_msg_sender {

using message_queue3::InnerMsg;
using Callback = std::function<void(const InnerMsg&)>;
using OnTimeout = std::function<void()>;
using Handler = std::function<bool(const InnerMsg&)>;
using LostOfServerFunc = std::function<void(int32_t server_type, int32_t server_id)>;

inline constexpr int32_t kE500 = 9000500;
inline constexpr int32_t kE551 = 9000551;
inline constexpr int64_t kLostServerPeriodMs = 180000;

// Clocks and texts the sender reads. Defaults: the real clock for
// time-outs, the game clock for timing logs, empty error-code texts
// (programs pass the error-code table's lookup).
struct SenderEnv {
  std::function<int64_t()> real_ms;     // real clock, time-outs
  std::function<int64_t()> now_us;      // game clock, handler timing logs
  std::function<std::string(int32_t)> error_text;
  static SenderEnv Default();
};

struct CallbackInfo {
  int32_t target_type = 0;
  int32_t target_id = 0;
  InnerMsg request;
  Callback callback;
  OnTimeout on_timeout;
  int64_t create_at = 0;
  int64_t timeout_ms = 0;
};

struct LostServerInfo {
  int64_t timeout_count = 0;
  int64_t last_called_time = 0;
};

// A notice name whose send logs are thinned to one in PrintPerCount.
struct IgnoreMsgItem {
  std::string Name;
  int64_t TotalCount = 0;
  int64_t PrintPerCount = 30;
  int64_t TotalUSTimeCost = 0;
};

struct SendResult {
  const CallbackInfo* pending = nullptr;  // the registered callback, if any
  std::string error;
};

class CrossServerMsgSender {
 public:
  // Fatal at start: no queue, a time-out of 0, or an own id the message
  // head refuses (id 0 for any type but initial and controller), so the
  // Create*Msg below never return null.
  CrossServerMsgSender(int32_t server_type, int32_t server_id_in_type, std::string call_token,
                       message_queue3::MessageQueue3* queue, int64_t timeout_ms,
                       LostOfServerFunc lost = nullptr, SenderEnv env = SenderEnv::Default());
  CrossServerMsgSender(const CrossServerMsgSender&) = delete;
  CrossServerMsgSender& operator=(const CrossServerMsgSender&) = delete;
  ~CrossServerMsgSender();

  // Start-up only (before any message is dispatched or sent).
  std::string RegisterServerMsgHandle(std::string name, Handler h);
  // The same, taking the message only from the listed sender types (the
  // head's sender_id % 100). Anything else is logged at warning and has no
  // effect; a request from it is answered E_551. Sender ids are declared by
  // the sender, so this keeps stray traffic out; it is not authentication.
  std::string RegisterServerMsgHandle(std::string name, std::vector<int32_t> allowed_sender_types,
                                      Handler h);
  void AddIgnoreMsg(std::string name, int64_t print_per_count = 30);
  // Start-up only: a kind of request sent until answered (see
  // until_answered.h), named by opts.what; its resends run in the sweep and
  // wait the sender's time-out. Adding a name twice is a programming error.
  UntilAnswered& AddUntilAnswered(UntilAnsweredOptions opts);
  // The kind added under the name; null when none (logic thread).
  UntilAnswered* FindUntilAnswered(std::string_view what);

  // Any thread.
  std::unique_ptr<InnerMsg> CreateReqMsg();
  std::unique_ptr<InnerMsg> CreateRspMsg(int32_t error_code, uint32_t rsp_sequence);
  std::unique_ptr<InnerMsg> CreateSyncMsg();

  SendResult SendToLoginServer(int32_t login_idx, const InnerMsg& msg, Callback cb = nullptr,
                               OnTimeout on_timeout = nullptr);
  SendResult SendToLoginServerCallback(int32_t login_idx, const InnerMsg& msg);
  SendResult SendToGameServer(int32_t game_server_id, const InnerMsg& msg, Callback cb = nullptr,
                              OnTimeout on_timeout = nullptr);
  SendResult SendToGameServerWithoutCallback(int32_t game_server_id, const InnerMsg& msg);
  // As SendToGameServer, waiting timeout_ms for the reply instead of the
  // sender's default: for requests whose handler takes longer than most.
  SendResult SendToGameServerWithin(int32_t game_server_id, const InnerMsg& msg, int64_t timeout_ms,
                                    Callback cb, OnTimeout on_timeout);
  SendResult SendToControllerServer(const InnerMsg& msg, Callback cb = nullptr,
                                    OnTimeout on_timeout = nullptr);
  SendResult SendToControllerServerWithoutCallback(const InnerMsg& msg);
  SendResult SendToMiddleware(const InnerMsg& msg, Callback cb = nullptr,
                              OnTimeout on_timeout = nullptr);
  SendResult SendMsgToOpsServer(const InnerMsg& msg, Callback cb = nullptr,
                                OnTimeout on_timeout = nullptr);
  SendResult SendToOpsWeb(const InnerMsg& msg, Callback cb = nullptr,
                          OnTimeout on_timeout = nullptr);

  std::string BroadcastToGame(const InnerMsg& msg);
  std::string BroadcastToLogin(const InnerMsg& msg);
  std::string BroadcastToAll(const InnerMsg& msg);

  message_queue3::MessageQueue3::BlockResult BlockSendMsgToLoginServer(
      message_queue3::Deadline deadline, int32_t login_idx, const InnerMsg& msg);

  SendResult SendRsp(const InnerMsg& rsp, const InnerMsg& req);
  SendResult SendRspErrorCode(int32_t error_code, const InnerMsg& req);

  void HandlerServerMsg(const InnerMsg& msg);
  // A request its sender waits on: a "Req" payload with a request number.
  static bool IsRequest(const InnerMsg& msg, std::string_view name);
  void Update(int64_t elapsed_ms);
  void CheckTimeoutCallback();

  uint32_t Sequence() const { return sequence_.load(); }
  void SetSequence(uint32_t s) { sequence_.store(s); }
  std::size_t PendingCount() const { return temp_callback_map_.size(); }
  bool IsInited() const { return is_inited_; }

 private:
  // timeout_ms 0: the sender's default.
  SendResult Send(const std::string& subject, int32_t target_type, int32_t target_id,
                  const InnerMsg& msg, Callback cb, OnTimeout on_timeout, int64_t timeout_ms = 0);
  const CallbackInfo* SetCallbackInfo(int32_t target_type, int32_t target_id, const InnerMsg& req,
                                      Callback cb, OnTimeout on_timeout, int64_t timeout_ms);
  std::string Broadcast(const std::string& subject, const InnerMsg& msg);
  void TryCallLostOfServer(int32_t type, int32_t id);
  // Takes the callback a reply answers; null when it answers none.
  Callback TakeCallback(const InnerMsg& msg);
  // A reply to this callback reached the bus before it expired and waits
  // to be dispatched.
  bool ArrivedInTime(uint32_t seq, const CallbackInfo& info);
  // Counts a send of a thinned name; false for other names.
  bool Thinned(std::string_view name, int64_t* count, int64_t* period);

  int32_t Area() const { return queue_->LoginServerId(); }

  int32_t server_type_;
  int32_t server_id_;
  std::string token_;
  message_queue3::MessageQueue3* queue_;
  int64_t timeout_ms_;
  LostOfServerFunc lost_;
  SenderEnv env_;
  std::atomic<uint32_t> sequence_{0};
  bool is_inited_ = false;
  std::unordered_map<uint32_t, CallbackInfo> temp_callback_map_;
  // No callback expires before this (real clock, ms); answered callbacks
  // may leave it early, which costs one walk.
  int64_t next_expiry_ms_ = std::numeric_limits<int64_t>::max();
  struct Registered {
    Handler handler;
    std::vector<int32_t> allowed_types;  // empty: any sender
  };
  std::map<std::string, Registered, std::less<>> handlers_;
  // Filled at start; the counts are bumped by sends from any thread.
  struct Thin {
    IgnoreMsgItem item;
    std::atomic<int64_t> count{0};
  };
  std::map<std::string, Thin, std::less<>> ignore_;
  std::map<std::string, LostServerInfo> lost_servers_;
  std::map<std::string, std::unique_ptr<UntilAnswered>, std::less<>> until_answered_;
  // The latest replies seen on the bus thread as they arrived, overwritten
  // in turn (no allocation per message); read by the sweep. Shared with the
  // queue's arrival hook, so either may outlive the other.
  struct Arrivals {
    struct Entry {
      uint32_t seq = 0;
      int32_t sender_id = 0;
      int64_t at_ms = 0;
    };
    std::function<int64_t()> real_ms;
    std::mutex mu;
    std::array<Entry, 1024> entries{};
    std::size_t next = 0;
    void Note(const InnerMsg& msg);
  };
  std::shared_ptr<Arrivals> arrivals_;
};

}  // namespace cross_server_msg_sender
