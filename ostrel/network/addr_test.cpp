/*
 * Checks which peers a list of addresses and networks matches and which entries the parser
 * refuses. The constructor must skip malformed entries and keep the rest, while Parse must reject
 * the whole list and name the entry at fault. Peers on both sides of a network's edge pin the
 * prefix arithmetic.
 */
#include "ostrel/network/addr.h"

#include <gtest/gtest.h>

namespace {
namespace ip = boost::asio::ip;
using ostrel::network::TrustedProxies;

TEST(TrustedProxies, AddressesAndNetworks) {
  const TrustedProxies t({"10.0.0.1", "192.168.4.0/22", "172.16.0.0/12", "2001:db8::1",
                          "2001:db8:a::/48", "fe80::/10", "100.64.1.1/32", "::ffff:203.0.113.0/120",
                          " 198.51.100.7 ", "1.2.3.4/8x", "/8", "10.0.0.0/33", "::/129",
                          "not an ip", ""});
  struct Case {
    const char* ip;
    bool trusted;
  };
  // The /22 spans third bytes 4 to 7, the /12 second bytes 16 to 31, and fe80::/10 runs up to
  // febf, so the neighbours 3, 8, 15, 32 and fec0 must miss.
  const Case cases[] = {
      {"10.0.0.1", true},
      {"::ffff:10.0.0.1", true},  // an IPv4 peer on a dual-stack socket
      {"10.0.0.2", false},
      {"192.168.4.0", true},
      {"192.168.7.255", true},
      {"192.168.3.255", false},
      {"192.168.8.0", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"172.15.255.255", false},
      {"2001:db8::1", true},
      {"2001:db8::2", false},
      {"2001:db8:a:ffff::9", true},
      {"2001:db8:b::1", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"100.64.1.1", true},
      {"100.64.1.2", false},
      {"203.0.113.77", true},  // written as a mapped IPv6 network
      {"203.0.114.1", false},
      {"198.51.100.7", true},
      {"1.2.3.4", false},  // its entry was malformed and skipped
      {"127.0.0.1", false},
      {"::1", false},
      {"::ffff:172.20.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Contains(ip::make_address(c.ip)), c.trusted) << c.ip;
  EXPECT_FALSE(t.empty());
}

TEST(TrustedProxies, NobodyByDefaultAndZeroPrefixesTrustAFamily) {
  EXPECT_TRUE(TrustedProxies().empty());
  EXPECT_FALSE(TrustedProxies().Contains(ip::make_address("127.0.0.1")));
  EXPECT_FALSE(TrustedProxies(std::vector<std::string>{}).Contains(ip::make_address("::1")));

  // A zero prefix compares no bits, so only the family test in Contains keeps the other family
  // out.
  const TrustedProxies v4all({"0.0.0.0/0"});
  EXPECT_TRUE(v4all.Contains(ip::make_address("8.8.8.8")));
  EXPECT_FALSE(v4all.Contains(ip::make_address("2001:db8::1")));
  const TrustedProxies v6all({"::/0"});
  EXPECT_TRUE(v6all.Contains(ip::make_address("2001:db8::1")));
  EXPECT_FALSE(v6all.Contains(ip::make_address("8.8.8.8")));
  // Host bits in a network entry do not narrow it.
  EXPECT_TRUE(TrustedProxies({"10.9.9.9/8"}).Contains(ip::make_address("10.1.1.1")));
}

TEST(TrustedProxies, CheckedParseNamesTheFirstBadEntry) {
  struct Case {
    std::vector<std::string> entries;
    bool ok;
    std::string bad;
  };
  // The list with two entries and one failure starts with a good one, so the error must name the
  // second.
  const Case cases[] = {
      {{}, true, ""},
      {{"127.0.0.1", "10.0.0.0/8", "::1", "2001:db8::/32"}, true, ""},
      {{"10.0.0.0/8", "10.0.0.0/33"}, false, "10.0.0.0/33"},
      {{"10.0.0.0/"}, false, "10.0.0.0/"},
      {{"10.0.0.0/-1"}, false, "10.0.0.0/-1"},
      {{"::1/129"}, false, "::1/129"},
      {{"proxy.internal"}, false, "proxy.internal"},
      {{"10.0.0.0/8/8"}, false, "10.0.0.0/8/8"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto t = TrustedProxies::Parse(c.entries, &error);
    EXPECT_EQ(t.has_value(), c.ok) << c.bad;
    if (!c.ok) {
      // Searching with the quotes included proves that the whole entry is reported and not just a
      // part of it.
      EXPECT_NE(error.find("\"" + c.bad + "\""), std::string::npos) << error;
    }
  }
  auto t = TrustedProxies::Parse({"127.0.0.0/8"});
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Contains(ip::make_address("127.1.2.3")));
}

}  // namespace
