#include "ostrel/skeleton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/log.h"
#include "server_kit/time_util.h"

namespace ostrel {
namespace {

// Runs a skeleton's loop on a thread; closes it on Stop.
class Loop {
 public:
  explicit Loop(Skeleton& s) : s_(s), t_([this] { s_.Run(close_); }) {}
  ~Loop() { Stop(); }
  void Stop() {
    if (!t_.joinable()) return;
    close_.Push(true);
    t_.join();
  }

 private:
  Skeleton& s_;
  CloseSig close_{1};
  std::thread t_;
};

TEST(Skeleton, ServesCallsBetweenTwoModules) {
  auto a = Skeleton::New();
  auto b = Skeleton::New();
  int bState = 0;  // touched only on b's thread
  b->RegisterChanRPC("add", [&](chanrpc::Values& v) {
    bState += std::any_cast<int>(v[0]);
    return bState;
  });
  Loop lb(*b);
  Loop la(*a);

  auto [v, err] = b->ChanRPCServer->Call1("add", 2);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::any_cast<int>(v), 2);

  std::promise<int> got;
  a->ChanRPCServer->Register("start", [&](chanrpc::Values&) {
    a->AsynCall(*b->ChanRPCServer, "add", 3, [&](std::any r, Error e) {
      got.set_value(e ? -1 : std::any_cast<int>(r));
    });
  });
  a->ChanRPCServer->Go("start");
  EXPECT_EQ(got.get_future().get(), 5);
}

// The loop takes its calls in batches: order holds across batches, a full
// queue still pushes back, and a close seen with calls queued runs none of
// the later ones twice or out of order.
TEST(Skeleton, BatchedCallsKeepOrderBackPressureAndClose) {
  auto s = Skeleton::New(4);
  std::vector<int> ran;  // the loop's thread only
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  s->RegisterChanRPC("block", [&] {
    entered.set_value();
    released.wait();
  });
  s->RegisterChanRPC("rec", [&](int i) { ran.push_back(i); });
  auto post = [&](int i) {
    chanrpc::Values v{std::any(i)};
    return s->ChanRPCServer->TryGoValues("rec", v, std::chrono::milliseconds(0));
  };
  using Post = chanrpc::Server::Post;
  {
    Loop loop(*s);
    s->ChanRPCServer->Go("block");
    entered.get_future().wait();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(post(i), Post::kTaken) << i;
    EXPECT_EQ(post(4), Post::kFull);  // the loop is busy: the fifth waits outside
    release.set_value();
    for (int i = 4; i < 1000; ++i) s->ChanRPCServer->Go("rec", i);  // waits for room
    ASSERT_FALSE(s->ChanRPCServer->Call0("rec", 1000));  // answered after everything before it
    std::vector<int> want(1001);
    for (int i = 0; i <= 1000; ++i) want[static_cast<size_t>(i)] = i;
    EXPECT_EQ(ran, want);
  }

  // A close pushed while four calls wait: those that run, run in order, the
  // rest are dropped with the server, and a call afterwards is refused.
  auto t = Skeleton::New(4);
  std::vector<int> tRan;
  std::promise<void> tEntered, tRelease;
  t->RegisterChanRPC("block", [&, f = tRelease.get_future().share()] {
    tEntered.set_value();
    f.wait();
  });
  t->RegisterChanRPC("rec", [&](int i) { tRan.push_back(i); });
  CloseSig close(1);
  std::thread loop([&] { t->Run(close); });
  t->ChanRPCServer->Go("block");
  tEntered.get_future().wait();
  for (int i = 0; i < 4; ++i) t->ChanRPCServer->Go("rec", i);
  close.Push(true);
  tRelease.set_value();
  loop.join();
  for (size_t i = 0; i < tRan.size(); ++i) EXPECT_EQ(tRan[i], static_cast<int>(i));
  EXPECT_TRUE(t->ChanRPCServer->Call0("rec", 9));
}

TEST(Skeleton, BackgroundCallbacksRunOnTheModuleThreadAndDelayClose) {
  auto s = Skeleton::New();
  std::thread::id loopThread, cbThread;
  std::atomic<bool> release{false};
  std::atomic<int> callbacks{0};
  s->ChanRPCServer->Register("go", [&](chanrpc::Values&) {
    loopThread = std::this_thread::get_id();
    s->Go([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    },
          [&] {
            cbThread = std::this_thread::get_id();
            ++callbacks;
          });
    s->Go([] { throw std::runtime_error("job broke"); }, [&] { ++callbacks; });
  });
  Loop loop(*s);
  ASSERT_FALSE(s->ChanRPCServer->Call0("go"));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release = true;
  });
  loop.Stop();  // returns only after both callbacks ran
  releaser.join();
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(cbThread, loopThread);
}

