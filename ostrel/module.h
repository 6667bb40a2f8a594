// Modules and the process runtime. A program is a fixed list of modules:
// Run starts them in order (OnInit on the main thread, Run on a thread of its
// own, then the module's start pause), waits for SIGINT or SIGTERM, and stops
// them in reverse order (close signal, wait for Run, OnDestroy).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/queue.h"

namespace ostrel {

inline constexpr const char* kVersion = "1.1.2";

// A module's close signal: one `true` is put on it when the module must stop.
using CloseSig = BoundedQueue<bool>;

class Module {
 public:
  virtual ~Module() = default;
  virtual void OnDestroy() = 0;
  virtual void OnInit() = 0;
  // Returns when the close signal arrives.
  virtual void Run(CloseSig& closeSig) = 0;
};

struct StcModule {
  std::string moduleName;
  std::shared_ptr<Module> mi;
  std::chrono::milliseconds delayAfterRun{0};
};

StcModule NewModuleStruct(std::string moduleName, std::shared_ptr<Module> mi,
                          std::chrono::milliseconds delayAfterRun = std::chrono::milliseconds(0));

// Block SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards. Call first thing in main, before any thread exists, so
// that only the main thread's sigwait takes them (Run refuses to start
// otherwise: a stop signal during start-up would end the process without
// its final saves).
void BlockStopSignals();

// The Run of a module whose work is one blocking loop (the bus receive
// module): runs `loop` on the calling thread; when the close signal
// arrives, calls `stop`, which must make `loop` return, and returns once
// it has. A loop that ends (or throws: logged) before the signal still
// waits for it, like every module's Run.
void RunBlockingLoop(CloseSig& closeSig, const std::function<void()>& loop, const std::function<void()>& stop);

// Components that Run starts after the modules and stops before them (the
// console and the cluster); both hooks may be empty.
struct RunComponents {
  std::function<void()> init;
  std::function<void()> destroy;
};
void SetRunComponents(RunComponents c);

// Called (on a thread of Run's) at each SIGINT or SIGTERM that comes while
// the modules are stopping: an operator who insists wants the stop to end
// even if that loses what it still waits for.
void SetOnStopSignalAgain(std::function<void()> f);

// Fault "init RegisterLogFunc First!!!" when no log functions are bound; a
// fatal stop when SIGINT or SIGTERM is not blocked in the calling thread.
// Returns once the modules have been stopped after SIGINT or SIGTERM.
void Run(std::vector<StcModule> mods);

}  // namespace ostrel
