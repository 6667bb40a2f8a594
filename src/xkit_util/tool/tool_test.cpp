/*
 * Checks the helpers of tool.h, mostly through tables that pair an input with its exact expected
 * text and print the input when a row fails. Fixed instants stand in for the clock where texts
 * depend on time.
 */
#include "xkit_util/tool/tool.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tool {
namespace {

using namespace std::chrono_literals;

TEST(Tool, TimeSincePro) {
  // Half a second past a whole second, so 400 ms ago still falls in the same second and gives the
  // empty text.
  const auto now = std::chrono::system_clock::time_point(1'700'000'000'500ms);
  const struct {
    std::chrono::milliseconds ago;
    const char* want;
  } cases[] = {
      {-1000ms, "future"},
      {400ms, ""},  // same whole second
      {1s, "1 second"},
      {59s, "59 seconds"},
      {61s, "1 minute, 1 second"},
      {3725s, "1 hour, 2 minutes, 5 seconds"},
      {86400s + 7200s, "1 day, 2 hours"},
      {604800s * 3 + 1s, "3 weeks, 1 second"},
      {2592000s * 5 + 86400s, "5 months, 1 day"},
      {31104000s + 60s, "1 year, 1 minute"},
      {62208100s, "2 years"},
  };
  // The last row is 2 * 31104000 s plus 100 s; from two years on the rest is dropped, so it reads
  // "2 years".
  for (const auto& c : cases) EXPECT_EQ(TimeSincePro(now - c.ago, now), c.want) << c.ago.count();
}

TEST(Tool, HumanateBytes) {
  // One byte short of 10 MB is still below 10 units, so it keeps a decimal and rounds up to "10.0
  // MB".
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},          {9, "9 B"},           {10, "10 B"},
      {1023, "1023 B"},    {1024, "1.0 KB"},     {1536, "1.5 KB"},
      {20480, "20 KB"},    {10 * 1024 * 1024 - 1, "10.0 MB"}, {~0ull, "16 EB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanateBytes(n), want) << n;
  EXPECT_DOUBLE_EQ(logn(1024, 2), 10);
}

TEST(Tool, GetIpFromWsAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://10.0.0.5:3653/ws", "10.0.0.5"},
      {"wss://game.example:443/ws", "game.example"},
      {"ws://10.0.0.5:3653", ""},
      {"ws://10.0.0.5:3653/a/b", ""},
      {"10.0.0.5:3653/ws", ""},
      {"ws://10.0.0.5/ws", ""},
      {"ws://[::1]:3653/ws", ""},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(GetIpFromWsAddress(addr), want) << addr;
}

TEST(Tool, MilliSecondToTimeString) {
  const int64_t ms = 1'700'000'000'999;
  std::time_t secs = 1'700'000'000;
  std::tm tm{};
  // The expected text is built in the machine's own zone, so the test holds wherever it runs. The
  // 999 ms must be cut off, not rounded up.
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(MilliSecondToTimeString(ms), buf);
  EXPECT_EQ(MilliSecondToTimeString(ms).size(), 19u);
}

TEST(Tool, LogFunctionExecuteTimeRunsTheFunction) {
  int runs = 0;
  LogFunctionExecuteTime("count", [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_GE(GetRunningTimeSecond(), 0);
  AntsLog{}.Printf("pool complaint {}", 7);
}

}  // namespace
}  // namespace tool
