// Small value helpers: placeholder filling, log texts, item-list merging,
// path joining and listen-address ports.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace xkit {

// Replaces "##0##", "##1##", ... by the values in one left-to-right pass;
// text that a value brings in is never looked at again, and placeholders
// without a value stay as they are.
std::string ParseStrList(std::string_view tmpl, std::span<const std::string_view> values);

template <typename... Ts>
std::string ParseStr(std::string_view tmpl, const Ts&... values) {
  const std::string_view list[] = {std::string_view(values)..., std::string_view()};
  return ParseStrList(tmpl, std::span<const std::string_view>(list, sizeof...(Ts)));
}

// The values in their default text form joined by single blanks.
template <typename... Ts>
std::string CombineStrWithSpace(const Ts&... values) {
  std::string out;
  bool first = true;
  auto add = [&](const auto& v) {
    if (!first) out.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", v);
  };
  (add(values), ...);
  return out;
}

// The JSON text of a value for log lines: "nil" for no value, the encoder's
// failure text when it cannot be encoded.
template <typename T>
std::string Stringify(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "nil";
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr ? "nil" : Stringify(*v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    return v.has_value() ? Stringify(*v) : "nil";
  } else if constexpr (requires { v.get(); v == nullptr; }) {
    return v == nullptr ? "nil" : Stringify(*v);
  } else {
    try {
      nlohmann::json j = v;
      return j.dump();
    } catch (const std::exception& e) {
      return e.what();
    }
  }
}

// "File <base name> Line: <line> Func: <name>" of the place that names the
// callable (C++ cannot ask a callable where it was written).
std::string GetFuncInfo(std::string_view func_name,
                        const std::source_location& loc = std::source_location::current());

struct CombinedItems {
  std::vector<uint32_t> ids;
  std::vector<int64_t> counts;
  bool changed = false;
};
// Adds up the counts of repeated ids, keeping the order of first appearance.
// Lists of different lengths are logged and returned unchanged.
CombinedItems CombineSameItemList(const std::vector<uint32_t>& ids,
                                  const std::vector<int64_t>& counts);

// Parts joined with "/", backslashes turned into "/", each "//" into "/".
std::string CombinePath(std::span<const std::string_view> parts);
template <typename... Ts>
std::string CombinePath(const Ts&... parts) {
  const std::string_view list[] = {std::string_view(parts)...};
  return CombinePath(std::span<const std::string_view>(list));
}

// The port of a "host:port" listen address; 0 with an error log when the
// address has no port.
int32_t GetPortInAddress(std::string_view addr);

// True when a TCP listener holds the port (a trial bind fails with
// EADDRINUSE); port 0 is logged and counts as in use.
bool CheckIfPortIsInUseForLinux(int32_t port);

}  // namespace xkit
