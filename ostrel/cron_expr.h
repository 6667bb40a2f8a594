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
  static std::pair<CronExpr, Error> Parse(std::string_view expr);

  // The next occurrence strictly after `t`, with calendar fields taken in
  // `zone`; nothing when there is none before the end of the year after t's.
  std::optional<std::chrono::sys_seconds> Next(std::chrono::sys_time<std::chrono::milliseconds> t,
                                               const date::time_zone* zone) const;

  friend bool operator==(const CronExpr&, const CronExpr&) = default;
  friend auto operator<=>(const CronExpr&, const CronExpr&) = default;

  uint64_t sec = 0, min = 0, hour = 0, dom = 0, month = 0, dow = 0;

 private:
  bool MatchDay(const date::year_month_day& ymd) const;
};

}  // namespace ostrel
