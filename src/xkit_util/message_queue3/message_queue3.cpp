#include "xkit_util/message_queue3/message_queue3.h"

#include <nats/nats.h>

#include <algorithm>

#include "server_kit/xlog.h"
#include "xkit_util/pprof_context/pprof_context.h"

namespace message_queue3 {

struct MessageQueue3::Slot {
  std::string subject;  // where the request went: the reply must come from there
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<InnerMsg> reply;
};

// Handled messages, freed in groups. Every free passes the message to the
// client library's collector thread and wakes it when it sleeps; freed one
// by one, that was a thread switch for about every third request. A group is
// freed at kMaxKept messages or kMaxKeptBytes of payload, whichever comes
// first, so what stays pinned between messages is small.
struct MessageQueue3::Retired {
  static constexpr std::size_t kMaxKept = 32;
  static constexpr std::size_t kMaxKeptBytes = 64 * 1024;

  std::vector<natsMsg*> msgs;
  std::size_t bytes = 0;

  Retired() = default;
  Retired(const Retired&) = delete;
  Retired& operator=(const Retired&) = delete;
  ~Retired() { Free(); }

  void Add(natsMsg* m) {
    msgs.push_back(m);
    bytes += static_cast<std::size_t>(std::max(natsMsg_GetDataLength(m), 0));
    if (msgs.size() >= kMaxKept || bytes >= kMaxKeptBytes) Free();
  }
  void Free() {
    for (auto* m : msgs) natsMsg_Destroy(m);
    msgs.clear();
    bytes = 0;
  }
};

// The delivery state of one subscription. The client delivers a
// subscription's messages on one thread at a time, so no lock.
struct MessageQueue3::Subscriber {
  MessageQueue3* queue = nullptr;
  Retired handled;

  explicit Subscriber(MessageQueue3* q) : queue(q) {}
};

struct ConnCallbacks {
  static void Disconnected(natsConnection* nc, void*) {
    const char* text = nullptr;
    natsStatus s = natsConnection_GetLastError(nc, &text);
    if (s != NATS_OK) xlog::Error("messagequeus3 disConnected abnormal", natsStatus_GetText(s), text ? text : "");
  }
  static void Reconnected(natsConnection*, void* closure) {
    xlog::Error("messagequeus3 reConnected");
    auto* q = static_cast<MessageQueue3*>(closure);
    std::function<void()> hook;
    {
      std::lock_guard lk(q->reconnected_mu_);
      hook = q->on_reconnected_;
    }
    if (!hook) return;
    try {
      hook();
    } catch (const std::exception& e) {
      xlog::Error("messagequeus3 reconnected hook error", e.what());
    }
  }
  static void Closed(natsConnection*, void* closure) {
    auto* q = static_cast<MessageQueue3*>(closure);
    std::lock_guard lk(q->closed_cb_mu_);
    q->conn_closed_ = true;
    q->closed_cb_cv_.notify_all();
  }
  static void Error(natsConnection*, natsSubscription* sub, natsStatus err, void*) {
    if (sub != nullptr) {
      const char* subj = natsSubscription_GetSubject(sub);
      xlog::ErrorF("messagequeus3 error, subj:{} {}", subj ? subj : "", natsStatus_GetText(err));
    } else {
      xlog::Error("messagequeus3 error", natsStatus_GetText(err));
    }
  }
};

namespace {
std::unique_ptr<MessageQueue3> g_ins;
}

MessageQueue3* MsgQueueIns() { return g_ins.get(); }
void SetMsgQueueIns(std::unique_ptr<MessageQueue3> q) { g_ins = std::move(q); }

MessageQueue3::NewResult MessageQueue3::New(const std::string& url, const std::string& token,
                                            std::vector<std::string> subjects,
                                            int32_t login_server_id,
                                            std::size_t inbound_capacity) {
  if (login_server_id == 0) xlog::Fatal("loginServerId is 0");
  std::unique_ptr<MessageQueue3> q(new MessageQueue3());
  q->ring_.assign(std::max<std::size_t>(inbound_capacity, 1), nullptr);
  q->queued_handled_ = std::make_unique<Retired>();
  q->nats_url_ = url;
  q->stream_name_list_ = std::move(subjects);
  q->login_server_id_ = login_server_id;
  std::string list;
  for (const auto& s : q->stream_name_list_) list += (list.empty() ? "" : " ") + s;
  xlog::Info("NewMessageQueue3", "[" + list + "]");

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts, "API AuthToken Example");
  if (s == NATS_OK && !token.empty()) s = natsOptions_SetToken(opts, token.c_str());
  // Never give up on the area's bus.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  // Each publish goes out at once: the client's default buffering holds a
  // lone message back for about a millisecond, on every hop of a request.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, ConnCallbacks::Disconnected, q.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, ConnCallbacks::Reconnected, q.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, ConnCallbacks::Closed, q.get());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, ConnCallbacks::Error, q.get());
  if (s == NATS_OK) s = natsConnection_Connect(&q->conn_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    return {nullptr, natsStatus_GetText(s)};
  }
  uint64_t cid = 0;
  s = natsConnection_GetClientID(q->conn_, &cid);
  if (s != NATS_OK) {
    xlog::Error("nats get client id error", natsStatus_GetText(s));
    return {std::move(q), natsStatus_GetText(s)};
  }
  return {std::move(q), {}};
}

