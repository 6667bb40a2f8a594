/*
 * Turns events that other threads push into bounded queues into handler calls on the one thread
 * that calls Run. Init builds the owners of those queues and ties them to one shared waker, so it
 * has to come before Run and before timers, tasks or handlers are registered. Run polls the
 * sources by number through Serve and sleeps on the waker after a turn that found nothing. A
 * ticker thread supplies the loop tick, and cron tasks keep going by registering their next
 * occurrence through the skeleton. Once the close signal is taken, hooks, background draining and
 * Leave follow in a fixed order.
 */
#include "ostrel/skeleton.h"

#include "ostrel/command.h"
#include "ostrel/log.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"

namespace ostrel {

namespace {
// Must match the cases in Serve, numbered 0 to 7: a higher case would not be polled.
constexpr int kSources = 8;
constexpr int64_t kLoopTickMs = 10;
// Events taken from one queue per turn.
constexpr size_t kBatch = 256;
// An idle loop polls this long before it sleeps: a call answered within
// microseconds then costs no sleep and no wake-up. Longer polls took CPU
// from the threads that bring the next event on a server's few CPUs.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(5);
}  // namespace

// The settings go in before Init, which sizes the runner, dispatcher and client from them.
std::unique_ptr<Skeleton> Skeleton::New(size_t chanRPCLen, int goLen, int timerDispatcherLen, int asynCallLen) {
  auto s = std::make_unique<Skeleton>();
  s->GoLen = goLen;
  s->TimerDispatcherLen = timerDispatcherLen;
  s->AsynCallLen = asynCallLen;
  s->ChanRPCServer = std::make_shared<chanrpc::Server>(chanRPCLen);
  s->Init();
  return s;
}

// Also covers a skeleton whose Run was not called. Closing loopChan_ releases a ticker blocked in
// Push, so the join can finish. The pointer checks allow for Init not having run.
Skeleton::~Skeleton() {
  isValid_ = false;
  if (server_) server_->ChanCall().SetWaker(nullptr);
  if (loopChan_) loopChan_->Close();
  if (ticker_.joinable()) ticker_.join();
}

void Skeleton::Init() {
  isValid_ = true;
  // Clamped before the casts below: -1 converted to size_t would become an enormous capacity.
  if (GoLen < 0) GoLen = 0;
  if (TimerDispatcherLen < 0) TimerDispatcherLen = 0;
  if (AsynCallLen < 0) AsynCallLen = 0;
  g_ = std::make_unique<BackgroundRunner>(static_cast<size_t>(GoLen));
  dispatcher_ = std::make_unique<Dispatcher>(static_cast<size_t>(TimerDispatcherLen));
  client_ = std::make_unique<chanrpc::Client>(static_cast<size_t>(AsynCallLen));
  server_ = ChanRPCServer ? ChanRPCServer : std::make_shared<chanrpc::Server>(0);
  commandServer_ = std::make_shared<chanrpc::Server>(0);
  loopChan_ = std::make_unique<BoundedQueue<char>>(0);
  systemTimer_ = std::make_shared<SystemTimer>(time_util::Now() - 360 * time_util::OneDayMilliSecond,
                                               [] { return time_util::Now(); });

  // A source without the waker could be pushed to while the loop sleeps and stay unserved until
  // some other source woke it.
  server_->ChanCall().SetWaker(waker_);
  commandServer_->ChanCall().SetWaker(waker_);
  client_->ChanAsynRet().SetWaker(waker_);
  g_->ChanCb().SetWaker(waker_);
  dispatcher_->ChanTimer().SetWaker(waker_);
  systemTimer_->ExpirationTime().SetWaker(waker_);
  loopChan_->SetWaker(waker_);
}

void Skeleton::AddCloseHook(std::function<void()> hook) {
  if (hook) closeHooks_.push_back(std::move(hook));
}

void Skeleton::AddFinalHook(std::function<void()> hook) {
  if (hook) finalHooks_.push_back(std::move(hook));
}

// A second call swaps the function but keeps the running ticker. LoopFunc_ has no lock, so set it
// before Run starts or from the loop's own thread.
void Skeleton::RegisterLoop(std::function<void()> loopFunc) {
  LoopFunc_ = std::move(loopFunc);
  if (!LoopFunc_ || ticker_.joinable()) return;
  ticker_ = std::thread([this] {
    using Clock = std::chrono::steady_clock;
    auto mark = Clock::now();
    while (isValid_) {
      // The queue has capacity 0, so Push returns once the loop took the tick, and ticks cannot
      // pile up behind a slow loop. If Push waited 4 ms the thread sleeps 6 ms more; if it waited
      // 25 ms it offers the next tick at once.
      if (!loopChan_->Push(0)) return;
      auto spent = Clock::now() - mark;
      auto tick = std::chrono::milliseconds(kLoopTickMs);
      if (spent < tick) std::this_thread::sleep_for(tick - spent);
      mark = Clock::now();
    }
  });
}

void Skeleton::StartSystemTimer() {
  systemTimer_->Start();
  // The registered callback can outlive this skeleton, so it holds a weak pointer and does nothing
  // once the timer is gone.
  std::weak_ptr<SystemTimer> weak = systemTimer_;
  time_util::RegisterFinishAcceleratingTimeCallbacks([weak](bool) {
    if (auto t = weak.lock()) t->Refresh();
  });
}

Timer Skeleton::AfterFunc(std::chrono::milliseconds d, std::function<void()> cb) {
  if (TimerDispatcherLen == 0) throw Fault("invalid TimerDispatcherLen");
  return dispatcher_->AfterFunc(d, std::move(cb));
}

Cron Skeleton::CronFunc(const CronExpr& expr, std::function<void()> cb) {
  if (TimerDispatcherLen == 0) throw Fault("invalid TimerDispatcherLen");
  return dispatcher_->CronFunc(expr, std::move(cb));
}

Cron Skeleton::CronFuncAtSpecificLocation(const CronExpr& expr, std::function<void()> cb,
                                          const date::time_zone* zone) {
  if (TimerDispatcherLen == 0) throw Fault("invalid TimerDispatcherLen");
  return dispatcher_->CronFuncAtSpecificLocation(expr, std::move(cb), zone);
}

void Skeleton::Go(Job job, CallbackFn cb) {
  if (GoLen == 0) throw Fault("invalid GoLen");
  g_->Go(std::move(job), std::move(cb));
}

LinearContext Skeleton::NewLinearContext() {
  if (GoLen == 0) throw Fault("invalid GoLen");
  return g_->NewLinearContext();
}

void Skeleton::RegisterCommand(const std::string& name, const std::string& help,
                               std::function<std::string(const std::vector<std::string>&)> f) {
  // The registry refuses a name twice before the server sees it.
  AddCommand(CommandEntry{name, help, commandServer_.get()});
  commandServer_->Register(name, [f = std::move(f)](chanrpc::Values& args) -> std::any {
    std::vector<std::string> a;
    if (!args.empty()) {
      // The pointer form of any_cast yields null on another type instead of throwing, so a missing
      // or differently typed argument gives f an empty list.
      if (auto* v = std::any_cast<std::vector<std::string>>(&args[0])) a = *v;
    }
    return std::any(f(a));
  });
}

std::shared_ptr<TimingTask> Skeleton::RegisterTimingTask(std::shared_ptr<Runnable> r, int64_t expirationMs) {
  return systemTimer_->RegisterTimingTask(std::move(r), expirationMs);
}

bool Skeleton::IsTimingTaskExist(const Runnable& r, int64_t expirationMs) const {
  return systemTimer_->IsTimingTaskExist(r, expirationMs);
}

std::shared_ptr<TimingTask> Skeleton::UnregisterTimingTask(const Runnable& r, int64_t expirationMs) {
  return systemTimer_->UnregisterTimingTask(r, expirationMs);
}

namespace {
std::optional<int64_t> NextOccurrenceMs(const CronExpr& e, int64_t afterMs, const date::time_zone* zone) {
  auto n = e.Next(std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(afterMs)), zone);
  if (!n) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(n->time_since_epoch()).count();
}
}  // namespace

