// Client dispatch: every decoded CSMsg of a connection passes the sequence
// check, the request-rate limit, the body check, the request log, the clock
// resynchronisation and the handler lookup before its handler runs. Also
// the heartbeat. Logic thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cs_proto.pb.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/msg_mgr/user.h"

namespace game {

void HandleMsg(std::size_t size, const net_proto::CSMsg& msg, const AgentPtr& agent);
// Pushes SCSyncTime when the client's clock runs 15 ms or more ahead.
void TryForceSyncTime(const AgentPtr& agent, int64_t lag);
bool HandlePing(const net_proto::CSMsg& msg, const AgentPtr& agent);
// Closes the connections silent for longer than the heartbeat allows.
void CheckHeartBeat();
// Defines the "ReqTotal" limit and fills the handler table: the core
// handlers, then those of every plugged manager folder.
void DoRegisterProtocol(const mgrs::Plugs& plugs);

}  // namespace game
