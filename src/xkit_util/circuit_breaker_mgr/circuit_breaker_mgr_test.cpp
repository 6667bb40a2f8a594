#include "xkit_util/circuit_breaker_mgr/circuit_breaker_mgr.h"

#include <gtest/gtest.h>

namespace {
using circuit_breaker_mgr::FrequencyLimits;

TEST(FrequencyLimits, FixedWindowTable) {
  FrequencyLimits lim;
  lim.SetPakFrequencyLimit("ReqTotal", 1000, 3, 2);
  const int64_t t = 50'000;
  struct Step {
    int64_t at;
    int want;
  };
  // Three pass, the rest of the window is refused (and still counted); the
  // first request strictly more than a period after the start reopens it.
  const Step steps[] = {{t, 0},        {t + 100, 0},  {t + 200, 0},  {t + 300, 2},
                        {t + 1000, 2}, {t + 1001, 0}, {t + 1500, 0}, {t + 1600, 0},
                        {t + 1700, 2}, {t + 2002, 0}};
  for (const auto& s : steps) EXPECT_EQ(lim.CheckPakFrequency(7, "ReqTotal", s.at), s.want) << s.at;
}

TEST(FrequencyLimits, ConnectionsAndNamesAreSeparate) {
  FrequencyLimits lim;
  lim.SetPakFrequencyLimit("ReqTotal", 1000, 1, 2);
  EXPECT_EQ(lim.CheckPakFrequency(1, "ReqTotal", 10), 0);
  EXPECT_EQ(lim.CheckPakFrequency(1, "ReqTotal", 11), 2);
  EXPECT_EQ(lim.CheckPakFrequency(2, "ReqTotal", 12), 0);  // another connection

  // An undefined name passes and opens no window.
  EXPECT_EQ(lim.CheckPakFrequency(3, "CSMapRollReq", 13), 0);
  EXPECT_FALSE(lim.HasConnection(3));

  // A closed connection's id starts afresh (ids are never reused, but a
  // removed entry must not keep the old window either).
  lim.RemoveConnection(1);
  EXPECT_EQ(lim.CheckPakFrequency(1, "ReqTotal", 14), 0);
}

TEST(FrequencyLimits, RedefinitionAppliesToNewWindowsOnly) {
  FrequencyLimits lim;
  lim.SetPakFrequencyLimit("ReqTotal", 1000, 1, 2);
  EXPECT_EQ(lim.CheckPakFrequency(1, "ReqTotal", 0 + 5), 0);
  lim.SetPakFrequencyLimit("ReqTotal", 1000, 5, 9);
  EXPECT_EQ(lim.CheckPakFrequency(1, "ReqTotal", 6), 2);  // old window, old code
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lim.CheckPakFrequency(2, "ReqTotal", 6), 0);
  EXPECT_EQ(lim.CheckPakFrequency(2, "ReqTotal", 6), 9);
}

TEST(FrequencyLimitsDeathTest, ZeroErrorCodeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(circuit_breaker_mgr::NewFrequentItemSetting("x", 1, 1, 0),
              testing::ExitedWithCode(1), "");
}

}  // namespace