MessageQueue3::~MessageQueue3() {
  Close();
  for (auto* sub : subscriptions_) natsSubscription_Destroy(sub);
  if (conn_ != nullptr) natsConnection_Destroy(conn_);
  std::lock_guard lk(q_mu_);
  for (std::size_t i = 0; i < len_; ++i) natsMsg_Destroy(ring_[(head_ + i) % ring_.size()]);
  len_ = 0;
}

void MessageQueue3::SetInitData(RawCallback cb) {
  std::lock_guard lk(callback_mu_);
  on_receive_ = std::move(cb);
}

void MessageQueue3::SetArrivalHook(ArrivalHook hook) {
  std::lock_guard lk(callback_mu_);
  on_arrival_ = std::move(hook);
}

void MessageQueue3::SetReconnectedHook(std::function<void()> hook) {
  std::lock_guard lk(reconnected_mu_);
  on_reconnected_ = std::move(hook);
}

RawCallback MessageQueue3::OnReceiveInnerMsg(ReceiveFunc f) {
  return [this, f = std::move(f)](std::string_view payload) {
    auto msg = std::make_unique<InnerMsg>();
    if (!msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      xlog::Error("OnInnerServerMsg decode error, size:", payload.size());
      return;
    }
    auto name = GetInnerProtoName(msg.get());
    // Copies: the message is handed over below and may be gone when the
    // warning is written.
    const int32_t from = msg->head().sender_id();
    const uint32_t req = msg->head().req_sequence();
    const uint32_t rsp = msg->head().rsp_sequence();
    xlog::InfoF("OnInnerServerMsg, Proto: {} size: {}, from: {} req: {} rsp: {} timestamp: {}",
                name.name, payload.size(), from, req, rsp, msg->head().timestamp());
    // Called through DoCallback, under callback_mu_.
    if (on_arrival_) on_arrival_(*msg);
    if (TryCallReqMap(msg)) return;
    if (!f || !f(std::move(msg))) {
      xlog::WarnF("OnInnerServerMsg not handled, Proto: {} from: {} req: {} rsp: {}", name.name, from,
                  req, rsp);
    }
  };
}

std::string MessageQueue3::SubscribeBaseSubjs() {
  xlog::Info("MessageQueue start Listen");
  {
    std::lock_guard lk(callback_mu_);
    if (!on_receive_) return "not init";
  }
  for (const auto& subj : stream_name_list_) {
    auto err = Subscribe(subj);
    if (!err.empty()) xlog::FatalF("Subscribe {} error: {}", subj, err);
  }
  return {};
}

std::string MessageQueue3::Subscribe(const std::string& subject) {
  if (ring_.empty()) return "message queue is nil";
  for (const auto& s : subscribed_)
    if (s == subject) return subject + " has been subscribed";
  auto subscriber = std::make_unique<Subscriber>(this);
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_Subscribe(&sub, conn_, subject.c_str(), OnNatsMsg, subscriber.get());
  if (s != NATS_OK) return natsStatus_GetText(s);
  subscribers_.push_back(std::move(subscriber));
  // The inbound queue is the buffer; the client holds more only while its
  // delivery thread handles a message itself (waiting to post it to a busy
  // logic module), within the client's own default limits.
  subscriptions_.push_back(sub);
  subscribed_.push_back(subject);
  natsConnection_FlushTimeout(conn_, 10000);
  return {};
}

