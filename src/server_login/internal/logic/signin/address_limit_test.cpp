#include "server_login/internal/logic/signin/address_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace signin {
namespace {

using namespace std::chrono_literals;
using Clock = AddressLimit::Clock;

// Counts within the window stop the address at the limit; the window ends a
// minute after its first event, whichever call comes next; asking makes no
// entry.
TEST(AddressLimit, CountsInAWindowAndMakesEntriesOnlyForEvents) {
  AddressLimit limit({.perWindow = 3, .window = 60s, .maxAddresses = 100, .foldedSlots = 64});
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limit.Allowed("10.0.0." + std::to_string(i), t0));
  EXPECT_EQ(limit.Size(), 0u);

  limit.Add("10.1.0.1", t0);
  limit.Add("10.1.0.1", t0 + 10s);
  EXPECT_TRUE(limit.TryAdd("10.1.0.1", t0 + 20s));
  EXPECT_FALSE(limit.TryAdd("10.1.0.1", t0 + 30s));
  EXPECT_FALSE(limit.Allowed("10.1.0.1", t0 + 59s));
  EXPECT_TRUE(limit.Allowed("10.1.0.2", t0 + 59s));
  EXPECT_EQ(limit.Size(), 1u);

  EXPECT_TRUE(limit.Allowed("10.1.0.2", t0 + 60s));
  EXPECT_EQ(limit.Size(), 0u) << "gone with its window, found by another address's call";
  EXPECT_TRUE(limit.Allowed("10.1.0.1", t0 + 60s));
}

// Past the bound of addresses the oldest are evicted, and an evicted address
// keeps its count until its window is over: a guesser cannot buy a fresh
// count by making many other addresses fail. Others evicted with it do not
// stop an address that has not reached the limit itself.
TEST(AddressLimit, EvictionKeepsTheCount) {
  AddressLimit limit({.perWindow = 5, .window = 60s, .maxAddresses = 8, .foldedSlots = 65536});
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 5; ++i) limit.Add("guesser", t0);
  limit.Add("twice", t0);
  limit.Add("twice", t0);
  for (int i = 0; i < 500; ++i) limit.Add("2001:db8::" + std::to_string(i), t0 + 1s);
  EXPECT_LE(limit.Size(), 8u);

  const struct {
    const char* ip;
    int adds;
    bool allowed;
  } cases[] = {
      {"guesser", 0, false},
      {"twice", 0, true},
      {"twice", 2, true},
      {"twice", 1, false},  // two before eviction and three since
      {"never-seen", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    for (int i = 0; i < c.adds; ++i) limit.Add(c.ip, t0 + 2s);
    EXPECT_EQ(limit.Allowed(c.ip, t0 + 2s), c.allowed);
  }
  EXPECT_TRUE(limit.Allowed("guesser", t0 + 2s + 60s)) << "free once every window is over";
  EXPECT_TRUE(limit.Allowed("twice", t0 + 2s + 60s));
}

}  // namespace
}  // namespace signin
