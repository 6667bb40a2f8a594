/*
 * Checks that tokens match only when identical: one character missing, one added or a different
 * case is refused, and an empty required token refuses even an empty one.
 */
#include "server_common_data/token_compare.h"

#include <gtest/gtest.h>

namespace token_compare {
namespace {

TEST(TokenCompareTest, ExactMatchOnlyAndEmptyRefusesAll) {
  EXPECT_TRUE(Equal("s3cret-token", "s3cret-token"));
  EXPECT_FALSE(Equal("s3cret-toke", "s3cret-token"));
  EXPECT_FALSE(Equal("s3cret-tokenX", "s3cret-token"));
  EXPECT_FALSE(Equal("S3cret-token", "s3cret-token"));
  EXPECT_FALSE(Equal("", ""));
  EXPECT_FALSE(Equal("anything", ""));
}

}  // namespace
}  // namespace token_compare
