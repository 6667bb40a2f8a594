// UserMixMgr: the Mix part of the player record.
#pragma once

#include "server_game/logic/mgrs/mgr_bridge/mgr.h"

namespace game::mgrs::user_mix_mgr {

class UserMixMgr : public IMgr, public IUserMgr {
 public:
  void InitUser(UserData& rec) override;
};

inline UserMixMgr Ins;

}  // namespace game::mgrs::user_mix_mgr
