/*
 * Drives the wheel by hand: the offer function at most records instants, and the tests move the
 * clock and flush buckets themselves, so nothing depends on real time. Recorder writes its id to a
 * log when run, which shows what ran and how often, while Opaque covers a runnable the wheel
 * refuses. A last test checks the circular buffer on its own.
 */
#include "server_kit/timing_wheel.h"

#include <gtest/gtest.h>

#include <vector>

namespace server_kit {
namespace {

struct Recorder : RunnableOf<Recorder> {
  explicit Recorder(int i, std::vector<int>* l = nullptr) : id(i), log(l) {}
  void Run(int64_t) override {
    if (log) log->push_back(id);
  }
  bool operator<(const Recorder& o) const { return id < o.id; }
  int id;
  std::vector<int>* log;
};

struct Opaque : Runnable {
  void Run(int64_t) override { ran = true; }
  bool ran = false;
};

TEST(TimingWheel, PlacesTasksInLevelsAndOffersEachBucketOnce) {
  std::vector<int64_t> offered;
  TimingWheel w(1, 20, 1000, [&](int64_t t) { offered.push_back(t); });
  TimingTask a(std::make_shared<Recorder>(1), 1005);
  TimingTask b(std::make_shared<Recorder>(2), 1005);
  TimingTask c(std::make_shared<Recorder>(3), 1025);
  EXPECT_TRUE(w.AddTimingTask(&a));
  EXPECT_TRUE(w.AddTimingTask(&b));  // same bucket: nothing new offered
  EXPECT_TRUE(w.AddTimingTask(&c));  // level 1 (tick 20), bucket 51 % 20
  // 1025 / 20 is 51, and 51 * 20 gives 1020: the coarse bucket offers its start, not the task's
  // instant.
  EXPECT_EQ(offered, (std::vector<int64_t>{1005, 1020}));

  auto d = w.GetTaskCountDetail();
  EXPECT_EQ(d.total, 3);
  ASSERT_EQ(d.levels.size(), 2u);
  EXPECT_EQ(d.levels[0].size(), 20u);
  EXPECT_EQ(d.levels[0][5], 2);   // bucket 1005 counted from the current one (1000)
  EXPECT_EQ(d.levels[1][1], 1);   // level 1 current bucket is 50; task in 51

  EXPECT_EQ(w.GetTimingTaskList(1005), a.List());
  b.Remove();
  EXPECT_EQ(w.GetTaskCountDetail().total, 2);
}

TEST(TimingWheel, AdvancingMovesCoarseTasksToFinerLevels) {
  std::vector<int64_t> offered;
  std::vector<int> ran;
  TimingWheel w(1, 20, 1000, [&](int64_t t) { offered.push_back(t); });
  TimingTask c(std::make_shared<Recorder>(3, &ran), 1025);
  ASSERT_TRUE(w.AddTimingTask(&c));
  // Fetched before the clock moves, since at 1020 the same look-up would give null.
  auto* bucket = w.GetTimingTaskList(1020);
  ASSERT_NE(bucket, nullptr);
  w.AdvanceClock(1020);
  // At clock 1020 the fine window ends at 1040, so 1025 now fits level 0.
  bucket->Flush([&](TimingTask* t) { EXPECT_TRUE(w.AddOrRun(t)); });
  EXPECT_EQ(offered.back(), 1025);  // now in level 0
  auto* fine = w.GetTimingTaskList(1025);
  w.AdvanceClock(1025);
  // 1025 is below 1025 + 1, so the task is due and runs inside this flush.
  fine->Flush([&](TimingTask* t) { EXPECT_FALSE(w.AddOrRun(t)); });
  EXPECT_EQ(ran, std::vector<int>{3});
}

TEST(TimingWheel, DueTasksRunAtOnceAndTheLoopGuardStopsTheFourthRun) {
  TimingWheel w(1, 20, 1000, [](int64_t) {});
  std::vector<int> ran;
  for (int i = 0; i < 4; ++i) {
    TimingTask t(std::make_shared<Recorder>(7, &ran), 1000);
    // False both for a run and for a refusal, so the log below tells them apart.
    EXPECT_FALSE(w.AddOrRun(&t));
  }
  EXPECT_EQ(ran, (std::vector<int>{7, 7, 7}));
  TimingTask other(std::make_shared<Recorder>(8, &ran), 1000);  // another value is not affected
  w.AddOrRun(&other);
  EXPECT_EQ(ran.back(), 8);

  auto opaque = std::make_shared<Opaque>();
  TimingTask t(opaque, 1000);
  EXPECT_FALSE(w.AddOrRun(&t));
  EXPECT_FALSE(opaque->ran);  // not comparable: neither waits nor runs
}

TEST(CircularBuffer, OverwritesTheOldest) {
  CircularBuffer<int> b(3);
  for (int i = 1; i <= 4; ++i) b.Push(i);
  std::vector<int> seen;
  b.Traverse([&](int v) { seen.push_back(v); });
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(b.Count([](int v) { return v > 2; }), 2u);
  // Pop takes the oldest value left, so 3 and 4 remain.
  EXPECT_EQ(b.Pop(), 2);
  EXPECT_EQ(b.Len(), 2u);
  b.Clear();
  EXPECT_FALSE(b.Peek());
}

}  // namespace
}  // namespace server_kit
