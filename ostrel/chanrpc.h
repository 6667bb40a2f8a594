// Inter-module calls. A Server owns a table of functions by id and a bounded
// queue of calls that its owner executes one at a time on its own thread; a
// Client submits calls and waits for the reply (synchronous) or gets it back
// later as a callback on its own thread (asynchronous).
//
//   server->Register("NewAgent", [](chanrpc::Values& a) { ... });            // no result
//   server->Register("Count", [](chanrpc::Values& a) { return std::any(3); }); // one value
//   server->Go("NewAgent", agent);                     // fire and forget
//   ostrel::Error err = server->Call0("CloseAgent", agent);
//   auto [v, err] = server->Call1("Count");
//   skeleton.AsynCall(*server, "Count", [](std::any v, ostrel::Error err) { ... });
#pragma once

#include <boost/container/small_vector.hpp>

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "ostrel/fault.h"
#include "ostrel/queue.h"

namespace ostrel::chanrpc {

// Arguments and multi-value results. Small argument lists stay inline.
using Values = boost::container::small_vector<std::any, 4>;

// Function kinds, fixed at registration.
using Func0 = std::function<void(Values&)>;         // no result
using Func1 = std::function<std::any(Values&)>;     // one value
using FuncN = std::function<Values(Values&)>;       // a list of values
using Function = std::variant<Func0, Func1, FuncN>;

// Callback kinds of asynchronous calls; kind n answers function kind n.
using Cb0 = std::function<void(Error)>;
using Cb1 = std::function<void(std::any, Error)>;
using CbN = std::function<void(Values, Error)>;
using Callback = std::variant<std::monostate, Cb0, Cb1, CbN>;

// A function id: a text or a type. `Id` owns its text; `IdRef` is the
// non-owning form the calls take, so a call by literal never allocates.
class IdRef {
 public:
  IdRef(const char* s) : v_(std::string_view(s)) {}
  IdRef(std::string_view s) : v_(s) {}
  IdRef(const std::string& s) : v_(std::string_view(s)) {}
  IdRef(std::type_index t) : v_(t) {}
  bool IsType() const { return v_.index() == 1; }
  std::string_view Text() const { return std::get<0>(v_); }
  std::type_index Type() const { return std::get<1>(v_); }
  // The plain text form used in error texts: the text, or the type's name.
  std::string ToString() const;
  size_t Hash() const;
  friend bool operator==(const IdRef& a, const IdRef& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::string_view, std::type_index> v_;
};

class Id {
 public:
  Id(IdRef r);
  Id(const char* s) : Id(IdRef(s)) {}
  Id(const std::string& s) : Id(IdRef(s)) {}
  Id(std::type_index t) : Id(IdRef(t)) {}
  IdRef Ref() const;
  friend bool operator==(const Id& a, const Id& b) { return a.Ref() == b.Ref(); }

 private:
  std::variant<std::string, std::type_index> v_;
};

template <typename T>
std::type_index TypeId() {
  return std::type_index(typeid(T));
}

struct RetInfo {
  std::variant<std::monostate, std::any, Values> ret;
  Error err;
  Callback cb;
};

using RetQueue = BoundedQueue<RetInfo>;

struct CallInfo {
  const Function* f = nullptr;
  Values args;
  std::shared_ptr<RetQueue> chanRet;  // empty for fire-and-forget
  Callback cb;
};

namespace detail {
template <typename F>
Function MakeFunction(F&& f) {
  using D = std::decay_t<F>;
  if constexpr (std::is_same_v<D, Function> || std::is_same_v<D, Func0> || std::is_same_v<D, Func1> ||
                std::is_same_v<D, FuncN>) {
    return Function(std::forward<F>(f));
  } else if constexpr (std::is_invocable_v<D&, Values&>) {
    using R = std::invoke_result_t<D&, Values&>;
    if constexpr (std::is_void_v<R>) {
      return Func0(std::forward<F>(f));
    } else if constexpr (std::is_same_v<std::decay_t<R>, Values>) {
      return FuncN(std::forward<F>(f));
    } else {
      return Func1([g = D(std::forward<F>(f))](Values& a) -> std::any { return std::any(g(a)); });
    }
  } else {
    return Func0();  // empty: refused by Register
  }
}

template <typename F>
Callback MakeCallback(F&& f) {
  using D = std::decay_t<F>;
  if constexpr (std::is_same_v<D, Callback> || std::is_same_v<D, Cb0> || std::is_same_v<D, Cb1> ||
                std::is_same_v<D, CbN>) {
    return Callback(std::forward<F>(f));
  } else if constexpr (std::is_invocable_v<D&, Error>) {
    return Cb0(std::forward<F>(f));
  } else if constexpr (std::is_invocable_v<D&, std::any, Error>) {
    return Cb1(std::forward<F>(f));
  } else if constexpr (std::is_invocable_v<D&, Values, Error>) {
    return CbN(std::forward<F>(f));
  } else {
    return Callback();
  }
}

template <typename... Ts>
Values MakeValues(Ts&&... vs) {
  Values out;
  (out.emplace_back(std::forward<Ts>(vs)), ...);
  return out;
}

bool IsEmptyFunction(const Function& f);
}  // namespace detail

class Client;

class Server {
 public:
  // capacity 0: unbuffered, a sender waits until the owner takes the call.
  explicit Server(size_t capacity);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Faults "function id %v: definition of function is invalid" and
  // "function id %v: already registered". Start-up only.
  template <typename F>
  void Register(const Id& id, F&& f) {
    RegisterFunction(id, detail::MakeFunction(std::forward<F>(f)));
  }
  void RegisterFunction(const Id& id, Function f);

