#include "ostrel/cron_expr.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono;

sys_time<milliseconds> At(const char* utc) {
  std::istringstream in(utc);
  sys_seconds t;
  in >> date::parse("%Y-%m-%d %H:%M:%S", t);
  EXPECT_FALSE(in.fail()) << utc;
  return t;
}

TEST(CronExpr, ParseErrors) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"* * * *", "invalid expr * * * *: expected 5 or 6 fields, got 4"},
      {"1-2-3 * * * *", "invalid expr 1-2-3 * * * *: too many hyphens: 1-2-3"},
      {"1/2/3 * * * *", "invalid expr 1/2/3 * * * *: too many slashes: 1/2/3"},
      {"*/0 * * * *", "invalid expr */0 * * * *: invalid increment: 0"},
      {"61 * * * *", "invalid expr 61 * * * *: out of range [0, 59]: 61"},
      {"*-5 * * * *", "invalid expr *-5 * * * *: invalid range: *-5"},
      {"5-1 * * * *", "invalid expr 5-1 * * * *: invalid range: 5-1"},
      {"x * * * *", "invalid expr x * * * *: invalid range: x"},
      {"0 0 0 * 13 *", "invalid expr 0 0 0 * 13 *: out of range [1, 12]: 13"},
      // Days that never come: they would parse and then never be registered.
      {"0 0 31 2 *", "invalid expr 0 0 31 2 *: no day of the month given occurs in the months given"},
      {"0 0 30-31 2 *", "invalid expr 0 0 30-31 2 *: no day of the month given occurs in the months given"},
      {"0 0 0 31 4,6,9,11 *",
       "invalid expr 0 0 0 31 4,6,9,11 *: no day of the month given occurs in the months given"},
  };
  for (const auto& c : cases) {
    auto [e, err] = CronExpr::Parse(c.expr);
    EXPECT_EQ(err.Text(), c.want);
  }
  // A day some month given has, or a weekday beside the day, can fire.
  for (const char* ok : {"0 0 29 2 *", "0 0 31 2,3 *", "0 0 31 4,6,9,11 1", "0 0 31 * *"}) {
    EXPECT_FALSE(CronExpr::Parse(ok).second) << ok;
  }
}

TEST(CronExpr, NextOccurrences) {
  struct Case {
    const char* expr;
    const char* zone;
    const char* fromUtc;
    const char* wantUtc;  // "" when there is none
  } cases[] = {
      {"*/15 * * * *", "UTC", "2024-01-01 10:07:30", "2024-01-01 10:15:00"},
      {"*/15 * * * *", "UTC", "2024-01-01 10:15:00", "2024-01-01 10:30:00"},  // strictly after
      {"0 0 12 * * 1-5", "UTC", "2024-01-06 13:00:00", "2024-01-08 12:00:00"},  // Saturday to Monday
      {"0 0 0 13 * 5", "UTC", "2024-01-01 00:00:00", "2024-01-05 00:00:00"},    // a Friday comes first
      {"0 0 0 13 * 5", "UTC", "2024-01-12 00:00:00", "2024-01-13 00:00:00"},    // or the 13th
      {"5/20 * * * * *", "UTC", "2024-01-01 10:00:05", "2024-01-01 10:00:25"},
      {"0 0 9 * * *", "Asia/Shanghai", "2024-01-01 02:00:00", "2024-01-02 01:00:00"},
      // A leap day after the one just fired, and across 2100, which is no leap year.
      {"0 0 29 2 *", "UTC", "2024-02-29 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 29 2 *", "UTC", "2096-02-29 00:00:00", "2104-02-29 00:00:00"},
      {"0 0 29 2 1", "UTC", "2024-03-01 00:00:00", "2025-02-03 00:00:00"},  // or a Monday of February
      {"0 0 31 2,3 *", "UTC", "2024-02-01 00:00:00", "2024-03-31 00:00:00"},
      // New York springs forward at 02:00 on 2024-03-10: 02:30 does not
      // exist that day, and 03:00 is already daylight time.
      {"0 30 2 * * *", "America/New_York", "2024-03-09 17:00:00", "2024-03-11 06:30:00"},
      {"0 0 3 * * *", "America/New_York", "2024-03-09 17:00:00", "2024-03-10 07:00:00"},
      {"0 0 12 * * *", "America/New_York", "2024-03-10 12:00:00", "2024-03-10 16:00:00"},
      // New York falls back at 02:00 EDT on 2024-11-03: 01:30 comes twice
      // and fires at its first pass only, also when asked from the second.
      {"0 30 1 * * *", "America/New_York", "2024-11-03 05:00:00", "2024-11-03 05:30:00"},
      {"0 30 1 * * *", "America/New_York", "2024-11-03 05:30:00", "2024-11-04 06:30:00"},
      {"0 30 1 * * *", "America/New_York", "2024-11-03 06:10:00", "2024-11-04 06:30:00"},
      {"0 0 * * * *", "America/New_York", "2024-11-03 05:00:00", "2024-11-03 07:00:00"},  // 01:00 EST skipped
      // Santiago skips 00:00-01:00 on Sunday 2024-09-08: the search from a
      // Saturday's evening reaches Sunday and must find it is not a Saturday.
      {"0 0 5 * * 6", "America/Santiago", "2024-09-07 10:00:00", "2024-09-14 08:00:00"},
      {"0 0 0 * * *", "America/Santiago", "2024-09-07 10:00:00", "2024-09-09 03:00:00"},
      {"0 30 0 8 9 *", "America/Santiago", "2024-09-01 00:00:00", "2025-09-08 03:30:00"},
      // Santiago repeats 23:00-24:00 of 2024-04-06.
      {"0 30 23 * * *", "America/Santiago", "2024-04-07 02:00:00", "2024-04-07 02:30:00"},
      {"0 30 23 * * *", "America/Santiago", "2024-04-07 02:30:00", "2024-04-08 03:30:00"},
  };
  for (const auto& c : cases) {
    auto [e, err] = CronExpr::Parse(c.expr);
    ASSERT_FALSE(err) << err.Text();
    auto next = e.Next(At(c.fromUtc), date::locate_zone(c.zone));
    if (std::string(c.wantUtc).empty()) {
      EXPECT_FALSE(next) << c.expr << " from " << c.fromUtc;
    } else {
      ASSERT_TRUE(next) << c.expr << " from " << c.fromUtc;
      EXPECT_EQ(date::format("%Y-%m-%d %H:%M:%S", *next), c.wantUtc) << c.expr << " from " << c.fromUtc;
    }
  }
}

}  // namespace
}  // namespace ostrel