void Skeleton::RegisterCronTask(std::shared_ptr<Runnable> r, const std::string& expr, const date::time_zone* zone) {
  auto [e, err] = CronExpr::Parse(expr);
  if (err) {
    xlog::Error(err.Text(), 0, "[RegisterCronTask]");
    return;
  }
  auto next = NextOccurrenceMs(e, time_util::Now(), zone);
  if (!next) {
    xlog::Error("no occurrence within 8 years", expr, "[RegisterCronTask]");
    return;
  }
  // The wrapper keeps a raw pointer to this skeleton, which must therefore outlive the task.
  RegisterTimingTask(std::make_shared<CronWrapper>(std::move(r), e, this, zone), *next);
}

// Finds the task by rebuilding its key: an equal wrapper and the next occurrence from now. An
// hourly task registered at 10:20 is filed under 11:00, and a call at 10:40 computes 11:00 again.
// Runnable, expression and zone must compare equal to those registered.
void Skeleton::UnRegisterCronTask(std::shared_ptr<Runnable> r, const std::string& expr, const date::time_zone* zone) {
  auto [e, err] = CronExpr::Parse(expr);
  if (err) {
    xlog::Error(err.Text(), 0, "[UnRegisterCronTask]");
    return;
  }
  auto next = NextOccurrenceMs(e, time_util::Now(), zone);
  if (!next) return;
  UnregisterTimingTask(CronWrapper(std::move(r), e, this, zone), *next);
}

