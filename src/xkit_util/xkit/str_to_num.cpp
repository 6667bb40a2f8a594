// Placeholder: plain integer literals only, until the expression evaluator lands.
#include "xkit_util/xkit/str_to_num.h"

#include <charconv>

#include "server_kit/xlog.h"

namespace xkit {

template <typename T>
NumResult<T> TryStrToNum(std::string_view text) {
  NumResult<T> r;
  using U = std::conditional_t<std::is_enum_v<T>, int32_t, T>;
  U v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) {
    r.error = "StrToNum Compile Error: " + std::string(text);
    return r;
  }
  r.value = static_cast<T>(v);
  return r;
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
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    out.push_back(StrToNum<T>(text.substr(start, pos - start)));
    if (pos == std::string_view::npos) break;
    start = pos + sep.size();
  }
  return out;
}

#define XKIT_NUM(T)                                              \
  template NumResult<T> TryStrToNum<T>(std::string_view);        \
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
