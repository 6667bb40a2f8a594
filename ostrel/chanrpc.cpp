/*
 * Carries calls between threads through two queues: a caller looks up a function, puts its address
 * and the arguments into the server's queue, and the server's owner pops the call and runs it
 * through Exec. The result, the error and the callback, if there is one, travel back in a RetInfo
 * through the reply queue named in the call. A function's position in its variant is its kind, and
 * a caller that wants a reply must ask with the same number or is refused before anything is
 * queued. Queued calls point into the function table, so the server must outlive them.
 */
#include "ostrel/chanrpc.h"

#include <cxxabi.h>

#include <cstdlib>

#include "ostrel/log.h"

namespace ostrel::chanrpc {

namespace {
const char* const kServerClosed = "chanrpc server closed";

// The demangler returns a buffer from malloc, hence std::free as the deleter. When demangling
// fails the raw name is returned, so an error text still names the type.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// An any without a value would report the type void, so it is named "empty" instead.
std::string HeldTypeName(const std::any& v) { return v.has_value() ? Demangle(v.type().name()) : "empty"; }

// Index 0 of Callback is the monostate, so the subtraction maps Cb0, Cb1 and CbN to 0, 1 and 2,
// the indexes of Func0, Func1 and FuncN. No callback gives -1.
int CallbackKind(const Callback& cb) { return static_cast<int>(cb.index()) - 1; }
}  // namespace

std::string IdRef::ToString() const {
  if (IsType()) return Demangle(Type().name());
  return std::string(Text());
}

// The table hashes an Id through Ref(), so the owned and the borrowed form of one id hash alike;
// lookup by IdRef depends on that.
size_t IdRef::Hash() const {
  if (IsType()) return std::hash<std::type_index>()(Type()) ^ 0x9e3779b97f4a7c15ULL;
  return std::hash<std::string_view>()(Text());
}

Id::Id(IdRef r) {
  if (r.IsType()) {
    v_ = r.Type();
  } else {
    v_ = std::string(r.Text());
  }
}

// For a text id the result is a view into v_, valid only while this Id lives unchanged.
IdRef Id::Ref() const {
  if (v_.index() == 1) return IdRef(std::get<1>(v_));
  return IdRef(std::string_view(std::get<0>(v_)));
}

std::string detail::TypeName(const std::type_info& t) { return Demangle(t.name()); }

// Thrown by the typed wrapper while Exec runs it, so the text becomes the error of that one call.
void detail::ThrowArgMismatch(const std::string& id, size_t i, const std::any& got, const std::type_info& want) {
  throw Fault(fmt::format("function id {}: argument {} is {}, not {}", id, i, HeldTypeName(got), TypeName(want)));
}

void detail::ThrowArgCount(const std::string& id, size_t got, size_t want) {
  throw Fault(fmt::format("function id {}: {} arguments, want {}", id, got, want));
}

Error detail::ResultMismatch(const std::any& got, const std::type_info& want) {
  return Error(fmt::format("chanrpc result is {}, not {}", HeldTypeName(got), TypeName(want)));
}

bool detail::IsEmptyFunction(const Function& f) {
  return std::visit([](const auto& fn) { return !static_cast<bool>(fn); }, f);
}

// ---------------------------------------------------------------- Server

Server::Server(size_t capacity) : chanCall_(capacity) {}

void Server::RegisterFunction(const Id& id, Function f) {
  if (detail::IsEmptyFunction(f)) {
    throw Fault(fmt::format("function id {}: definition of function is invalid", id.Ref().ToString()));
  }
  // Checked separately because emplace would silently keep the old function.
  if (functions_.find(id) != functions_.end()) {
    throw Fault(fmt::format("function id {}: already registered", id.Ref().ToString()));
  }
  functions_.emplace(id, std::move(f));
}

// unordered_map keeps element addresses through a rehash, so the pointer stays good inside queued
// calls as long as the entry exists.
const Function* Server::Find(IdRef id) const {
  auto it = functions_.find(id);
  return it == functions_.end() ? nullptr : &it->second;
}

// No reply queue is set, so a fault in the function shows up in the log and nowhere else.
void Server::GoValues(IdRef id, Values args) {
  const Function* f = Find(id);
  if (f == nullptr) return;
  CallInfo ci;
  ci.f = f;
  ci.args = std::move(args);
  chanCall_.Push(std::move(ci));  // a closed server ignores the call
}

Server::Post Server::TryGoValues(IdRef id, Values& args, std::chrono::milliseconds wait) {
  const Function* f = Find(id);
  if (f == nullptr) return Post::kNotRegistered;
  CallInfo ci;
  ci.f = f;
  ci.args = std::move(args);
  auto r = chanCall_.PushFor(ci, wait);
  if (r == BoundedQueue<CallInfo>::PushResult::kOk) return Post::kTaken;
  // PushFor leaves the element in ci when it fails, so the arguments can be moved back for the
  // caller to try again.
  args = std::move(ci.args);
  return r == BoundedQueue<CallInfo>::PushResult::kClosed ? Post::kClosed : Post::kFull;
}

namespace {
// A temporary client bound to the calling thread's reply queue.
template <typename R>
R ViaThreadClient(Server* s, R (Client::*m)(IdRef, Values), IdRef id, Values args) {
  // There is one client per thread and result type R. Attach runs on each call because the
  // previous one may have gone to another server. Capacity 0 suffices, as these calls are
  // synchronous and use the other reply queue.
  thread_local Client c(0);
  c.Attach(s);
  return (c.*m)(id, std::move(args));
}
}  // namespace

Error Server::Call0Values(IdRef id, Values args) {
  return ViaThreadClient(this, &Client::Call0Values, id, std::move(args));
}
std::pair<std::any, Error> Server::Call1Values(IdRef id, Values args) {
  return ViaThreadClient(this, &Client::Call1Values, id, std::move(args));
}
std::pair<Values, Error> Server::CallNValues(IdRef id, Values args) {
  return ViaThreadClient(this, &Client::CallNValues, id, std::move(args));
}

// Runs the function under a catch-all, so a throwing handler becomes an error reply and the
// owner's loop goes on. Results land in the variant member that matches the kind; a Func0 leaves
// it at monostate.
void Server::Exec(CallInfo& ci) {
  RetInfo ri;
  std::string execErr;
  try {
    std::visit(
        [&](const auto& fn) {
          using F = std::decay_t<decltype(fn)>;
          if constexpr (std::is_same_v<F, Func0>) {
            fn(ci.args);
          } else if constexpr (std::is_same_v<F, Func1>) {
            ri.ret = fn(ci.args);
          } else {
            ri.ret = fn(ci.args);
          }
        },
        *ci.f);
  } catch (...) {
    std::string text = CurrentExceptionText();
    // The log gets the stack as well, while the caller's error carries just the text.
    execErr = LenStackBuf < 1 ? text : text + ": " + StackText();
    ri.ret = std::monostate{};
    ri.err = Error(text);
  }
  if (ci.chanRet) {
    // The callback goes back with the reply, so it runs on the client's thread and not here.
    ri.cb = std::move(ci.cb);
    if (!ci.chanRet->Push(std::move(ri)) && execErr.empty()) execErr = "reply queue closed";
  }
  if (!execErr.empty()) LogErrorF("{}", execErr);
}

void Server::Close() {
  // Closing first stops new calls from arriving behind the drain; a closed queue still hands out
  // what it holds.
  chanCall_.Close();
  LogInfoF("OnServerClosed call queue len {}", chanCall_.Size());
  while (auto ci = chanCall_.TryPop()) {
    if (!ci->chanRet) continue;  // fire-and-forget calls are dropped
    RetInfo ri;
    ri.err = Error(kServerClosed);
    ri.cb = std::move(ci->cb);
    ci->chanRet->Push(std::move(ri));
  }
}

std::unique_ptr<Client> Server::Open(size_t capacity) {
  auto c = std::make_unique<Client>(capacity);
  c->Attach(this);
  return c;
}

// ---------------------------------------------------------------- Client

Client::Client(size_t asyncCapacity)
    : chanSyncRet_(std::make_shared<RetQueue>(1)), chanAsynRet_(std::make_shared<RetQueue>(asyncCapacity)) {}

// Writes *out on success only. The kind is compared with the variant index: Call0 on a function
// returning int asks for 0 but finds 1, a return type mismatch.
Error Client::Check(IdRef id, int kind, const Function** out) const {
  if (s_ == nullptr) return Error("server not attached");
  const Function* f = s_->Find(id);
  if (f == nullptr) return Error(fmt::format("function id {}: function not registered", id.ToString()));
  if (static_cast<int>(f->index()) != kind) {
    return Error(fmt::format("function id {}: return type mismatch", id.ToString()));
  }
  *out = f;
  return Error();
}

// Blocks twice, for room in the server's queue and then for the reply. On the owner's own thread
// it would wait for a call that only that thread can run.
RetInfo Client::SyncCall(IdRef id, int kind, Values args) {
  RetInfo ri;
  const Function* f = nullptr;
  if (Error e = Check(id, kind, &f)) {
    ri.err = std::move(e);
    return ri;
  }
  CallInfo ci;
  ci.f = f;
  ci.args = std::move(args);
  ci.chanRet = chanSyncRet_;
  if (!s_->chanCall_.Push(std::move(ci))) {
    ri.err = Error(kServerClosed);
    return ri;
  }
  auto got = chanSyncRet_->Pop();
  if (!got) {
    ri.err = Error(kServerClosed);
    return ri;
  }
  return std::move(*got);
}

Error Client::Call0Values(IdRef id, Values args) { return SyncCall(id, 0, std::move(args)).err; }

std::pair<std::any, Error> Client::Call1Values(IdRef id, Values args) {
  RetInfo ri = SyncCall(id, 1, std::move(args));
  std::any v;
  // A failed call holds monostate here, so the caller gets an empty any beside the error.
  if (auto* p = std::get_if<std::any>(&ri.ret)) v = std::move(*p);
  return {std::move(v), std::move(ri.err)};
}

std::pair<Values, Error> Client::CallNValues(IdRef id, Values args) {
  RetInfo ri = SyncCall(id, 2, std::move(args));
  Values v;
  if (auto* p = std::get_if<Values>(&ri.ret)) v = std::move(*p);
  return {std::move(v), std::move(ri.err)};
}

void Client::AsynCallValues(IdRef id, Values args, Callback cb) {
  int kind = CallbackKind(cb);
  if (kind < 0 || std::visit(
                      [](const auto& f) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, std::monostate>) {
                          return true;
                        } else {
                          return !static_cast<bool>(f);
                        }
                      },
                      cb)) {
    throw Fault("definition of callback function is invalid");
  }
  // Each outstanding call needs a place in the reply queue. At the limit the callback runs at
  // once, inside this call, and is not counted; with capacity 0 that happens to every call.
  if (static_cast<size_t>(pendingAsynCall_) >= chanAsynRet_->Capacity()) {
    RetInfo ri;
    ri.err = Error("too many calls");
    ExecCallback(cb, ri);
    return;
  }
  const Function* f = nullptr;
  RetInfo failed;
  if (Error e = Check(id, kind, &f)) {
    failed.err = std::move(e);
  } else {
    CallInfo ci;
    ci.f = f;
    ci.args = std::move(args);
    ci.chanRet = chanAsynRet_;
    ci.cb = std::move(cb);
    // TryPush does not wait, so a full server cannot stall the client's loop. On failure the
    // callback is taken back out of ci, since the error reply needs it.
    if (!s_->chanCall_.TryPush(ci)) {
      cb = std::move(ci.cb);
      failed.err = Error(s_->Closed() ? kServerClosed : "chanrpc channel full");
    }
  }
  if (failed.err) {
    failed.cb = std::move(cb);
    // The capacity check above keeps a free place for this reply.
    chanAsynRet_->TryPush(failed);
  }
  // Failed submissions count too, because their replies also pass through Cb, which counts them
  // down.
  ++pendingAsynCall_;
}