TEST(Skeleton, LinearContextRunsJobsInOrderWithoutOverlap) {
  auto s = Skeleton::New();
  std::mutex mu;
  std::vector<int> ran, calledBack;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  s->ChanRPCServer->Register("go", [&](chanrpc::Values&) {
    auto lc = s->NewLinearContext();
    for (int i = 1; i <= 5; ++i) {
      lc.Go(
          [&, i] {
            if (inside.fetch_add(1) != 0) overlap = true;
            if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            {
              std::lock_guard lk(mu);
              ran.push_back(i);
            }
            inside.fetch_sub(1);
          },
          [&, i] { calledBack.push_back(i); });
    }
  });
  {
    Loop loop(*s);
    ASSERT_FALSE(s->ChanRPCServer->Call0("go"));
  }
  EXPECT_FALSE(overlap);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(calledBack, ran);
}

TEST(Skeleton, MissingCapacitiesAreFaults) {
  Skeleton s;
  s.Init();
  struct Case {
    std::function<void()> op;
    const char* want;
  } cases[] = {
      {[&] { s.Go([] {}, nullptr); }, "invalid GoLen"},
      {[&] { s.NewLinearContext(); }, "invalid GoLen"},
      {[&] { s.AfterFunc(std::chrono::milliseconds(1), [] {}); }, "invalid TimerDispatcherLen"},
      {[&] { s.AsynCall(s.Server(), "x", [](Error) {}); }, "invalid AsynCallLen"},
      {[&] { s.RegisterChanRPC("x", [](chanrpc::Values&) {}); }, "invalid ChanRPCServer"},
  };
  for (auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << "no fault, want " << c.want;
    } catch (const Fault& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

TEST(Skeleton, LoopTicksAndTimersRunOnTheLoop) {
  auto s = Skeleton::New();
  std::atomic<int> ticks{0};
  std::promise<void> fired;
  s->RegisterLoop([&] {
    if (++ticks == 3) throw std::runtime_error("loop func broke");
  });
  auto stopped = s->AfterFunc(std::chrono::milliseconds(1), [] { ADD_FAILURE() << "stopped timer ran"; });
  stopped.Stop();
  s->AfterFunc(std::chrono::milliseconds(5), [&] { fired.set_value(); });
  Loop loop(*s);
  fired.get_future().wait();
  while (ticks < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A timer that fired but was never run (its module stopped first) must not
// keep its callback, and what the callback holds, alive after the module.
TEST(Skeleton, AFiredTimerLeftQueuedIsReleasedWithItsDispatcher) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    Dispatcher d(4);
    d.AfterFunc(std::chrono::milliseconds(0), [held = std::move(held)] {});
    while (d.ChanTimer().Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch.expired());
}

// A wall clock behind the steady wait (stepped back, or slewing) must not
// bring the occurrence just fired round again.
TEST(Skeleton, RealClockCronFiresAnOccurrenceOnceWhenTheWallClockLags) {
  using namespace std::chrono;
  const sys_time<milliseconds> wall = date::sys_days(date::year(2024) / 1 / 1) + hours(1) - milliseconds(10);
  Dispatcher d(8, [&] { return system_clock::time_point(wall); });
  auto [hourly, err] = CronExpr::Parse("0 0 * * * *");
  ASSERT_FALSE(err) << err.Text();
  int fired = 0;
  Cron c = d.CronFuncAtSpecificLocation(hourly, [&] { ++fired; }, date::locate_zone("UTC"));
  auto t = d.ChanTimer().Pop();  // 01:00, 10 ms away
  ASSERT_TRUE(t);
  Dispatcher::Fire(*t);
  EXPECT_EQ(fired, 1);
  // The wall clock still reads 00:59:59.990: the next occurrence is 02:00.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
    ASSERT_FALSE(d.ChanTimer().TryPop()) << "01:00 fired again";
  }
  c.Stop();
}

TEST(Skeleton, ClosingReleasesQueuedSynchronousCallers) {
  auto s = Skeleton::New();
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  s->ChanRPCServer->Register("block", [&](chanrpc::Values&) {
    entered.set_value();
    releaseF.wait();
  });
  s->ChanRPCServer->Register("f", [](chanrpc::Values&) {});
  CloseSig close(1);
  std::thread loop([&] { s->Run(close); });
  s->ChanRPCServer->Go("block");
  entered.get_future().wait();
  std::vector<std::future<Error>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return s->ChanRPCServer->Call0("f"); }));
  }
  while (s->ChanRPCServer->ChanCall().Size() < 3) std::this_thread::yield();
  close.Push(true);
  release.set_value();
  loop.join();
  // Sources are served round-robin from the one after the call server, so the
  // close signal is seen before the queued calls.
  for (auto& c : callers) EXPECT_EQ(c.get().Text(), "chanrpc server closed");
}

