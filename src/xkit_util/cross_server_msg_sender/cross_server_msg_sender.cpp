/*
 * Sends protobuf messages to other servers over a queue and routes what comes back on the logic
 * thread. A send serialises and publishes the message first, then stores its callback under the
 * request number; a reply takes that callback out again, while other messages go to a handler
 * chosen by payload name. A sweep, run by Update and before each dispatched message, expires
 * stored callbacks against the real clock. The queue's arrival hook notes when replies reached the
 * bus, under a separate lock, so the sweep can tell a late reply from one merely waiting to be
 * dispatched.
 */
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

#include <sys/random.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "server_kit/time_util.h"
#include "server_kit/xlog.h"

namespace cross_server_msg_sender {
namespace mq = message_queue3;

namespace {
// Plain int32_t copies of the protocol's server types, so they can be compared with sender_id %
// 100 and used as switch labels without casts.
enum : int32_t {
  kLogin = inner_proto::LoginServer,
  kGame = inner_proto::GameServer,
  kController = inner_proto::ControllerServer,
  kMiddleware = inner_proto::GameMiddleware,
  kOps = inner_proto::OpsServer,
  kOpsWeb = inner_proto::OpsWeb,
};

// A callback whose timely reply has not been dispatched yet is kept this
// long past its time-out, not forever (the message may have been lost).
constexpr int64_t kUndispatchedGraceMs = 60000;

// Whether a reply with this sender id comes from the callback's server:
// login and game servers by type and id, the others (one subject per
// area) by type.
bool FromTarget(const CallbackInfo& info, int32_t sender_id) {
  // A sender id packs both parts as id * 100 + type: 1203 is type 3, id 12. The id part counts for
  // login and game servers, because each of those has its own subject.
  if (sender_id % 100 != info.target_type) return false;
  if (info.target_type == kLogin || info.target_type == kGame) return sender_id / 100 == info.target_id;
  return true;
}

// A random first request number, so that the numbers of this run do not meet
// those of an earlier one still answered on the bus.
uint32_t RandomSequenceBase() {
  // A failed or short getrandom falls back to the steady clock's tick count, cut to 32 bits, so
  // start-up does not depend on the system call.
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return v;
}

// The last real-clock millisecond at which the callback has not expired.
int64_t ExpiresAt(const CallbackInfo& info) {
  // Created at 1000 with a time-out of 5000, a callback is still live at 6000 and expired at 6001.
  // A very large time-out would overflow the sum, so it is capped at the largest int64_t and such
  // a callback never expires.
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  return info.timeout_ms > 0 && info.create_at > kNever - info.timeout_ms ? kNever
                                                                       : info.create_at + info.timeout_ms;
}

}  // namespace

// Both clocks are plain function pointers wrapped in std::function, so a program or a test can
// replace them one by one before passing the struct to the constructor.
SenderEnv SenderEnv::Default() {
  SenderEnv e;
  e.real_ms = time_util::GetRealMilliSecond;
  e.now_us = time_util::NowMicroSecond;
  e.error_text = [](int32_t) { return std::string(); };
  return e;
}

// The queue is borrowed, not owned, and is used by every send, so it has to stay alive as long as
// messages are sent through this object. The checks in the body run before the hook is installed.
CrossServerMsgSender::CrossServerMsgSender(int32_t server_type, int32_t server_id_in_type,
                                           std::string call_token, mq::MessageQueue3* queue,
                                           int64_t timeout_ms, LostOfServerFunc lost,
                                           SenderEnv env)
    : server_type_(server_type),
      server_id_(server_id_in_type),
      token_(std::move(call_token)),
      queue_(queue),
      timeout_ms_(timeout_ms),
      lost_(std::move(lost)),
      env_(std::move(env)) {
  if (queue_ == nullptr) xlog::Fatal("msgQueueIns is nil");
  if (timeout_ms_ == 0) xlog::Fatal("defaultCrossMsgTimeoutMillisecond is 0");
  // The same rule the head builder applies, checked once here instead of
  // failing every message later.
  if (!(server_type_ == inner_proto::HttpInitialServer || server_type_ == inner_proto::ControllerServer ||
        server_id_ != 0)) {
    xlog::FatalF("CrossServerMsgSender: server type {} needs an own id other than 0", server_type_);
  }
  // CreateReqMsg adds one before using the value, so the first request carries base + 1, not the
  // base itself.
  sequence_.store(RandomSequenceBase());
  // The hook holds its own shared_ptr and its own copy of the clock, and never touches the sender
  // itself. It can therefore still run after the sender is destroyed, which matters because the
  // destructor does not take the hook back.
  arrivals_ = std::make_shared<Arrivals>();
  arrivals_->real_ms = env_.real_ms;
  queue_->SetArrivalHook([log = arrivals_](const InnerMsg& m) { log->Note(m); });
}

CrossServerMsgSender::~CrossServerMsgSender() = default;

// The new object keeps a reference to this sender, and the returned reference stays valid while
// the sender lives: the object sits behind a unique_ptr and is not removed from the map.
UntilAnswered& CrossServerMsgSender::AddUntilAnswered(UntilAnsweredOptions opts) {
  if (until_answered_.contains(opts.what)) xlog::Panic("AddUntilAnswered Repeat", opts.what);
  // The name is copied out first because opts is moved into the new object on the next line.
  std::string name = opts.what;
  auto q = std::make_unique<UntilAnswered>(*this, std::move(opts), timeout_ms_, env_.real_ms);
  return *until_answered_.emplace(std::move(name), std::move(q)).first->second;
}

UntilAnswered* CrossServerMsgSender::FindUntilAnswered(std::string_view what) {
  auto it = until_answered_.find(what);
  return it == until_answered_.end() ? nullptr : it->second.get();
}

// Runs in the queue's arrival hook, not in dispatch, so it touches nothing but this struct, under
// its mutex. Messages that answer no request are skipped before the clock is read or the lock
// taken, which saves the ring for replies.
void CrossServerMsgSender::Arrivals::Note(const InnerMsg& msg) {
  const auto& h = msg.head();
  if (h.rsp_sequence() == 0) return;
  const int64_t now = real_ms();
  std::lock_guard lk(mu);
  entries[next] = Entry{h.rsp_sequence(), h.sender_id(), now};
  // The ring holds 1024 replies; the next one overwrites the oldest. If a reply is overwritten
  // before its callback is swept past its expiry, ArrivedInTime no longer finds it and the
  // callback counts as timed out.
  next = (next + 1) % entries.size();
}

// Matches number, sender and time together. The lower bound create_at keeps out an old entry that
// happens to carry the same number, and the upper bound is the same inclusive limit the sweep
// uses.
bool CrossServerMsgSender::ArrivedInTime(uint32_t seq, const CallbackInfo& info) {
  const int64_t expires = ExpiresAt(info);
  std::lock_guard lk(arrivals_->mu);
  return std::any_of(arrivals_->entries.begin(), arrivals_->entries.end(), [&](const Arrivals::Entry& a) {
    return a.seq == seq && a.at_ms >= info.create_at && a.at_ms <= expires && FromTarget(info, a.sender_id);
  });
}

// Used for every kind of reply, with or without an error code or a body. Number 0 means the
// message answers nothing, so it returns before any lookup.
Callback CrossServerMsgSender::TakeCallback(const InnerMsg& msg) {
  const auto& h = msg.head();
  if (h.rsp_sequence() == 0) return nullptr;
  auto it = temp_callback_map_.find(h.rsp_sequence());
  if (it == temp_callback_map_.end()) return nullptr;
  // A wrong sender leaves the entry in place, so the real server can still answer until the
  // time-out.
  if (!FromTarget(it->second, h.sender_id())) {
    xlog::WarnF("HandlerServerMsg reply from a server not asked, from: {} rsp: {} asked: {}-{}", h.sender_id(),
                h.rsp_sequence(), it->second.target_type, it->second.target_id);
    return nullptr;
  }
  // The entry is erased before the caller runs the callback. The callback may then send new
  // requests, which change this map, and a second copy of the same reply finds nothing to run.
  auto cb = std::move(it->second.callback);
  temp_callback_map_.erase(it);
  return cb;
}

// The empty list means that any sender type is accepted.
std::string CrossServerMsgSender::RegisterServerMsgHandle(std::string name, Handler h) {
  return RegisterServerMsgHandle(std::move(name), {}, std::move(h));
}

// Returns the name it was given, so a caller can keep it. A second handler for the same name
// panics instead of silently replacing the first.
std::string CrossServerMsgSender::RegisterServerMsgHandle(std::string name,
                                                          std::vector<int32_t> allowed_sender_types,
                                                          Handler h) {
  if (handlers_.contains(name)) xlog::Panic("RegisterServerMsgHandle Repeat", name);
  handlers_[name] = Registered{std::move(h), std::move(allowed_sender_types)};
  return name;
}

// A count of zero or less becomes 30. The senders compute count % period, so a stored 0 would
// divide by zero.
void CrossServerMsgSender::AddIgnoreMsg(std::string name, int64_t print_per_count) {
  auto& t = ignore_[name];
  t.item.Name = std::move(name);
  t.item.PrintPerCount = print_per_count > 0 ? print_per_count : 30;
}

// Safe from several threads because fetch_add hands each caller a different number.
std::unique_ptr<InnerMsg> CrossServerMsgSender::CreateReqMsg() {
  uint32_t seq = sequence_.fetch_add(1) + 1;
  // On wrap-around the first add gives 4294967295 + 1 = 0, so a second add is made and the request
  // gets 1.
  if (seq == 0) seq = sequence_.fetch_add(1) + 1;  // 0 means "no request"
  return mq::CreateInnerMsg(token_, server_type_, server_id_, 0, seq, 0);
}

// The request number is 0, so the receiver does not see this message as a request; rsp_sequence is
// what the requester looks its callback up by.
std::unique_ptr<InnerMsg> CrossServerMsgSender::CreateRspMsg(int32_t error_code,
                                                             uint32_t rsp_sequence) {
  return mq::CreateInnerMsg(token_, server_type_, server_id_, error_code, 0, rsp_sequence);
}

// Both numbers are 0: the message neither asks for a reply nor answers one.
std::unique_ptr<InnerMsg> CrossServerMsgSender::CreateSyncMsg() {
  return mq::CreateInnerMsg(token_, server_type_, server_id_, 0, 0, 0);
}

// Looks the name up without a lock, which holds only because the map is filled at start-up and
// afterwards just the atomic counts change. When it returns false, count and period are left as
// the caller set them.
bool CrossServerMsgSender::Thinned(std::string_view name, int64_t* count, int64_t* period) {
  auto it = ignore_.find(name);
  if (it == ignore_.end()) return false;
  *count = it->second.count.fetch_add(1, std::memory_order_relaxed) + 1;
  *period = it->second.item.PrintPerCount;
  return true;
}

namespace {
// Each thread serialises into its own buffer: sends may come from any thread.
std::string& SendBuffer() {
  // The string keeps its capacity between sends, so later messages on the same thread seldom
  // allocate. Its content lasts only until the next send or broadcast on that thread.
  thread_local std::string buf;
  return buf;
}
}  // namespace

// Shared path of all the non-blocking SendTo methods. With a callback it must run on the logic
// thread, since the callback map has no lock; without one it leaves the map alone.
SendResult CrossServerMsgSender::Send(const std::string& subject, int32_t target_type,
                                      int32_t target_id, const InnerMsg& msg, Callback cb,
                                      OnTimeout on_timeout, int64_t timeout_ms) {
  auto name = mq::GetInnerProtoName(&msg).name;
  int64_t count = 0, period = 1;
  int32_t ec = msg.head().error_code();
  if (Thinned(name, &count, &period)) {
    // With a period of 30, the 30th, 60th and 90th sends are logged and the others are silent.
    if (count % period == 0) xlog::Debug("Start Send", subject, name, "totalCount:", count);
  } else if (ec != 0) {
    xlog::DebugF("Start SendTo {}: errorCode:{} ({})  proto: {}", subject, ec, env_.error_text(ec),
                 name);
  } else {
    xlog::DebugF("Start SendTo {}: proto: {}", subject, name);
  }
  // A failed send runs the time-out action at once, before Send returns, so the caller's cleanup
  // happens on this path too. No callback is stored, and the lost-server hook is not called.
  auto fail = [&](const std::string& err) {
    if (on_timeout) on_timeout();
    xlog::ErrorF("Send {} error:{}, msg: {}", subject, err, mq::Stringify(msg));
    return SendResult{nullptr, err};
  };
  std::string& buf = SendBuffer();
  if (!msg.SerializeToString(&buf)) return fail("serialize error");
  auto err = queue_->SendMsg(subject, buf);
  if (!err.empty()) return fail(err);
  // The callback is stored only after the queue took the message. A reply cannot be dispatched in
  // between, because dispatch happens on this same logic thread. A time-out of zero or less
  // selects the sender's default.
  return {SetCallbackInfo(target_type, target_id, msg, std::move(cb), std::move(on_timeout),
                          timeout_ms > 0 ? timeout_ms : timeout_ms_),
          {}};
}

const CallbackInfo* CrossServerMsgSender::SetCallbackInfo(int32_t target_type, int32_t target_id,
                                                          const InnerMsg& req, Callback cb,
                                                          OnTimeout on_timeout,
                                                          int64_t timeout_ms) {
  if (!cb) return nullptr;
  // A missing time-out action is logged but the callback is still stored; the sweep checks for
  // null before calling it.
  if (!on_timeout) xlog::Error("SetCallbackInfo onTimeout is nil");
  uint32_t seq = req.head().req_sequence();
  // A callback under number 0 could never be reached, because TakeCallback ignores replies with
  // that number.
  if (seq == 0) {
    xlog::Error("SetCallbackInfo");
    return nullptr;
  }
  CallbackInfo info;
  info.target_type = target_type;
  info.target_id = target_id;
  // A full copy, since the sweep logs the request at time-out, when the caller's message may be
  // gone.
  info.request = req;
  info.callback = std::move(cb);
  info.on_timeout = std::move(on_timeout);
  info.create_at = env_.real_ms();
  info.timeout_ms = timeout_ms;
  // Keeps the sweep's early exit correct: without this, a new callback with a shorter time-out
  // than the others would be noticed too late.
  next_expiry_ms_ = std::min(next_expiry_ms_, ExpiresAt(info));
  // Storing under a number already in use replaces the older callback. The returned pointer
  // survives rehashing, as unordered_map does not move its elements, but it dangles once a reply
  // or the sweep erases the entry.
  auto& slot = temp_callback_map_[seq];
  slot = std::move(info);
  return &slot;
}

// The index both selects the subject and is stored as the target id, so only that login server's
// reply is accepted.
SendResult CrossServerMsgSender::SendToLoginServer(int32_t idx, const InnerMsg& msg, Callback cb,
                                                   OnTimeout t) {
  return Send(mq::GetStreamNameOfLogin(Area(), idx), kLogin, idx, msg, std::move(cb), std::move(t));
}
// Registers no callback, so the result's pending pointer is null.
SendResult CrossServerMsgSender::SendToLoginServerCallback(int32_t idx, const InnerMsg& msg) {
  return SendToLoginServer(idx, msg);
}
SendResult CrossServerMsgSender::SendToGameServer(int32_t id, const InnerMsg& msg, Callback cb,
                                                  OnTimeout t) {
  return Send(mq::GetStreamNameOfGame(Area(), id), kGame, id, msg, std::move(cb), std::move(t));
}
// The longer or shorter wait applies to this request alone; zero or less means the default.
SendResult CrossServerMsgSender::SendToGameServerWithin(int32_t id, const InnerMsg& msg,
                                                        int64_t timeout_ms, Callback cb, OnTimeout t) {
  return Send(mq::GetStreamNameOfGame(Area(), id), kGame, id, msg, std::move(cb), std::move(t),
              timeout_ms);
}
SendResult CrossServerMsgSender::SendToGameServerWithoutCallback(int32_t id, const InnerMsg& msg) {
  return SendToGameServer(id, msg);
}
// Target id 0 is a placeholder: there is one subject per area, and FromTarget compares just the
// type for this kind of server. The same holds for middleware, ops and ops web below.
SendResult CrossServerMsgSender::SendToControllerServer(const InnerMsg& msg, Callback cb,
                                                        OnTimeout t) {
  return Send(mq::GetStreamNameOfController(Area()), kController, 0, msg, std::move(cb),
              std::move(t));
}
SendResult CrossServerMsgSender::SendToControllerServerWithoutCallback(const InnerMsg& msg) {
  return SendToControllerServer(msg);
}
SendResult CrossServerMsgSender::SendToMiddleware(const InnerMsg& msg, Callback cb, OnTimeout t) {
  return Send(mq::GetStreamNameOfGameMiddleware(Area()), kMiddleware, 0, msg, std::move(cb),
              std::move(t));
}
SendResult CrossServerMsgSender::SendMsgToOpsServer(const InnerMsg& msg, Callback cb, OnTimeout t) {
  return Send(mq::GetStreamNameOfOps(Area()), kOps, 0, msg, std::move(cb), std::move(t));
}
SendResult CrossServerMsgSender::SendToOpsWeb(const InnerMsg& msg, Callback cb, OnTimeout t) {
  return Send(mq::GetStreamNameOfWebChain(Area()), kOpsWeb, 0, msg, std::move(cb), std::move(t));
}

// Publishes once to a shared subject and waits for nobody, so there is no callback and no time-out
// action. Returns the error text, empty on success.
std::string CrossServerMsgSender::Broadcast(const std::string& subject, const InnerMsg& msg) {
  auto name = mq::GetInnerProtoName(&msg).name;
  int64_t count = 0, period = 1;
  int32_t ec = msg.head().error_code();
  if (Thinned(name, &count, &period)) {
    if (count % period == 0) xlog::DebugF("Start BroadcastTo:{}, proto:{}, totalCount:{}", subject, name, count);
  } else if (ec != 0) {
    xlog::DebugF("Start BroadcastTo:{},  errorCode:{} ({})  proto: {}", subject, ec,
                 env_.error_text(ec), name);
  } else {
    xlog::DebugF("Start BroadcastTo:{}, proto: {}", subject, name);
  }
  std::string err;
  std::string& buf = SendBuffer();
  if (!msg.SerializeToString(&buf)) err = "serialize error";
  else err = queue_->SendMsg(subject, buf);
  if (!err.empty()) xlog::ErrorF("BroadcastTo:{} error:{},  msg: {}", subject, err, mq::Stringify(msg));
  return err;
}

std::string CrossServerMsgSender::BroadcastToGame(const InnerMsg& msg) {
  return Broadcast(mq::GetStreamNameOfGameBroadcast(Area()), msg);
}
std::string CrossServerMsgSender::BroadcastToLogin(const InnerMsg& msg) {
  return Broadcast(mq::GetStreamNameOfLoginBroadcast(Area()), msg);
}
std::string CrossServerMsgSender::BroadcastToAll(const InnerMsg& msg) {
  return Broadcast(mq::GetStreamNameOfAllBroadcast(Area()), msg);
}

// Holds the calling thread inside the queue's blocking send and hands its result back unchanged.
// The callback map and the sweep play no part, so deadline is the wait limit here, not the
// sender's default time-out.
mq::MessageQueue3::BlockResult CrossServerMsgSender::BlockSendMsgToLoginServer(
    mq::Deadline deadline, int32_t login_idx, const InnerMsg& msg) {
  auto subject = mq::GetStreamNameOfLogin(Area(), login_idx);
  auto name = mq::GetInnerProtoName(&msg).name;
  int64_t count = 0, period = 1;
  bool thinned = Thinned(name, &count, &period);
  int32_t ec = msg.head().error_code();
  if (thinned) {
    if (count % period == 0) xlog::DebugF("Start blockSend:{} proto:{}, totalCount:{}", subject, name, count);
  }
  else if (ec != 0) xlog::DebugF("Start blockSend:{} errorCode:{} ({})", subject, ec, env_.error_text(ec));
  else xlog::DebugF("Start blockSend:{} proto: {}", subject, name);
  auto start = std::chrono::steady_clock::now();
  auto r = queue_->BlockSendMsg(deadline, subject, msg);
  auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  // A thinned name normally gets no end line, but one that took more than 300 ms is logged
  // whatever its count.
  if (!thinned) xlog::DebugF("End blockSend:{}  proto:{}  cost: {} ms", subject, name, cost);
  else if (cost > 300) xlog::DebugF("End blockSend:{} warning proto:{}  cost: {} ms", subject, name, cost);
  return r;
}

// Finds the way back from the request's sender id alone: 1203 splits into type 3 and id 12. The id
// is used for login and game servers; the other types have one subject per area.
SendResult CrossServerMsgSender::SendRsp(const InnerMsg& rsp, const InnerMsg& req) {
  int32_t sid = req.head().sender_id();
  int32_t type = sid % 100, id = sid / 100;
  switch (type) {
    case kLogin: return SendToLoginServer(id, rsp);
    case kController: return SendToControllerServer(rsp);
    case kGame: return SendToGameServerWithoutCallback(id, rsp);
    case kMiddleware: return SendToMiddleware(rsp);
    case kOps: return SendMsgToOpsServer(rsp);
    case kOpsWeb: return SendToOpsWeb(rsp);
    default:
      xlog::Error("SendErrorMsgToCallerServer error", mq::Stringify(req));
      return {};
  }
}

// Copies the request's own number into the reply, which is how the requester's TakeCallback finds
// the waiting callback.
SendResult CrossServerMsgSender::SendRspErrorCode(int32_t error_code, const InnerMsg& req) {
  auto rsp = mq::CreateInnerMsg(token_, server_type_, server_id_, error_code, 0,
                                req.head().req_sequence());
  if (!rsp) return {nullptr, "CreateInnerMsg refused"};
  return SendRsp(*rsp, req);
}

// Logic thread only. Order decides who gets a message: errors first, then replies without a body,
// then a waiting callback, and last the handler registered for the name. Before the first Update a
// message is logged as early but still processed.
void CrossServerMsgSender::HandlerServerMsg(const InnerMsg& msg) {
  auto pn = mq::GetInnerProtoName(&msg);
  if (!is_inited_) xlog::Error("CrossServerMsgSender not init, handler msg:", pn.name);
  int64_t start = env_.now_us();
  // Sweep first, so a reply that arrives after its time-out finds its callback gone.
  CheckTimeoutCallback();

  const auto& h = msg.head();
  // A message with an error code goes to its callback or is dropped; it never reaches a named
  // handler and is never answered. That keeps two servers from sending each other error replies
  // without end.
  if (h.error_code() != 0) {
    xlog::Debug("msg.Head.Error", mq::Stringify(msg));
    if (auto cb = TakeCallback(msg)) {
      cb(msg);
    } else {
      xlog::WarnF("HandlerServerMsg error reply nobody waits for, dropped, from: {} rsp: {} code: {}", h.sender_id(),
                  h.rsp_sequence(), h.error_code());
    }
    return;
  }
  // A reply without a body is an acknowledgement: it goes to its callback.
  if (!pn.ok() && h.rsp_sequence() != 0) {
    if (auto cb = TakeCallback(msg)) {
      cb(msg);
      return;
    }
  }
  if (!pn.ok()) {
    xlog::Error("HandlerServerMsg error", pn.name, pn.error);
    SendRspErrorCode(kE551, msg);
    return;
  }
  xlog::DebugF("[HandleStreamBegin]:{}", pn.name);
  bool ran = false;
  // A callback takes precedence over a handler of the same name. A reply whose callback is gone,
  // for example after its time-out, falls through to the handler lookup below.
  if (auto cb = TakeCallback(msg)) {
    cb(msg);
    ran = true;
  }
  if (!ran) {
    auto hit = handlers_.find(pn.name);
    if (hit != handlers_.end()) {
      ran = true;
      const auto& allowed = hit->second.allowed_types;
      const int32_t sender_type = h.sender_id() % 100;
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), sender_type) == allowed.end()) {
        xlog::WarnF("HandlerServerMsg sender type not allowed {} sender_id:{}", pn.name, h.sender_id());
        // A refused request is answered so its sender need not wait; a refused notice is only
        // logged.
        if (IsRequest(msg, pn.name)) SendRspErrorCode(kE551, msg);
        return;
      }
      try {
        hit->second.handler(msg);
      } catch (...) {
        // The requester gets an answer now instead of its time-out; the
        // fault goes on to the framework, which logs it with its stack.
        if (IsRequest(msg, pn.name)) SendRspErrorCode(kE500, msg);
        // Rethrown as is, so the end-of-handling log below is skipped for a message whose handler
        // failed.
        throw;
      }
    }
  }
  if (ran) {
    int64_t us = env_.now_us() - start;
    xlog::DebugF("[HandleStreamEnd]:{}  ms:{} us:{}", pn.name, us / 1000, us);
  } else {
    // Only the redacted form of a message may reach a log.
    xlog::WarnF("HandlerServerMsg not handle {} {}", pn.name, mq::Stringify(msg));
    if (IsRequest(msg, pn.name)) SendRspErrorCode(kE551, msg);
  }
}

