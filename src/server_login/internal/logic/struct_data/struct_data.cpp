#include "server_login/internal/logic/struct_data/struct_data.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <mutex>

namespace login_data {

AgentMapT& AgentMap() {
  static AgentMapT m;
  return m;
}

OnlineUsersMapT& OnlineUsersMap() {
  static OnlineUsersMapT m;
  return m;
}

std::string User::String() const {
  auto a = GetAgent();
  return fmt::format("Ip:{}, LoginServerUUID:{}", a ? a->RealRemoteAddr() : std::string(),
                     login_uuid_);
}

std::shared_ptr<const account::CollectionUser> User::StoredRecord() const {
  std::lock_guard lk(stored_mu_);
  return stored_;
}

void User::SetStoredRecord(std::shared_ptr<const account::CollectionUser> rec) {
  std::lock_guard lk(stored_mu_);
  stored_ = std::move(rec);
}

UserPtr UserOf(const Agent& agent) {
  std::any v = agent.UserData();
  if (auto* p = std::any_cast<UserPtr>(&v)) return *p;
  return nullptr;
}

void AddUserOnline(const UserPtr& user) {
  OnlineUsersMap().Set(user->GetLoginServerUUID(), user);
}

void DeleteUserOnline(const UserPtr& user) {
  OnlineUsersMap().DelIfSame(user->GetLoginServerUUID(), user);
}

std::string CappedDeviceText(std::string_view text) {
  if (text.size() <= kMaxDeviceTextBytes) return std::string(text);
  size_t n = kMaxDeviceTextBytes;
  // Never end inside a UTF-8 sequence: the database refuses broken text.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

namespace {
std::mutex& SignInMutex() {
  static std::mutex m;
  return m;
}

// Locks of accounts, shared by hash; taken before SignInMutex. Held across
// a store write, so there are enough that accounts seldom wait on another.
std::mutex& AccountMutex(uint64_t loginUuid) {
  static std::array<std::mutex, 1024> locks;
  // Multiplied, so that the low bits (the area) do not pick the lock.
  return locks[(loginUuid * 0x9e3779b97f4a7c15ULL) >> 54];
}
}  // namespace

bool WhileSignedIn(const Agent& agent, const UserPtr& user, const std::function<void()>& f) {
  std::lock_guard account(AccountMutex(user->GetLoginServerUUID()));
  if (UserOf(agent) != user) return false;
  f();
  return true;
}

bool SignIn(Agent& agent, const UserPtr& user, const SignInNotices& notices) {
  std::lock_guard account(AccountMutex(user->GetLoginServerUUID()));
  std::lock_guard lk(SignInMutex());
  if (agent.IsClosed() || UserOf(agent)) return false;
  UserPtr older = OnlineUsersMap().Get(user->GetLoginServerUUID());
  agent.SetUserData(user);
  AddUserOnline(user);
  if (notices.signedIn) notices.signedIn();
  if (!older || older == user) return true;
  // Its connection may be gone or hold another user by now: then no one is told.
  auto olderAgent = older->GetAgent();
  if (!olderAgent || UserOf(*olderAgent) != older) return true;
  olderAgent->SetUserData(std::any());
  if (notices.displaced) notices.displaced(older);
  return true;
}

UserPtr SignOut(Agent& agent, const UserPtr& only) {
  // Signed out for another sign-in of its account: not in the middle of a
  // step that needs the account held (see WhileSignedIn).
  std::unique_lock<std::mutex> account;
  if (only) account = std::unique_lock(AccountMutex(only->GetLoginServerUUID()));
  std::lock_guard lk(SignInMutex());
  UserPtr user = UserOf(agent);
  if (!user || (only && user != only)) return nullptr;
  agent.SetUserData(std::any());
  DeleteUserOnline(user);
  return user;
}

UserPtr OnlineUsersMapT::Get(uint64_t loginUuid) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(loginUuid);
  return it == m_.end() ? nullptr : it->second;
}

void OnlineUsersMapT::Set(uint64_t loginUuid, UserPtr user) {
  std::lock_guard lk(mu_);
  m_.insert_or_assign(loginUuid, std::move(user));
}

bool OnlineUsersMapT::DelIfSame(uint64_t loginUuid, const UserPtr& user) {
  std::lock_guard lk(mu_);
  auto it = m_.find(loginUuid);
  if (it == m_.end() || it->second != user) return false;
  m_.erase(it);
  return true;
}

size_t OnlineUsersMapT::Len() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

}  // namespace login_data