void MessageQueue3::OnNatsMsg(natsConnection*, natsSubscription* sub, natsMsg* m, void* closure) {
  auto& subscriber = *static_cast<Subscriber*>(closure);
  auto* q = subscriber.queue;
  if (q->TakeInline()) {
    // Nothing queued and nothing being handled: this delivery thread handles
    // the message itself, which spares a thread hand-over on every hop of a
    // request (order and one-at-a-time hold, see TakeInline).
    q->Deliver(m);
    q->Handled();
    subscriber.handled.Add(m);
    return;
  }
  if (q->Push(m) == PushResult::kFull) {
    // One warning when an overflow starts (an error record with the count
    // follows when it ends), not one record per dropped message.
    const char* subj = natsSubscription_GetSubject(sub);
    bool first;
    {
      std::lock_guard lk(q->q_mu_);
      first = !q->overflow_;
      if (first) {
        q->overflow_ = true;
        q->overflow_count_ = 0;
        q->overflow_subject_ = subj ? subj : "";
      }
      ++q->overflow_count_;
    }
    q->dropped_.fetch_add(1);
    if (first) xlog::WarnF("messagequeus3 inbound queue full, dropping messages, subj:{}", subj ? subj : "");
  }
}

MessageQueue3::PushResult MessageQueue3::Push(natsMsg* m) {
  std::lock_guard lk(q_mu_);
  PushResult r = q_closed_ ? PushResult::kClosed : len_ == ring_.size() ? PushResult::kFull : PushResult::kOk;
  if (r != PushResult::kOk) {
    natsMsg_Destroy(m);
    return r;
  }
  ring_[(head_ + len_) % ring_.size()] = m;
  ++len_;
  // While a message is being handled the waiter could not take this one;
  // the end of that message wakes it (a futex call per message otherwise).
  if (!handling_) q_cv_.notify_one();
  return r;
}

// Called with q_mu_ held; releases it to log.
void MessageQueue3::EndOverflowEpisode(std::unique_lock<std::mutex>& lk) {
  if (!overflow_) return;
  overflow_ = false;
  uint64_t count = overflow_count_;
  std::string subj = std::move(overflow_subject_);
  lk.unlock();
  // "... Slow Consumer, messages dropped: <count>"
  xlog::ErrorF("messagequeus3 error, subj:{} {}: {}", subj, natsStatus_GetText(NATS_SLOW_CONSUMER), count);
}

bool MessageQueue3::TakeInline() {
  std::lock_guard lk(q_mu_);
  // Only while a receive loop runs (it would take the message at once
  // anyway), never once a stop was asked, and only with an empty queue and
  // nobody handling: so messages are still handled one at a time and in
  // the order they reached the queue.
  if (q_closed_ || !loop_running_ || stop_loop_ || len_ > 0 || handling_) return false;
  handling_ = true;
  handler_thread_ = std::this_thread::get_id();
  return true;
}

void MessageQueue3::Handle(natsMsg* m) {
  Deliver(m);
  // Handlers run one at a time (the handling flag), so they share this.
  queued_handled_->Add(m);
  Handled();
}

void MessageQueue3::Deliver(natsMsg* m) {
  DoCallback(natsMsg_GetSubject(m),
             std::string_view(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m))));
}

void MessageQueue3::Handled() {
  uint64_t count;
  std::function<void(uint64_t)> after;
  {
    std::lock_guard lk(q_mu_);
    count = ++handled_;
    after = after_each_;
  }
  // Still this message's turn: a stop that waits for it returns only once
  // its count has been reported.
  if (after) after(count);
  std::lock_guard lk(q_mu_);
  handling_ = false;
  handler_thread_ = {};
  // Wake only a side that can go on: a receiver when something is queued
  // (an empty queue would send it straight back to sleep), a stop waiting
  // for this message once a stop was asked.
  if (len_ > 0) q_cv_.notify_all();
  if (stop_loop_) loop_done_cv_.notify_all();
}

natsMsg* MessageQueue3::Pop(std::chrono::milliseconds wait) {
  std::unique_lock lk(q_mu_);
  if (wait.count() > 0) q_cv_.wait_for(lk, wait, [&] { return (len_ > 0 && !handling_) || stop_loop_; });
  if (len_ == 0 || handling_) return nullptr;
  handling_ = true;
  handler_thread_ = std::this_thread::get_id();
  natsMsg* m = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --len_;
  // Back below half: the episode is over (no flapping at the brim).
  if (overflow_ && len_ <= ring_.size() / 2) EndOverflowEpisode(lk);
  return m;
}

