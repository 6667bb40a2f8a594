#include "ostrel/cron_expr.h"

#include <fmt/format.h>

#include <charconv>
#include <sstream>
#include <vector>

namespace ostrel {

namespace {
using namespace std::chrono;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::optional<int> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

uint64_t Bits(int lo, int hi, int step) {
  uint64_t b = 0;
  for (int i = lo; i <= hi; i += step) b |= uint64_t{1} << i;
  return b;
}

Error ParseItem(std::string_view item, int lo, int hi, uint64_t& out) {
  auto slash = Split(item, '/');
  if (slash.size() > 2) return Error(fmt::format("too many slashes: {}", item));
  std::string_view range = slash[0];
  auto hyph = Split(range, '-');
  if (hyph.size() > 2) return Error(fmt::format("too many hyphens: {}", range));
  int start = 0, end = 0;
  if (hyph[0] == "*") {
    if (hyph.size() != 1) return Error(fmt::format("invalid range: {}", range));
    start = lo;
    end = hi;
  } else {
    auto a = Decimal(hyph[0]);
    if (!a) return Error(fmt::format("invalid range: {}", range));
    start = *a;
    if (hyph.size() == 2) {
      auto b = Decimal(hyph[1]);
      if (!b) return Error(fmt::format("invalid range: {}", range));
      end = *b;
    } else {
      end = slash.size() == 2 ? hi : start;
    }
  }
  if (start > end) return Error(fmt::format("invalid range: {}", range));
  if (start < lo || end > hi) return Error(fmt::format("out of range [{}, {}]: {}", lo, hi, range));
  int step = 1;
  if (slash.size() == 2) {
    auto inc = Decimal(slash[1]);
    if (!inc || *inc <= 0) return Error(fmt::format("invalid increment: {}", slash[1]));
    step = *inc;
  }
  out |= Bits(start, end, step);
  return Error();
}

Error ParseField(std::string_view field, int lo, int hi, uint64_t& out) {
  out = 0;
  for (auto item : Split(field, ',')) {
    if (Error e = ParseItem(item, lo, hi, out)) return e;
  }
  return Error();
}

// Calendar view of an instant in a zone.
struct Local {
  date::year_month_day ymd;
  int h, m, s;
  unsigned weekday;
};

Local Fields(sys_seconds t, const date::time_zone* z) {
  auto lt = z->to_local(t);
  auto day = floor<days>(lt);
  date::hh_mm_ss<seconds> tod(lt - day);
  return Local{date::year_month_day(day), static_cast<int>(tod.hours().count()),
               static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
               date::weekday(day).c_encoding()};
}

// Local calendar date and time (month and day may overflow) back to an
// instant; a time inside a gap maps to the gap's end, an ambiguous one to
// its earlier instant.
sys_seconds FromLocal(int y, int mon, int d, int h, int m, int s, const date::time_zone* z) {
  auto ym = date::year(y) / date::month(1) + date::months(mon - 1);
  date::local_days day = date::local_days(ym / date::day(1)) + days(d - 1);
  auto lt = day + hours(h) + minutes(m) + seconds(s);
  return z->to_sys(lt, date::choose::earliest);
}

bool Has(uint64_t set, int v) { return (set >> v) & 1; }
}  // namespace

std::pair<CronExpr, Error> CronExpr::Parse(std::string_view text) {
  std::vector<std::string> fields;
  {
    std::istringstream in{std::string(text)};
    std::string f;
    while (in >> f) fields.push_back(f);
  }
  if (fields.size() != 5 && fields.size() != 6) {
    return {CronExpr(), Error(fmt::format("invalid expr {}: expected 5 or 6 fields, got {}", text, fields.size()))};
  }
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  CronExpr e;
  struct Spec {
    uint64_t* out;
    int lo, hi;
  } specs[] = {{&e.sec, 0, 59}, {&e.min, 0, 59}, {&e.hour, 0, 23}, {&e.dom, 1, 31}, {&e.month, 1, 12}, {&e.dow, 0, 6}};
  for (size_t i = 0; i < 6; ++i) {
    if (Error err = ParseField(fields[i], specs[i].lo, specs[i].hi, *specs[i].out)) {
      return {CronExpr(), Error(fmt::format("invalid expr {}: {}", text, err.Text()))};
    }
  }
  return {e, Error()};
}

bool CronExpr::MatchDay(const date::year_month_day& ymd) const {
  unsigned d = static_cast<unsigned>(ymd.day());
  unsigned wd = date::weekday(date::sys_days(ymd)).c_encoding();
  if (dom == Bits(1, 31, 1)) return Has(dow, static_cast<int>(wd));
  if (dow != Bits(0, 6, 1)) return Has(dow, static_cast<int>(wd)) || Has(dom, static_cast<int>(d));
  return Has(dom, static_cast<int>(d));
}

std::optional<sys_seconds> CronExpr::Next(sys_time<milliseconds> from, const date::time_zone* z) const {
  sys_seconds t = floor<seconds>(from) + seconds(1);
  const int Y = static_cast<int>(Fields(t, z).ymd.year());
  bool adjusted = false;
  // Each pass through a wrap-around of a coarser field starts over; the year
  // bound ends searches for dates that never come.
  for (;;) {
  restart:
    Local f = Fields(t, z);
    if (static_cast<int>(f.ymd.year()) > Y + 1) return std::nullopt;

    while (!Has(month, static_cast<int>(static_cast<unsigned>(f.ymd.month())))) {
      if (!adjusted) {
        adjusted = true;
        t = FromLocal(static_cast<int>(f.ymd.year()), static_cast<int>(static_cast<unsigned>(f.ymd.month())), 1, 0,
                      0, 0, z);
        f = Fields(t, z);
      }
      t = FromLocal(static_cast<int>(f.ymd.year()), static_cast<int>(static_cast<unsigned>(f.ymd.month())) + 1,
                    static_cast<int>(static_cast<unsigned>(f.ymd.day())), f.h, f.m, f.s, z);
      f = Fields(t, z);
      if (f.ymd.month() == date::January) goto restart;
    }
    while (!MatchDay(f.ymd)) {
      if (!adjusted) {
        adjusted = true;
        t = FromLocal(static_cast<int>(f.ymd.year()), static_cast<int>(static_cast<unsigned>(f.ymd.month())),
                      static_cast<int>(static_cast<unsigned>(f.ymd.day())), 0, 0, 0, z);
        f = Fields(t, z);
      }
      t = FromLocal(static_cast<int>(f.ymd.year()), static_cast<int>(static_cast<unsigned>(f.ymd.month())),
                    static_cast<int>(static_cast<unsigned>(f.ymd.day())) + 1, f.h, f.m, f.s, z);
      f = Fields(t, z);
      if (f.ymd.day() == date::day(1)) goto restart;
    }
    while (!Has(hour, f.h)) {
      if (!adjusted) {
        adjusted = true;
        t -= minutes(f.m) + seconds(f.s);
      }
      t += hours(1);
      f = Fields(t, z);
      if (f.h == 0) goto restart;
    }
    while (!Has(min, f.m)) {
      if (!adjusted) {
        adjusted = true;
        t -= seconds(f.s);
      }
      t += minutes(1);
      f = Fields(t, z);
      if (f.m == 0) goto restart;
    }
    while (!Has(sec, f.s)) {
      t += seconds(1);
      f = Fields(t, z);
      if (f.s == 0) goto restart;
    }
    return t;
  }
}

}  // namespace ostrel
