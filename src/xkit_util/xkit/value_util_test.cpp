#include "xkit_util/xkit/value_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "tests/support/log_capture.h"
#include "xkit_util/xkit/combine_yaml.h"

namespace xkit {
namespace {

TEST(ParseStr, OnePassLeftToRight) {
  EXPECT_EQ(ParseStr("##0## and ##1##", "a", "b"), "a and b");
  EXPECT_EQ(ParseStr("##1####0##", "x", "y"), "yx");
  // A value that carries a placeholder is not substituted again.
  EXPECT_EQ(ParseStr("##0##-##1##", "##1##", "z"), "##1##-z");
  // Placeholders without a value and non-canonical numbers stay.
  EXPECT_EQ(ParseStr("##2## ##01## ## #", "a"), "##2## ##01## ## #");
  EXPECT_EQ(ParseStr("###0###", "v"), "#v#");
  EXPECT_EQ(ParseStr("##10##", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"), "ten");
}

TEST(ValueUtil, CombineSameItemList) {
  auto r = CombineSameItemList({5, 7, 5}, {1, 2, 3});
  EXPECT_EQ(r.ids, (std::vector<uint32_t>{5, 7}));
  EXPECT_EQ(r.counts, (std::vector<int64_t>{4, 2}));
  EXPECT_TRUE(r.changed);

  r = CombineSameItemList({1, 2}, {1, 2});
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.counts, (std::vector<int64_t>{1, 2}));

  r = CombineSameItemList({1, 1}, {1});  // different lengths: unchanged
  EXPECT_EQ(r.ids, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(r.counts, (std::vector<int64_t>{1}));
  EXPECT_FALSE(r.changed);
}

TEST(ValueUtil, TextsForLogs) {
  EXPECT_EQ(CombineStrWithSpace("a", 1, -2, std::string("b")), "a 1 -2 b");
  EXPECT_EQ(Stringify(std::map<std::string, int>{{"k", 1}}), R"({"k":1})");
  const int* none = nullptr;
  EXPECT_EQ(Stringify(none), "nil");
  EXPECT_EQ(Stringify(std::optional<int>()), "nil");
  EXPECT_NE(Stringify(std::string("\xff")).find("UTF-8"), std::string::npos);
  const std::string info = GetFuncInfo("Tick");
  EXPECT_EQ(info.rfind("File value_util_test.cpp Line: ", 0), 0u) << info;
  EXPECT_EQ(info.substr(info.size() - 10), "Func: Tick");
}

TEST(ValueUtil, PathsAndPorts) {
  EXPECT_EQ(CombinePath("a\\b", "c"), "a/b/c");
  EXPECT_EQ(CombinePath("a/", "/b"), "a//b");
  EXPECT_EQ(CombinePath("root", "resources\\conf\\x.yaml"), "root/resources/conf/x.yaml");
  EXPECT_EQ(GetPortInAddress("0.0.0.0:3653"), 3653);
  EXPECT_EQ(GetPortInAddress("[::1]:80"), 80);
  EXPECT_EQ(GetPortInAddress("nohost"), 0);
}

TEST(ValueUtil, PortInUseMeansAListenerHoldsIt) {
  EXPECT_TRUE(CheckIfPortIsInUseForLinux(0));

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  EXPECT_TRUE(CheckIfPortIsInUseForLinux(port));
  ::close(fd);
  // Tests running beside this one may take the freed port at once: the
  // check must agree with whether a listener can have it now.
  const bool inUse = CheckIfPortIsInUseForLinux(port);
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  const bool listenable = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                          ::listen(probe, 1) == 0;
  ::close(probe);
  EXPECT_NE(inUse, listenable) << port;
}

TEST(CombineYaml, OverlayReplacesOnlyTheBasesTopLevelKeys) {
  const std::string base = "A: 1\nB:\n  x: 1\n  y: 2\nC: [1, 2]\n";
  const std::string overlay = "B:\n  x: 9\nD: 4\nA: two\n";
  const YAML::Node r = YAML::Load(CombineYaml(base, std::string_view(overlay)));
  EXPECT_EQ(r["A"].as<std::string>(), "two");
  EXPECT_EQ(r["B"]["x"].as<int>(), 9);
  EXPECT_FALSE(r["B"]["y"]);  // the whole mapping is replaced, not merged
  EXPECT_EQ(r["C"].size(), 2u);
  EXPECT_FALSE(r["D"]);
  EXPECT_EQ(r.size(), 3u);

  EXPECT_EQ(CombineYaml(base, std::nullopt), base);  // no overlay: bytes as read
  EXPECT_EQ(YAML::Load(CombineYaml(base, std::string_view(""))).size(), 3u);
  const YAML::Node empty = YAML::Load(CombineYaml("", std::string_view("A: 1\n")));
  EXPECT_TRUE(empty.IsMap());
  EXPECT_EQ(empty.size(), 0u);
}

// An operator's overlay with a generated one appended as a second document:
// later documents win, and a key the base lacks is named in a warning.
TEST(CombineYaml, LaterOverlayDocumentsWinAndUnknownKeysAreReported) {
  auto& logs = testsvc::LogCapture::Get();
  logs.Clear();
  const std::string base = "Port: 1\nName: a\nTimeZone: UTC\n";
  const std::string overlay = "Name: mine\nPort: 2\nPrt: 3\n---\nPort: 9\n---\n";
  const YAML::Node r =
      YAML::Load(CombineYaml(base, std::string_view(overlay), "conf/x_local.yaml"));
  EXPECT_EQ(r["Port"].as<int>(), 9);
  EXPECT_EQ(r["Name"].as<std::string>(), "mine");
  EXPECT_EQ(r["TimeZone"].as<std::string>(), "UTC");
  EXPECT_FALSE(r["Prt"]);
  EXPECT_EQ(logs.Count(xlog::Level::Warn, "conf/x_local.yaml: key Prt is not in the base"), 1);
  EXPECT_EQ(logs.Count(xlog::Level::Warn, "key Port"), 0);
}

TEST(CombineYaml, ByPath) {
  const std::string dir = ::testing::TempDir();
  const std::string base = dir + "/h6_base.yaml", local = dir + "/h6_base_local.yaml";
  {
    std::ofstream(base) << "# comment\nPort: 1\nName: a\n";
    std::remove(local.c_str());
  }
  EXPECT_EQ(TryCombineYamlByPath(base, local), "# comment\nPort: 1\nName: a\n");
  std::ofstream(local) << "Port: 2\n";
  const YAML::Node r = YAML::Load(TryCombineYamlByPath(base, local));
  EXPECT_EQ(r["Port"].as<int>(), 2);
  EXPECT_EQ(r["Name"].as<std::string>(), "a");
  std::remove(local.c_str());
  std::remove(base.c_str());
}

TEST(CombineYamlDeathTest, UnreadableBaseOrBadYamlEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TryCombineYamlByPath("/nonexistent/h6.yaml", "/nonexistent/h6_local.yaml"),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(CombineYaml("a: [", std::string_view("b: 1")), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(CombineYaml("- 1\n- 2\n", std::string_view("b: 1")), ::testing::ExitedWithCode(1),
              "");
  EXPECT_EXIT(CombineYaml("b: 2", std::string_view("b: 1\n---\n- 1\n")),
              ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace xkit
