/*
 * Keeps the bound log functions behind a reader-writer lock and sends each message to the slot
 * chosen by its level number. Registration replaces the whole set under the exclusive lock, while
 * Forward copies one function under the shared lock. A message for an empty slot or an unknown
 * level is dropped.
 */
#include "ostrel/log.h"

#include <mutex>
#include <shared_mutex>

#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"

namespace ostrel {
namespace {
std::shared_mutex g_mu;
LogFuncs g_funcs;
}  // namespace

void RegisterLogFunc(const std::function<LogFuncs()>& supplier) {
  // Called before the lock is taken, so a supplier that logs does not deadlock.
  LogFuncs f = supplier();
  std::unique_lock lk(g_mu);
  g_funcs = std::move(f);
}

void RegisterXlogFuncs() {
  auto bind = [](xlog::Level level) {
    return [level](std::string_view msg, const std::source_location& loc) { xlog::Write(level, msg, loc); };
  };
  RegisterLogFunc([&] {
    return LogFuncs{bind(xlog::Level::Debug), bind(xlog::Level::Info), bind(xlog::Level::Warn),
                    bind(xlog::Level::Error),
                    [](std::string_view msg, const std::source_location& loc) { xlog::WriteFatal(msg, loc); }};
  });
}

bool InfoLogRegistered() {
  std::shared_lock lk(g_mu);
  return static_cast<bool>(g_funcs.info);
}

namespace detail {
void Forward(int level, std::string_view msg, const std::source_location& loc) {
  LogFunc f;
  {
    std::shared_lock lk(g_mu);
    switch (level) {
      case 0: f = g_funcs.debug; break;
      case 1: f = g_funcs.info; break;
      // The numbers are not in order of severity: LogErrorF passes 2 and LogWarningF passes 4.
      case 2: f = g_funcs.error; break;
      case 3: f = g_funcs.fatal; break;
      case 4: f = g_funcs.warning; break;
      default: return;
    }
  }
  if (f) f(msg, loc);
}

bool AdmitLimited(const std::source_location& loc, std::string& note) {
  const auto held = xlog::detail::AdmitWarning(loc);
  if (!held) return false;
  note = xlog::HeldBackNote(*held);
  return true;
}
}  // namespace detail

}  // namespace ostrel
