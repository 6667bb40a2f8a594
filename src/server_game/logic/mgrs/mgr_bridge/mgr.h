// The two interfaces through which the logic module drives the managers.
// Every hook has an empty default: a manager overrides only what it uses.
// Managers are stateless singletons; all per-player state lives in the
// player record, and every hook runs on the logic thread.
#pragma once

namespace struct_data {
struct UserData;
}  // namespace struct_data

namespace game {
class User;
}  // namespace game

namespace game::mgrs {

using struct_data::UserData;

class IMgr {
 public:
  virtual ~IMgr() = default;
  virtual void AfterInit() {}
  virtual void OnDestroy() {}
  virtual void OnInit() {}
  virtual void UpdatePerSecond() {}
};

class IUserMgr {
 public:
  virtual ~IUserMgr() = default;
  virtual void ForceRepairUserData(UserData&) {}
  virtual void InitUser(UserData&) {}
  virtual void OnUserLoadedFromDBWhenGameStart(UserData&) {}
  virtual void OnUserLogoutAfter(User&) {}
  virtual void OnUserLogoutBefore(User&) {}
  virtual void OnUserOnlineDataLoadedAwake(User&) {}
  virtual void OnUserOnlineDataLoadedStart(User&) {}
  virtual void SendInitPak(User&) {}
  virtual void UpgradeUserData(UserData&) {}
};

}  // namespace game::mgrs