TimingTaskCountDetail Skeleton::GetSystemTimingTaskCountDetail() const {
  if (!systemTimer_) return {};
  return systemTimer_->CountDetail();
}

namespace {
// Takes what a queue holds (at most kBatch) in one lock and runs each in
// order; other sources get their turn after at most kBatch events.
template <typename T, typename F>
bool Drain(BoundedQueue<T>& q, std::vector<T>& batch, F&& run) {
  batch.clear();
  if (q.TryPopMany(batch, kBatch) == 0) return false;
  // The queue's lock is already released, so a handler can touch the same queue without
  // deadlocking on its mutex. What it pushes there waits for a later turn.
  for (T& v : batch) run(v);
  batch.clear();
  return true;
}
}  // namespace

// True when the source had something to run, which keeps Run from sleeping after this turn. Source
// 0 is the one that sets closing.
bool Skeleton::Serve(int source, CloseSig& closeSig, bool& closing) {
  switch (source) {
    case 0:
      if (closeSig.TryPop()) {
        closing = true;
        return true;
      }
      return false;
    case 1:
      return Drain(client_->ChanAsynRet(), rets_, [this](chanrpc::RetInfo& ri) { client_->Cb(ri); });
    case 2:
      return Drain(server_->ChanCall(), calls_, [this](chanrpc::CallInfo& ci) { server_->Exec(ci); });
    case 3:
      if (auto ci = commandServer_->ChanCall().TryPop()) {
        commandServer_->Exec(*ci);
        return true;
      }
      return false;
    case 4:
      return Drain(g_->ChanCb(), cbs_, [this](CallbackFn& cb) { g_->Cb(cb); });
    case 5:
      return Drain(dispatcher_->ChanTimer(), timers_, [](TimerRef& t) { Dispatcher::Fire(t); });
    case 6:
      if (auto t = systemTimer_->ExpirationTime().TryPop()) {
        systemTimer_->TimeUp(*t);
        return true;
      }
      return false;
    case 7:
      // Taking the tick frees the ticker before LoopFunc_ runs, so the function's own time
      // overlaps the ticker's sleep.
      if (loopChan_->TryPop()) {
        if (LoopFunc_) {
          try {
            LoopFunc_();
          } catch (...) {
            LogErrorF("{}", FaultWithStack());
          }
        }
        return true;
      }
      return false;
  }
  return false;
}

