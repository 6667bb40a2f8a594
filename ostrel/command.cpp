/*
 * Keeps the process-wide list of console commands behind one mutex and allows a name just once;
 * readers get their own copy.
 */
#include "ostrel/command.h"

#include <mutex>

#include "ostrel/log.h"

namespace ostrel {
namespace {
std::mutex g_commands_mu;
std::vector<CommandEntry>& Table() {
  static std::vector<CommandEntry> t;
  return t;
}
}  // namespace

void AddCommand(CommandEntry e) {
  std::unique_lock lk(g_commands_mu);
  for (const auto& c : Table()) {
    if (c.name == e.name) {
      // Released first so that code run while exiting can still take the mutex.
      lk.unlock();
      LogFatalF("command {} is already registered", e.name);
    }
  }
  Table().push_back(std::move(e));
}

std::vector<CommandEntry> Commands() {
  std::lock_guard lk(g_commands_mu);
  return Table();
}
}  // namespace ostrel