std::size_t MessageQueue3::InboundLen() {
  std::lock_guard lk(q_mu_);
  return len_;
}

void MessageQueue3::DoCallback(std::string_view /*subject*/, std::string_view payload) {
  std::lock_guard lk(callback_mu_);
  if (!on_receive_) return;
  try {
    on_receive_(payload);
  } catch (const std::exception& e) {
    xlog::Error("DoCallback error", e.what());
  } catch (...) {
    xlog::Error("DoCallback error", "unknown");
  }
}

bool MessageQueue3::ReceiveOne(std::chrono::milliseconds wait) {
  natsMsg* m = Pop(wait);
  if (m == nullptr) return false;
  Handle(m);
  return true;
}

void MessageQueue3::ReceiveLoop(const std::function<void(uint64_t)>& after_each) {
  {
    std::lock_guard lk(q_mu_);
    if (stop_loop_ || loop_running_) return;
    loop_running_ = true;
    loop_thread_ = std::this_thread::get_id();
    after_each_ = after_each;
    handled_ = 0;
  }
  while (true) {
    {
      std::lock_guard lk(q_mu_);
      if (stop_loop_) break;
    }
    ReceiveOne(std::chrono::milliseconds(200));
  }
  std::unique_lock lk(q_mu_);
  // A message a delivery thread is handling still reports its count, unless
  // its handler is the one waiting for this loop to end.
  loop_done_cv_.wait(lk, [&] { return !handling_ || stop_from_handler_; });
  loop_running_ = false;
  after_each_ = nullptr;
  loop_done_cv_.notify_all();
}

void MessageQueue3::StopReceiveLoop() {
  std::unique_lock lk(q_mu_);
  stop_loop_ = true;
  q_cv_.notify_all();
  // Asked from inside the loop (a receive function): it ends after this message.
  const auto me = std::this_thread::get_id();
  if (loop_thread_ == me) return;
  // Wait for the loop and for a message a delivery thread is handling
  // (unless that is the caller itself, which the loop then does not wait for).
  const bool from_handler = handling_ && handler_thread_ == me;
  if (from_handler) {
    stop_from_handler_ = true;
    loop_done_cv_.notify_all();
  }
  loop_done_cv_.wait(lk, [&] { return !loop_running_ && (!handling_ || handler_thread_ == me); });
  if (from_handler) stop_from_handler_ = false;
}

bool MessageQueue3::Stopping() {
  std::lock_guard lk(q_mu_);
  return stop_loop_;
}

std::string MessageQueue3::SendMsg(const std::string& subject, std::string_view payload) {
  pprof_context::IncreaseSendInnerMsg();
  natsStatus s = natsConnection_Publish(conn_, subject.c_str(), payload.data(),
                                        static_cast<int>(payload.size()));
  return s == NATS_OK ? std::string() : std::string(natsStatus_GetText(s));
}

bool MessageQueue3::TryCallReqMap(std::unique_ptr<InnerMsg>& msg) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(req_mu_);
    auto it = req_map_.find(msg->head().rsp_sequence());
    if (it == req_map_.end()) return false;
    slot = it->second;
  }
  // A number is not enough: only the server asked may answer.
  if (SubjectOfSender(login_server_id_, msg->head().sender_id()) != slot->subject) {
    xlog::WarnF("BlockSendMsg reply from a server not asked, dropped, from: {} rsp: {} asked: {}",
                msg->head().sender_id(), msg->head().rsp_sequence(), slot->subject);
    return true;
  }
  bool first = false;
  {
    std::lock_guard lk(slot->mu);
    if (!slot->reply) {
      slot->reply = std::move(msg);
      first = true;
    }
  }
  // Signalled after the unlock, so the woken waiter does not block on the
  // lock still held here; the slot lives on in `slot` if it has given up.
  if (first) slot->cv.notify_one();
  // A second reply for the same number is dropped, as the slot holds one.
  return true;
}

