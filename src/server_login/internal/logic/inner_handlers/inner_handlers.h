// Bus handlers of the login server for the game-server registry (add,
// change, remove, list, and the notices by which every login server of the
// area reloads it), online counts, opening times, the area settings and
// status requests of operations, the game-account purge, the version notice
// and the wallet bindings of LINE players.
//
// All run on the logic thread with RWMutexForAllLogic held exclusively.
#pragma once

#include "server_login/internal/logic/inner_msg/inner_msg.h"

namespace inner_handlers {

void RegisterHandlers(inner_msg::Registrar& reg);

}  // namespace inner_handlers
