#include "xkit_util/ip_to_country/ip_to_country.h"

#include <gtest/gtest.h>

#include <mutex>

#include "server_kit/xlog.h"

namespace ip_to_country {
namespace {

std::mutex g_mu;
std::vector<std::pair<xlog::Level, std::string>>* g_lines = nullptr;

class IpToCountryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_lines = new std::vector<std::pair<xlog::Level, std::string>>;
    xlog::SetOptions({xlog::AddHook([](const xlog::Entry& e) {
      std::lock_guard lk(g_mu);
      g_lines->emplace_back(e.level, std::string(e.message));
    })});
    DoInit(XK_COUNTRY_DB);
  }
  void SetUp() override {
    std::lock_guard lk(g_mu);
    g_lines->clear();
  }
  int Count(xlog::Level level, std::string_view part) {
    std::lock_guard lk(g_mu);
    int n = 0;
    for (const auto& [l, m] : *g_lines) n += (l == level && m.find(part) != std::string::npos);
    return n;
  }
};

TEST_F(IpToCountryTest, Answers) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.77", "JP"},     {"198.51.100.1", "US"},    {"203.0.113.254", "KR"},
      {"2001:db8::1", "DE"},    {"127.0.0.1", "self"},     {"10.1.2.3", "Inner"},
      {"172.16.0.1", "Inner"},  {"172.31.255.255", "Inner"}, {"192.168.0.10", "Inner"},
      {"172.32.0.1", ""},       {"172.15.0.1", ""},        {"8.8.8.8", ""},
      {"::1", ""},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(IpToCountryIsoCode(ip), want) << ip;
  EXPECT_EQ(Count(xlog::Level::Error, ""), 0);
  EXPECT_EQ(Count(xlog::Level::Debug, "IpToCountryIsoCode ip: 192.0.2.77 => JP (日本) | Tokyo"), 1);
  EXPECT_EQ(Count(xlog::Level::Debug, "IpToCountryIsoCode ip: 198.51.100.1 => US (美国)"), 1);
}

TEST_F(IpToCountryTest, TextsThatAreNoAddressAreUnknown) {
  for (const char* bad : {"", "localhost", "example.com", "1.2.3.4:80", "999.1.1.1"}) {
    EXPECT_EQ(IpToCountryIsoCode(bad), "unknown") << bad;
  }
  EXPECT_EQ(Count(xlog::Level::Error, "IpToCountryIsoCode"), 5);
}

TEST(IpToCountryDeathTest, MissingDatabaseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DoInit("/nonexistent/GeoLite2-Country.mmdb"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(DoInit(__FILE__), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace ip_to_country
