// Two modules: "CounterModule" answers "Add"; "CallerModule" asks it every
// tick and logs each answer. Both stop in reverse order on SIGINT or SIGTERM.
#include <memory>

#include "ostrel/log.h"
#include "ostrel/module.h"
#include "ostrel/skeleton.h"
#include "server_kit/xlog.h"

namespace {

class CounterModule : public ostrel::Module {
 public:
  ostrel::Skeleton& S() { return *s_; }
  void OnInit() override {
    s_->RegisterChanRPC("Add", [this](int n) {
      total_ += n;
      return total_;
    });
  }
  void Run(ostrel::CloseSig& c) override { s_->Run(c); }
  void OnDestroy() override { xlog::Info("CounterModule destroyed, total", total_); }

 private:
  std::unique_ptr<ostrel::Skeleton> s_ = ostrel::Skeleton::New();
  int total_ = 0;
};

class CallerModule : public ostrel::Module {
 public:
  explicit CallerModule(CounterModule& counter) : counter_(counter) {}
  void OnInit() override {
    s_->RegisterLoop([this] {
      // At most one Add is outstanding: a tick that finds the last answer still missing returns
      // without calling.
      if (waiting_) return;
      waiting_ = true;
      s_->AsynCall(counter_.S().Server(), "Add", 1, [this](int total, ostrel::Error err) {
        // Cleared before the error test, so a failed call also lets a later tick ask again.
        waiting_ = false;
        if (err) {
          xlog::Error("Add failed:", err.Text());
          return;
        }
        // Each call adds 1, so three good answers log pong 1, pong 2 and pong 3; later ones are
        // only counted for OnDestroy.
        if (++answers_ <= 3) xlog::Info("pong", total);
      });
    });
  }
  void Run(ostrel::CloseSig& c) override { s_->Run(c); }
  void OnDestroy() override { xlog::Info("CallerModule destroyed after", answers_, "answers"); }

 private:
  // Not owned: main holds both modules until ostrel::Run has returned, so the reference stays
  // valid.
  CounterModule& counter_;
  std::unique_ptr<ostrel::Skeleton> s_ = ostrel::Skeleton::New();
  bool waiting_ = false;
  int answers_ = 0;
};

}  // namespace

int main() {
  ostrel::BlockStopSignals();
  ostrel::RegisterXlogFuncs();
  auto counter = std::make_shared<CounterModule>();
  auto caller = std::make_shared<CallerModule>(*counter);
  // The counter goes first so that "Add" is registered before the caller's first tick. Stopping in
  // reverse ends the caller's loop while the counter's is still running.
  ostrel::Run({ostrel::NewModuleStruct("CounterModule", counter, std::chrono::milliseconds(20)),
               ostrel::NewModuleStruct("CallerModule", caller)});
  xlog::Info("Server Closed");
  xlog::Sync();
  return 0;
}
