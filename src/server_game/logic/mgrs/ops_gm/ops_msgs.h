// The game server's side of the server bus: the operations requests and the
// notices of the login, initial and other game servers, each registered
// under its row of the sender table; and the client GM request.
// Logic thread only.
#pragma once

#include <cstdint>
#include <string>

#include "cs_proto.pb.h"
#include "server_game/msg_mgr/user.h"

namespace cross_server_msg_sender {
class CrossServerMsgSender;
}

namespace game::mgrs::ops_gm {

// Registers the bus handlers and fills the GM table (dev: development mode).
void DoInit(cross_server_msg_sender::CrossServerMsgSender& sender, bool dev);

// The client GM request (registered in development mode only).
bool HandleGM(const net_proto::CSMsg& msg, const AgentPtr& agent);

// The status report's text and the tick text of a timing-wheel level.
std::string FormatTickTime(int64_t ms);
std::string GameServerStatusText();

}  // namespace game::mgrs::ops_gm
