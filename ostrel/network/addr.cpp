/*
 * Turns socket addresses into text and decides whether a peer lies in a configured list of
 * addresses and networks. Peer addresses pass through Normalize first, so an IPv4 client on an
 * IPv6 socket counts as plain IPv4. ParseEntry reduces each entry to a family, a prefix length and
 * bytes whose host bits are zero, and Contains relies on those zeros.
 */
#include "ostrel/network/addr.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "ostrel/log.h"

namespace ostrel::network {
namespace {
namespace ip = boost::asio::ip;

ip::address Normalize(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}
}  // namespace

std::string EndpointText(const ip::tcp::endpoint& ep) {
  const ip::address a = Normalize(ep.address());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string IpText(const ip::address& a) { return Normalize(a).to_string(); }

std::optional<std::string> HostIPv4(std::string_view addr) {
  const auto colon = addr.rfind(':');
  const std::string host(colon == std::string_view::npos ? addr : addr.substr(0, colon));
  boost::system::error_code ec;
  const ip::address a = ip::make_address(host, ec);
  if (ec) return std::nullopt;
  const ip::address n = Normalize(a);
  if (!n.is_v4()) return std::nullopt;
  return n.to_string();
}

std::optional<TrustedProxies::Net> TrustedProxies::ParseEntry(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const auto slash = text.find('/');
  boost::system::error_code ec;
  const ip::address parsed = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  const bool mapped = parsed.is_v6() && parsed.to_v6().is_v4_mapped();
  unsigned width = parsed.is_v4() ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // from_chars stops at the first character that is no digit, so end must reach the end of the
    // text: "8x" and "8/8" fail there. An unsigned target takes no sign, so "-1" fails too.
    const auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || perr != std::errc{} || end != digits.data() + digits.size() ||
        prefix > width) {
      return std::nullopt;
    }
  }
  Net n;
  // A mapped address without a suffix has prefix 128 and becomes an IPv4 /32. Below 96 the prefix
  // ends before the IPv4 part, so the entry stays an IPv6 network.
  if (parsed.is_v4() || (mapped && prefix >= 96)) {
    // "::ffff:10.0.0.0/104" is the IPv4 network 10.0.0.0/8.
    if (mapped) prefix -= 96;
    const auto b = Normalize(parsed).to_v4().to_bytes();
    std::copy(b.begin(), b.end(), n.bytes.begin());
  } else {
    n.v6 = true;
    n.bytes = parsed.to_v6().to_bytes();
  }
  n.prefix = prefix;
  // Host bits written in the entry ("10.1.2.3/8") are ignored.
  for (unsigned bit = prefix; bit < (n.v6 ? 128u : 32u); ++bit) {
    n.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return n;
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries) {
  for (const std::string& s : entries) {
    if (auto n = ParseEntry(s)) {
      nets_.push_back(*n);
    } else {
      LogErrorF("trusted proxy address invalid: {}", s);
    }
  }
}

std::optional<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries,
                                                    std::string* error) {
  TrustedProxies out;
  for (const std::string& s : entries) {
    auto n = ParseEntry(s);
    if (!n) {
      if (error != nullptr) {
        *error = fmt::format("trusted proxy \"{}\" is neither an address nor a network", s);
      }
      return std::nullopt;
    }
    out.nets_.push_back(*n);
  }
  return out;
}

bool TrustedProxies::Contains(const ip::address& addr) const {
  const ip::address a = Normalize(addr);
  std::array<uint8_t, 16> have{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), have.begin());
  } else {
    have = a.to_v6().to_bytes();
  }
  for (const Net& n : nets_) {
    // Without this, ::/0, which compares no bytes at all, would match IPv4 peers as well.
    if (n.v6 != a.is_v6()) continue;
    const unsigned whole = n.prefix / 8;
    if (!std::equal(n.bytes.begin(), n.bytes.begin() + whole, have.begin())) continue;
    const unsigned rest = n.prefix % 8;
    if (rest != 0) {
      // A /22 gives whole 2, rest 6 and mask 0xFC, so third bytes 4 to 7 all match a stored 4. The
      // stored byte needs no mask because its host bits are already clear.
      const auto mask = static_cast<uint8_t>(0xFF00u >> rest);
      if ((have[whole] & mask) != n.bytes[whole]) continue;
    }
    return true;
  }
  return false;
}

}  // namespace ostrel::network
