// Secrets kept out of log lines and error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace xkit {

inline constexpr const char* kMasked = "******";

// The url without the user part of its authority ("scheme://user:pass@host")
// and with the values of secret-looking query parameters (token, password,
// key, ...) masked. Text that is no url passes unchanged.
std::string RedactUrl(std::string_view url);

// Outside text made safe for one log line and cut to at most max bytes of
// input: control characters, the backslash and bytes above 0x7e become \xNN
// escapes (a client cannot break the line or drive a terminal), and a cut
// text ends with "...(N bytes)" giving the whole length.
std::string EscapeForLog(std::string_view text, std::size_t max);

}  // namespace xkit
