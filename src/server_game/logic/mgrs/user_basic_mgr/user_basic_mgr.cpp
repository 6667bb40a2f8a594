/*
 * Fills the account part of a player record and keeps player names unique through the shared map
 * userNameToUuidMap. InitUser builds the Basic and Setting parts of a new record and claims a
 * random name from NewUniqueName. At sign-in SetLastDevice stores the client's device texts, cut
 * to a byte limit, and OnUserLogin ties the player to the connection. SendInitPak copies the
 * stored values to the client and changes nothing in the record.
 */
#include "server_game/logic/mgrs/user_basic_mgr/user_basic_mgr.h"

#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/agents.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"
#include "xkit_util/random_util/random_util.h"

namespace game::mgrs {

void Plug_user_basic_mgr(Plugs& plugs) {
  plugs.AddMgr(Slot::UserBasicMgr, "user_basic_mgr.UserBasicMgr", &user_basic_mgr::Ins,
               &user_basic_mgr::Ins);
}

namespace user_basic_mgr {

namespace {

// The limit counts bytes, not characters. With a limit of L, a text of L-1 letters and a two-byte
// "é" has the continuation byte 0xA9 at sent[L], so n drops to L-1, where the lead byte 0xC3 ends
// the loop and L-1 letters are kept.
std::string DeviceField(std::string_view sent) {
  if (sent.size() <= struct_data::kMaxDeviceFieldBytes) return std::string(sent);
  size_t n = struct_data::kMaxDeviceFieldBytes;
  // Cut before a UTF-8 continuation byte, so that the stored text stays valid.
  while (n > 0 && (static_cast<unsigned char>(sent[n]) & 0xC0) == 0x80) --n;
  return std::string(sent.substr(0, n));
}

}  // namespace

void UserBasicMgr::OnDestroy() { xlog::Info("UserBasicMgr OnDestroy", struct_data::OnlineUsersMap.size()); }

// Draws up to 21 prefixed names, then nine longer ones of 15 to 22 characters, then up to 1000
// more of 22. The result is not reserved here: the caller has to put it into the map before the
// next call, as InitUser does, or two players could get the same name.
std::string UserBasicMgr::NewUniqueName(random_util::RandUtil& rnd) {
  auto taken = [](const std::string& n) { return struct_data::userNameToUuidMap.contains(n); };
  std::string prefixed;
  for (int i = 0; i < 21; ++i) {
    prefixed = "COMMANDER_" + rnd.RandomSimpleString(5);
    if (!taken(prefixed)) return prefixed;
  }
  std::string name;
  for (int len : {15, 15, 16, 17, 18, 19, 20, 21, 22}) {
    name = rnd.RandomSimpleString(len);
    if (!taken(name)) break;
  }
  // A taken name is never handed out: keep drawing the longest form.
  for (int i = 0; taken(name) && i < 1000; ++i) name = rnd.RandomSimpleString(22);
  if (taken(name)) {
    xlog::Error("name is repeat, create random name:", name, "preName", prefixed);
    return {};
  }
  return name;
}

void UserBasicMgr::InitUser(UserData& rec) {
  struct_data::UserBasicDataContainer basic;
  basic.Level = 1;
  basic.IsNewInfo.emplace();
  auto& ids = basic.UuidInfo.emplace();
  ids.CurCatUuid = ids.CurShipUuid = ids.CurMailUuid = ids.CurMedalUuid = ids.CurEventUuid =
      ids.CurResPackage = 1000;
  basic.Name = NewUniqueName();
  // This has to come before basic is moved into the record, and rec.GameUUID must be set by now.
  // An empty name stays out of the map, or it would be entered as if it were a player's name.
  if (!basic.Name.empty()) struct_data::userNameToUuidMap.emplace(basic.Name, rec.GameUUID);
  rec.Basic = std::move(basic);
  struct_data::SettingDataContainer setting;
  setting.Language = 1;
  setting.PushSetting = 4294967295u;
  setting.DBVersion = 2;
  rec.Setting = setting;
}

// Reads the record and counts it; a second pass over the same record would count it again.
void UserBasicMgr::UpgradeUserData(UserData& rec) {
  if (!rec.WalletAddress.empty() && !rec.LineAccount.empty()) ++TotalBindWalletCount;
}

void UserBasicMgr::SendInitPak(User& user) {
  const UserData& rec = *user.MyUserData;
  auto msg = CreateMsg(0, 0);
  auto* info = msg->mutable_body()->mutable_msc_init_base_info();
  if (rec.Basic) {
    const auto& b = *rec.Basic;
    info->set_name(b.Name);
    info->set_level(b.Level);
    info->set_exp(b.Exp);
    info->set_init_cat_id(b.InitCatId);
    info->set_login_time(b.LastLoginTime);
    // A record without IsNewInfo is reported as not having used the free naming.
    info->mutable_newinfo()->set_is_set_name_free_used(b.IsNewInfo && b.IsNewInfo->IsSetNameFreeUsed);
    info->set_booked(b.Booked);
    info->set_is_line_discount_reward_got(b.IsLineDiscountRewardGot);
  }
  info->set_login_user_uuid(rec.LoginUUID);
  info->set_server_id(Ctx().server->ServerGameID);
  info->set_user_uuid(rec.GameUUID);
  info->set_line_account(rec.LineAccount);
  info->set_walletaddress(rec.WalletAddress);
  SendMsg(user.Agent, *msg);
}

void UserBasicMgr::SetLastDevice(UserData& rec, const net_proto::ClientDeviceData* device,
                                 const AgentPtr& agent) {
  if (device == nullptr) {
    xlog::WarnLimitedF("device is nil {}", GetAgentDesc(agent, true));  // the client left it out
    if (!rec.LastDevice) {
      struct_data::DeviceData d;
      d.Imei = d.OS = d.DeviceName = d.DeviceModel = d.Graphics = struct_data::kNoDeviceText;
      rec.LastDevice.emplace().Device = d;
    }
    return;
  }
  if (!rec.LastDevice) rec.LastDevice.emplace();
  auto& d = rec.LastDevice->Device ? *rec.LastDevice->Device : rec.LastDevice->Device.emplace();
  d.Imei = DeviceField(device->imei());
  d.OS = DeviceField(device->operating_system());
  d.DeviceName = DeviceField(device->device_name());
  d.DeviceModel = DeviceField(device->device_model());
  d.Graphics = DeviceField(device->graphics_device_version());
  d.Score = device->score();
}

void UserBasicMgr::OnUserLogin(const AgentPtr& agent, const std::shared_ptr<User>& user) {
  SetUserOfAgent(agent, user);
  struct_data::OnLogin(*user, Ctx().nowMs());
}

}  // namespace user_basic_mgr
}  // namespace game::mgrs
