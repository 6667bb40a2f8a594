#include "xkit_util/xkit/str_to_num.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "server_kit/xlog.h"
#include "xkit_util/xkit/expr_eval.h"

namespace xkit {
namespace {

template <typename T>
constexpr const char* ShortName() {
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, double>) return "float64";
}

bool IsPlainInteger(std::string_view t) {
  size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

template <typename V>
bool FromChars(std::string_view t, V& v) {
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc{} && p == t.data() + t.size();
}

// The 64-bit integer a 32-bit target is checked against, or the result.
template <typename T>
NumResult<T> FromInt64(std::string_view text, int64_t v) {
  NumResult<T> r;
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>) {
    r.value = static_cast<T>(v);  // two's complement cut
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      r.error = fmt::format("overflow {} {} {}", text, v, r.value);
    }
  } else {
    r.value = static_cast<T>(v);  // uint64: -1 becomes 18446744073709551615
  }
  return r;
}

}  // namespace

template <typename T>
NumResult<T> TryStrToNum(std::string_view text) {
  // Plain literals skip the evaluator; they give the same numbers it would.
  if constexpr (std::is_same_v<T, double>) {
    double d = 0;
    if (IsPlainInteger(text) && FromChars(text, d)) return {d, {}};
  } else {
    int64_t v = 0;
    if (IsPlainInteger(text)) {
      if (FromChars(text, v)) return FromInt64<T>(text, v);
      if constexpr (std::is_same_v<T, uint64_t>) {
        uint64_t u = 0;  // ids up to 2^64-1 written out in full
        if (FromChars(text, u)) return {u, {}};
      }
    }
  }

  NumResult<T> r;
  expr::Program prog;
  std::string msg;
  if (!prog.Compile(text, msg)) {
    r.error = fmt::format("StrToNum Compile Error: {}, {}, {}", text, ShortName<T>(), msg);
    return r;
  }
  expr::Value v;
  if (!prog.Run(v, msg)) {
    r.error = fmt::format("StrToNum Run Error: {}, {}, {}", text, ShortName<T>(), msg);
    return r;
  }
  if constexpr (std::is_same_v<T, double>) {
    r.value = v.AsReal();
    return r;
  } else {
    int64_t i = v.i;
    if (!v.is_int) {
      // A real result is cut toward zero; one no 64-bit integer can hold is refused.
      const double t = std::trunc(v.d);
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
        r.error = fmt::format("StrToNum Covert Error: {}", text);
        return r;
      }
      i = static_cast<int64_t>(t);
    }
    return FromInt64<T>(text, i);
  }
}

template <typename T>
T StrToNum(std::string_view text) {
  auto r = TryStrToNum<T>(text);
  if (!r.ok()) xlog::Error(r.error);
  return r.value;
}

template <typename T>
std::vector<T> SplitStringToNum(std::string_view text, std::string_view sep) {
  std::vector<T> out;
  if (text.empty()) return out;
  if (sep.empty()) {
    out.push_back(StrToNum<T>(text));
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    out.push_back(StrToNum<T>(text.substr(start, pos - start)));
    if (pos == std::string_view::npos) break;
    start = pos + sep.size();
  }
  return out;
}

Result<int64_t> SettingInt(std::string_view key, std::string_view text, int64_t lo, int64_t hi) {
  auto r = TryStrToNum<int64_t>(text);
  if (!r.ok()) return {0, fmt::format("{}: \"{}\" is not a number", key, text)};
  if (r.value < lo || r.value > hi) {
    return {0, fmt::format("{}: {} is outside {} to {}", key, text, lo, hi)};
  }
  return r;
}

#define XKIT_NUM(T)                                       \
  template NumResult<T> TryStrToNum<T>(std::string_view); \
  template T StrToNum<T>(std::string_view);
XKIT_NUM(int32_t)
XKIT_NUM(uint32_t)
XKIT_NUM(int64_t)
XKIT_NUM(uint64_t)
XKIT_NUM(double)
#undef XKIT_NUM
template std::vector<int32_t> SplitStringToNum<int32_t>(std::string_view, std::string_view);
template std::vector<uint32_t> SplitStringToNum<uint32_t>(std::string_view, std::string_view);
template std::vector<int64_t> SplitStringToNum<int64_t>(std::string_view, std::string_view);

}  // namespace xkit
