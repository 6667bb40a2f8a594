// Lines and alerts a client can cause again and again: at most one per call
// site an interval. What a site raises meanwhile is held back and counted,
// and its next line carries the count, so a repeated bad request costs the
// log one line a minute, not one per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server_kit/xlog.h"

namespace xlog {

class SiteLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  // nullopt: hold this one back; else how many the site held back since its
  // previous one.
  std::optional<uint64_t> Admit(std::string_view site, Clock::time_point now);
  // Forgets every site (tests).
  void Clear();

 private:
  struct Site {
    Clock::time_point last;
    uint64_t held = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Site> sites_;  // call sites: a fixed set
};

// " (N more held back)", or empty for none.
std::string HeldBackNote(uint64_t held);

namespace detail {
// The process's limiter of warning lines, keyed by the caller's file and line.
std::optional<uint64_t> AdmitWarning(const std::source_location& loc);
}  // namespace detail

// A warning at most once a minute per call site; the next one admitted
// says how many were held back.
template <typename... Args>
void WarnLimitedF(detail::LocatedFor<Args...> f, Args&&... args) {
  const auto held = detail::AdmitWarning(f.loc);
  if (!held) return;
  Write(Level::Warn, fmt::format(f.fmt, std::forward<Args>(args)...) + HeldBackNote(*held), f.loc);
}

namespace testing {
// Forgets every warning site, so a table test sees each case's first line.
void ResetWarningSites();
}  // namespace testing

}  // namespace xlog
