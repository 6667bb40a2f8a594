/*
 * Keeps process-wide switches in atomics and environment variables; IsDev() prefers the stored
 * flag and reads the environment only while none is set.
 */
#include "server_kit/env.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace env {
namespace {
std::atomic<bool> g_devSet{false};
std::atomic<bool> g_dev{false};
std::atomic<int32_t> g_serverLoginId{0};
}  // namespace

std::string SetIsDev(bool flag) {
  g_dev = flag;
  // Set after g_dev, so a reader that sees it also finds the new flag.
  g_devSet = true;
  if (setenv("IsDev", flag ? "true" : "false", 1) != 0) return std::strerror(errno);
  return {};
}

bool IsDev() {
  if (g_devSet) return g_dev;
  const char* v = std::getenv("IsDev");
  // Only the exact text "true" counts; "1", "TRUE" or an unset variable give false.
  return v != nullptr && std::strcmp(v, "true") == 0;
}

void SetProcessName(const std::string& name) { setenv("ProcessName", name.c_str(), 1); }

std::string GetProcessName() {
  const char* v = std::getenv("ProcessName");
  return v == nullptr ? std::string() : std::string(v);
}

void SetServerLoginId(int32_t id) { g_serverLoginId = id; }
int32_t GetServerLoginId() { return g_serverLoginId; }

std::string Detail() {
  return fmt::format("ProcessName: {}, IsDev: {}, ServerLoginId: {}", GetProcessName(), IsDev(), GetServerLoginId());
}

void ResetForTest() {
  // The environment variable stays, so IsDev() falls back to it.
  g_devSet = false;
  g_dev = false;
}

}  // namespace env
