// Minimal console logger; the full set of cores replaces this body.
#include "server_kit/xlog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace xlog {
namespace {
std::mutex g_mu;
const char* LevelWord(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}
}  // namespace

void Write(Level level, std::string_view msg, const std::source_location& loc) {
  std::lock_guard lk(g_mu);
  std::fprintf(stdout, "%s\t%s:%u\t%.*s\n", LevelWord(level), loc.file_name(), loc.line(),
               static_cast<int>(msg.size()), msg.data());
}

void WriteFatal(std::string_view msg, const std::source_location& loc) {
  Write(Level::Fatal, msg, loc);
  Sync();
  std::_Exit(1);
}

void Sync() { std::fflush(stdout); }

bool DevErrorsAsErrors() {
  const char* v = std::getenv("IsDev");
  return v != nullptr && std::strcmp(v, "true") == 0;
}
}  // namespace xlog
