// Inter-module calls. A Server owns a table of functions by id and a bounded
// queue of calls that its owner executes one at a time on its own thread; a
// Client submits calls and waits for the reply (synchronous) or gets it back
// later as a callback on its own thread (asynchronous).
//
// Where the types are known, say so and let the framework do the casts:
//   server->Register("NewAgent", [](AgentPtr a) { ... });        // typed arguments, no result
//   server->Register("Count", [](int from) { return from + 3; }); // one typed value
//   server->Go("NewAgent", agent);                                // fire and forget
//   ostrel::Error err = server->Call0("CloseAgent", agent);
//   auto [n, err] = server->Call<int>("Count", 1);
//   skeleton.AsynCall(*server, "Count", 1, [](int n, ostrel::Error err) { ... });
// A typed argument or result of another type than the one sent is an error
// of that call ("function id Count: argument 0 is int, not long"), never a
// crash. The untyped forms (Values&, std::any) stay for generic callers.
#pragma once

#include <boost/container/small_vector.hpp>

#include <any>
#include <chrono>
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
// Readable name of a type, for error texts.
std::string TypeName(const std::type_info& t);

// The parameter and result types of a callable with one plain signature
// (a function, a function pointer, or a non-generic lambda or functor).
template <typename T, typename = void>
struct Signature {
  static constexpr bool known = false;
};
template <typename R, typename... A>
struct Signature<R (*)(A...), void> {
  static constexpr bool known = true;
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <typename R, typename... A>
struct Signature<R(A...), void> : Signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...), void> : Signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const, void> : Signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) noexcept, void> : Signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const noexcept, void> : Signature<R (*)(A...)> {};
template <typename T>
struct Signature<T, std::void_t<decltype(&T::operator())>> : Signature<decltype(&T::operator())> {};

[[noreturn]] void ThrowArgMismatch(const std::string& id, size_t i, const std::any& got, const std::type_info& want);
[[noreturn]] void ThrowArgCount(const std::string& id, size_t got, size_t want);

// Argument i as parameter type P: moved out for a by-value parameter.
template <typename P>
decltype(auto) TypedArg(const std::string& id, Values& a, size_t i) {
  using T = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<T, std::any>) {
    return static_cast<P&&>(a[i]);
  } else {
    T* p = std::any_cast<T>(&a[i]);
    if (p == nullptr) ThrowArgMismatch(id, i, a[i], typeid(T));
    return static_cast<P&&>(*p);
  }
}

// (Values&) or (const Values&): the untyped form.
template <typename Args>
inline constexpr bool TakesValues = false;
template <typename A>
inline constexpr bool TakesValues<std::tuple<A>> = std::is_same_v<std::remove_cvref_t<A>, Values>;

// A function with typed parameters (not the untyped Values form).
template <typename D, bool = Signature<D>::known>
inline constexpr bool IsTypedFunction = false;
template <typename D>
inline constexpr bool IsTypedFunction<D, true> = !TakesValues<typename Signature<D>::Args>;

// A callback of two parameters (value, error).
template <typename D, bool = Signature<D>::known>
inline constexpr bool IsTwoParamCallback = false;
template <typename D>
inline constexpr bool IsTwoParamCallback<D, true> = std::tuple_size_v<typename Signature<D>::Args> == 2;

template <typename D, typename R, typename... A>
auto TypedFunction(std::string id, D f, std::tuple<A...>*) {
  return [id = std::move(id), f = std::move(f)](Values& a) mutable -> R {
    if (a.size() != sizeof...(A)) ThrowArgCount(id, a.size(), sizeof...(A));
    return [&]<size_t... I>(std::index_sequence<I...>) -> R {
      return f(TypedArg<A>(id, a, I)...);
    }(std::index_sequence_for<A...>{});
  };
}

