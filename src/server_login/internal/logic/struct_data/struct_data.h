// What the login server keeps per connection: the heartbeat record of every
// open connection (AgentMap) and the signed-in user (User, held as the
// connection's user data and listed in OnlineUsersMap by login uuid).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ostrel/network/gate.h"
#include "server_kit/locked_map.h"

namespace account {
struct CollectionUser;
}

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

  // The account record as this connection last stored it (sign-in,
  // selection), or null: a selection starts from it instead of reading the
  // account again, and its versioned save finds any write made since.
  std::shared_ptr<const account::CollectionUser> StoredRecord() const;
  void SetStoredRecord(std::shared_ptr<const account::CollectionUser> rec);

 private:
  const uint64_t login_uuid_;
  const std::string channel_id_;
  std::weak_ptr<Agent> agent_;  // the agent holds the user, not the reverse
  mutable std::mutex stored_mu_;
  std::shared_ptr<const account::CollectionUser> stored_;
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

// Device texts a client sends (IMEI, system, device names) are stored at
// most this long, cut at a character boundary.
inline constexpr size_t kMaxDeviceTextBytes = 256;
std::string CappedDeviceText(std::string_view text);

// Sign-in and sign-out of a connection, one at a time, so that handlers of
// one connection running in parallel, its close and a sign-in elsewhere never
// leave a second user on it or a dead entry in OnlineUsersMap.
// SignIn: only while the connection is open and signed out; false changes
// nothing. (A closing connection is marked closed before its close is
// handled, so a sign-in that passes here is undone by that close.) The later
// sign-in wins: the account's user on another connection is signed out in
// the same step and handed to `displaced`. Both callbacks run under the
// sign-in lock, so a connection's own answer goes out before the notice of a
// later sign-in that displaces it.
struct SignInNotices {
  std::function<void()> signedIn;
  std::function<void(const UserPtr& displaced)> displaced;
};
bool SignIn(Agent& agent, const UserPtr& user, const SignInNotices& notices = {});
// Clears the connection's user and its online entry; with `only`, only while
// that user still holds the connection. The user signed out, or null.
UserPtr SignOut(Agent& agent, const UserPtr& only = nullptr);

// Runs `f` while `user` holds the connection, under its account's lock: a
// sign-in of the account elsewhere (SignIn, or SignOut with `only`) takes
// the connection's user before `f` or after it, never during it. False,
// without running `f`, once the user no longer holds the connection.
bool WhileSignedIn(const Agent& agent, const UserPtr& user, const std::function<void()>& f);

}  // namespace login_data
