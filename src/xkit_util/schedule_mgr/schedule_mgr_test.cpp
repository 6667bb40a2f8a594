/*
 * Drives the schedule manager with hand-picked tick times and a fake environment, so periods,
 * clock steps and slow runs are exact and need no real waiting. The times given to Update decide
 * when a callback runs, while the fake clock only measures how long it took. Callbacks record
 * their arguments or names, and the tests compare these records, the captured log and the number
 * of entries left.
 */
#include "xkit_util/schedule_mgr/schedule_mgr.h"

#include <gtest/gtest.h>

#include "xkit_util/pprof_context/pprof_context.h"

namespace {
using schedule_mgr::ScheduleEnv;
using schedule_mgr::ScheduleMgr;

struct LogLine {
  xlog::Level level;
  std::string text;
};

// A fake clock that callbacks can advance, and a captured log.
struct Env {
  int64_t clock = 0;
  bool dev = false;
  // Past the 30-second start phase, so a slow run outside development counts as an error unless a
  // case says otherwise.
  int64_t running = 100;
  std::vector<LogLine> logs;
  // The functions capture this, so the Env must outlive the manager; the tests declare it first.
  ScheduleEnv Make() {
    ScheduleEnv e;
    e.now_ms = [this] { return clock; };
    e.is_dev = [this] { return dev; };
    e.running_seconds = [this] { return running; };
    e.format_ms = [](int64_t ms) { return "T" + std::to_string(ms); };
    e.log = [this](xlog::Level l, const std::string& t) { logs.push_back({l, t}); };
    return e;
  }
};

TEST(ScheduleMgr, TickTable) {
  struct Case {
    std::string name;
    int64_t interval, delay;
    std::vector<int64_t> ticks;
    std::vector<int64_t> args;  // arguments of the runs, in order
  };
  // The first tick only starts the entry. With delay 50 and start 1000, 1149 is still in period 0,
  // as (149 - 50) / 100 is 0, and 1150 opens period 1. In the hour step the start moves from
  // 4,000,000 to 400,500, so 402,499 is 1999 ms in and 402,500 begins the next period.
  const Case cases[] = {
      {"first period", 100, 0, {1000, 1099, 1100, 1150, 1200}, {100, 100}},
      {"late tick after the start", 100, 0, {1000, 1120}, {120}},
      {"missed periods collapse", 100, 0, {1000, 1100, 1350}, {100, 250}},
      {"delay then period", 100, 50, {1000, 1100, 1149, 1150, 1250}, {100, 100}},
      {"every moving tick", -1, 0, {1000, 1000, 1010, 1010, 1025}, {10, 15}},
      {"every tick after delay", -1, 20, {1000, 1010, 1020, 1030}, {10}},
      // The clock stepping back (an NTP step) neither stops a schedule until
      // it catches up nor runs one with a negative interval.
      {"steps back an hour", 1000, 0, {4'000'000, 4'001'000, 401'500, 402'499, 402'500, 403'500},
       {1000, 1000, 1000}},
      {"steps back during the delay", 100, 50, {1000, 1040, 500, 609, 610}, {100}},
      {"every moving tick across a step back", -1, 0, {1000, 1010, 500, 520}, {10, 20}},
  };
  for (const auto& c : cases) {
    Env env;
    ScheduleMgr mgr(env.Make());
    std::vector<int64_t> args;
    ASSERT_NE(mgr.AddSchedule([&](int64_t ms) { args.push_back(ms); }, c.interval, c.delay),
              nullptr);
    for (auto t : c.ticks) mgr.Update(t);
    EXPECT_EQ(args, c.args) << c.name;
  }
}

TEST(ScheduleMgr, RefusesZeroInterval) {
  Env env;
  ScheduleMgr mgr(env.Make());
  // Zero and -2 are refused, while -1 is the valid value for every moving tick.
  EXPECT_EQ(mgr.AddSchedule([](int64_t) {}, 0, 0), nullptr);
  EXPECT_EQ(mgr.AddSchedule([](int64_t) {}, -2, 0), nullptr);
  EXPECT_EQ(mgr.Size(), 0u);
}

TEST(ScheduleMgr, EntryAddedDuringAPassWaitsAndFinishedEntriesAreRemoved) {
  Env env;
  ScheduleMgr mgr(env.Make());
  std::vector<std::string> runs;
  bool added = false;
  mgr.AddSchedule(
      [&](int64_t) {
        runs.push_back("outer");
        if (!added) {
          added = true;
          // Added at index 2 while the pass covers only the two entries it began with, so it is
          // first visited at 20.
          mgr.AddSchedule([&](int64_t) { runs.push_back("inner"); }, -1, 0);
        }
      },
      -1, 0);
  mgr.AddScheduleRepeat([&](int64_t) { runs.push_back("twice"); }, -1, 0, 2);
  mgr.Update(0);
  mgr.Update(10);  // outer adds inner
  mgr.Update(20);  // inner's first pass only starts it
  mgr.Update(30);  // "twice" is found finished here and removed at the end of the pass
  EXPECT_EQ(runs,
            (std::vector<std::string>{"outer", "twice", "outer", "twice", "outer", "inner"}));
  // The outer and inner entries remain.
  EXPECT_EQ(mgr.Size(), 2u);
}

TEST(ScheduleMgr, SlowRunsAreLoggedByCostPhaseAndMode) {
  struct Case {
    int64_t cost;
    bool dev;
    int64_t running;
    std::optional<xlog::Level> want;
  };
  // The limits are exclusive: 250 is half of 500 and stays silent, and 500 itself is only Info. At
  // 30 seconds of running time a slow run is still a warning, at 31 an error. Development mode
  // uses 2500, so 1250 is silent, and even 3000 gives no more than Info.
  const Case cases[] = {
      {250, false, 100, std::nullopt},      {251, false, 100, xlog::Level::Info},
      {400, false, 100, xlog::Level::Info}, {500, false, 100, xlog::Level::Info},
      {600, false, 30, xlog::Level::Warn},  {600, false, 31, xlog::Level::Error},
      {1250, true, 100, std::nullopt},      {2000, true, 100, xlog::Level::Info},
      {3000, true, 100, xlog::Level::Info},
  };
  for (const auto& c : cases) {
    Env env;
    env.dev = c.dev;
    env.running = c.running;
    env.clock = 5000;
    ScheduleMgr mgr(env.Make());
    // Without the clearing, the log text would show an InnerServerMsg count of 2 instead of 1.
    pprof_context::IncreaseSendInnerMsg();  // cleared before the run
    mgr.AddSchedule(
        [&](int64_t) {
          pprof_context::IncreaseSendInnerMsg();
          // Moves the fake clock inside the callback, so the measured cost is exactly c.cost.
          env.clock += c.cost;
        },
        -1, 0);
    // The first pass starts the entry and the second, one millisecond later, runs it.
    mgr.Update(1);
    mgr.Update(2);
    if (!c.want) {
      EXPECT_TRUE(env.logs.empty()) << c.cost;
      continue;
    }
    ASSERT_EQ(env.logs.size(), 1u) << c.cost;
    EXPECT_EQ(env.logs[0].level, *c.want) << c.cost;
    const auto& t = env.logs[0].text;
    EXPECT_TRUE(t.starts_with("too long error schedule timeout " + std::to_string(c.cost) + " ms "))
        << t;
    // The callback's place, in the one function-text form of the kit.
    EXPECT_NE(t.find(" ms File schedule_mgr_test.cpp Line: "), std::string::npos) << t;
    EXPECT_NE(t.find(" Func: "), std::string::npos) << t;
    EXPECT_NE(t.find("DBRead: 0, DBWrite: 0, InnerServerMsg: 1, SendToClientMsg: 0 start at T5000"),
              std::string::npos)
        << t;
  }
}

TEST(TriggerMgr, KeepsCallbacksPerIdInOrder) {
  schedule_mgr::TriggerMgr t;
  std::vector<int> seen;
  t.AddTrigger(3, [&](const std::vector<std::any>&) { seen.push_back(1); });
  t.AddTrigger(3, [&](const std::vector<std::any>&) { seen.push_back(2); });
  ASSERT_NE(t.Find(3), nullptr);
  for (const auto& it : *t.Find(3)) it->callback({});
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // An id without callbacks gives a null pointer, not an empty list.
  EXPECT_EQ(t.Find(4), nullptr);
}

}  // namespace
