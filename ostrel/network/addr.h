// Client addresses: endpoint texts, the IPv4 check of a claimed address, and
// the trusted front proxies that alone may claim a client's real address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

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

// Peer addresses allowed to name the client's real address. Empty (the
// default) trusts nobody.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Unparsable entries are logged and skipped.
  explicit TrustedProxies(const std::vector<std::string>& ips);
  bool Contains(const boost::asio::ip::address& ip) const;
  bool empty() const { return ips_.empty(); }

 private:
  std::vector<boost::asio::ip::address> ips_;
};

}  // namespace ostrel::network
