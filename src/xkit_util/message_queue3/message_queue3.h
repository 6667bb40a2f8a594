// The program's one connection to the area's NATS server. Every message of
// a subscribed subject lands in one bounded inbound queue (50,000); the
// receive module empties it on its own thread and hands each decoded
// InnerMsg either to the blocking request waiting for it or to the
// program's receive function (which posts it to the logic module).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xkit_util/message_queue3/inner_msg_util.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace message_queue3 {

inline constexpr std::size_t kInboundCapacity = 50000;
inline constexpr std::string_view kErrTimeout = "timeout";

// Takes one decoded message; false when it could not be handled (the
// message is then logged by name, never dropped silently).
using ReceiveFunc = std::function<bool(std::unique_ptr<InnerMsg>)>;
using RawCallback = std::function<void(std::string_view payload)>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class MessageQueue3 {
 public:
  struct NewResult;
  // Connects (token auth, endless reconnection). Area 0 is fatal. A failed
  // connect returns no queue and the failure.
  static NewResult New(const std::string& url, const std::string& token,
                       std::vector<std::string> subjects, int32_t login_server_id);
  ~MessageQueue3();
  MessageQueue3(const MessageQueue3&) = delete;
  MessageQueue3& operator=(const MessageQueue3&) = delete;

  void SetInitData(RawCallback cb);
  // Decodes a payload, logs its name and head, feeds a waiting blocking
  // request or calls f.
  RawCallback OnReceiveInnerMsg(ReceiveFunc f);

  // Subscribes every base subject; a failure on any of them is fatal: a
  // server that cannot hear its own subject must not run deaf.
  std::string SubscribeBaseSubjs();
  std::string Subscribe(const std::string& subject);

  void DoCallback(std::string_view subject, std::string_view payload);

  // Publishes without waiting for the server; failure text or empty.
  std::string SendMsg(const std::string& subject, std::string_view payload);

  struct BlockResult {
    std::unique_ptr<InnerMsg> reply;
    std::string error;  // "timeout" when the deadline passed
  };
  // Publishes a request and waits for the reply whose rsp_sequence equals
  // its req_sequence (5 s without a deadline). A request number already
  // waiting is refused at once.
  BlockResult BlockSendMsg(Deadline deadline, const std::string& subject, const InnerMsg& req);

  // Receive loop of the receive module: handles queued messages one at a
  // time until StopReceiveLoop, then calls Close.
  void ReceiveLoop();
  void StopReceiveLoop();
  // Handles at most one queued message, waiting up to wait; false if none.
  bool ReceiveOne(std::chrono::milliseconds wait);

  // Drains the connection (subscriptions stop, held messages arrive), then
  // hands every queued message to final_receiver (or the receive callback)
  // on the calling thread. Runs once; later calls do nothing. A program
  // calls it from its logic module's stop, with a receiver that handles the
  // messages right there, so nothing is lost when modules stop.
  void Close(ReceiveFunc final_receiver = nullptr);

  int32_t LoginServerId() const { return login_server_id_; }
  const std::string& NatsUrl() const { return nats_url_; }
  const std::vector<std::string>& StreamNameList() const { return stream_name_list_; }
  std::size_t InboundLen();
  uint64_t DroppedInbound() const { return dropped_.load(); }

 private:
  MessageQueue3() = default;
  struct Slot;
  struct Pending;
  static void OnNatsMsg(__natsConnection*, __natsSubscription*, __natsMsg*, void*);
  bool Push(__natsMsg* m);
  __natsMsg* Pop(std::chrono::milliseconds wait);
  bool TryCallReqMap(std::unique_ptr<InnerMsg>& msg);

  std::string nats_url_;
  std::vector<std::string> stream_name_list_;
  int32_t login_server_id_ = 0;
  std::mutex callback_mu_;  // one DoCallback at a time
  RawCallback on_receive_;
  __natsConnection* conn_ = nullptr;
  std::vector<__natsSubscription*> subscriptions_;
  std::vector<std::string> subscribed_;

  // Inbound ring of raw messages (no copy of the payload).
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::vector<__natsMsg*> ring_;
  std::size_t head_ = 0, len_ = 0;
  bool q_closed_ = false;
  bool stop_loop_ = false;
  std::atomic<uint64_t> dropped_{0};

  std::mutex req_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Slot>> req_map_;

  std::mutex close_mu_;
  bool closed_ = false;
  std::mutex closed_cb_mu_;
  std::condition_variable closed_cb_cv_;
  bool conn_closed_ = false;
  friend struct ConnCallbacks;
};

struct MessageQueue3::NewResult {
  std::unique_ptr<MessageQueue3> queue;
  std::string error;
};

// The program's one queue.
MessageQueue3* MsgQueueIns();
void SetMsgQueueIns(std::unique_ptr<MessageQueue3> q);

}  // namespace message_queue3
