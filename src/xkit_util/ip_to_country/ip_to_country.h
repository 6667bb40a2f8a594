// The country of a client address from a MaxMind country database opened
// once at start. Addresses the database does not place are classed as
// "Inner" (private IPv4 ranges) or "self" (127.0.0.1).
#pragma once

#include <string>
#include <string_view>

namespace ip_to_country {

// Opens the database; a missing or unreadable file ends the process.
void DoInit(const std::string& db_path);

// The two-letter ISO code, "Inner", "self", the empty text (not placed),
// or "unknown" (not an address, or the lookup failed; logged). Any thread.
std::string IpToCountryIsoCode(std::string_view ip);

}  // namespace ip_to_country