  // Fire-and-forget: an unknown id is dropped; waits while the queue is
  // full; ignored after Close.
  template <typename... Ts>
  void Go(IdRef id, Ts&&... args) {
    GoValues(id, detail::MakeValues(std::forward<Ts>(args)...));
  }
  void GoValues(IdRef id, Values args);

  // Synchronous calls from any thread but the owner's.
  template <typename... Ts>
  Error Call0(IdRef id, Ts&&... args) {
    return Call0Values(id, detail::MakeValues(std::forward<Ts>(args)...));
  }
  template <typename... Ts>
  std::pair<std::any, Error> Call1(IdRef id, Ts&&... args) {
    return Call1Values(id, detail::MakeValues(std::forward<Ts>(args)...));
  }
  template <typename... Ts>
  std::pair<Values, Error> CallN(IdRef id, Ts&&... args) {
    return CallNValues(id, detail::MakeValues(std::forward<Ts>(args)...));
  }
  Error Call0Values(IdRef id, Values args);
  std::pair<std::any, Error> Call1Values(IdRef id, Values args);
  std::pair<Values, Error> CallNValues(IdRef id, Values args);

  // Owner's thread: run one call and send its reply; errors are logged.
  void Exec(CallInfo& ci);
  // Close the queue and answer every queued call with "chanrpc server closed".
  void Close();
  bool Closed() const { return chanCall_.Closed(); }

  std::unique_ptr<Client> Open(size_t capacity);

  BoundedQueue<CallInfo>& ChanCall() { return chanCall_; }
  // nullptr when the id has no function.
  const Function* Find(IdRef id) const;

 private:
  friend class Client;
  struct Hash {
    using is_transparent = void;
    size_t operator()(const Id& id) const { return id.Ref().Hash(); }
    size_t operator()(IdRef id) const { return id.Hash(); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const Id& a, const Id& b) const { return a == b; }
    bool operator()(const Id& a, IdRef b) const { return a.Ref() == b; }
    bool operator()(IdRef a, const Id& b) const { return a == b.Ref(); }
  };
  std::unordered_map<Id, Function, Hash, Eq> functions_;
  BoundedQueue<CallInfo> chanCall_;
};

class Client {
 public:
  explicit Client(size_t asyncCapacity);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Attach(Server* s) { s_ = s; }
  Server* Attached() const { return s_; }

  template <typename... Ts>
  Error Call0(IdRef id, Ts&&... args) {
    return Call0Values(id, detail::MakeValues(std::forward<Ts>(args)...));
  }
  template <typename... Ts>
  std::pair<std::any, Error> Call1(IdRef id, Ts&&... args) {
    return Call1Values(id, detail::MakeValues(std::forward<Ts>(args)...));
  }
  template <typename... Ts>
  std::pair<Values, Error> CallN(IdRef id, Ts&&... args) {
    return CallNValues(id, detail::MakeValues(std::forward<Ts>(args)...));
  }
  Error Call0Values(IdRef id, Values args);
  std::pair<std::any, Error> Call1Values(IdRef id, Values args);
  std::pair<Values, Error> CallNValues(IdRef id, Values args);

  // The last argument is the callback (Cb0, Cb1 or CbN shaped). Faults
  // "callback function not found" and "definition of callback function is
  // invalid". Owner's thread only.
  template <typename... Ts>
  void AsynCall(IdRef id, Ts&&... argsThenCallback) {
    if constexpr (sizeof...(Ts) == 0) {
      throw Fault("callback function not found");
    } else {
      auto all = std::forward_as_tuple(std::forward<Ts>(argsThenCallback)...);
      constexpr size_t n = sizeof...(Ts) - 1;
      Callback cb = detail::MakeCallback(std::get<n>(std::move(all)));
      Values args = [&]<size_t... I>(std::index_sequence<I...>) {
        return detail::MakeValues(std::get<I>(std::move(all))...);
      }(std::make_index_sequence<n>{});
      AsynCallValues(id, std::move(args), std::move(cb));
    }
  }
  void AsynCallValues(IdRef id, Values args, Callback cb);

  // Owner's loop: one reply taken from ChanAsynRet.
  void Cb(RetInfo& ri);
  // Run callbacks until nothing is outstanding.
  void Close();
  bool Idle() const;
  int PendingAsynCall() const { return pendingAsynCall_; }

  RetQueue& ChanAsynRet() { return *chanAsynRet_; }

 private:
  Error Check(IdRef id, int kind, const Function** out) const;
  RetInfo SyncCall(IdRef id, int kind, Values args);

  Server* s_ = nullptr;
  std::shared_ptr<RetQueue> chanSyncRet_;
  std::shared_ptr<RetQueue> chanAsynRet_;
  int pendingAsynCall_ = 0;
};

// Runs a callback with a reply's result; faults are caught and logged.
void ExecCallback(Callback& cb, RetInfo& ri);

}  // namespace ostrel::chanrpc
