// A module's event loop: one logic thread that owns all the module's state
// and serves, one event at a time, calls from other threads, completion
// callbacks of background work, real-clock timers, game-clock timing tasks
// and the 10 ms loop tick. Sources are served round-robin, so none starves.
//
//   class LogicModule : public ostrel::Module {
//     std::unique_ptr<ostrel::Skeleton> s_ = ostrel::Skeleton::New();   // 10,000 per queue
//     void OnInit() override { s_->RegisterChanRPC("NewAgent", [](AgentPtr a) { ... }); s_->RegisterLoop(...); }
//     void Run(ostrel::CloseSig& c) override { s_->Run(c); }
//     void OnDestroy() override {}
//   };
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ostrel/chanrpc.h"
#include "ostrel/cron_expr.h"
#include "ostrel/go.h"
#include "ostrel/module.h"
#include "ostrel/queue.h"
#include "ostrel/system_timer.h"
#include "ostrel/timer.h"

namespace ostrel {

inline constexpr size_t kDefaultQueueLen = 10'000;

class Skeleton {
 public:
  Skeleton() = default;
  Skeleton(const Skeleton&) = delete;
  Skeleton& operator=(const Skeleton&) = delete;
  ~Skeleton();

  // Settings read by Init (negative lengths become 0).
  int GoLen = 0;
  int TimerDispatcherLen = 0;
  int AsynCallLen = 0;
  std::shared_ptr<chanrpc::Server> ChanRPCServer;

  // The usual set-up: a call server of `chanRPCLen` and the three lengths,
  // then Init.
  static std::unique_ptr<Skeleton> New(size_t chanRPCLen = kDefaultQueueLen, int goLen = kDefaultQueueLen,
                                       int timerDispatcherLen = kDefaultQueueLen, int asynCallLen = kDefaultQueueLen);

  void Init();
  // The event loop; returns once closeSig fired and the module is drained.
  void Run(CloseSig& closeSig);

  // The stop, on this thread once the close signal is taken:
  //   1. close hooks, in the order added: the place to pull in work that
  //      must not be lost (what the bus still holds);
  //   2. every background callback, and the work those start, runs;
  //   3. final hooks, in the order added: the last saves, after everything
  //      that can still change state has run;
  //   4. the call servers close (what is still queued then is answered or
  //      dropped as usual).
  // Start-up only. Background work that may wait long on another service
  // and changes nothing here does not belong on Go: it would hold step 2.
  void AddCloseHook(std::function<void()> hook);
  void AddFinalHook(std::function<void()> hook);

  // Run `loopFunc` on this thread about every 10 ms.
  void RegisterLoop(std::function<void()> loopFunc);
  // Start firing timing tasks; refreshed on every game-clock step.
  void StartSystemTimer();

  Timer AfterFunc(std::chrono::milliseconds d, std::function<void()> cb);
  Cron CronFunc(const CronExpr& expr, std::function<void()> cb);
  Cron CronFuncAtSpecificLocation(const CronExpr& expr, std::function<void()> cb, const date::time_zone* zone);

  void Go(Job job, CallbackFn cb);
  LinearContext NewLinearContext();

  // Last argument is the callback (see chanrpc::Client::AsynCall).
  template <typename... Ts>
  void AsynCall(chanrpc::Server& s, chanrpc::IdRef id, Ts&&... argsThenCallback) {
    if (AsynCallLen == 0) throw Fault("invalid AsynCallLen");
    client_->Attach(&s);
    client_->AsynCall(id, std::forward<Ts>(argsThenCallback)...);
  }

  template <typename F>
  void RegisterChanRPC(const chanrpc::Id& id, F&& f) {
    if (!ChanRPCServer) throw Fault("invalid ChanRPCServer");
    server_->Register(id, std::forward<F>(f));
  }
  // A console command served on this thread: f(args) returns the reply text.
  void RegisterCommand(const std::string& name, const std::string& help,
                       std::function<std::string(const std::vector<std::string>&)> f);

  // Timing tasks on the game clock (run on this thread).
  std::shared_ptr<TimingTask> RegisterTimingTask(std::shared_ptr<Runnable> r, int64_t expirationMs);
  template <typename T>
    requires std::is_base_of_v<Runnable, std::decay_t<T>>
  std::shared_ptr<TimingTask> RegisterTimingTask(T&& task, int64_t expirationMs) {
    return RegisterTimingTask(std::make_shared<std::decay_t<T>>(std::forward<T>(task)), expirationMs);
  }
  bool IsTimingTaskExist(const Runnable& r, int64_t expirationMs) const;
  std::shared_ptr<TimingTask> UnregisterTimingTask(const Runnable& r, int64_t expirationMs);

  // Cron on the game clock: the task runs at every occurrence, in `zone`.
  void RegisterCronTask(std::shared_ptr<Runnable> r, const std::string& expr, const date::time_zone* zone);
  void UnRegisterCronTask(std::shared_ptr<Runnable> r, const std::string& expr, const date::time_zone* zone);

  TimingTaskCountDetail GetSystemTimingTaskCountDetail() const;

  chanrpc::Server& Server() { return *server_; }
  chanrpc::Server& CommandServer() { return *commandServer_; }
  chanrpc::Client& Client() { return *client_; }
  BackgroundRunner& Runner() { return *g_; }
  SystemTimer& SysTimer() { return *systemTimer_; }

 private:
  void RunHooks(std::vector<std::function<void()>>& hooks);
  // Runs background callbacks and async-call returns until none is owed.
  void DrainBackground();
  void Leave();
  bool Serve(int source, CloseSig& closeSig, bool& closing);

  std::unique_ptr<BackgroundRunner> g_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<chanrpc::Client> client_;
  std::shared_ptr<chanrpc::Server> server_;
  std::shared_ptr<chanrpc::Server> commandServer_;
  std::shared_ptr<SystemTimer> systemTimer_;
  std::unique_ptr<BoundedQueue<char>> loopChan_;
  std::atomic<bool> isValid_{false};
  std::function<void()> LoopFunc_;
  std::vector<std::function<void()>> closeHooks_;
  std::vector<std::function<void()>> finalHooks_;
  std::thread ticker_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  int next_ = 0;
  // One turn's events of each batched source (reused, so a turn allocates nothing).
  std::vector<chanrpc::RetInfo> rets_;
  std::vector<chanrpc::CallInfo> calls_;
  std::vector<CallbackFn> cbs_;
  std::vector<TimerRef> timers_;
};

// A cron task on the game clock: runs the caller's task, then registers
// itself again at the expression's next occurrence after that run's instant.
class CronWrapper : public server_kit::RunnableOf<CronWrapper> {
 public:
  CronWrapper(std::shared_ptr<Runnable> raw, CronExpr expr, Skeleton* s, const date::time_zone* loc)
      : RawRunnable(std::move(raw)), Expr(expr), S(s), Location(loc) {}
  void Run(int64_t expirationTime) override;
  std::string Describe() const;
  friend std::strong_ordering operator<=>(const CronWrapper& a, const CronWrapper& b);
  friend bool operator==(const CronWrapper& a, const CronWrapper& b) { return (a <=> b) == 0; }

  std::shared_ptr<Runnable> RawRunnable;
  CronExpr Expr;
  Skeleton* S;
  const date::time_zone* Location;
};

}  // namespace ostrel
