// The game clock: the real clock plus an offset that can be moved forward,
// so that game time can run ahead of real time. Now() is one clock read and
// one addition, lock-free; offsets are written only on the logic thread and
// during start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The zone types are declared, not included: most users of the clock never
// name a zone, and the zone database's header is costly to parse.
namespace date {
class time_zone;
template <class Duration, class TimeZonePtr>
class zoned_time;
}  // namespace date

namespace time_util {

inline constexpr int64_t OneDayMilliSecond = 86'400'000;

inline std::atomic<int64_t> CurrentOffsetNanoSecond{0};
inline std::atomic<int64_t> FinalOffsetNanoSecond{0};
inline std::atomic<bool> isAcceleratingTime{false};

inline int64_t realNowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline int64_t acceleratedNowUnixNano() {
  return realNowUnixNano() + CurrentOffsetNanoSecond.load(std::memory_order_relaxed);
}

// Accelerated milliseconds, seconds and microseconds since 1970.
inline int64_t Now() { return acceleratedNowUnixNano() / 1'000'000; }
inline int64_t NowSecond() { return acceleratedNowUnixNano() / 1'000'000'000; }
inline int64_t NowMicroSecond() { return acceleratedNowUnixNano() / 1'000; }
// The real clock, for reply time-outs, nonces, job timing and payments.
inline int64_t GetRealMilliSecond() { return realNowUnixNano() / 1'000'000; }
inline int64_t GetRealMicroSecond() { return realNowUnixNano() / 1'000; }

// One step of the offset towards its target: 20 s per call; callbacks get
// true on arrival, false while still catching up.
void Update();
// Raise the target by addMilliSecond (> 0); anything else changes nothing.
void SpeedUp(int64_t addMilliSecond);
// Set both offsets (the stored offset restored at start).
void SetOffsetInitialValue(int64_t offsetMilliSec);
// Start-up only.
void RegisterFinishAcceleratingTimeCallbacks(std::function<void(bool)> cb);

// Load the named zone as the zone of every day computation; "" means UTC.
// On failure the zone is left unset and the error text returned.
std::string DoInit(std::string_view timeZone);
const date::time_zone* DefaultTimeLocation();

using ZonedMs = date::zoned_time<std::chrono::milliseconds, const date::time_zone*>;
ZonedMs GetTimeByTimeZone(int64_t ms, const date::time_zone* zone);
ZonedMs GetTimeInDefaultTimeZone(int64_t ms);
// The first instant of ms's day in the configured zone: its midnight, or
// where midnight is skipped the moment the clocks jump.
int64_t GetSameDayZeroMilliSecond(int64_t ms);
// Both instants fall on one calendar day of the configured zone.
bool IsSameDay(int64_t ms1, int64_t ms2);
// `layout` is a date::format layout ("%Y-%m-%d %H:%M:%S").
std::string Format(int64_t ms, const std::string& layout);
std::string GetYMD_HMS(int64_t ms);     // 2006-01-02 15:04:05
std::string GetYMD_HMSsss(int64_t ms);  // 2006-01-02 15:04:05.000

// Test support: forget the callbacks and reset both offsets.
void ResetForTest();

}  // namespace time_util
