/*
 * Checks timing and cron tasks end to end by jumping the game clock forward instead of waiting for
 * real minutes. Tests register tasks on their own thread, then start the loop thread, raise the
 * offset and poll the log until enough runs are recorded. Stop() joins the loop, after which the
 * runs can be read without the mutex. The last test drives a bare DelayQueue with a fixed clock.
 */
#include "ostrel/system_timer.h"

#include <gtest/gtest.h>

#include "server_kit/xlog.h"

#include <mutex>
#include <thread>

#include "ostrel/skeleton.h"
#include "server_kit/time_util.h"

namespace ostrel {
namespace {

struct Log {
  std::mutex mu;
  std::vector<std::pair<int, int64_t>> runs;  // (task id, expiration)
  size_t Size() {
    std::lock_guard lk(mu);
    return runs.size();
  }
};

struct Task : server_kit::RunnableOf<Task> {
  Task(int i, Log* l, bool t = false) : id(i), log(l), throws(t) {}
  void Run(int64_t exp) override {
    {
      std::lock_guard lk(log->mu);
      log->runs.emplace_back(id, exp);
    }
    // Thrown after the run is recorded, so a failing task still counts towards WaitFor.
    if (throws) throw std::runtime_error("task broke");
  }
  // Ordering looks at id alone; log and throws do not tell two tasks apart.
  bool operator<(const Task& o) const { return id < o.id; }
  int id;
  Log* log;
  bool throws;
};

// A skeleton whose loop steps the game clock, as the logic modules do.
class GameClock : public ::testing::Test {
 protected:
  // The loop thread is not started here, so tests can register tasks before anything runs them.
  void SetUp() override {
    time_util::ResetForTest();
    s_ = Skeleton::New();
    s_->RegisterLoop([] { time_util::Update(); });
    s_->StartSystemTimer();
  }
  void TearDown() override {
    // The loop thread uses the skeleton, so it must be joined before the reset; a second Stop()
    // returns early.
    Stop();
    s_.reset();
    time_util::ResetForTest();
  }
  void Start() {
    loop_ = std::thread([this] { s_->Run(close_); });
  }
  void Stop() {
    if (!loop_.joinable()) return;
    close_.Push(true);
    loop_.join();
  }
  // Polls without a time limit, so n must be a count the test really reaches.
  void WaitFor(Log& log, size_t n) {
    while (log.Size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::unique_ptr<Skeleton> s_;
  CloseSig close_{1};
  std::thread loop_;
  Log log_;
};

constexpr int64_t kMinute = 60'000;

TEST_F(GameClock, RaisingTheOffsetFiresEveryDueTaskInTimeOrder) {
  int64_t now = time_util::Now();
  // Registered out of time order on purpose. A jump of 10 minutes passes the instants at 2, 5 and
  // 8 but not the one at 60.
  s_->RegisterTimingTask(Task(3, &log_), now + 8 * kMinute);
  s_->RegisterTimingTask(Task(1, &log_), now + 2 * kMinute);
  s_->RegisterTimingTask(Task(2, &log_), now + 5 * kMinute);
  s_->RegisterTimingTask(Task(4, &log_), now + 60 * kMinute);  // stays
  EXPECT_TRUE(s_->IsTimingTaskExist(Task(1, &log_), now + 2 * kMinute));
  Start();
  time_util::SpeedUp(10 * kMinute);
  WaitFor(log_, 3);
  Stop();
  std::vector<int> order;
  for (auto& r : log_.runs) order.push_back(r.first);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(log_.runs[0].second, now + 2 * kMinute);
  EXPECT_FALSE(s_->IsTimingTaskExist(Task(1, &log_), now + 2 * kMinute));
  EXPECT_TRUE(s_->IsTimingTaskExist(Task(4, &log_), now + 60 * kMinute));
  EXPECT_EQ(s_->GetSystemTimingTaskCountDetail().inMap, 1);
}

TEST_F(GameClock, DueAndUnregisteredTasks) {
  int64_t now = time_util::Now();
  // The wheel's clock starts far back, so a past instant still waits for
  // the loop and then fires at once.
  s_->RegisterTimingTask(Task(1, &log_), now - 1000);
  EXPECT_TRUE(s_->IsTimingTaskExist(Task(1, &log_), now - 1000));

  s_->RegisterTimingTask(Task(2, &log_), now + kMinute);
  EXPECT_NE(s_->UnregisterTimingTask(Task(2, &log_), now + kMinute), nullptr);
  EXPECT_EQ(s_->UnregisterTimingTask(Task(2, &log_), now + kMinute), nullptr);  // logs "not found"
  s_->RegisterTimingTask(Task(3, &log_), now + 2 * kMinute);
  Start();
  time_util::SpeedUp(3 * kMinute);
  WaitFor(log_, 2);
  Stop();
  EXPECT_EQ(log_.runs.front().first, 1);
  // Task 2 was due at one minute, ahead of task 3 at two; had it stayed, it would show up here or
  // in the size.
  EXPECT_EQ(log_.runs.back().first, 3);  // task 2 never ran
  EXPECT_EQ(log_.Size(), 2u);
}

TEST_F(GameClock, AThrowingTaskKeepsItsBucketGoingAndFreesItsKey) {
  int64_t at = time_util::Now() + kMinute;
  // All three share one instant, so the first one's exception must not stop the other two.
  s_->RegisterTimingTask(Task(1, &log_, true), at);
  s_->RegisterTimingTask(Task(2, &log_), at);
  s_->RegisterTimingTask(Task(3, &log_), at);
  Start();
  time_util::SpeedUp(2 * kMinute);
  WaitFor(log_, 3);
  Stop();
  EXPECT_EQ(log_.Size(), 3u);
  EXPECT_FALSE(s_->IsTimingTaskExist(Task(1, &log_, true), at));
  EXPECT_EQ(s_->GetSystemTimingTaskCountDetail().inMap, 0);
}

TEST_F(GameClock, CronTasksRunAtEveryOccurrence) {
  const auto* utc = date::locate_zone("UTC");
  std::string console;
  xlog::testing::SetConsoleWriter([&](std::string_view v) { console += v; });
  // Four fields are a parse error, unlike the six-field expressions below.
  s_->RegisterCronTask(std::make_shared<Task>(9, &log_), "* * * *", utc);  // logged, nothing registered
  s_->UnRegisterCronTask(std::make_shared<Task>(9, &log_), "* * * *", utc);
  // The writer refers to the local string, so it is removed before that string goes away.
  xlog::testing::SetConsoleWriter(nullptr);
  // Each parse error names the operation that was asked for.
  EXPECT_NE(console.find("[RegisterCronTask]"), std::string::npos) << console;
  EXPECT_NE(console.find("[UnRegisterCronTask]"), std::string::npos) << console;
  EXPECT_EQ(s_->GetSystemTimingTaskCountDetail().inMap, 0);
  // 31 February never comes, so a valid expression can also register nothing.
  s_->RegisterCronTask(std::make_shared<Task>(9, &log_), "0 0 0 31 2 *", utc);
  EXPECT_EQ(s_->GetSystemTimingTaskCountDetail().inMap, 0);

  s_->RegisterCronTask(std::make_shared<Task>(7, &log_), "0 * * * * *", utc);  // every minute
  EXPECT_EQ(s_->GetSystemTimingTaskCountDetail().inMap, 1);
  Start();
  // Three and a half minutes cross at least three minute marks from any start: 12:00:10 to
  // 12:03:40 crosses three, 12:00:50 to 12:04:20 four.
  time_util::SpeedUp(3 * kMinute + 30'000);
  WaitFor(log_, 3);
  Stop();
  for (size_t i = 1; i < log_.runs.size(); ++i) EXPECT_EQ(log_.runs[i].second - log_.runs[i - 1].second, kMinute);
  s_->UnRegisterCronTask(std::make_shared<Task>(7, &log_), "0 * * * * *", utc);
  EXPECT_EQ(s_->GetSystemTimingTaskCountDetail().inMap, 0);
}

TEST(DelayQueue, CancelledPopReturnsAtOnce) {
  DelayQueue q([] { return int64_t{0}; });
  // Already due at clock 0, so Pop would return it if cancellation were not tested first.
  q.Offer(-5);
  q.Cancel();
  EXPECT_FALSE(q.Pop());
}

}  // namespace
}  // namespace ostrel
