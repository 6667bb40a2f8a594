/*
 * Checks the stepping of the clock offset and the day helpers in several zones. The Clock fixture
 * resets the shared offsets around each test and records what the callbacks receive. The zone is
 * process-wide and ResetForTest leaves it alone, so the zone tests call DoInit themselves and
 * finish on UTC.
 */
#include "server_kit/time_util.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <sstream>

#include <vector>

namespace time_util {
namespace {

class Clock : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    RegisterFinishAcceleratingTimeCallbacks([this](bool done) { seen.push_back(done); });
  }
  // The callback captures this, so it must be forgotten before the fixture is destroyed.
  void TearDown() override { ResetForTest(); }
  std::vector<bool> seen;
};

TEST_F(Clock, SpeedUpMovesTheOffsetIn20SecondStepsToExactlyTheTarget) {
  SpeedUp(50'000);
  EXPECT_TRUE(isAcceleratingTime);
  std::vector<int64_t> offsetsMs;
  // Four calls for a climb of three steps: the third would reach 60 s and is capped at 50, and the
  // fourth finds the offsets equal and returns before the callbacks.
  for (int i = 0; i < 4; ++i) {
    Update();
    offsetsMs.push_back(CurrentOffsetNanoSecond / 1'000'000);
  }
  EXPECT_EQ(offsetsMs, (std::vector<int64_t>{20'000, 40'000, 50'000, 50'000}));
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true}));  // nothing once arrived
  EXPECT_FALSE(isAcceleratingTime);
  // The two clocks are read one after the other, so the difference may stray slightly from 50 000;
  // the bounds allow 100 ms either way.
  int64_t diff = Now() - GetRealMilliSecond();
  EXPECT_GE(diff, 49'900);
  EXPECT_LE(diff, 50'100);
}

TEST_F(Clock, NonPositiveSpeedUpAndInitialValueChangeNoStep) {
  SpeedUp(0);
  SpeedUp(-5);
  EXPECT_FALSE(isAcceleratingTime);
  Update();
  EXPECT_TRUE(seen.empty());
  SetOffsetInitialValue(3'600'000);
  Update();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(CurrentOffsetNanoSecond, int64_t{3'600'000} * 1'000'000);
}

TEST(ClockZone, DayHelpersUseTheConfiguredZone) {
  // A failing call first makes sure the zone is unset, even when an earlier test has configured
  // one.
  EXPECT_FALSE(DoInit("No/Such_Zone").empty());
  EXPECT_EQ(DefaultTimeLocation(), nullptr);
  EXPECT_THROW(IsSameDay(0, 0), std::logic_error);
  ASSERT_EQ(DoInit("Asia/Shanghai"), "");
  // 2024-03-10 23:30:15.250 +08 = 15:30:15.250 UTC
  const int64_t t = 1710084615250;
  EXPECT_EQ(GetYMD_HMS(t), "2024-03-10 23:30:15");
  EXPECT_EQ(GetYMD_HMSsss(t), "2024-03-10 23:30:15.250");
  // The local time of day, 23:30:15.250, is 84 615 250 ms, which is the distance from t back to
  // this value.
  EXPECT_EQ(GetSameDayZeroMilliSecond(t), 1710000000000);  // 2024-03-10 00:00 +08
  EXPECT_TRUE(IsSameDay(t, 1710000000000));
  // 31 minutes after 23:30:15 is 00:01:15 on the next day.
  EXPECT_FALSE(IsSameDay(t, t + 31 * 60 * 1000));  // past local midnight
  ASSERT_EQ(DoInit(""), "");                        // empty name: UTC
  EXPECT_EQ(GetYMD_HMS(t), "2024-03-10 15:30:15");
}

int64_t UtcMs(const char* text) {
  std::istringstream in(text);
  date::sys_time<std::chrono::milliseconds> t;
  in >> date::parse("%Y-%m-%d %H:%M:%S", t);
  // An EXPECT, since the ASSERT macros return without a value and cannot stand in a function
  // returning int64_t.
  EXPECT_FALSE(in.fail()) << text;
  return t.time_since_epoch().count();
}

TEST(ClockZone, DayStartsAtItsOwnMidnightOnDaysTheOffsetChanges) {
  // Taking the local time of day off the instant would fail here: 17:00 UTC on 2024-11-03 is 12:00
  // in New York, and 12 hours earlier is 05:00 UTC, but that day began at 04:00 UTC, before the
  // clocks fell back.
  struct Case {
    const char* zone;
    const char* atUtc;
    const char* dayStartUtc;
  } cases[] = {
      {"UTC", "2024-03-10 15:30:15.250", "2024-03-10 00:00:00"},
      {"Asia/Kolkata", "2024-03-10 20:00:00", "2024-03-10 18:30:00"},       // +05:30, 01:30 next day
      {"Australia/Adelaide", "2024-03-10 14:00:00", "2024-03-10 13:30:00"},  // +10:30
      {"Australia/Adelaide", "2024-04-07 12:00:00", "2024-04-06 13:30:00"},  // falls back at 03:00 to +09:30
      // New York springs forward at 02:00 and falls back at 02:00.
      {"America/New_York", "2024-03-10 16:00:00", "2024-03-10 05:00:00"},
      {"America/New_York", "2024-03-10 04:59:59.999", "2024-03-09 05:00:00"},
      {"America/New_York", "2024-11-03 17:00:00", "2024-11-03 04:00:00"},
      {"America/New_York", "2024-11-03 06:30:00", "2024-11-03 04:00:00"},  // 01:30 the second time
      // Santiago skips 00:00-01:00 on 2024-09-08: the day begins at 01:00 -03.
      {"America/Santiago", "2024-09-08 15:00:00", "2024-09-08 04:00:00"},
      {"America/Santiago", "2024-09-08 04:00:00", "2024-09-08 04:00:00"},
      {"America/Santiago", "2024-09-08 03:59:59.999", "2024-09-07 04:00:00"},
      // and repeats 23:00-24:00 of 2024-04-06: 23:30 the second time.
      {"America/Santiago", "2024-04-07 03:30:00", "2024-04-06 03:00:00"},
      // Havana falls back from 01:00 to 00:00: the first midnight begins the day.
      {"America/Havana", "2024-11-03 17:00:00", "2024-11-03 04:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.zone << " " << c.atUtc);
    ASSERT_EQ(DoInit(c.zone), "");
    const int64_t t = UtcMs(c.atUtc);
    const int64_t start = GetSameDayZeroMilliSecond(t);
    EXPECT_EQ(start, UtcMs(c.dayStartUtc));
    // A day's start must map to itself, even in Santiago, where it reads 01:00 local time.
    EXPECT_EQ(GetSameDayZeroMilliSecond(start), start);
    EXPECT_TRUE(IsSameDay(t, start));
    // One millisecond earlier is already the day before, which proves that start is the first
    // instant and not just some moment of the day.
    EXPECT_FALSE(IsSameDay(start - 1, start));
  }
  ASSERT_EQ(DoInit(""), "");
}

}  // namespace
}  // namespace time_util
