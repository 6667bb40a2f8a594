// Tests only: every log line of the test process, so a test can look for its own.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server_kit/xlog.h"

namespace testsvc {

struct LogCapture {
  std::mutex mu;
  std::vector<std::pair<xlog::Level, std::string>> lines;
  // Installed once per process; lives as long as the logger's hook.
  static LogCapture& Get() {
    static LogCapture* c = [] {
      auto* cap = new LogCapture;
      xlog::SetOptions({xlog::AddHook([cap](const xlog::Entry& e) {
        std::lock_guard lk(cap->mu);
        cap->lines.emplace_back(e.level, std::string(e.message));
      })});
      return cap;
    }();
    return *c;
  }
  void Clear() {
    std::lock_guard lk(mu);
    lines.clear();
  }
  int Count(xlog::Level level, std::string_view part) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& [l, m] : lines) n += (l == level && m.find(part) != std::string::npos);
    return n;
  }
  bool Any(std::string_view part) {
    std::lock_guard lk(mu);
    for (const auto& [l, m] : lines) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace testsvc
