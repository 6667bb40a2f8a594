// The sign-in road: CSLoginReq (account, editor token, wallet signature, LINE
// ID token), CSGetNonceReq (the wallet sign-in text) and CSRegistByAccountReq.
// Handlers run on client-handler workers under RWMutexForAllLogic held shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cs_proto.pb.h"
#include "server_login/internal/logic/struct_data/struct_data.h"

namespace storage_mgr {
class RedisClient;
}

namespace signin {

// What the sign-in road needs from the rest of the program.
struct Hooks {
  // Tells the inviter's game server of a new invitee; runs the send on the
  // logic thread, which owns the bus sender.
  std::function<void(int32_t gameServerId, uint64_t inviterGameUuid, uint64_t inviteeLoginUuid)>
      notifyNewInvitee;
  // Runs a task of the invite bookkeeping; tasks of one key run in order.
  std::function<void(uint64_t key, std::function<void()> task)> runInviteTask;
  // Invite bookkeeping store (database 3).
  storage_mgr::RedisClient* inviteRedis = nullptr;
  // Counts a client-caused error on the connection (closing it at the fourth).
  std::function<void(const login_data::AgentPtr& agent, const std::string& error)> addAgentError;
  // Runs `rest` as a client handler once `pause` has passed, holding no
  // worker meanwhile; it answers the request itself when it cannot. Absent:
  // `rest` runs at once.
  std::function<void(std::chrono::milliseconds pause, uint32_t seq, std::string logName,
                     const login_data::AgentPtr& agent, std::function<void()> rest)>
      continueAfter;
  // Runs `work` (a password hash) on the hashing workers, whose number bounds
  // how many hashes run at once, holding no client worker and no lock; then
  // `rest` as a client handler. It answers the request itself when it cannot.
  // Absent: both run at once.
  std::function<void(uint32_t seq, std::string logName, const login_data::AgentPtr& agent,
                     std::function<void()> work, std::function<void()> rest)>
      hashThen;
};
void SetHooks(Hooks hooks);

// Failed password checks from one client address within a minute; past
// them its account sign-ins are refused (E_510) without a hash until the
// minute is over.
inline constexpr int kFailedChecksPerAddress = 5;
inline constexpr std::chrono::seconds kFailedCheckWindow{60};
// Password checks of one address running at once; more are refused the same
// way, so that a burst is not all hashed before its failures are known (it
// stays above a few, since players behind one address sign in together).
inline constexpr int kChecksAtOncePerAddress = 16;
// Registrations from one client address within a window; past them its
// registrations are refused as a guesser's sign-ins are. Generous: players
// behind one address register together.
inline constexpr int kRegistrationsPerAddress = 30;
inline constexpr std::chrono::seconds kRegistrationWindow{60};
// Addresses counted one by one by each of these limits; past it the oldest
// are kept as hashed counts that never read lower.
inline constexpr size_t kMaxLimitedAddresses = 65536;
// Forgets the failed checks and the registrations of every address.
void ResetFailedChecksForTest();

// Wallet and LINE sign-ins pause this long after the common checks, so that
// guessing costs time; the pause holds neither a worker nor the lock.
inline constexpr std::chrono::milliseconds kSignInPause{500};
// Account sign-ins past their address's limit are refused after this pause
// and up to as much again.
inline constexpr std::chrono::milliseconds kRefusalPause{500};

void HandleLogin(const net_proto::CSMsg& msg, const login_data::AgentPtr& agent);
void HandleGetNonce(const net_proto::CSMsg& msg, const login_data::AgentPtr& agent);
void HandleRegister(const net_proto::CSMsg& msg, const login_data::AgentPtr& agent);

// Signs the account out of another connection of this server (that
// connection gets SCLoginAtOtherPlace and stays open).
void TryKickOffUserLoginAtOtherPlace(uint64_t loginUuid);

// Sign-out bookkeeping of a connection (used when it closes or is thrown out).
void UserLogout(login_data::Agent& agent);

// Invite bookkeeping of one new invitee in the store (database 3 and the
// area store); runs as a task of the invite pool.
void RecordInvite(storage_mgr::RedisClient& inviteRedis, uint64_t inviterLoginUuid,
                  uint64_t inviterGameUuid, uint64_t inviteeLoginUuid, int32_t loginType);

// Countries whose addresses may not sign in on areas below 10 and area 11.
bool IsForbiddenCountry(std::string_view isoCode);

}  // namespace signin