void Skeleton::Run(CloseSig& closeSig) {
  closeSig.SetWaker(waker_);
  for (;;) {
    // Sampled before polling: a push after its queue was polled moves it.
    const uint64_t seen = waker_->Generation();
    bool served = false, closing = false;
    // One turn gives every source its batch; a close ends the turn. The
    // next turn starts after the last source served.
    int last = -1;
    // If calls (source 2) were served last, next_ is 3 and the order is 3, 4, 5, 6, 7, 0, 1, 2, so
    // a waiting close signal is seen before further calls.
    for (int k = 0; k < kSources && !closing; ++k) {
      const int source = (next_ + k) % kSources;
      if (Serve(source, closeSig, closing)) last = source;
    }
    served = last >= 0;
    if (served) next_ = (last + 1) % kSources;
    if (closing) break;
    if (!served) waker_->WaitChange(seen, kSpinBeforeSleep);
  }
  closeSig.SetWaker(nullptr);
  RunHooks(closeHooks_);
  DrainBackground();
  RunHooks(finalHooks_);
  Leave();
}

// A hook must not add to the list being run: growing the vector would invalidate this iteration.
void Skeleton::RunHooks(std::vector<std::function<void()>>& hooks) {
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (...) {
      LogErrorF("{}", FaultWithStack());
    }
  }
}

// Repeats until both are idle at once, because a callback run by one Close may start work that the
// other then owes.
void Skeleton::DrainBackground() {
  while (!(g_->Idle() && client_->Idle())) {
    g_->Close();
    client_->Close();
  }
}

// isValid_ and loopChan_ go first so the ticker stops offering ticks that are no longer taken. The
// destructor can repeat these steps: closing a closed queue returns at once, and a joined thread
// is no longer joinable.
void Skeleton::Leave() {
  isValid_ = false;
  loopChan_->Close();
  commandServer_->Close();
  server_->Close();
  // What a final hook started is still run.
  DrainBackground();
  systemTimer_->Stop();
  // Timers still pending are not run; a late firing must not wait on a queue
  // nobody serves any more.
  dispatcher_->ChanTimer().Close();
  if (ticker_.joinable()) ticker_.join();
  // The server is shared and may outlive this skeleton, so it should not keep the waker.
  server_->ChanCall().SetWaker(nullptr);
}

void CronWrapper::Run(int64_t expirationTime) {
  RawRunnable->Run(expirationTime);
  // Counted from the scheduled instant, not from the clock, so a late run skips no occurrence: an
  // hourly 11:00 task that runs at 13:10 registers 12:00 next.
  auto next = NextOccurrenceMs(Expr, expirationTime, Location);
  if (!next) return;
  S->RegisterTimingTask(std::make_shared<CronWrapper>(*this), *next);
}

std::string CronWrapper::Describe() const {
  return fmt::format("{{RawRunnable:{} {} Location:{}}}", RawRunnable->TypeName(), RawRunnable->ValueText(),
                     Location ? Location->name() : "");
}

// Orders the task and expression by value, but the skeleton and zone by address. This lets the
// temporary wrapper built in UnRegisterCronTask equal the registered one. compare_three_way gives
// unrelated pointers a consistent total order, which the built-in operators do not promise.
std::strong_ordering operator<=>(const CronWrapper& a, const CronWrapper& b) {
  if (auto c = Compare(*a.RawRunnable, *b.RawRunnable); c != 0) return c;
  if (auto c = a.Expr <=> b.Expr; c != 0) return c;
  if (auto c = std::compare_three_way()(a.S, b.S); c != 0) return c;
  return std::compare_three_way()(a.Location, b.Location);
}

}  // namespace ostrel
