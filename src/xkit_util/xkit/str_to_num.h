// Settings and design-table texts become numbers only through these.
// A text may be a small arithmetic expression ("3*1000", "7/2"); 32-bit
// targets refuse values outside their range (the cut value is returned).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "xkit_util/xkit/result.h"

namespace xkit {

template <typename T>
using NumResult = Result<T>;

// T: int32_t (or an enum over it), uint32_t, int64_t, uint64_t, double.
template <typename T>
NumResult<T> TryStrToNum(std::string_view text);

// TryStrToNum; a failure is logged at error level and the value returned anyway.
template <typename T>
T StrToNum(std::string_view text);

// A whole-number setting read at start or reload: the text (a number or a
// small expression) within [lo, hi]. Otherwise the value is refused with a
// text naming the key and the value, for the caller to stop the start on.
Result<int64_t> SettingInt(std::string_view key, std::string_view text, int64_t lo, int64_t hi);

template <typename T>
  requires std::is_integral_v<T>
Result<T> SettingNum(std::string_view key, std::string_view text, T lo = std::numeric_limits<T>::min(),
                     T hi = std::numeric_limits<T>::max()) {
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  int64_t top = kTop;
  if constexpr (std::is_signed_v<T>) {
    top = hi;
  } else if (hi < static_cast<uint64_t>(kTop)) {
    top = static_cast<int64_t>(hi);
  }
  auto r = SettingInt(key, text, static_cast<int64_t>(lo), top);
  return {static_cast<T>(r.value), std::move(r.error)};
}

// The empty text gives the empty list; empty pieces are kept (and give 0).
template <typename T>
std::vector<T> SplitStringToNum(std::string_view text, std::string_view sep);

}  // namespace xkit
