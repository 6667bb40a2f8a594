/*
 * Small helpers that turn times, byte counts and socket addresses into readable text, and measure
 * how long the process or a function has run. They work independently, apart from the start time,
 * which is recorded once during static initialisation and read by the running-time function.
 */
#include "xkit_util/tool/tool.h"

#include <cmath>
#include <ctime>

#include "server_kit/time_util.h"

namespace tool {
namespace {

using Clock = std::chrono::system_clock;

// Rounds down also before 1970: half a second before it gives -1, not 0.
int64_t WholeSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

Clock::time_point StartTime() {
  // Taken on first use, which the initialiser below makes process start
  // (before main and any thread), whatever order other files initialise in.
  static const Clock::time_point startTime = Clock::now();
  return startTime;
}

namespace {
// Nothing reads this; its initialiser makes the call that fixes the start time.
[[maybe_unused]] const Clock::time_point kTakenAtStart = StartTime();
}  // namespace

// Counts second boundaries: from 10.9 s to 11.1 s is 1.
int64_t GetRunningTimeSecond() { return WholeSeconds(Clock::now()) - WholeSeconds(StartTime()); }

// Takes the largest fitting unit again and again: 93784 seconds give "1 day, 2 hours, 3 minutes, 4
// seconds". Two times within the same second give an empty text.
std::string TimeSincePro(Clock::time_point then, Clock::time_point now) {
  if (then > now) return "future";
  int64_t diff = WholeSeconds(now) - WholeSeconds(then);
  struct Unit {
    int64_t size;
    const char* one;
    const char* many;
  };
  // Must stay sorted from large to small, as the first fit wins. A month counts 30 days and a year
  // 360.
  static constexpr Unit kUnits[] = {
      {31'104'000, "1 year", "{} years"}, {2'592'000, "1 month", "{} months"},
      {604'800, "1 week", "{} weeks"},    {86'400, "1 day", "{} days"},
      {3'600, "1 hour", "{} hours"},      {60, "1 minute", "{} minutes"},
      {1, "1 second", "{} seconds"},
  };
  std::string out;
  while (diff > 0) {
    for (const auto& u : kUnits) {
      if (diff < u.size) continue;
      const int64_t n = diff / u.size;
      if (!out.empty()) out += ", ";
      out += n == 1 ? std::string(u.one) : fmt::format(fmt::runtime(u.many), n);
      // From two years on the rest is not shown.
      diff = (u.size == 31'104'000 && n >= 2) ? 0 : diff % u.size;
      break;
    }
  }
  return out;
}

double logn(double n, double b) { return std::log(n) / std::log(b); }

std::string humanateBytes(uint64_t s, std::span<const std::string_view> sizes, double base) {
  // Also keeps 0 away from the logarithm below.
  if (s < 10) return fmt::format("{} B", s);
  const double e = std::floor(logn(static_cast<double>(s), base));
  size_t idx = static_cast<size_t>(e);
  if (idx >= sizes.size()) idx = sizes.size() - 1;
  const double v = static_cast<double>(s) / std::pow(base, static_cast<double>(idx));
  // 1536 gives "1.5 KB" and 20480 gives "20 KB".
  return v < 10 ? fmt::format("{:.1f} {}", v, sizes[idx]) : fmt::format("{:.0f} {}", v, sizes[idx]);
}

std::string HumanateBytes(uint64_t s) {
  static constexpr std::string_view kSizes[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  return humanateBytes(s, kSizes, 1024);
}

std::string MilliSecondToTimeString(int64_t milliseconds) {
  const std::time_t secs = static_cast<std::time_t>(milliseconds / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string GetIpFromWsAddress(std::string_view address) {
  auto fail = [&] {
    xlog::Error("GetIpFromWsAddress", address);
    return std::string();
  };
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos ||
      address.find("://", scheme + 3) != std::string_view::npos) {
    return fail();
  }
  const std::string_view rest = address.substr(scheme + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
    return fail();
  }
  const std::string_view host_port = rest.substr(0, slash);
  const size_t colon = host_port.find(':');
  if (colon == std::string_view::npos ||
      host_port.find(':', colon + 1) != std::string_view::npos) {
    return fail();
  }
  return std::string(host_port.substr(0, colon));
}

void LogFunctionExecuteTime(std::string_view description, const std::function<void()>& fn) {
  const int64_t start = time_util::Now();
  // Calling an empty std::function would throw.
  if (fn) fn();
  xlog::InfoF("function for {} execute time {}", description, time_util::Now() - start);
}

}  // namespace tool
