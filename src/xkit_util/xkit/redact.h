// Secrets kept out of log lines and error texts.
#pragma once

#include <string>
#include <string_view>

namespace xkit {

inline constexpr const char* kMasked = "******";

// The url without the user part of its authority ("scheme://user:pass@host")
// and with the values of secret-looking query parameters (token, password,
// key, ...) masked. Text that is no url passes unchanged.
std::string RedactUrl(std::string_view url);

}  // namespace xkit
