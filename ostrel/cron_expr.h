// Cron expressions: five fields (minute hour day-of-month month day-of-week)
// or six (with seconds in front). Items are comma lists of "*", "n", "n-m",
// each with an optional "/step". Day of week 0 is Sunday.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/fault.h"

namespace ostrel {

class CronExpr {
 public:
  // Parse; on failure the error text says why and the expression is empty.
  // An expression that can never fire (31 February) is refused.
  static std::pair<CronExpr, Error> Parse(std::string_view expr);

  // The next occurrence strictly after `t`, with calendar fields taken in
  // `zone`; nothing when there is none within 8 years. A local time the
  // clocks skip does not occur; one they repeat occurs at its first pass.
  std::optional<std::chrono::sys_seconds> Next(std::chrono::sys_time<std::chrono::milliseconds> t,
                                               const date::time_zone* zone) const;

  friend bool operator==(const CronExpr&, const CronExpr&) = default;
  friend auto operator<=>(const CronExpr&, const CronExpr&) = default;

  uint64_t sec = 0, min = 0, hour = 0, dom = 0, month = 0, dow = 0;

 private:
  bool MatchDay(const date::year_month_day& ymd) const;
  bool CanFire() const;
  // The first matching wall-clock time at or after t, up to the end of `last`.
  std::optional<date::local_seconds> NextLocal(date::local_seconds t, date::year last) const;
};

}  // namespace ostrel
