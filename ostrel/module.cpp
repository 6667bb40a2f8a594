/*
 * Drives a program from start to orderly stop on the thread that calls Run. Each module is
 * initialised and given its own thread, then Run blocks in sigwait until a stop signal comes.
 * Modules are then closed, joined and destroyed one at a time from the last to the first, while a
 * helper thread takes further stop signals. The hooks set through SetRunComponents and
 * SetOnStopSignalAgain live in function-local statics that Run reads.
 */
#include "ostrel/module.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "ostrel/fault.h"
#include "ostrel/log.h"

namespace ostrel {

StcModule NewModuleStruct(std::string moduleName, std::shared_ptr<Module> mi, std::chrono::milliseconds delayAfterRun) {
  return StcModule{std::move(moduleName), std::move(mi), delayAfterRun};
}

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

struct Running {
  StcModule m;
  std::unique_ptr<CloseSig> closeSig;
  std::thread thread;
};
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {
RunComponents& Components() {
  static RunComponents c;
  return c;
}
}  // namespace

void SetRunComponents(RunComponents c) { Components() = std::move(c); }

namespace {
std::function<void()>& OnStopSignalAgain() {
  static std::function<void()> f;
  return f;
}
}  // namespace

void SetOnStopSignalAgain(std::function<void()> f) { OnStopSignalAgain() = std::move(f); }

namespace {
bool StopSignalsBlocked() {
  sigset_t cur;
  sigemptyset(&cur);
  // With a null new set the call changes nothing and only reads the current mask.
  if (pthread_sigmask(SIG_BLOCK, nullptr, &cur) != 0) return false;
  return sigismember(&cur, SIGINT) == 1 && sigismember(&cur, SIGTERM) == 1;
}
}  // namespace

void RunBlockingLoop(CloseSig& closeSig, const std::function<void()>& loop, const std::function<void()>& stop) {
  std::thread watcher([&] {
    closeSig.Pop();
    try {
      // Runs on the watcher thread, possibly while loop is still blocked on the caller's thread,
      // and also when loop has already ended.
      stop();
    } catch (...) {
      LogErrorF("{}", FaultWithStack());
    }
  });
  try {
    loop();
  } catch (...) {
    LogErrorF("{}", FaultWithStack());
  }
  watcher.join();
}

void Run(std::vector<StcModule> mods) {
  if (!InfoLogRegistered()) throw Fault("init RegisterLogFunc First!!!");
  // Blocking here would be too late: threads started before Run (pools,
  // clients) would still take the signal and end the process unsaved.
  if (!StopSignalsBlocked()) {
    LogFatalF(
        "Run: SIGINT and SIGTERM are not blocked in the calling thread; call ostrel::BlockStopSignals() first "
        "in main, before any thread starts");
  }
  LogInfoF("Ostrel {} starting up", kVersion);

  std::vector<Running> running;
  running.reserve(mods.size());
  // The list is complete before the first thread starts, because each thread keeps a reference to
  // its element and a growing vector would move it.
  for (auto& m : mods) running.push_back(Running{std::move(m), std::make_unique<CloseSig>(1), {}});

  for (size_t i = 0; i < running.size(); ++i) {
    auto& r = running[i];
    LogInfoF("before mod {} => {} OnInit", i, r.m.moduleName);
    r.m.mi->OnInit();
    LogInfoF("after mod {} => {} OnInit", i, r.m.moduleName);
    r.thread = std::thread([&r] { r.m.mi->Run(*r.closeSig); });
    if (r.m.delayAfterRun.count() > 0) std::this_thread::sleep_for(r.m.delayAfterRun);
  }

  if (Components().init) Components().init();

  // SIGTERM starts the same orderly stop as SIGINT: service managers stop
  // programs with it, and only the orderly stop runs the final saves.
  sigset_t set = StopSignals();
  int sig = 0;
  // sigwait returns 0 on success and an error number otherwise, so it is repeated until a signal
  // has been taken.
  while (sigwait(&set, &sig) != 0) {
  }
  LogInfoF("Ostrel closing down (signal: {})", sig == SIGTERM ? "terminated" : "interrupt");

  if (Components().destroy) Components().destroy();

  // Signals during the stop: each is reported and handed to the hook.
  std::atomic<bool> stopped{false};
  std::thread again([&] {
    // The 200 ms timeout makes the thread look at stopped regularly; a wait without one could
    // block the join below for ever.
    const timespec slice{0, 200'000'000};
    while (!stopped.load()) {
      const int s = sigtimedwait(&set, nullptr, &slice);
      // A timeout returns -1 and also ends up here.
      if (s != SIGINT && s != SIGTERM) continue;
      LogInfoF("Ostrel stop signal again while stopping ({})", s == SIGTERM ? "terminated" : "interrupt");
      if (OnStopSignalAgain()) {
        try {
          OnStopSignalAgain()();
        } catch (...) {
          LogErrorF("{}", FaultWithStack());
        }
      }
    }
  });

  // The test comes before the decrement, so two modules are visited as 1, then 0, and an empty
  // list is skipped without the unsigned index wrapping in the body.
  for (size_t i = running.size(); i-- > 0;) {
    auto& r = running[i];
    LogInfoF("start close mods {}", i);
    r.closeSig->Push(true);
    r.thread.join();
    LogInfoF("end close mods {}", i);
    LogInfoF("start destroy mods {}", i);
    try {
      // Destroyed only after its thread has been joined, so OnDestroy does not overlap the
      // module's Run. An exception is logged so that the modules before it are still stopped.
      r.m.mi->OnDestroy();
    } catch (...) {
      LogErrorF("{}", FaultWithStack());
    }
    LogInfoF("end destroy mods {}", i);
  }
  stopped = true;
  again.join();
  LogInfoF("Ostrel closing finished.");
}

}  // namespace ostrel