MessageQueue3::BlockResult MessageQueue3::BlockSendMsg(Deadline deadline,
                                                       const std::string& subject,
                                                       const InnerMsg& req) {
  const uint32_t seq = req.head().req_sequence();
  if (seq == 0) {
    xlog::Error("BlockSendMsg ReqSequence is nil", subject, Stringify(req));
    return {};
  }
  pprof_context::IncreaseSendInnerMsg();
  std::string bytes;
  if (!req.SerializeToString(&bytes)) {
    std::string err = "serialize error";
    xlog::WarnF("BlockSendMsg toQueueName: {}, error: {} msg: {}", subject, err, Stringify(req));
    return {nullptr, err};
  }
  auto until = deadline.value_or(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto slot = std::make_shared<Slot>();
  slot->subject = subject;
  {
    std::lock_guard lk(req_mu_);
    if (!req_map_.emplace(seq, slot).second) {
      // The first waiter keeps its number; this request cannot be matched.
      xlog::Warn("addToReqMap Error, repeat reqId", seq);
      return {nullptr, "repeat reqId"};
    }
  }
  auto remove = [&] {
    std::lock_guard lk(req_mu_);
    req_map_.erase(seq);
  };
  natsStatus s = natsConnection_Publish(conn_, subject.c_str(), bytes.data(),
                                        static_cast<int>(bytes.size()));
  if (s != NATS_OK) {
    remove();
    return {nullptr, natsStatus_GetText(s)};
  }
  BlockResult r;
  {
    std::unique_lock lk(slot->mu);
    if (slot->cv.wait_until(lk, until, [&] { return slot->reply != nullptr; })) {
      r.reply = std::move(slot->reply);
    } else {
      r.error = std::string(kErrTimeout);
    }
  }
  remove();
  return r;
}

bool MessageQueue3::Connected() const {
  return conn_ != nullptr && natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED;
}

void MessageQueue3::StopAndDrain(ReceiveFunc final_receiver) {
  {
    std::lock_guard lk(close_mu_);
    if (drained_) return;
    drained_ = true;
  }
  // Nobody else takes messages from here on: each is handed over once.
  StopReceiveLoop();
  if (!Connected()) {
    // A drain would wait on a server that cannot answer, and the caller's
    // final saves wait behind it: stop the deliveries at once instead.
    // Requests not yet delivered get no reply, so none is answered and lost.
    if (!subscriptions_.empty()) {
      xlog::Warn("MessageQueue3 stop while the bus is not connected: subscriptions closed undrained");
    }
    for (auto* sub : subscriptions_) natsSubscription_Unsubscribe(sub);
  } else {
    // All subscriptions drain side by side under one deadline; one not done
    // by then is closed and its undelivered messages get no reply.
    const auto deadline = std::chrono::steady_clock::now() + kStopDrainBudget;
    std::vector<natsSubscription*> draining;
    for (auto* sub : subscriptions_) {
      if (natsSubscription_DrainTimeout(sub, kStopDrainBudget.count()) == NATS_OK) draining.push_back(sub);
    }
    for (auto* sub : draining) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      natsStatus s = natsSubscription_WaitForDrainCompletion(sub, std::max<int64_t>(1, left.count()));
      if (s != NATS_OK) xlog::Error("MessageQueue3 subscription drain error", natsStatus_GetText(s));
    }
  }
  std::size_t left;
  {
    std::unique_lock lk(q_mu_);
    q_closed_ = true;
    left = len_;
    q_cv_.notify_all();
  }
  if (left == 0) {
    xlog::Info("MessageQueue2 OnServerClosed Len(m.Channel) == 0");
  } else {
    xlog::Info("MessageQueue2 OnServerClosed Len", left);
    if (final_receiver) SetInitData(OnReceiveInnerMsg(std::move(final_receiver)));
    while (ReceiveOne(std::chrono::milliseconds(0))) {
    }
  }
  std::unique_lock lk(q_mu_);
  EndOverflowEpisode(lk);
}

void MessageQueue3::Close(ReceiveFunc final_receiver) {
  StopAndDrain(std::move(final_receiver));
  {
    std::lock_guard lk(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  xlog::Debug("Close MessageQueue3");
  if (conn_ != nullptr) {
    // Draining flushes what was sent during the stop; with the bus away
    // there is nothing it could flush, only time to lose.
    natsStatus s = Connected() ? natsConnection_DrainTimeout(conn_, 10000) : NATS_NOT_YET_CONNECTED;
    if (s == NATS_NOT_YET_CONNECTED) {
      xlog::Warn("MessageQueue3 closed while the bus is not connected: unsent messages dropped");
      natsConnection_Close(conn_);
    } else if (s != NATS_OK) {
      xlog::Error("MessageQueue3 drain error", natsStatus_GetText(s));
      natsConnection_Close(conn_);
    }
    std::unique_lock lk(closed_cb_mu_);
    closed_cb_cv_.wait_for(lk, std::chrono::seconds(15), [&] { return conn_closed_; });
  }
}

}  // namespace message_queue3
