// The open client connections of the logic module (AgentMap) and what each
// one holds: its last ping and its signed-in player. Logic thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "server_game/msg_mgr/user.h"
#include "xkit_util/circuit_breaker_mgr/circuit_breaker_mgr.h"

namespace game {

struct AgentInfo {
  int64_t LastPingSecond = 0;  // liveness clock (GameContext::SteadyMs), seconds
  AgentPtr Agent;              // keeps the connection object alive while listed
  std::shared_ptr<User> UserSlot;
};

// Keyed by the connection object, which the entry keeps alive.
using AgentMapT = std::unordered_map<const ostrel::gate::Agent*, AgentInfo>;
AgentMapT& AgentMap();

AgentInfo* FindAgentInfo(const AgentPtr& agent);
// The connection's signed-in player, or null.
std::shared_ptr<User> GetUserFromAgent(const AgentPtr& agent);
void SetUserOfAgent(const AgentPtr& agent, std::shared_ptr<User> user);
// The signed-in player's uuid, else 0.
uint64_t GetAgentTempUuid(const AgentPtr& agent);
// "agent is nil"; "GameUUID: <uuid>[ IP: <addr>]"; "RealAddr: <addr>".
std::string GetAgentDesc(const AgentPtr& agent, bool withIp);
// The key of the connection's request-rate record.
circuit_breaker_mgr::ConnId ConnIdOf(const AgentPtr& agent);

}  // namespace game
