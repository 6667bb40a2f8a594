// The program's one connection to the area's NATS server. Every message of
// a subscribed subject lands in one bounded inbound queue (50,000); the
// receive module empties it on its own thread and hands each decoded
// InnerMsg either to the blocking request waiting for it or to the
// program's receive function (which posts it to the logic module).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "xkit_util/message_queue3/inner_msg_util.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace message_queue3 {

inline constexpr std::size_t kInboundCapacity = 50000;
inline constexpr std::string_view kErrTimeout = "timeout";
// How long a stop waits for the subscriptions' drain, all of them together.
inline constexpr std::chrono::milliseconds kStopDrainBudget{2000};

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
  // `inbound_capacity` is for tests; programs keep the default.
  static NewResult New(const std::string& url, const std::string& token,
                       std::vector<std::string> subjects, int32_t login_server_id,
                       std::size_t inbound_capacity = kInboundCapacity);
  ~MessageQueue3();
  MessageQueue3(const MessageQueue3&) = delete;
  MessageQueue3& operator=(const MessageQueue3&) = delete;

  void SetInitData(RawCallback cb);
  // Sees every decoded message on the bus thread as it arrives, before it
  // is handed on (the cross-server sender notes when replies came in).
  using ArrivalHook = std::function<void(const InnerMsg&)>;
  void SetArrivalHook(ArrivalHook hook);
  // Runs on the bus client's thread after each reconnection, once the
  // subscriptions are back: what was published meanwhile is gone, so the
  // program reloads what it holds from others. Set at start.
  void SetReconnectedHook(std::function<void()> hook);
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
  // its req_sequence and whose sender is the server of `subject` (5 s
  // without a deadline). A request number already waiting is refused at once.
  BlockResult BlockSendMsg(Deadline deadline, const std::string& subject, const InnerMsg& req);

  // Receive loop of the receive module: handles queued messages one at a
  // time, in arrival order, until StopReceiveLoop. While it runs, a message
  // that finds the queue empty and nothing being handled is handled at once
  // on the bus client's delivery thread (one thread hand-over less per hop
  // of a request). `after_each` (optional) runs after every message with the
  // running count.
  void ReceiveLoop(const std::function<void(uint64_t handled)>& after_each = nullptr);
  // Asks the loop to end and waits until it has (at once when none runs).
  // A receive function that waits (for room in the logic module's queue)
  // must give up when Stopping() turns true, or this waits with it.
  void StopReceiveLoop();
  bool Stopping();
  // Handles at most one queued message, waiting up to wait; false if none.
  bool ReceiveOne(std::chrono::milliseconds wait);

  // The one stop-and-drain: stops and joins the receive loop, drains every
  // subscription (no new deliveries; what the client holds arrives) within
  // kStopDrainBudget in all, or, while the bus is not connected, closes them
  // at once; then hands every queued message, in order, to final_receiver
  // (or the receive callback) on the calling thread. Runs once; later calls
  // do nothing. The connection stays open for sending.
  void StopAndDrain(ReceiveFunc final_receiver = nullptr);
  // StopAndDrain (when not done yet), then drains and closes the connection
  // (closes it at once while the bus is not connected). Runs once; later
  // calls do nothing.
  void Close(ReceiveFunc final_receiver = nullptr);
  bool Connected() const;

  int32_t LoginServerId() const { return login_server_id_; }
  const std::string& NatsUrl() const { return nats_url_; }
  const std::vector<std::string>& StreamNameList() const { return stream_name_list_; }
  std::size_t InboundLen();
  uint64_t DroppedInbound() const { return dropped_.load(); }

 private:
  MessageQueue3() = default;
  struct Slot;
  struct Pending;
  struct Retired;
  struct Subscriber;
  static void OnNatsMsg(__natsConnection*, __natsSubscription*, __natsMsg*, void*);
  enum class PushResult { kOk, kFull, kClosed };
  PushResult Push(__natsMsg* m);
  __natsMsg* Pop(std::chrono::milliseconds wait);
  bool TakeInline();
  // Handle = Deliver (the receive callback), free, Handled (the count and
  // the wake-ups of whoever waits for the message to be done).
  void Handle(__natsMsg* m);
  void Deliver(__natsMsg* m);
  void Handled();
  bool TryCallReqMap(std::unique_ptr<InnerMsg>& msg);
  void EndOverflowEpisode(std::unique_lock<std::mutex>& lk);

  std::string nats_url_;
  std::vector<std::string> stream_name_list_;
  int32_t login_server_id_ = 0;
  std::mutex callback_mu_;  // one DoCallback at a time
  RawCallback on_receive_;
  ArrivalHook on_arrival_;  // under callback_mu_
  std::mutex reconnected_mu_;
  std::function<void()> on_reconnected_;
  __natsConnection* conn_ = nullptr;
  std::vector<__natsSubscription*> subscriptions_;
  // One per subscription, the closure of its delivery callback.
  std::vector<std::unique_ptr<Subscriber>> subscribers_;
  std::vector<std::string> subscribed_;

  // Inbound ring of raw messages (no copy of the payload).
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::vector<__natsMsg*> ring_;
  std::size_t head_ = 0, len_ = 0;
  // Messages handled from the ring; see Retired.
  std::unique_ptr<Retired> queued_handled_;
  bool q_closed_ = false;
  bool stop_loop_ = false;
  bool loop_running_ = false;
  std::thread::id loop_thread_;
  // One message is handled at a time, by the loop or by a delivery thread.
  bool handling_ = false;
  std::thread::id handler_thread_;
  // The handler of the message being handled is inside StopReceiveLoop.
  bool stop_from_handler_ = false;
  uint64_t handled_ = 0;
  std::function<void(uint64_t)> after_each_;
  std::condition_variable loop_done_cv_;
  std::atomic<uint64_t> dropped_{0};
  // One overflow episode: from the first drop until the queue is back below
  // half its capacity; it ends with one error record giving the count.
  bool overflow_ = false;
  uint64_t overflow_count_ = 0;
  std::string overflow_subject_;

  std::mutex req_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Slot>> req_map_;

  std::mutex close_mu_;
  bool drained_ = false;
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
