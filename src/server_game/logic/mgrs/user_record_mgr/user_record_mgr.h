// UserRecordMgr: the Record part of the player record.
#pragma once

#include "server_game/logic/mgrs/mgr_bridge/mgr.h"

namespace game::mgrs::user_record_mgr {

class UserRecordMgr : public IMgr, public IUserMgr {
 public:
  void InitUser(UserData& rec) override;
  // Keeps the login history: a sign-in from a new address is put first, the
  // list keeps its newest 30 and the per-login counters restart (not for
  // the very first entry); one from the newest entry's address changes
  // nothing.
  void OnUserOnlineDataLoadedStart(User& user) override;
};

inline UserRecordMgr Ins;

}  // namespace game::mgrs::user_record_mgr
