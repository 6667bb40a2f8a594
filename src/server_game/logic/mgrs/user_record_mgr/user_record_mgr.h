// UserRecordMgr: the Record part of the player record.
#pragma once

#include <cstddef>

#include "server_game/logic/mgrs/mgr_bridge/mgr.h"

namespace game::mgrs::user_record_mgr {

inline constexpr std::size_t kMaxLoginRecord = 30;

class UserRecordMgr : public IMgr, public IUserMgr {
 public:
  void InitUser(UserData& rec) override;
  // Keeps the login history: a sign-in from a new address is put first and
  // resets the per-login counters; one from the newest entry's address
  // changes nothing.
  void OnUserOnlineDataLoadedStart(User& user) override;
};

inline UserRecordMgr Ins;

}  // namespace game::mgrs::user_record_mgr
