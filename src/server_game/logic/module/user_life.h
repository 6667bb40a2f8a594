// Sign-in, logout and connection loss of players, and new-player creation.
// Logic thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cs_proto.pb.h"
#include "server_game/msg_mgr/user.h"

namespace game {

bool HandleAuth(const net_proto::CSMsg& msg, const AgentPtr& agent);
bool HandleLogout(const net_proto::CSMsg& msg, const AgentPtr& agent);
// Logs the connection's player out; the connection stays open.
void UserLogout(const AgentPtr& agent);
// Logs out, closes at once and forgets a connection.
void DestroyAgent(const AgentPtr& agent);
// A fresh player record, completed by every player manager and cached; the
// sign-in saves it once it has set the first-login fields.
std::shared_ptr<struct_data::UserData> CreateUserBefore(uint64_t loginUuid, uint64_t gameUuid,
                                                        const std::string& walletAddress,
                                                        const std::string& lineAccount);
// The online-count notice to the login servers: at sign-in, logout, start
// and every kOnlineCountReportMs, so that they notice a server gone silent.
// Each report carries this run's number and its own number in the run, by
// which login orders them (not by the game clock).
void SyncGameOnlineUsersCount();
inline constexpr int64_t kOnlineCountReportMs = 5000;
// The timed report: at the first call, then once kOnlineCountReportMs of
// the steady clock (Ctx().SteadyMs) have passed, whatever the game clock
// does (an offset catching up moves it many seconds per tick). Logic thread.
void ReportOnlineCountWhenDue();
void ResetOnlineCountReportForTest();
// This process does not hold its identity lease now (another one may
// serve this game server): it takes no players and reports no counts
// until it holds it again. Any thread.
void SetIdentityLeaseLost(bool lost);
bool IdentityLeaseLost();

}  // namespace game
