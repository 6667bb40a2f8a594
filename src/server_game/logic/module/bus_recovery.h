// What a game server holds from others and may have missed while it was cut
// off from the bus (a notice is not kept for an absent receiver): its status
// and the login white list. After every reconnection both are read again
// from the login server's settings route, off the logic thread, and applied
// on it. A failed read keeps what is in use and is tried again with a
// growing pause until the login server answers: a peer that is away never
// ends this process.
#pragma once

#include <chrono>
#include <cstdint>

#include "server_config/env_config_record.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace game {

// Start: hooks the reload on the queue's reconnection.
void InstallBusRecovery(message_queue3::MessageQueue3& queue);

// The pause before the next read after `failures` failed ones in a row:
// 1 s, doubled each time, at most a minute.
std::chrono::milliseconds ReloadRetryPause(int failures);

// How many changes of the status and of the white list had arrived over the
// bus when a re-read was asked for.
struct SettingsAskedAt {
  uint64_t statusChanges = 0;
  uint64_t whiteListChanges = 0;
};

// Logic thread: takes the status and white list of a settings reply, each
// only when no change of it arrived over the bus since the read was asked
// for (that change is newer than the reply). A status that closes the
// server (maintenance, hidden) logs every player out, as the status notice
// does.
void ApplyReloadedSettings(const server_config::RspEnvConfig& env, const SettingsAskedAt& askedAt);

}  // namespace game
