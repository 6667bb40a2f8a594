// UserCatMgr: the Cat part of the player record — owned cats, the selected
// cat, the collection book and the cat attributes other managers read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cfg/cfg_enum.h"
#include "cs_proto.pb.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/user.h"

namespace game::mgrs::user_cat_mgr {

using struct_data::UserCatData;

using net_proto::E_CatFromType_Initial;

// What a new cat is made of.
struct CreateCatParam {
  uint32_t ConfigId = 0;
  std::string Token;
  uint64_t Uuid = 0;
  int32_t Grade = 0;
  int32_t Rarity = 0;
  int32_t Level = 0;
  uint64_t Seed = 0;
  uint32_t DebugFromType = 0;
  int32_t CatFromType = 0;
};

// The item store's check and spend, bound when the item manager is plugged
// in. While unbound a non-empty cost is never enough.
namespace item_seam {
using Ids = std::span<const uint32_t>;
using Counts = std::span<const int64_t>;
inline std::function<bool(UserData&, Ids, Counts)> IsItemListEnough;
// All or nothing: a refused spend changes nothing.
inline std::function<bool(UserData&, Ids, Counts, bool push)> CostItems;
}  // namespace item_seam

class UserCatMgr : public IMgr, public IUserMgr {
 public:
  void InitUser(UserData& rec) override;
  void UpgradeUserData(UserData& rec) override;
  void OnUserLoadedFromDBWhenGameStart(UserData& rec) override;
  void OnUserOnlineDataLoadedAwake(User& user) override;
  void SendInitPak(User& user) override;

  uint64_t NextCatUuid(UserData& rec);
  UserCatData& AddCat(UserData& rec, const CreateCatParam& p, bool push);
  void DeleteCatByUuidList(UserData& rec, std::span<const uint64_t> uuids, bool push);
  // A miss is logged at error: use it for uuids the server itself holds.
  UserCatData* GetCat(UserData& rec, uint64_t uuid);
  void LevelUp(UserData& rec, UserCatData& cat, bool push);
  void GradeUp(UserData& rec, UserCatData& cat, bool push);
  bool RefreshCatManual(UserData& rec, bool push);

  void SyncCatListByUUID(UserData& rec, std::span<const uint64_t> uuids,
                         net_proto::UpdateType type);
  void SyncCatListByProto(const UserData& rec, std::vector<net_proto::CatData> list,
                          net_proto::UpdateType type);
  void SyncCatIdleInfo(const UserData& rec);
  void SyncCatManualInfo(const UserData& rec);

  int64_t AttrGetCatWalkGold(UserCatData& cat);
  int64_t AttrGetCatWalkGoldAddPercent(UserCatData& cat);
  int64_t AttrGetCatProsperity(UserCatData& cat);
  int64_t AttrGetCatIdleGold(UserCatData& cat);
  int64_t AttrGetAllCatIdleGold(UserData& rec);
  int64_t AttrGetAllCatProsperity(UserData& rec);
  int64_t AttrGetManualWalkGold(const UserData& rec);
  int64_t AttrGetManualProsperity(const UserData& rec);
  int64_t AttrGetManualIdleRecoverTimeLimitMS(const UserData& rec);
  int64_t AttrGetManualDiceRecoverIntervalMSReduce(const UserData& rec);

  // The client requests. Each returns 0 on success or the error code to
  // answer with; a refused request changes nothing.
  int32_t SelectInitCat(UserData& rec, uint32_t catId, uint64_t& selectedUuid);
  int32_t ViewCats(UserData& rec, std::span<const uint64_t> uuids);
  int32_t SelectCat(UserData& rec, uint64_t uuid);
  int32_t CatLevelUpReq(UserData& rec, uint64_t uuid);
  int32_t CatGradeUpReq(UserData& rec, uint64_t uuid, std::span<const uint64_t> materials);
};

inline UserCatMgr Ins;

// Runs after a chosen initial cat is stored and the idle state reset (the
// idle-gold schedule starts there).
inline std::function<void(UserData&)> OnInitCatSelected;
// Runs for every stored player at server start (the idle-gold chains restart
// there).
inline std::function<void(UserData&)> OnUserLoadedAtStart;

// The wire form of a cat.
net_proto::CatData ToProto(const UserCatData& cat);

}  // namespace game::mgrs::user_cat_mgr
