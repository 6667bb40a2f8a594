#include "xkit_util/log_setup/log_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server_kit/env.h"
#include "server_kit/xlog.h"

namespace xkit {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tests run in the test's own working directory (the build tree); each
// uses a process name of its own.
std::string UniqueName(const char* what) {
  return std::string("h6_") + what + "_" + std::to_string(::getpid());
}

TEST(LaunchStatus, WritesTheWholeFile) {
  env::SetProcessName(UniqueName("status"));
  const fs::path file = "launch_status/" + env::GetProcessName();
  for (const char* s : {"wait", "success", "custom", "fail"}) {
    SetLaunchStatus(s);
    EXPECT_EQ(ReadAll(file), s);
  }
  fs::remove(file);

  env::SetProcessName("");
  SetLaunchStatus("wait");
  EXPECT_EQ(ReadAll("launch_status/unset"), "wait");
  fs::remove("launch_status/unset");
}

TEST(LaunchStatusDeathTest, FatalRecordWritesFailWithOrWithoutAFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Fixed names: a threadsafe death test runs the test again in a new process.
  const std::string name = "h6_fatal_test";
  const fs::path status = "launch_status/" + name;
  const fs::path direct = fs::path(::testing::TempDir()) / (name + "_direct.log");
  const fs::path buffered = fs::path(::testing::TempDir()) / (name + "_buffered.log");
  const struct {
    void (*init)(const std::string&);
    fs::path log;
  } cases[] = {{DoInitLog, ""}, {DoInitLog, direct}, {DoInitBufferedLog, buffered}};
  for (const auto& c : cases) {
    fs::remove(status);
    EXPECT_EXIT(
        {
          env::SetProcessName(name);
          c.init(c.log.string());
          SetLaunchStatus("wait");
          xlog::Info("before the end");
          xlog::Fatal("the end");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(ReadAll(status), "fail") << c.log;
    if (!c.log.empty()) {
      const std::string text = ReadAll(c.log);
      EXPECT_NE(text.find("before the end"), std::string::npos) << c.log;
      EXPECT_NE(text.find("FATAL"), std::string::npos) << c.log;
      fs::remove(c.log);
    }
  }
  fs::remove(status);
}

TEST(BuildNote, FirstLineWithoutCarriageReturns) {
  const fs::path note = "update.md";
  ASSERT_FALSE(fs::exists(note)) << "leftover " << fs::absolute(note);
  const std::pair<const char*, const char*> cases[] = {
      {"v1.2.3 build 7\r\nsecond line\n", "v1.2.3 build 7"},
      {"only line", "only line"},
      {"", ""},
      {"a\rb\n", "ab"},
  };
  for (const auto& [content, want] : cases) {
    std::ofstream(note, std::ios::binary) << content;
    EXPECT_EQ(ReadBuildNote(), want);
    RefreshServerCsvCfgInfo();
    EXPECT_EQ(ServerCsvCfgInfo(), want);
  }
  fs::remove(note);
  EXPECT_EQ(ReadBuildNote(), "not found");
  EXPECT_EQ(ServerUpdateMDInfo(), "not found");  // read at start, before the file existed
}

TEST(RunningTime, CountsFromProcessStart) {
  EXPECT_GE(GetRunningTimeSecond(), 0);
  EXPECT_LT(GetRunningTimeSecond(), 600);
}

}  // namespace
}  // namespace xkit
