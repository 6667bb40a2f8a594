/*
 * Prepares text for logs in two independent ways. RedactUrl masks the user part of a URL and then
 * rebuilds the query with the values of secret-sounding parameters masked; EscapeForLog turns raw
 * bytes into printable ASCII and cuts long input.
 */
#include "xkit_util/xkit/redact.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace xkit {
namespace {

// Matches a word anywhere in the name, in any case: "accessToken" and "api_key" match, and so does
// "monkey".
bool SecretQueryName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"pass", "pwd", "token", "secret", "key", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  std::string out(url);
  const size_t scheme = out.find("://");
  // Without "://" the authority is taken to start at the first character, so "user:pw@host/x" is
  // masked too.
  const size_t authStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t authEnd = out.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = out.size();
  // The last "@" of the authority ends the user part (passwords may hold "@").
  const size_t at = out.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
  if (at != std::string::npos && at >= authStart && at < authEnd) {
    out.replace(authStart, at - authStart, kMasked);
  }
  // Searched only now, because masking the user part may have shifted the positions.
  const size_t q = out.find('?');
  if (q == std::string::npos) return out;
  std::string rebuilt = out.substr(0, q + 1);
  size_t pos = q + 1;
  // Takes one parameter per pass: "a=1&token=abc#f" keeps "a=1&token=", gets the mask in place of
  // "abc" and then "#f".
  while (pos <= out.size()) {
    size_t end = out.find_first_of("&#", pos);
    if (end == std::string::npos) end = out.size();
    std::string_view part(out.data() + pos, end - pos);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && SecretQueryName(part.substr(0, eq))) {
      rebuilt.append(part.substr(0, eq + 1)).append(kMasked);
    } else {
      rebuilt.append(part);
    }
    if (end >= out.size()) break;
    rebuilt.push_back(out[end]);
    // The fragment is copied as it is; an "&" inside it separates nothing.
    if (out[end] == '#') {
      rebuilt.append(out.substr(end + 1));
      break;
    }
    pos = end + 1;
  }
  return rebuilt;
}

// The limit counts input bytes, and an escaped byte takes four characters, so the result can be
// longer than max.
std::string EscapeForLog(std::string_view text, std::size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view head = text.substr(0, max);
  std::string out;
  out.reserve(head.size() + 24);
  for (const char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped too, as \x5c, so that a literal "\x0a" in the input cannot be
    // mistaken for an escaped line break.
    if (c < 0x20 || c > 0x7e || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  // Gives the full input size, not the part cut off: 300 bytes with a max of 100 end in "...(300
  // bytes)".
  if (head.size() < text.size()) out += fmt::format("...({} bytes)", text.size());
  return out;
}

}  // namespace xkit
