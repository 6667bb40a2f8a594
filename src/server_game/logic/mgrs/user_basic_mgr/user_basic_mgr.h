// UserBasicMgr: the Basic, Setting and LastDevice parts of the player record.
#pragma once

#include <string>

#include "cs_struct.pb.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr.h"
#include "server_game/msg_mgr/user.h"
#include "xkit_util/random_util/random_util.h"

namespace game::mgrs::user_basic_mgr {

class UserBasicMgr : public IMgr, public IUserMgr {
 public:
  void OnDestroy() override;
  void InitUser(UserData& rec) override;
  void UpgradeUserData(UserData& rec) override;
  void SendInitPak(User& user) override;

  // The device the client reported at sign-in; without one a record that has
  // none gets a device whose texts are all "unknown".
  void SetLastDevice(UserData& rec, const net_proto::ClientDeviceData* device, const AgentPtr& agent);
  // Puts the player into the connection's slot and starts its session.
  void OnUserLogin(const AgentPtr& agent, const std::shared_ptr<User>& user);
  // A random name that no cached player has ("COMMANDER_" + 5 letters or
  // digits, then longer random names); empty only if every draw was taken.
  std::string NewUniqueName(random_util::RandUtil& rnd = random_util::Default());
};

inline UserBasicMgr Ins;

// Players counted by the start-up pass as holding both a wallet and a LINE
// account (the server record's TotalBindWalletCount while it is not here).
inline int64_t TotalBindWalletCount = 0;

}  // namespace game::mgrs::user_basic_mgr
