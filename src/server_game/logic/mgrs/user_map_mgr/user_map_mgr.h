// UserMapMgr: the Map part of the player record — where the player stands on
// the current board, the open grid event and the map's buildings — and the
// board, building, event and draw requests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cfg/cfg_enum.h"
#include "cs_proto.pb.h"
#include "inner_proto.pb.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/user.h"

namespace game::mgrs::user_map_mgr {

using cfg::ItemID_Dice;
using cfg::ItemID_Fish;
using cfg::ItemID_Gold;
inline constexpr int64_t MaxFishCount = 750;
inline constexpr uint32_t TopTipIdRareCatDraw = 9700001;
inline constexpr int kLevelUpAllTurnLimit = 1000;
inline constexpr int kMaxExpectNums = 5;

using cfg::FromType_Draw;
using cfg::FromType_Map;
using cfg::FromType_MapMiniGame;

enum E_MapGridEvent : int32_t {
  E_MapGridEvent_None = 0,
  E_MapGridEvent_WaitStart = 1,
  E_MapGridEvent_Running = 2,
  E_MapGridEvent_Finished = 3,
};

using ItemPair = std::pair<uint32_t, int64_t>;

// The item store as the board uses it, bound when the item manager is
// plugged in. While unbound nothing is held and nothing is granted.
namespace item_seam {
inline std::function<int64_t(UserData&, uint32_t itemId)> GetItemCount;
// All or nothing; false changes nothing.
inline std::function<bool(UserData&, uint32_t itemId, int64_t count, bool push)> CostItem;
// Skips pairs whose count is 0 or less.
inline std::function<void(UserData&, uint32_t from, std::span<const ItemPair>, int64_t actionTime,
                          bool push)>
    AddItemPairList;
// A prop of a type (1 cat, 2 item); a cat grant makes one cat.
inline std::function<void(UserData&, uint32_t from, int32_t propType, uint32_t id, int64_t count,
                          int64_t actionTime, bool push)>
    AddAnyByType;
}  // namespace item_seam

// Server bus broadcast to every game server of the area; bound at start.
inline std::function<void(const inner_proto::InnerMsg&)> BroadcastToGame;

class UserMapMgr : public IMgr, public IUserMgr {
 public:
  void InitUser(UserData& rec) override;
  void UpgradeUserData(UserData& rec) override;
  void SendInitPak(User& user) override;

  // Empty on success, else what was missing.
  std::string WalkOneStep(UserData& rec);
  std::string WalkNStep(UserData& rec, int32_t n);
  bool IsMapFinished(UserData& rec);
  int32_t GetRollDiceCount(UserData& rec);
  void GotoNextMap(UserData& rec, bool needSync);
  net_proto::UserMapData ToProtoBufDataOfMapData(UserData& rec);
  void InitMapBuilding(UserData& rec);
  int32_t GetBuildingMaxLevel(UserData& rec);
  struct_data::MapBuildingData* GetBuilding(UserData& rec, uint32_t buildingId);
  void LevelUpBuildingNoCheck(UserData& rec, const struct_data::MapBuildingData& building,
                              bool needSync);
};

inline UserMapMgr Ins;

// ---- the request rules: each returns 0 or the error code; a refusal
// changes nothing.
std::vector<ItemPair> GetWalkSingleStepReward(UserData& rec);
int64_t GetWalkSingleStepGoldCount(UserData& rec);
bool isBuildingHasNextLevel(struct_data::MapBuildingData& building);
bool isALlBuildingReachLevel(UserData& rec, int32_t level);
struct_data::MapBuildingData* getNextLevelUpBuilding(UserData& rec, int32_t group);

int32_t MapRoll(UserData& rec, std::span<const int32_t> expectNums, net_proto::SCMapRollRsp& rsp);
int32_t MapGotoNextMap(UserData& rec, net_proto::SCMapGotoNextMapRsp& rsp);
int32_t MapBuildingLevelUp(UserData& rec, uint32_t buildingId,
                           net_proto::SCMapBuildingLevelUpRsp& rsp);
int32_t MapBuildingLevelUpAll(UserData& rec, int32_t group,
                              net_proto::SCMapBuildingLevelUpAllRsp& rsp);
int32_t MapEventStart(UserData& rec);
int32_t MapEvent1Finished(UserData& rec, int64_t value, net_proto::Reward& shown);
int32_t MapEvent2Finished(UserData& rec, int64_t value, net_proto::Reward& shown);
// The draw's refusals are warning replies.
int32_t Draw(UserData& rec, int32_t drawTimes, int64_t now, net_proto::SCDrawRsp& rsp);

}  // namespace game::mgrs::user_map_mgr
