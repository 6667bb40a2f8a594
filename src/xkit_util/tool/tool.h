// Run-time texts for status replies, alerts and logs.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "server_kit/xlog.h"

namespace tool {

// The instant the process started (taken before any thread starts): the
// one origin of every running-time figure and text of the process.
std::chrono::system_clock::time_point StartTime();
// Whole seconds since StartTime().
int64_t GetRunningTimeSecond();

// The time from then to now in words ("1 hour, 2 minutes, 5 seconds");
// "future" for an instant ahead; empty within the same second. Months count
// 30 days and years 360; from two years on only the years are given.
std::string TimeSincePro(std::chrono::system_clock::time_point then,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

double logn(double n, double b);
// "9 B", "1.5 KB", "20 KB": one decimal below 10 units, none above.
std::string humanateBytes(uint64_t s, std::span<const std::string_view> sizes, double base);
// humanateBytes with base 1024 and the units B, KB, MB, GB, TB, PB, EB.
std::string HumanateBytes(uint64_t s);

// "2006-01-02 15:04:05" of an instant in milliseconds, in the machine's zone.
std::string MilliSecondToTimeString(int64_t milliseconds);

// The host of "scheme://host:port/path"; any other shape is logged and
// gives the empty text.
std::string GetIpFromWsAddress(std::string_view address);

// Runs fn and logs "function for <description> execute time <ms>" in game
// clock milliseconds.
void LogFunctionExecuteTime(std::string_view description, const std::function<void()>& fn);

// The logger handed to worker pools: every complaint is an error record.
struct AntsLog {
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    xlog::Error(fmt::format(f, std::forward<Args>(args)...));
  }
};

}  // namespace tool
