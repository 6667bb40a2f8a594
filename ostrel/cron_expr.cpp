/*
 * Turns cron text into one 64-bit set per field and searches those sets for the next matching
 * second. Parse splits the text into fields, has ParseField and ParseItem set a bit for each
 * allowed value, and refuses dates that cannot occur. Next moves to the zone's wall-clock time,
 * where NextLocal jumps ahead by month, day, hour, minute and second, and then maps the match back
 * to UTC, dealing with clock changes there.
 */
#include "ostrel/cron_expr.h"

#include <fmt/format.h>

#include <charconv>
#include <sstream>
#include <vector>

namespace ostrel {

namespace {
using namespace std::chrono;

// Empty pieces are kept: "1,,2" gives "1", "" and "2", and the empty one is later refused by
// Decimal. The views point into s, which must outlive them.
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
  // The whole text must be a number: "5x" stops early at p, and a value too large for int sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value is the bit position, so hi must stay below 64. Bits(5, 59, 20) sets bits 5, 25 and 45.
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
      // A lone number with a step runs to the field's end: seconds "5/20" means 5-59/20, while "5"
      // means just 5.
      end = slash.size() == 2 ? hi : start;
    }
  }
  if (start > end) return Error(fmt::format("invalid range: {}", range));
  // Also keeps the shifts in Bits within range, since the limits passed in go no higher than 59.
  if (start < lo || end > hi) return Error(fmt::format("out of range [{}, {}]: {}", lo, hi, range));
  int step = 1;
  if (slash.size() == 2) {
    auto inc = Decimal(slash[1]);
    if (!inc || *inc <= 0) return Error(fmt::format("invalid increment: {}", slash[1]));
    step = *inc;
  }
  // Added to what earlier items set, so "1-5,3" simply sets bit 3 twice.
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

// Days each month can have (29 February included).
constexpr int kMonthDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// A leap day is four years away, or eight across a century that is not a
// leap year.
constexpr int kSearchYears = 8;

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
  // Without a seconds field the expression fires at second 0 of a matching minute.
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  CronExpr e;
  // The order matches the order of the fields in the text; the pointers write straight into e.
  struct Spec {
    uint64_t* out;
    int lo, hi;
  } specs[] = {{&e.sec, 0, 59}, {&e.min, 0, 59}, {&e.hour, 0, 23}, {&e.dom, 1, 31}, {&e.month, 1, 12}, {&e.dow, 0, 6}};
  for (size_t i = 0; i < 6; ++i) {
    if (Error err = ParseField(fields[i], specs[i].lo, specs[i].hi, *specs[i].out)) {
      // A fresh CronExpr is returned, not e, which may already hold some fields.
      return {CronExpr(), Error(fmt::format("invalid expr {}: {}", text, err.Text()))};
    }
  }
  if (!e.CanFire()) {
    return {CronExpr(), Error(fmt::format("invalid expr {}: no day of the month given occurs in the months given", text))};
  }
  return {e, Error()};
}

// For "0 0 31 2 *" February's days are bits 1 to 29, bit 31 is not among them, and the result is
// false. A restricted weekday is enough to fire, because MatchDay accepts either.
bool CronExpr::CanFire() const {
  // Days of the month alone (any weekday) must meet one of the months.
  if (dom == Bits(1, 31, 1) || dow != Bits(0, 6, 1)) return true;
  for (int m = 1; m <= 12; ++m) {
    if (Has(month, m) && (dom & Bits(1, kMonthDays[m], 1)) != 0) return true;
  }
  return false;
}

// With both day fields restricted, either may match: day 13 with weekday 5 fires on the 13th and
// on Fridays. If one is full, the other decides. Fullness is judged by the set, so "1-31" counts
// as "*".
bool CronExpr::MatchDay(const date::year_month_day& ymd) const {
  unsigned d = static_cast<unsigned>(ymd.day());
  unsigned wd = date::weekday(date::sys_days(ymd)).c_encoding();
  if (dom == Bits(1, 31, 1)) return Has(dow, static_cast<int>(wd));
  if (dow != Bits(0, 6, 1)) return Has(dow, static_cast<int>(wd)) || Has(dom, static_cast<int>(d));
  return Has(dom, static_cast<int>(d));
}

std::optional<date::local_seconds> CronExpr::NextLocal(date::local_seconds t, date::year last) const {
  // Wall-clock time has no gaps or repeats, so every step that leaves a day
  // lands on the next day's 00:00 and that day is checked again.
  for (;;) {
    const date::local_days day = floor<days>(t);
    const date::year_month_day ymd(day);
    // Ends the search for combinations that do not come up in the years allowed.
    if (ymd.year() > last) return std::nullopt;
    if (!Has(month, static_cast<int>(static_cast<unsigned>(ymd.month())))) {
      // Adding a month to a year and month carries December into January of the next year.
      t = date::local_days((ymd.year() / ymd.month() + date::months(1)) / date::day(1));
      continue;
    }
    if (!MatchDay(ymd)) {
      t = day + days(1);
      continue;
    }
    const date::hh_mm_ss<seconds> tod(t - day);
    if (!Has(hour, static_cast<int>(tod.hours().count()))) {
      // Goes to the start of the next hour, so 10:07:30 becomes 11:00:00 and no earlier minute is
      // missed. From hour 23 this enters a new day, and the loop checks month and day again.
      t = floor<hours>(t) + hours(1);
      continue;
    }
    if (!Has(min, static_cast<int>(tod.minutes().count()))) {
      t = floor<minutes>(t) + minutes(1);
      continue;
    }
    if (!Has(sec, static_cast<int>(tod.seconds().count()))) {
      t += seconds(1);
      continue;
    }
    return t;
  }
}

std::optional<sys_seconds> CronExpr::Next(sys_time<milliseconds> from, const date::time_zone* z) const {
  // Matches fall on whole seconds, so from 10:00:00.500 the search starts at 10:00:01.
  const sys_seconds after = floor<seconds>(from);
  date::local_seconds t = z->to_local(after) + seconds(1);
  const date::year last = date::year_month_day(floor<days>(t)).year() + date::years(kSearchYears);
  while (auto local = NextLocal(t, last)) {
    // Moved on before the checks below, so a rejected time is not found again.
    t = *local + seconds(1);
    const date::local_info info = z->get_info(*local);
    // A time the clocks skip does not occur that day.
    if (info.result == date::local_info::nonexistent) continue;
    // A repeated time occurs once, at its first pass: from inside the
    // repeated hour its first pass has already gone.
    const sys_seconds at = sys_seconds(local->time_since_epoch()) - info.first.offset;
    // New York's 01:30 on 2024-11-03 maps to 05:30 UTC by the first offset, -4 h. Asked from 06:10
    // UTC, that is past, and the loop goes on to the next day.
    if (at > after) return at;
  }
  return std::nullopt;
}

}  // namespace ostrel