bool CrossServerMsgSender::IsRequest(const InnerMsg& msg, std::string_view name) {
  return msg.head().req_sequence() != 0 && name.starts_with("Req");
}

// The elapsed time is ignored; the sweep reads the real clock itself. Time-outs therefore also
// advance when no messages arrive, as long as this is called regularly.
void CrossServerMsgSender::Update(int64_t) {
  is_inited_ = true;
  CheckTimeoutCallback();
}

void CrossServerMsgSender::CheckTimeoutCallback() {
  // Comes before the early returns, because resends may be due while no callback is pending at
  // all.
  if (!until_answered_.empty()) {
    const int64_t now = env_.real_ms();
    for (auto& [name, q] : until_answered_) q->SendDue(now);
  }
  if (temp_callback_map_.empty()) return;
  // The clock is read again, since the resends above may have taken time and stored new callbacks.
  int64_t now = env_.real_ms();
  // Runs before every dispatched message: skip the walk over every pending
  // callback while none can have expired yet.
  if (now <= next_expiry_ms_) return;
  // Two passes: numbers are collected here and acted on below. A time-out action may send new
  // requests, and inserting into the map during the walk could invalidate its iterators.
  std::vector<uint32_t> expired;
  // Rebuilt from the callbacks that stay. Requests sent later by time-out actions lower it again
  // through SetCallbackInfo.
  next_expiry_ms_ = std::numeric_limits<int64_t>::max();
  for (const auto& [seq, info] : temp_callback_map_) {
    const int64_t expires = ExpiresAt(info);
    if (now <= expires) {
      next_expiry_ms_ = std::min(next_expiry_ms_, expires);
    } else if (now - expires <= kUndispatchedGraceMs && ArrivedInTime(seq, info)) {
      // Its reply is queued behind this sweep (the logic thread was busy):
      // it is delivered when dispatched, not reported as a time-out.
      next_expiry_ms_ = std::min(next_expiry_ms_, now);
    } else {
      // Example: created at 1000 with a time-out of 5000, so it expires at 6000. With a reply
      // noted at 5900 it is kept when swept at 6500, and given up from 66001 on. Without a noted
      // reply it is given up at the first sweep after 6000.
      expired.push_back(seq);
    }
  }
  for (uint32_t seq : expired) {
    auto it = temp_callback_map_.find(seq);
    // An earlier action in this loop may already have removed this entry.
    if (it == temp_callback_map_.end()) continue;
    // Moved out and erased before the action runs, so the action sees a map without this request
    // and may change it freely.
    CallbackInfo info = std::move(it->second);
    temp_callback_map_.erase(it);
    xlog::Warn("HandlerServerMsg timeout", mq::Stringify(info.request));
    if (info.on_timeout) {
      // A standard exception from one action is logged here, so the remaining expired callbacks
      // still get their turn.
      try {
        info.on_timeout();
      } catch (const std::exception& e) {
        xlog::Error("HandlerServerMsg timeout action error", e.what(), mq::Stringify(info.request));
      }
    }
    TryCallLostOfServer(info.target_type, info.target_id);
  }
}

// Reports a silent server at most once per period, counted separately for each type and id. The
// last call time starts at 0, so with a normal wall clock the first time-out reports at once.
// After a report at time T, the next can come from T + 180001 ms.
void CrossServerMsgSender::TryCallLostOfServer(int32_t type, int32_t id) {
  if (!lost_) return;
  auto& info = lost_servers_[fmt::format("{}-{}", type, id)];
  ++info.timeout_count;
  int64_t now = env_.real_ms();
  if (now - info.last_called_time > kLostServerPeriodMs) {
    xlog::Warn("Lost Server", type, id);
    info.timeout_count = 0;
    // Stored before the hook is called, so a time-out handled from inside the hook does not report
    // the same server again.
    info.last_called_time = now;
    lost_(type, id);
  }
}

}  // namespace cross_server_msg_sender