// Close hooks run on the loop's thread after the close signal, while the
// call server still takes calls, so they can pull in what must not be lost.
TEST(Skeleton, CloseHooksRunOnTheLoopBeforeTheServersClose) {
  auto s = Skeleton::New();
  std::vector<std::string> seen;
  std::thread::id loopThread;
  s->RegisterChanRPC("mark", [&](int v) {
    loopThread = std::this_thread::get_id();
    seen.push_back("call " + std::to_string(v));
  });
  s->AddCloseHook([&] {
    seen.push_back(std::string("hook on loop: ") + (std::this_thread::get_id() == loopThread ? "yes" : "no"));
    seen.push_back(std::string("server open: ") + (s->Server().Closed() ? "no" : "yes"));
    while (auto ci = s->Server().ChanCall().TryPop()) s->Server().Exec(*ci);
    throw std::runtime_error("hook broke");  // logged; the next hook still runs
  });
  s->AddCloseHook([&] { seen.push_back("second hook"); });
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  s->RegisterChanRPC("block", [&] {
    entered.set_value();
    releaseF.wait();
  });
  CloseSig close(1);
  std::thread loop([&] { s->Run(close); });
  ASSERT_FALSE(s->ChanRPCServer->Call0("mark", 1));
  s->ChanRPCServer->Go("block");
  entered.get_future().wait();
  // Queued behind the close signal (served round-robin from the source after
  // the call server): taken by the hook, not dropped.
  s->ChanRPCServer->Go("mark", 2);
  close.Push(true);
  release.set_value();
  loop.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"call 1", "hook on loop: yes", "server open: yes", "call 2",
                                            "second hook"}));
}

// Final hooks (the last saves) run once every background callback, and the
// work those callbacks and the close hooks start, has run.
TEST(Skeleton, FinalHooksRunAfterTheCloseHooksAndEveryBackgroundCallback) {
  auto s = Skeleton::New();
  std::vector<std::string> seen;
  std::promise<void> release;
  auto releaseF = release.get_future().share();
  auto chain = [&](const std::string& name) {
    s->Go([releaseF] { releaseF.wait(); },
          [&, name] {
            seen.push_back(name + " callback");
            s->Go(nullptr, [&, name] { seen.push_back(name + " follow-up"); });
          });
  };
  s->RegisterChanRPC("start", [&] { chain("in flight"); });
  s->AddFinalHook([&] {
    seen.push_back(std::string("final hook, server open: ") + (s->Server().Closed() ? "no" : "yes"));
  });
  s->AddCloseHook([&] {
    seen.push_back("close hook");
    chain("from the hook");
    release.set_value();
  });
  CloseSig close(1);
  std::thread loop([&] { s->Run(close); });
  ASSERT_FALSE(s->ChanRPCServer->Call0("start"));
  close.Push(true);
  loop.join();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.front(), "close hook");
  EXPECT_EQ(seen.back(), "final hook, server open: yes");
  for (const char* name : {"in flight", "from the hook"}) {
    const auto cb = std::find(seen.begin(), seen.end(), std::string(name) + " callback");
    const auto next = std::find(seen.begin(), seen.end(), std::string(name) + " follow-up");
    EXPECT_LT(cb, next) << name;
    EXPECT_NE(next, seen.end()) << name;
  }
}

}  // namespace
}  // namespace ostrel
