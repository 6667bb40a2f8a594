/*
 * Runs ParseFlags over accepted and refused argument lists and pins the error and usage texts.
 * ParseFlagData is not called, because it can end the process.
 */
#include "server_common_data/flag_data.h"

#include <gtest/gtest.h>

namespace flag_data {
namespace {

TEST(FlagDataTest, ForceRepairForms) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {{}, true, false},
      {{"-forceRepair"}, true, true},
      {{"--forceRepair"}, true, true},
      {{"-forceRepair=false"}, true, false},
      {{"-forceRepair=1"}, true, true},
      {{"extra", "-forceRepair"}, true, false},  // flags end at the first plain argument
      {{"--", "-forceRepair"}, true, false},
      {{"-forceRepair=maybe"}, false, false},
      {{"-other"}, false, false},
  };
  for (const auto& c : cases) {
    // ParseFlags writes the global only when it meets the flag, so a value left by the previous
    // case would otherwise leak into this one.
    FlagForceRepair = false;
    auto res = ParseFlags(c.args);
    EXPECT_EQ(res.ok, c.ok) << testing::PrintToString(c.args);
    // The flag's value is compared for accepted lists only.
    if (c.ok) {
      EXPECT_EQ(FlagForceRepair, c.value) << testing::PrintToString(c.args);
    }
  }
  FlagForceRepair = false;
  EXPECT_EQ(ParseFlags({"-other"}).error, "flag provided but not defined: -other");
  EXPECT_TRUE(ParseFlags({"-h"}).helpAsked);
  EXPECT_EQ(Usage("game"), "Usage of game:\n  -forceRepair\n    \t强制修复数据\n");
}

}  // namespace
}  // namespace flag_data
