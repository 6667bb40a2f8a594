#include "ostrel/command.h"

#include <mutex>

namespace ostrel {
namespace {
std::mutex g_mu;
std::vector<CommandEntry>& Table() {
  static std::vector<CommandEntry> t;
  return t;
}
}  // namespace

void AddCommand(CommandEntry e) {
  std::lock_guard lk(g_mu);
  Table().push_back(std::move(e));
}

std::vector<CommandEntry> Commands() {
  std::lock_guard lk(g_mu);
  return Table();
}
}  // namespace ostrel
