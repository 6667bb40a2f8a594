// The controller's bus handlers: relaying a request body to one login or
// game server, the game servers' registration flags, its own status, and the
// development purge of one game server's records. All run on the logic
// thread through the cross-server sender.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

namespace controller {

struct HandlerEnv {
  std::function<bool()> is_dev;  // development mode (purges run only there)
  std::string index_file;        // the index definition file the purge reads
  std::string game_db_name;      // database of the purged collections
  int64_t login_block_timeout_ms = 5000;
};

// Registers every handler of the controller on the sender (start-up only).
void RegisterHandlers(cross_server_msg_sender::CrossServerMsgSender& sender, HandlerEnv env);

// The delete key of a collection entry: its last index key that reads
// "servergameid" in lower case; empty when none does.
std::string PurgeKeyOf(const std::vector<std::vector<std::string>>& index_keys);

}  // namespace controller
