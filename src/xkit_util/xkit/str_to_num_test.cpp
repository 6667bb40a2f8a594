#include "xkit_util/xkit/str_to_num.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace xkit {
namespace {

// ok: expected success; error_prefix: the start of the failure text otherwise.
template <typename T>
struct Case {
  const char* text;
  T value;
  const char* error_prefix;  // nullptr when the conversion succeeds
};

template <typename T>
void RunTable(std::initializer_list<Case<T>> cases) {
  for (const auto& c : cases) {
    auto r = TryStrToNum<T>(c.text);
    EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    if (c.error_prefix == nullptr) {
      EXPECT_TRUE(r.ok()) << '"' << c.text << "\": " << r.error;
    } else {
      EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u)
          << '"' << c.text << "\" gave \"" << r.error << '"';
    }
  }
}

TEST(StrToNum, Int32) {
  RunTable<int32_t>({
      {"1000*60", 60000, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"-2147483648", std::numeric_limits<int32_t>::min(), nullptr},
      {"2147483648", std::numeric_limits<int32_t>::min(),
       "overflow 2147483648 2147483648 -2147483648"},
      {"2147483647+1", std::numeric_limits<int32_t>::min(), "overflow 2147483647+1 2147483648"},
      {"7/2", 3, nullptr},
      {"1.9", 1, nullptr},
      {"-1.9", -1, nullptr},
      {" ( 2 + 3 ) * -4 ", -20, nullptr},
      {"17 % 5", 2, nullptr},
      {"--3", 3, nullptr},
      {"1e3", 1000, nullptr},
      {"abc", 0, "StrToNum Compile Error: abc, int32, "},
      {"true", 0, "StrToNum Compile Error: true, int32, "},
      {"", 0, "StrToNum Compile Error: , int32, "},
      {"1+", 0, "StrToNum Compile Error: 1+, int32, "},
      {"(1", 0, "StrToNum Compile Error: (1, int32, "},
      {"1 2", 0, "StrToNum Compile Error: "},
      {"sqrt(4)", 0, "StrToNum Compile Error: "},
      {"12abc", 0, "StrToNum Compile Error: "},
      {"1/0", 0, "StrToNum Run Error: 1/0, int32, "},
      {"5%0", 0, "StrToNum Run Error: "},
      {"5.5%2", 0, "StrToNum Run Error: "},
      {"1e300*1e300", 0, "StrToNum Run Error: "},
  });
}

TEST(StrToNum, Uint32) {
  RunTable<uint32_t>({
      {"4294967295", 4294967295u, nullptr},
      {"-1", 4294967295u, "overflow -1 -1 4294967295"},
      {"4294967296", 0, "overflow 4294967296 4294967296 0"},
  });
}

TEST(StrToNum, SixtyFourBitIntegersStayExact) {
  RunTable<int64_t>({
      {"9007199254740993", 9007199254740993, nullptr},
      {"9007199254740993 + 0", 9007199254740993, nullptr},
      {"9007199254740993 / 1", 9007199254740993, nullptr},
      {"(1 << 2)", 0, "StrToNum Compile Error: "},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), nullptr},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
      {"9223372036854775807+1", 0, "StrToNum Run Error: "},
      {"9223372036854775808", 0, "StrToNum Compile Error: "},
      {"1e19", 0, "StrToNum Covert Error: 1e19"},
  });
  RunTable<uint64_t>({
      {"-1", std::numeric_limits<uint64_t>::max(), nullptr},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), nullptr},
      {"((5<<22))", 0, "StrToNum Compile Error: "},
      {"7*4194304+3", 29360131, nullptr},
  });
}

TEST(StrToNum, Real) {
  RunTable<double>({
      {"7/2", 3.5, nullptr},
      {"1.25e2", 125.0, nullptr},
      {".5", 0.5, nullptr},
      {"-3", -3.0, nullptr},
      {"abc", 0, "StrToNum Compile Error: abc, float64, "},
  });
}

TEST(StrToNum, ExpressionSizeIsBounded) {
  const std::string deep = std::string(100, '(') + "1" + std::string(100, ')');
  EXPECT_FALSE(TryStrToNum<int32_t>(deep).ok());
  const std::string minus(200, '-');
  EXPECT_FALSE(TryStrToNum<int32_t>(minus + "1").ok());
  std::string longer = "1";
  while (longer.size() < 300) longer += "+1";
  EXPECT_FALSE(TryStrToNum<int64_t>(longer).ok());
  EXPECT_EQ(TryStrToNum<int32_t>(std::string(20, '(') + "1" + std::string(20, ')')).value, 1);
}

TEST(StrToNum, LoggingFormsReturnTheValueAnyway) {
  EXPECT_EQ(StrToNum<int32_t>("2147483648"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(StrToNum<int32_t>("abc"), 0);
  EXPECT_EQ(SplitStringToNum<int64_t>("1,,2", ","), (std::vector<int64_t>{1, 0, 2}));
  EXPECT_EQ(SplitStringToNum<int32_t>("3*2;-1", ";"), (std::vector<int32_t>{6, -1}));
  EXPECT_TRUE(SplitStringToNum<uint32_t>("", ",").empty());
}

}  // namespace
}  // namespace xkit