// Counting down before the callback runs frees its place, so the callback may submit a new call.
void Client::Cb(RetInfo& ri) {
  --pendingAsynCall_;
  ExecCallback(ri.cb, ri);
}

// Waits for replies, so the server must still run or close the queued calls. Calls submitted by
// the callbacks are waited for as well.
void Client::Close() {
  while (pendingAsynCall_ > 0) {
    auto ri = chanAsynRet_->Pop();
    if (!ri) break;
    Cb(*ri);
  }
}

bool Client::Idle() const {
  if (pendingAsynCall_ < 0) {
    LogErrorF("pendingAsynCall < 0");
    return true;
  }
  return pendingAsynCall_ == 0;
}

void ExecCallback(Callback& cb, RetInfo& ri) {
  try {
    std::visit(
        [&](auto& f) {
          using F = std::decay_t<decltype(f)>;
          // This throw is caught below, so a reply without a callback is logged and goes no
          // further.
          if constexpr (std::is_same_v<F, std::monostate>) {
            throw Fault("chanrpc reply without callback");
          } else if constexpr (std::is_same_v<F, Cb0>) {
            f(ri.err);
          } else if constexpr (std::is_same_v<F, Cb1>) {
            std::any v;
            if (auto* p = std::get_if<std::any>(&ri.ret)) v = std::move(*p);
            f(std::move(v), ri.err);
          } else {
            Values v;
            if (auto* p = std::get_if<Values>(&ri.ret)) v = std::move(*p);
            f(std::move(v), ri.err);
          }
        },
        cb);
  } catch (...) {
    LogErrorF("{}", FaultWithStack());
  }
}

}  // namespace ostrel::chanrpc