template <typename F>
Function MakeFunction(const std::string& id, F&& f) {
  using D = std::decay_t<F>;
  if constexpr (std::is_same_v<D, Function> || std::is_same_v<D, Func0> || std::is_same_v<D, Func1> ||
                std::is_same_v<D, FuncN>) {
    return Function(std::forward<F>(f));
  } else if constexpr (IsTypedFunction<D>) {
    // Typed arguments: the framework does the casts.
    using R = std::remove_cvref_t<typename Signature<D>::Ret>;
    using Args = typename Signature<D>::Args;
    auto g = TypedFunction<D, typename Signature<D>::Ret>(id, D(std::forward<F>(f)), static_cast<Args*>(nullptr));
    if constexpr (std::is_void_v<R>) {
      return Func0(std::move(g));
    } else if constexpr (std::is_same_v<R, Values>) {
      return FuncN(std::move(g));
    } else {
      return Func1([g = std::move(g)](Values& a) mutable -> std::any { return std::any(g(a)); });
    }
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

Error ResultMismatch(const std::any& got, const std::type_info& want);

// A typed result out of a reply: the value, or the reply's error, or a
// mismatch error (with a default value).
template <typename T>
std::pair<T, Error> ResultAs(std::any v, Error err) {
  if (err) return {T{}, std::move(err)};
  if (T* p = std::any_cast<T>(&v)) return {std::move(*p), Error()};
  return {T{}, ResultMismatch(v, typeid(T))};
}

template <typename D, typename T>
Cb1 TypedCallback(D f) {
  return [f = std::move(f)](std::any v, Error err) mutable {
    auto [t, e] = ResultAs<T>(std::move(v), std::move(err));
    f(std::move(t), std::move(e));
  };
}

template <typename F>
Callback MakeCallback(F&& f) {
  using D = std::decay_t<F>;
  if constexpr (std::is_same_v<D, Callback> || std::is_same_v<D, Cb0> || std::is_same_v<D, Cb1> ||
                std::is_same_v<D, CbN>) {
    return Callback(std::forward<F>(f));
  } else if constexpr (IsTwoParamCallback<D>) {
    using V = std::remove_cvref_t<std::tuple_element_t<0, typename Signature<D>::Args>>;
    if constexpr (std::is_same_v<V, std::any>) {
      return Cb1(std::forward<F>(f));
    } else if constexpr (std::is_same_v<V, Values>) {
      return CbN(std::forward<F>(f));
    } else {
      return TypedCallback<D, V>(D(std::forward<F>(f)));
    }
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
    RegisterFunction(id, detail::MakeFunction(id.Ref().ToString(), std::forward<F>(f)));
  }
  void RegisterFunction(const Id& id, Function f);

  // Fire-and-forget: an unknown id is dropped; waits while the queue is
  // full; ignored after Close.
  template <typename... Ts>
  void Go(IdRef id, Ts&&... args) {
    GoValues(id, detail::MakeValues(std::forward<Ts>(args)...));
  }
  void GoValues(IdRef id, Values args);

  // Fire-and-forget that reports whether the call was taken, waiting at most
  // `wait` for room. On anything but kTaken `args` are left to the caller.
  enum class Post { kTaken, kFull, kClosed, kNotRegistered };
  Post TryGoValues(IdRef id, Values& args, std::chrono::milliseconds wait);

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
  // A one-value call whose result type is known: server->Call<int>("Count").
  template <typename R, typename... Ts>
  std::pair<R, Error> Call(IdRef id, Ts&&... args) {
    auto [v, err] = Call1Values(id, detail::MakeValues(std::forward<Ts>(args)...));
    return detail::ResultAs<R>(std::move(v), std::move(err));
  }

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
  template <typename R, typename... Ts>
  std::pair<R, Error> Call(IdRef id, Ts&&... args) {
    auto [v, err] = Call1Values(id, detail::MakeValues(std::forward<Ts>(args)...));
    return detail::ResultAs<R>(std::move(v), std::move(err));
  }

  // The last argument is the callback: (Error), (std::any, Error),
  // (Values, Error), or (T, Error) for a one-value call of known type. Faults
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
