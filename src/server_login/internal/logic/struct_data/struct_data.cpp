#include "server_login/internal/logic/struct_data/struct_data.h"

#include <fmt/format.h>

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
