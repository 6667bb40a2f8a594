#include "server_kit/time_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace time_util {
namespace {

class Clock : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    RegisterFinishAcceleratingTimeCallbacks([this](bool done) { seen.push_back(done); });
  }
  void TearDown() override { ResetForTest(); }
  std::vector<bool> seen;
};

TEST_F(Clock, SpeedUpMovesTheOffsetIn20SecondStepsToExactlyTheTarget) {
  SpeedUp(50'000);
  EXPECT_TRUE(isAcceleratingTime);
  std::vector<int64_t> offsetsMs;
  for (int i = 0; i < 4; ++i) {
    Update();
    offsetsMs.push_back(CurrentOffsetNanoSecond / 1'000'000);
  }
  EXPECT_EQ(offsetsMs, (std::vector<int64_t>{20'000, 40'000, 50'000, 50'000}));
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true}));  // nothing once arrived
  EXPECT_FALSE(isAcceleratingTime);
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
  EXPECT_FALSE(DoInit("No/Such_Zone").empty());
  EXPECT_EQ(DefaultTimeLocation(), nullptr);
  EXPECT_THROW(IsSameDay(0, 0), std::logic_error);
  ASSERT_EQ(DoInit("Asia/Shanghai"), "");
  // 2024-03-10 23:30:15.250 +08 = 15:30:15.250 UTC
  const int64_t t = 1710084615250;
  EXPECT_EQ(GetYMD_HMS(t), "2024-03-10 23:30:15");
  EXPECT_EQ(GetYMD_HMSsss(t), "2024-03-10 23:30:15.250");
  EXPECT_EQ(GetSameDayZeroMilliSecond(t), 1710000000000);  // 2024-03-10 00:00 +08
  EXPECT_TRUE(IsSameDay(t, 1710000000000));
  EXPECT_FALSE(IsSameDay(t, t + 31 * 60 * 1000));  // past local midnight
  ASSERT_EQ(DoInit(""), "");                        // empty name: UTC
  EXPECT_EQ(GetYMD_HMS(t), "2024-03-10 15:30:15");
}

}  // namespace
}  // namespace time_util
