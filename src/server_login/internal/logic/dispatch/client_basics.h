// The small client handlers of the login server: ping, test echo and the
// first packet (device record), and the heartbeat rule.
#pragma once

#include <cstdint>

#include "cs_proto.pb.h"
#include "server_login/internal/logic/struct_data/struct_data.h"

namespace dispatch {

// A connection silent for more than limitSec seconds is closed.
bool IsHeartbeatExpired(int64_t nowSec, int64_t lastPingSec, int64_t limitSec);
// Seconds on the steady clock, which ping times and the heartbeat sweep use:
// a step of the system clock must not drop or keep connections.
int64_t HeartbeatNowSecond();

void HandlePing(const net_proto::CSMsg& msg, const login_data::AgentPtr& agent);
void HandleTestReq(const net_proto::CSMsg& msg, const login_data::AgentPtr& agent);
void HandleFirstPak(const net_proto::CSMsg& msg, const login_data::AgentPtr& agent);

}  // namespace dispatch
