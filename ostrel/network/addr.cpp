#include "ostrel/network/addr.h"

#include <fmt/format.h>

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

TrustedProxies::TrustedProxies(const std::vector<std::string>& ips) {
  for (const std::string& s : ips) {
    boost::system::error_code ec;
    const ip::address a = ip::make_address(s, ec);
    if (ec) {
      LogErrorF("trusted proxy address invalid: {}", s);
      continue;
    }
    ips_.push_back(Normalize(a));
  }
}

bool TrustedProxies::Contains(const ip::address& ip) const {
  const ip::address n = Normalize(ip);
  for (const auto& a : ips_) {
    if (a == n) return true;
  }
  return false;
}

}  // namespace ostrel::network
