// What a game server holds from others and may have missed while it was cut
// off from the bus (a notice is not kept for an absent receiver): its status
// and the login white list. After every reconnection both are read again
// from the login server's settings route, off the logic thread, and applied
// on it.
#pragma once

#include <cstdint>
#include <optional>

#include "server_config/env_config_record.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace game {

// Start: hooks the reload on the queue's reconnection.
void InstallBusRecovery(message_queue3::MessageQueue3& queue);

// Logic thread: takes the status and white list of a settings reply; a
// status that closes the server (maintenance, hidden) logs every player
// out, as the status notice does.
void ApplyReloadedSettings(const server_config::RspEnvConfig& env);

}  // namespace game
