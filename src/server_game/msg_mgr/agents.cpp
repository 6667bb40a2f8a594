/*
 * Links each open client connection to its signed-in player, so that code holding only a
 * connection can find who is behind it. The lookups go through one process-wide table and treat a
 * null connection like an unlisted one: no entry, therefore no player.
 */
#include "server_game/msg_mgr/agents.h"

#include <fmt/format.h>

namespace game {

AgentMapT& AgentMap() {
  static AgentMapT m;
  return m;
}

// The pointer stays good while other entries come and go, but not past the erasure of its own
// entry.
AgentInfo* FindAgentInfo(const AgentPtr& agent) {
  if (!agent) return nullptr;
  auto it = AgentMap().find(agent.get());
  return it == AgentMap().end() ? nullptr : &it->second;
}

std::shared_ptr<User> GetUserFromAgent(const AgentPtr& agent) {
  const AgentInfo* info = FindAgentInfo(agent);
  return info ? info->UserSlot : nullptr;
}

void SetUserOfAgent(const AgentPtr& agent, std::shared_ptr<User> user) {
  if (AgentInfo* info = FindAgentInfo(agent)) info->UserSlot = std::move(user);
}

uint64_t GetAgentTempUuid(const AgentPtr& agent) {
  auto u = GetUserFromAgent(agent);
  return u ? u->GameUUID : 0;
}

std::string GetAgentDesc(const AgentPtr& agent, bool withIp) {
  if (!agent) return "agent is nil";
  if (auto u = GetUserFromAgent(agent)) {
    if (withIp) return fmt::format("GameUUID: {} IP: {}", u->GameUUID, agent->RealRemoteAddr());
    return fmt::format("GameUUID: {}", u->GameUUID);
  }
  return "RealAddr: " + agent->RealRemoteAddr();
}

// Dereferences the connection, so unlike the lookups above it needs a non-null one.
circuit_breaker_mgr::ConnId ConnIdOf(const AgentPtr& agent) {
  return agent->Id();
}

std::string User::String() const {
  return fmt::format("Ip:{}, User:{}", Agent ? Agent->RealRemoteAddr() : std::string(),
                     MyUserData ? fmt::format("user:user (uuid: {}), ", GameUUID) : "nil");
}

}  // namespace game
