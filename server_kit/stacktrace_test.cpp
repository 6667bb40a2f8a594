/*
 * Checks the frame count and prefixes that RawStackText prints, and its empty result for zero
 * frames.
 */
#include "server_kit/stacktrace.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Kept out of line to be a caller inside this program; the skip of 1 drops RawStackText's own
// frame.
[[gnu::noinline]] std::string Capture(int frames) { return server_kit::RawStackText(frames, 1); }

TEST(RawStackText, AddressesOnlyOffsetsIntoTheProgram) {
  const std::string s = Capture(8);
  ASSERT_FALSE(s.empty());
  std::istringstream in(s);
  std::string frame;
  int n = 0;
  while (in >> frame) {
    ++n;
    EXPECT_TRUE(frame.starts_with("+0x") || frame.starts_with("0x")) << frame;
  }
  EXPECT_LE(n, 8);
  EXPECT_TRUE(s.starts_with("+0x")) << "the caller is code of this program: " << s;
  EXPECT_EQ(server_kit::RawStackText(0, 1), "");
}

}  // namespace
