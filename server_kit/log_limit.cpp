/*
 * Limits repeated log lines per call site, with the table of sites behind one mutex. AdmitWarning
 * builds the site key and asks a process-wide limiter, and HeldBackNote turns the returned count
 * into a suffix.
 */
#include "server_kit/log_limit.h"

#include <fmt/format.h>

#include <utility>

namespace xlog {

std::optional<uint64_t> SiteLimiter::Admit(std::string_view site, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = sites_.find(std::string(site));
  if (it == sites_.end()) {
    sites_.emplace(std::string(site), Site{now, 0});
    return 0;
  }
  Site& s = it->second;
  // Refused calls leave s.last alone, so they don't prolong the wait: calls at 0, 10, 59 and 60 s
  // give 0, nullopt, nullopt, 2.
  if (now - s.last < kInterval) {
    ++s.held;
    return std::nullopt;
  }
  s.last = now;
  return std::exchange(s.held, 0);
}

void SiteLimiter::Clear() {
  std::lock_guard lk(mu_);
  sites_.clear();
}

std::string HeldBackNote(uint64_t held) {
  return held == 0 ? std::string() : fmt::format(" ({} more held back)", held);
}

namespace {
SiteLimiter& WarningSites() {
  static SiteLimiter sites;
  return sites;
}
}  // namespace

namespace detail {
std::optional<uint64_t> AdmitWarning(const std::source_location& loc) {
  return WarningSites().Admit(fmt::format("{}:{}", loc.file_name(), loc.line()), SiteLimiter::Clock::now());
}
}  // namespace detail

void testing::ResetWarningSites() { WarningSites().Clear(); }

}  // namespace xlog
