// Client addresses: endpoint texts, the IPv4 check of a claimed address, and
// the trusted front proxies that alone may claim a client's real address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::network {

// "1.2.3.4:80", "[::1]:80".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);
// The address as text; an IPv4-mapped IPv6 address prints as dotted quad.
std::string IpText(const boost::asio::ip::address& ip);

// The host of "host:port" (the text before the last ':', or all of it) as a
// dotted quad when it is IPv4 (plain or IPv4-mapped IPv6); none otherwise.
std::optional<std::string> HostIPv4(std::string_view addr);

// Peers allowed to name the client's real address: exact addresses
// ("10.0.0.1", "2001:db8::1") and networks ("10.0.0.0/8", "2001:db8::/32").
// Parsed once from the setting and shared by every listener. Empty (the
// default) trusts nobody. IPv4-mapped IPv6 peers match IPv4 entries.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Unparsable entries are logged and skipped.
  explicit TrustedProxies(const std::vector<std::string>& entries);
  // All or nothing: none, with the first bad entry named in error.
  static std::optional<TrustedProxies> Parse(const std::vector<std::string>& entries,
                                             std::string* error = nullptr);

  bool Contains(const boost::asio::ip::address& ip) const;
  bool empty() const { return nets_.empty(); }

 private:
  struct Net {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // an IPv4 network uses the first 4
    unsigned prefix = 0;
  };
  static std::optional<Net> ParseEntry(std::string_view text);
  std::vector<Net> nets_;
};

}  // namespace ostrel::network
