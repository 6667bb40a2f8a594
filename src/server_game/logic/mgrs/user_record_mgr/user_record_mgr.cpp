/*
 * Plugs in the manager that builds the Record part of a player record and notes sign-ins in it.
 * The sign-in step relies on that part being there and leaves a record without it alone. An entry
 * is put together from the last device, the connection's address and the last login time.
 */
#include "server_game/logic/mgrs/user_record_mgr/user_record_mgr.h"

#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/user.h"

namespace game::mgrs {

void Plug_user_record_mgr(Plugs& plugs) {
  plugs.AddMgr(Slot::UserRecordMgr, "user_record_mgr.UserRecordMgr", &user_record_mgr::Ins,
               &user_record_mgr::Ins);
}

namespace user_record_mgr {

void UserRecordMgr::InitUser(UserData& rec) {
  auto& r = rec.Record.emplace();
  r.DBVersion = 2;
  r.CustomMap.emplace();
}

void UserRecordMgr::OnUserOnlineDataLoadedStart(User& user) {
  UserData& rec = *user.MyUserData;
  if (!rec.Record) return;
  auto& r = *rec.Record;
  struct_data::RecordLoginData entry;
  if (rec.LastDevice && rec.LastDevice->Device) entry.DeviceData = *rec.LastDevice->Device;
  entry.IP = user.Agent ? user.Agent->RealRemoteIp() : std::string();
  entry.LoginTime = rec.Basic ? rec.Basic->LastLoginTime : 0;
  if (r.LoginRecord.empty()) {
    r.LoginRecord.push_back(std::move(entry));
    return;
  }
  // Only the newest entry is compared, so sign-ins from A, B and A again leave three entries.
  if (r.LoginRecord.front().IP == entry.IP) return;
  r.LoginRecord.insert(r.LoginRecord.begin(), std::move(entry));
  // The newest entry is in front, so cutting the tail drops the oldest.
  if (r.LoginRecord.size() > r.kMaxLoginRecords) r.LoginRecord.resize(r.kMaxLoginRecords);
  r.OnlineTimeCurrentLogin = 0;
  r.CurrentError505Count = 0;
  r.CurrentErrorCount = 0;
}

}  // namespace user_record_mgr
}  // namespace game::mgrs
