#include "xkit_util/random_util/random_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <limits>
#include <set>

namespace random_util {
namespace {

// Hands out the given reals in turn and counts the draws.
struct ScriptedSource : IRandomSource {
  std::deque<double> next;
  int draws = 0;
  uint64_t GetCurrentSeed() override { return 42; }
  double float64() override {
    ++draws;
    double v = next.empty() ? 0.0 : next.front();
    if (!next.empty()) next.pop_front();
    return v;
  }
};

TEST(RandUtil, IntegerRanges) {
  auto src = std::make_shared<ScriptedSource>();
  RandUtil r(src);
  EXPECT_EQ(r.RandomInt64(5, 5), 5);
  EXPECT_EQ(r.RandomInt64(1, 2), 1);
  EXPECT_EQ(r.RandomInt64(2, 1), 1);
  EXPECT_EQ(src->draws, 0);  // no draw for a single possible value

  const struct {
    int64_t b1, b2;
    double r;
    int64_t want;
  } cases[] = {
      {1, 7, 0.0, 1},       {1, 7, 0.999999, 6}, {7, 1, 0.5, 4},
      {-10, 10, 0.25, -5},  {INT64_MIN, INT64_MAX, 0.5, 0},  // width beyond int64
  };
  for (const auto& c : cases) {
    src->next = {c.r};
    EXPECT_EQ(r.RandomInt64(c.b1, c.b2), c.want) << c.b1 << ".." << c.b2 << " at " << c.r;
  }
}

TEST(RandUtil, WeightedDraws) {
  auto src = std::make_shared<ScriptedSource>();
  RandUtil r(src);
  src->next = {0.0, 0.3, 0.6, 0.99};
  EXPECT_EQ(r.RandomWithWeightRepeat({0, 3, 0}, 4), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_TRUE(r.RandomWithWeightRepeat({0, 0}, 3).empty());
  EXPECT_TRUE(r.RandomWithWeightRepeat({}, 3).empty());
  src->next = {0.1, 0.5, 0.9};
  EXPECT_EQ(r.RandomWithWeightRepeat({1, 2, 1}, 3), (std::vector<int>{0, 1, 2}));
  // Weights whose sum exceeds 32 bits still reach the last index.
  src->next = {0.99};
  EXPECT_EQ(r.RandomWithWeightRepeat({INT32_MAX, INT32_MAX, INT32_MAX}, 1), (std::vector<int>{2}));
}

TEST(RandUtil, Strings) {
  auto src = std::make_shared<ScriptedSource>();
  RandUtil r(src);
  EXPECT_EQ(r.RandomSimpleString(0), "");
  EXPECT_EQ(r.RandomComplexString(0), "");
  src->next = {0.0, 0.9999};
  EXPECT_EQ(r.RandomSimpleString(2), "a9");
  src->next = {0.0, 14.0 / 76, 0.9999};
  EXPECT_EQ(r.RandomComplexString(3), "!a9");
  EXPECT_EQ(std::strlen(kComplexAlphabet), 76u);
  EXPECT_EQ(std::strlen(kSimpleAlphabet), 62u);
}

TEST(DefaultSource, DrawsLookRandomAndStayInRange) {
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    const std::string t = Default().RandomComplexString(12);
    ASSERT_EQ(t.size(), 12u);
    for (char c : t) EXPECT_NE(std::strchr(kComplexAlphabet, c), nullptr);
    tokens.insert(t);
  }
  EXPECT_EQ(tokens.size(), 20u);
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = Default().RandomInt64(1, 7);
    ASSERT_GE(v, 1);
    ASSERT_LT(v, 7);
  }
  EXPECT_EQ(DefaultRandomSource().GetCurrentSeed(), 0u);
}

// Draws are served from a block of the generator's bytes: a forked child
// must not repeat what its parent draws next from the same block. One
// 53-bit draw each: equal only by a 2^-53 chance, or when the block is
// shared (unless that draw happens to start a new block).
TEST(DefaultSource, ForkedChildDrawsOtherValues) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  (void)Default().RandomInt64(0, kMax);  // a block with bytes left over
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int64_t v = Default().RandomInt64(0, kMax);
    ::_exit(::write(fds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v) ? 0 : 1);
  }
  ::close(fds[1]);
  const int64_t mine = Default().RandomInt64(0, kMax);
  int64_t child = 0;
  const ssize_t n = ::read(fds[0], &child, sizeof child);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof child));
  EXPECT_NE(mine, child);
}

}  // namespace
}  // namespace random_util
