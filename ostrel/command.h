// Console commands registered by modules; the console serves them through
// each command's server.
#pragma once

#include <string>
#include <vector>

#include "ostrel/chanrpc.h"

namespace ostrel {

struct CommandEntry {
  std::string name;
  std::string help;
  chanrpc::Server* server;  // the module's command server
};

// Start-up only.
void AddCommand(CommandEntry e);
std::vector<CommandEntry> Commands();

}  // namespace ostrel
