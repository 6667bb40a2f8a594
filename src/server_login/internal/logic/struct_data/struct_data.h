// What the login server keeps per connection: the heartbeat record of every
// open connection (AgentMap) and the signed-in user (User, held as the
// connection's user data and listed in OnlineUsersMap by login uuid).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ostrel/network/gate.h"
#include "server_kit/locked_map.h"

namespace login_data {

using Agent = ostrel::gate::Agent;
using AgentPtr = std::shared_ptr<Agent>;

struct AgentInfo {
  AgentPtr agent;
  // Read by the heartbeat sweep on the logic thread, written by ping handlers
  // on workers.
  std::shared_ptr<std::atomic<int64_t>> LastPingSecond;
};

// Keyed by the agent's process-unique id.
using AgentMapT = server_kit::Map<std::uint64_t, AgentInfo>;
AgentMapT& AgentMap();

// The signed-in state of one connection; identity fixed at sign-in.
class User {
 public:
  User(uint64_t loginUuid, std::string channelId, const AgentPtr& agent)
      : login_uuid_(loginUuid), channel_id_(std::move(channelId)), agent_(agent) {}
  uint64_t GetLoginServerUUID() const { return login_uuid_; }
  const std::string& GetChannelId() const { return channel_id_; }
  // Empty once the connection is gone.
  AgentPtr GetAgent() const { return agent_.lock(); }
  std::string String() const;

 private:
  const uint64_t login_uuid_;
  const std::string channel_id_;
  std::weak_ptr<Agent> agent_;  // the agent holds the user, not the reverse
};
using UserPtr = std::shared_ptr<User>;

// Login uuid -> the user signed in with it.
class OnlineUsersMapT {
 public:
  UserPtr Get(uint64_t loginUuid) const;
  void Set(uint64_t loginUuid, UserPtr user);
  // Removes the entry only while it still holds this user.
  bool DelIfSame(uint64_t loginUuid, const UserPtr& user);
  size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, UserPtr> m_;
};
OnlineUsersMapT& OnlineUsersMap();

// The user signed in on the connection, or null.
UserPtr UserOf(const Agent& agent);

void AddUserOnline(const UserPtr& user);
// Removes the entry only while it is still this user (a newer sign-in of the
// same account replaces it).
void DeleteUserOnline(const UserPtr& user);

}  // namespace login_data
