#include "ostrel/module.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ostrel/fault.h"
#include "ostrel/log.h"
#include "server_kit/xlog.h"
#include "tests/support/test_services.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

struct Journal {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> events;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.emplace_back(std::move(e), Clock::now());
  }
  Clock::time_point When(const std::string& e) {
    std::lock_guard lk(mu);
    for (auto& [name, t] : events) {
      if (name == e) return t;
    }
    ADD_FAILURE() << "no event " << e;
    return {};
  }
  std::vector<std::string> Names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
};

class Recording : public Module {
 public:
  Recording(std::string name, Journal& j, bool throwOnDestroy = false)
      : name_(std::move(name)), j_(j), throw_(throwOnDestroy) {}
  void OnInit() override { j_.Add(name_ + " init"); }
  void Run(CloseSig& c) override {
    j_.Add(name_ + " run");
    c.Pop();
    j_.Add(name_ + " run returned");
  }
  void OnDestroy() override {
    j_.Add(name_ + " destroy");
    if (throw_) throw std::runtime_error("destroy broke");
  }

 private:
  std::string name_;
  Journal& j_;
  bool throw_;
};

TEST(ModuleRun, StartsInOrderWithDelayAndStopsInReverse) {
  Journal j;
  std::vector<StcModule> mods{NewModuleStruct("A", std::make_shared<Recording>("A", j), std::chrono::milliseconds(100)),
                              NewModuleStruct("B", std::make_shared<Recording>("B", j, true))};
  // Without log functions nothing starts.
  try {
    ostrel::Run(mods);
    FAIL();
  } catch (const Fault& e) {
    EXPECT_STREQ(e.what(), "init RegisterLogFunc First!!!");
  }
  EXPECT_TRUE(j.Names().empty());
  RegisterXlogFuncs();
  BlockStopSignals();

  // The console and cluster slot: started after every module, stopped first.
  SetRunComponents({[&j] { j.Add("components init"); }, [&j] { j.Add("components destroy"); }});

  pthread_t self = pthread_self();
  std::thread stopper([&] {
    while (j.Names().size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pthread_kill(self, SIGTERM);
  });
  ostrel::Run(mods);
  stopper.join();
  SetRunComponents({});

  auto names = j.Names();
  EXPECT_LE(j.When("B init"), j.When("components init"));
  EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()),
            (std::vector<std::string>{"components destroy", "B run returned", "B destroy",
                                      "A run returned", "A destroy"}));
  // The pause runs from A's thread start, which "A run" may be journaled
  // well after on a loaded machine; "A init" comes before both.
  EXPECT_GE(j.When("B init") - j.When("A init"), std::chrono::milliseconds(100));
}

// A stop signal that comes while the modules stop reaches the program's
// hook (the game gives up waiting for its database), and the stop goes on.
TEST(ModuleRun, AStopSignalDuringTheStopReachesItsHook) {
  RegisterXlogFuncs();
  BlockStopSignals();
  Journal j;
  std::mutex mu;
  std::condition_variable cv;
  bool givenUp = false;
  SetOnStopSignalAgain([&] {
    std::lock_guard lk(mu);
    givenUp = true;
    cv.notify_all();
  });
  // Its stop waits until the hook runs, as the game's final saves would.
  struct Waiting : Module {
    Journal& j;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& givenUp;
    Waiting(Journal& jj, std::mutex& m, std::condition_variable& c, bool& g) : j(jj), mu(m), cv(c), givenUp(g) {}
    void OnInit() override {}
    void Run(CloseSig& c) override {
      j.Add("run");
      c.Pop();
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return givenUp; });
      j.Add("stopped after the hook");
    }
    void OnDestroy() override {}
  };
  pthread_t self = pthread_self();
  std::thread stopper([&] {
    while (j.Names().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pthread_kill(self, SIGTERM);
    // The second one while the module waits in its stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(::getpid(), SIGINT);
  });
  ostrel::Run({NewModuleStruct("W", std::make_shared<Waiting>(j, mu, cv, givenUp))});
  stopper.join();
  SetOnStopSignalAgain(nullptr);
  EXPECT_EQ(j.Names(), (std::vector<std::string>{"run", "stopped after the hook"}));
}

// A SIGTERM during start-up must not end the process unsaved: Run refuses
// to start unless the stop signals are blocked in the calling thread.
TEST(ModuleRun, RefusesToStartWithStopSignalsUnblocked) {
  auto run = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    xlog::testing::SetConsoleWriter([](std::string_view v) { std::fwrite(v.data(), 1, v.size(), stderr); });
    RegisterXlogFuncs();
    Journal j;
    ostrel::Run({NewModuleStruct("A", std::make_shared<Recording>("A", j))});
    std::fputs("Run returned\n", stderr);
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "SIGINT and SIGTERM are not blocked in the calling thread");
}

// A module whose work is one blocking loop: the loop runs until the close
// signal, and Run returns only after the signal, however the loop ends.
TEST(ModuleRun, BlockingLoopRunsUntilTheCloseSignal) {
  struct Case {
    const char* name;
    bool endsEarly;
    bool throws;
  } cases[] = {{"stopped by the signal", false, false}, {"ends by itself", true, false}, {"throws", true, true}};
  RegisterXlogFuncs();
  for (const auto& c : cases) {
    CloseSig close(1);
    std::atomic<bool> stopAsked{false}, returned{false};
    std::mutex mu;
    std::condition_variable cv;
    std::thread run([&] {
      RunBlockingLoop(
          close,
          [&] {
            if (c.throws) throw std::runtime_error("loop broke");
            if (c.endsEarly) return;
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return stopAsked.load(); });
          },
          [&] {
            std::lock_guard lk(mu);
            stopAsked = true;
            cv.notify_all();
          });
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned) << c.name;
    close.Push(true);
    run.join();
    EXPECT_TRUE(stopAsked) << c.name;
  }
}

std::string ReadAll(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitForText(const std::string& path, const std::string& text) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (ReadAll(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ModuleRun, ProgramServesCallsAndStopsCleanlyOnSigintAndSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::string log = (std::filesystem::temp_directory_path() /
                       ("ostrel_two_modules_" + std::to_string(getpid()) + "_" + std::to_string(sig) + ".log"))
                          .string();
    std::filesystem::remove(log);
    testsvc::ChildProcess p({OSTREL_DEMO_BIN}, log);
    ASSERT_TRUE(WaitForText(log, "pong 3"));
    ::kill(p.pid(), sig);
    ASSERT_TRUE(WaitForText(log, "Server Closed"));
    EXPECT_EQ(p.Stop(), 0);
    std::string out = ReadAll(log);
    EXPECT_NE(out.find(sig == SIGINT ? "Ostrel closing down (signal: interrupt)"
                                     : "Ostrel closing down (signal: terminated)"),
              std::string::npos);
    auto caller = out.find("CallerModule destroyed");
    auto counter = out.find("CounterModule destroyed");
    EXPECT_NE(caller, std::string::npos);
    EXPECT_LT(caller, counter);  // reverse order of start
    EXPECT_NE(out.find("Ostrel closing finished."), std::string::npos);
    std::filesystem::remove(log);
  }
}

}  // namespace
}  // namespace ostrel
