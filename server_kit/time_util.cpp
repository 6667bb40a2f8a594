/*
 * Moves the game clock's offset and computes calendar days in a configured zone. SpeedUp raises
 * the target, and repeated Update calls walk the current offset up to it and tell the callbacks
 * about each step. DoInit must succeed before the day and format helpers are used, because Zone()
 * throws while no zone is set. The callback list has no lock, so registering must not overlap with
 * Update.
 */
#include "server_kit/time_util.h"

#include <date/tz.h>

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace time_util {

namespace {
constexpr int64_t kStepNs = 20'000'000'000;
std::vector<std::function<void(bool)>>& Callbacks() {
  static std::vector<std::function<void(bool)>> cbs;
  return cbs;
}
std::atomic<const date::time_zone*> g_zone{nullptr};

const date::time_zone* Zone() {
  const date::time_zone* z = g_zone.load();
  if (z == nullptr) throw std::logic_error("time_util: DefaultTimeLocation is not set (DoInit first)");
  return z;
}
}  // namespace

void Update() {
  int64_t cur = CurrentOffsetNanoSecond.load();
  int64_t fin = FinalOffsetNanoSecond.load();
  if (cur == fin) return;
  cur += kStepNs;
  // Landing exactly on the target counts as arrival: with 40 s to go, the first call reports false
  // and the second true.
  if (cur < fin) {
    CurrentOffsetNanoSecond.store(cur);
    for (auto& cb : Callbacks()) cb(false);
    return;
  }
  CurrentOffsetNanoSecond.store(fin);
  // Cleared before the callbacks run, so one that calls SpeedUp leaves the flag set.
  isAcceleratingTime.store(false);
  for (auto& cb : Callbacks()) cb(true);
}

void SpeedUp(int64_t addMilliSecond) {
  if (addMilliSecond <= 0) return;
  // Adds to the target, not to the current offset, so calls made while catching up accumulate: two
  // of 30 000 ms give 60 s.
  FinalOffsetNanoSecond.fetch_add(addMilliSecond * 1'000'000);
  isAcceleratingTime.store(true);
}

void SetOffsetInitialValue(int64_t offsetMilliSec) {
  CurrentOffsetNanoSecond.store(offsetMilliSec * 1'000'000);
  // With both offsets equal, Update returns at once and a restored offset triggers no callback.
  FinalOffsetNanoSecond.store(offsetMilliSec * 1'000'000);
}

void RegisterFinishAcceleratingTimeCallbacks(std::function<void(bool)> cb) { Callbacks().push_back(std::move(cb)); }

std::string DoInit(std::string_view timeZone) {
  std::string name = timeZone.empty() ? std::string("UTC") : std::string(timeZone);
  try {
    g_zone.store(date::locate_zone(name));
    return {};
  } catch (const std::exception& e) {
    // A failed call also drops a zone set earlier, so the day helpers throw instead of using the
    // old one.
    g_zone.store(nullptr);
    return fmt::format("unknown time zone {}: {}", name, e.what());
  }
}

const date::time_zone* DefaultTimeLocation() { return g_zone.load(); }

ZonedMs GetTimeByTimeZone(int64_t ms, const date::time_zone* zone) {
  if (zone == nullptr) throw std::logic_error("time_util: time zone is not set");
  return ZonedMs(zone, date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
}

ZonedMs GetTimeInDefaultTimeZone(int64_t ms) { return GetTimeByTimeZone(ms, Zone()); }

int64_t GetSameDayZeroMilliSecond(int64_t ms) {
  using namespace std::chrono;
  const date::time_zone* z = Zone();
  const auto lt = z->to_local(date::sys_time<milliseconds>(milliseconds(ms)));
  // The day's own midnight, not the instant minus the time of day, which is
  // off by the change on days the offset changes. A skipped midnight maps to
  // the change (the day's first instant), a repeated one to its first pass.
  const auto start = z->to_sys(floor<days>(lt), date::choose::earliest);
  return duration_cast<milliseconds>(start.time_since_epoch()).count();
}

bool IsSameDay(int64_t ms1, int64_t ms2) {
  using namespace std::chrono;
  // Compares calendar dates, so days of 23 or 25 hours need no special case.
  auto d1 = floor<days>(GetTimeInDefaultTimeZone(ms1).get_local_time());
  auto d2 = floor<days>(GetTimeInDefaultTimeZone(ms2).get_local_time());
  return d1 == d2;
}

std::string Format(int64_t ms, const std::string& layout) {
  return date::format(layout, GetTimeInDefaultTimeZone(ms));
}

std::string GetYMD_HMS(int64_t ms) {
  using namespace std::chrono;
  // Cut to whole seconds first, because %S prints the fraction of a finer duration; GetYMD_HMSsss
  // relies on that for its three digits.
  auto lt = floor<seconds>(GetTimeInDefaultTimeZone(ms).get_local_time());
  return date::format("%Y-%m-%d %H:%M:%S", lt);
}

std::string GetYMD_HMSsss(int64_t ms) {
  return date::format("%Y-%m-%d %H:%M:%S", GetTimeInDefaultTimeZone(ms).get_local_time());
}

void ResetForTest() {
  Callbacks().clear();
  CurrentOffsetNanoSecond.store(0);
  FinalOffsetNanoSecond.store(0);
  isAcceleratingTime.store(false);
}

}  // namespace time_util
