// Settings and design-table texts become numbers only through these.
// A text may be a small arithmetic expression ("3*1000", "7/2"); 32-bit
// targets refuse values outside their range (the cut value is returned).
#pragma once

#include <cstdint>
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

// The empty text gives the empty list; empty pieces are kept (and give 0).
template <typename T>
std::vector<T> SplitStringToNum(std::string_view text, std::string_view sep);

}  // namespace xkit
