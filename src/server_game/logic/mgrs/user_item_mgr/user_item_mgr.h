// UserItemMgr: the Item and RewardNotice parts of the player record. Every
// grant and spend of any manager goes through it. Logic thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cfg/cfg_enum.h"
#include "cs_proto.pb.h"
#include "server_common_data/reward_data.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr.h"
#include "server_game/msg_mgr/user.h"
#include "server_kit/runnable.h"

namespace struct_data {
struct ItemData;
}

namespace game::mgrs {

using cfg::ItemID_Diamond;
using cfg::ItemID_Dice;
using cfg::ItemID_Fish;
using cfg::ItemID_Gold;
using cfg::ItemID_KAIA_0001;

using cfg::MaxItemCount;
inline constexpr size_t kMaxRewardNotices = 30;
inline constexpr int64_t kMinDiceRecoverIntervalMS = 10000;

inline constexpr uint32_t ActionIdEarnItem = 9910003;
inline constexpr uint32_t ActionIdCostItem = 9910004;

using net_proto::E_CatFromType_CreateInGame;
using net_proto::E_CatFromType_CreateInNFT;

using common_struct_data::Pair;

struct NFTCreateInfo {
  std::string Token;
};

// What the cat manager needs to make a new cat.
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

namespace bridge {
// Bound by the cat manager; a cat grant while unbound creates nothing.
inline std::function<uint64_t(UserData&)> NextCatUuid;
inline std::function<void(UserData&, const CreateCatParam&, bool push)> AddCat;
}  // namespace bridge

namespace attribute_util {
// The dice recovery interval after the collection's reduction; never below
// ten seconds.
int64_t GetDiceRecoverIntervalMS(UserData& rec);
}  // namespace attribute_util

namespace user_item_mgr {

// The recovery tick of one player's dice; runs only while the player is online.
struct RunnableForRecoverDice : server_kit::RunnableOf<RunnableForRecoverDice> {
  uint64_t UserUuid = 0;
  explicit RunnableForRecoverDice(uint64_t uuid) : UserUuid(uuid) {}
  void Run(int64_t expiration) override;
  auto operator<=>(const RunnableForRecoverDice&) const = default;
};

class UserItemMgr : public IMgr, public IUserMgr {
 public:
  void InitUser(UserData& rec) override;
  void OnUserOnlineDataLoadedAwake(User& user) override;
  void SendInitPak(User& user) override;

  // The entry of an id, or null; the dice id always yields an entry.
  struct_data::ItemData* GetItemData(UserData& rec, uint32_t itemId);
  int64_t GetItemCount(UserData& rec, uint32_t itemId);
  void SyncItemCount(UserData& rec, std::span<const uint32_t> itemIds);

  // Empty on success or when there was nothing to do, else the error text.
  std::string AddItem(UserData& rec, cfg::FromType from, uint32_t itemId, int64_t count,
                      int64_t actionTime, bool push);
  std::vector<Pair> AddItemPairList(UserData& rec, cfg::FromType from, std::span<const Pair> pairs,
                                    int64_t actionTime, bool push);
  struct AddedItems {
    std::vector<uint32_t> ids;
    std::vector<int64_t> counts;
  };
  AddedItems AddItems(UserData& rec, cfg::FromType from, std::span<const uint32_t> ids,
                      std::span<const int64_t> counts, int64_t actionTime, bool push);

  // True when spent (or nothing to spend); a failure changes nothing.
  bool CostItem(UserData& rec, uint32_t itemId, int64_t count, bool push);
  // Checks the whole list (needs summed per id) before spending anything, so
  // a refused list changes nothing.
  bool CostItems(UserData& rec, std::span<const uint32_t> ids, std::span<const int64_t> counts,
                 bool push);

  bool IsItemEnough(UserData& rec, uint32_t itemId, int64_t need);
  // The needs of one id are summed before the test: a list may name an id twice.
  bool IsItemListEnough(UserData& rec, std::span<const uint32_t> ids,
                        std::span<const int64_t> needs);
  bool IsItemInfoListEnough(UserData& rec, std::span<const Pair> needs);
  // (id, summed need − held) of each id that is not enough, in first-seen order.
  std::vector<Pair> GetItemInfoListLackCount(UserData& rec, std::span<const Pair> needs);
  // The cost list with what is lacking paid by its exchange item; an error
  // text when the lack cannot be taken from the list.
  struct ExchangeResult {
    std::vector<Pair> list;
    std::string err;
  };
  ExchangeResult ReplaceCostListByExchange(std::vector<Pair> origin, std::span<const Pair> lack);

  // A cat (type 1, returns its uuid) or an item (type 2, returns 0).
  uint64_t AddAnyByType(UserData& rec, const std::optional<NFTCreateInfo>& nft, cfg::FromType from,
                        int32_t propType, uint32_t configId, int64_t count, int64_t actionTime,
                        bool push);
  void TryAddAndSyncRewardNotice(UserData& rec, common_struct_data::RewardNoticeData notice);

  // Dice recovery.
  bool DiceRefresh(int64_t now, UserData& rec, bool push);
  void TryStartAutoRecoverDiceItem(UserData& rec);

  // Client requests.
  bool OnItemView(User& user, const net_proto::CSItemViewReq& req);
  bool OnBuyItemByDiamond(User& user, const net_proto::CSBuyItemByDiamondReq& req);

  // The bodies of AddItem and CostItem (no difference kept here; the names
  // exist for the callers that reach them directly).
  std::string addItem(UserData& rec, cfg::FromType from, uint32_t itemId, int64_t count,
                      int64_t actionTime, bool push);
  bool costItem(UserData& rec, uint32_t itemId, int64_t count, bool push);
};

inline UserItemMgr Ins;

// The price of n units at `cost1000` exchange items per 1000 units, rounded
// up; none when it cannot be held.
std::optional<int64_t> ExchangePrice(int64_t n, int64_t cost1000);

}  // namespace user_item_mgr
}  // namespace game::mgrs
