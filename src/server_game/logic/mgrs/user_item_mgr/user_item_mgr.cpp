/*
 * Keeps a player's item counts, dice recovery time and stored reward notices, and answers the
 * client's view and buy requests. Item grants go through addItem and spends through costItem,
 * which change the entry in rec.Item before they push and log; the list forms call these with
 * pushes off and send one sync for the whole list. Entry pointers point into a vector, so they
 * last only until an insert or erase. Dice recover by a stored next time, zero when idle, which
 * DiceRefresh advances and a skeleton timer follows; at login the refresh must run before the
 * timer is registered.
 */
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"

#include <algorithm>
#include <limits>

#include "cfg/cfg_data.h"
#include "cfg/error_code.h"
#include "ostrel/skeleton.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/random_util/random_util.h"

namespace game::mgrs {

// Registers Ins and its two client handlers. The lambdas capture m, a reference bound to Ins
// itself, so they stay valid after this function returns.
void Plug_user_item_mgr(Plugs& plugs) {
  auto& m = user_item_mgr::Ins;
  plugs.AddMgr(Slot::UserItemMgr, "user_item_mgr.UserItemMgr", &m, &m);
  plugs.AddClientHandlers([&m](HandlerTable& t) {
    t.RegisterUser<net_proto::CSItemViewReq>(
        [&m](User& u, const net_proto::CSItemViewReq& r) { return m.OnItemView(u, r); });
    t.RegisterUser<net_proto::CSBuyItemByDiamondReq>(
        [&m](User& u, const net_proto::CSBuyItemByDiamondReq& r) {
          return m.OnBuyItemByDiamond(u, r);
        });
  });
}

namespace {

// Callers keep the returned pointer in a local while they read rows, so that table set stays alive
// even if another is installed. It can be null, and each caller handles that.
std::shared_ptr<const cfg::DataStc> Tables() { return cfg::CsvData(); }

bool IsImportant(uint32_t id) {
  return id == ItemID_Gold || id == ItemID_Dice || id == ItemID_Fish;
}

// One unsigned comparison rejects both ends: -1 becomes the largest uint64 and fails just like a
// count at or above MaxItemCount. Zero passes.
bool BadCount(int64_t n) { return static_cast<uint64_t>(n) >= static_cast<uint64_t>(MaxItemCount); }

struct_data::ItemDataContainer& ItemsOf(UserData& rec) {
  if (!rec.Item) rec.Item.emplace();
  return *rec.Item;
}

// The time lives in AutoRecoverInfo, not in the item list, so this reference survives inserts and
// erases there. Zero means no recovery is running.
int64_t& DiceNextRecoverTime(UserData& rec) {
  auto& items = ItemsOf(rec);
  if (!items.AutoRecoverInfo) items.AutoRecoverInfo.emplace();
  return items.AutoRecoverInfo->DiceNextRecoverTime;
}

// Returns null for an id not held. The pointer is into the vector, so an insert or erase may leave
// it dangling.
struct_data::ItemData* Find(UserData& rec, uint32_t id) {
  auto& list = ItemsOf(rec).ItemList;
  auto it = std::ranges::find(list, id, &struct_data::ItemData::Id);
  return it == list.end() ? nullptr : &*it;
}

// Needs summed per id, in first-seen order; none when a need is out of range.
std::optional<std::vector<Pair>> SumNeeds(std::span<const Pair> needs) {
  std::vector<Pair> out;
  for (const auto& p : needs) {
    if (BadCount(p.Second)) {
      xlog::Error("need item count error:", p.Second);
      return std::nullopt;
    }
    // Repeats are merged so that they are tested against one stock: needs 7:2, 9:1, 7:3 become
    // 7:5, 9:1. The merged sum must obey the same bound as a single need.
    auto it = std::ranges::find(out, p.First, &Pair::First);
    if (it == out.end()) {
      out.push_back(p);
    } else if (BadCount(it->Second + p.Second)) {
      xlog::Error("need item count error:", it->Second + p.Second);
      return std::nullopt;
    } else {
      it->Second += p.Second;
    }
  }
  return out;
}

// The spans must be equally long, because counts is indexed by the length of ids; IsItemListEnough
// checks that before calling.
std::vector<Pair> Zip(std::span<const uint32_t> ids, std::span<const int64_t> counts) {
  std::vector<Pair> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], counts[i]});
  return out;
}

std::string Join(std::span<const uint32_t> ids) {
  std::string s = "[";
  for (auto id : ids) s += (s.size() > 1 ? " " : "") + std::to_string(id);
  return s + "]";
}
std::string Join(std::span<const int64_t> ns) {
  std::string s = "[";
  for (auto n : ns) s += (s.size() > 1 ? " " : "") + std::to_string(n);
  return s + "]";
}

void AddActionLog(UserData& rec, int64_t at, uint32_t actionId, std::vector<std::string> params) {
  if (bridge::AddActionLog) bridge::AddActionLog(rec, at, actionId, std::move(params));
}

// A null e stands for an item not held and is sent as count 0, not new, which is how the client
// learns of an entry that costItem erased.
net_proto::ItemData ToWire(UserData& rec, uint32_t id, const struct_data::ItemData* e) {
  net_proto::ItemData w;
  w.set_id(id);
  w.set_count(e ? e->Count : 0);
  w.set_is_new(e ? e->IsNew : false);
  if (id == ItemID_Dice) w.set_next_recover_time(DiceNextRecoverTime(rec));
  return w;
}

void Warn(User& user, int32_t code) { SendWarningMsg(user.CurrentOptSequence, user.Agent, code); }

}  // namespace

namespace attribute_util {

// The table value less the player's reduction, never below kMinDiceRecoverIntervalMS. The floor
// also covers missing tables, where ms starts at 0, and it matters to DiceRefresh, which divides
// by the result.
int64_t GetDiceRecoverIntervalMS(UserData& rec) {
  auto t = Tables();
  int64_t ms = t ? t->Property.Property1103_MS : 0;
  if (bridge::GetManualDiceRecoverIntervalMSReduce)
    ms -= bridge::GetManualDiceRecoverIntervalMSReduce(rec);
  if (ms < kMinDiceRecoverIntervalMS) {
    xlog::ErrorF("GetDiceRecoverIntervalMS error, GameUUID: {}  ret: {}", rec.GameUUID,
                 kMinDiceRecoverIntervalMS);
    ms = kMinDiceRecoverIntervalMS;
  }
  return ms;
}

}  // namespace attribute_util

namespace user_item_mgr {

// Price of n units at cost1000 per 1000, rounded up by adding 999 before dividing: 3 units at 500
// give 2499 / 1000 = 2. A negative input or a price at or above MaxItemCount gives none.
std::optional<int64_t> ExchangePrice(int64_t n, int64_t cost1000) {
  if (n < 0 || cost1000 < 0) return std::nullopt;
  // The product of two int64 values can exceed 64 bits, so it is formed in 128 and narrowed only
  // after the bound check.
  const __int128 p = (static_cast<__int128>(n) * cost1000 + 999) / 1000;
  if (p >= MaxItemCount) return std::nullopt;
  return static_cast<int64_t>(p);
}

// ---- lookups

struct_data::ItemData* UserItemMgr::GetItemData(UserData& rec, uint32_t itemId) {
  if (auto* e = Find(rec, itemId)) return e;
  // Dice need an entry for recovery to work on, so a missing one is logged and rebuilt at count 0;
  // other ids just give null.
  if (itemId != ItemID_Dice) return nullptr;
  xlog::ErrorF("get item data error, itemId: {}, user: {}", itemId, rec.GameUUID);
  auto& list = ItemsOf(rec).ItemList;
  list.push_back(struct_data::ItemData{ItemID_Dice, 0, true, {}});
  return &list.back();
}

int64_t UserItemMgr::GetItemCount(UserData& rec, uint32_t itemId) {
  auto* e = Find(rec, itemId);
  return e ? e->Count : 0;
}

// Pushes the current state of the ids to an online player; an offline one is skipped. The message
// is keyed by id, so a repeated id appears once.
void UserItemMgr::SyncItemCount(UserData& rec, std::span<const uint32_t> itemIds) {
  auto user = struct_data::GetUserOnline(rec.GameUUID);
  if (!user) {
    xlog::Debug("skip SyncItemCount, user offline", rec.GameUUID);
    return;
  }
  if (itemIds.empty()) return;
  auto msg = CreateMsg(0, 0);
  auto& map = *msg->mutable_body()->mutable_msc_sync_item()->mutable_item_map();
  for (auto id : itemIds) map[id] = ToWire(rec, id, Find(rec, id));
  SendMsg(user->Agent, *msg);
}

// ---- add

std::string UserItemMgr::AddItem(UserData& rec, cfg::FromType from, uint32_t itemId, int64_t count,
                                 int64_t actionTime, bool push) {
  return addItem(rec, from, itemId, count, actionTime, push);
}

// Returns an empty string on success and the error text otherwise, so callers test for empty. List
// grants pass push as false and sync once at the end.
std::string UserItemMgr::addItem(UserData& rec, cfg::FromType from, uint32_t itemId, int64_t count,
                                 int64_t actionTime, bool push) {
  if (itemId == ItemID_KAIA_0001) {
    if (rec.WalletAddress.empty()) {
      const auto text =
          fmt::format("send kaia async error, GameUuid: {}, walletAddress is empty", rec.GameUUID);
      if (Ctx().IsDev()) {
        xlog::Error{text};
      } else {
        xlog::Warn{text};
      }
    }
    return {};
  }
  auto t = Tables();
  if (!t || !t->Item.IsExist(itemId)) {
    auto err = fmt::format("addItem item id error: user: {}, itemId: {}", rec.GameUUID, itemId);
    xlog::Error{err};
    return err;
  }
  if (BadCount(count)) {
    auto err = fmt::format("addItem item count error: user: {}, itemId: {} count: {}", rec.GameUUID,
                           itemId, count);
    xlog::Error{err};
    return err;
  }
  // Leaves before the lookup, so a zero grant creates no entry and fires no trigger.
  if (count == 0) return {};
  auto* e = Find(rec, itemId);
  if (!e) {
    auto& list = ItemsOf(rec).ItemList;
    list.push_back(struct_data::ItemData{itemId, 0, true, {}});
    e = &list.back();
  }
  int64_t sum = 0;
  // The builtin catches int64 wraparound before the bound is tested. Too large a sum is logged and
  // held at MaxItemCount, and the grant still counts as successful.
  if (__builtin_add_overflow(e->Count, count, &sum) || sum >= MaxItemCount) {
    xlog::ErrorF("user (uuid: {}) item (id: {}) count (origin_count: {}, add_count: {}) overflow",
                 rec.GameUUID, itemId, e->Count, count);
    sum = MaxItemCount;
  }
  e->Count = sum;
  // Copied out so the calls below do not depend on e, which a change to the list could leave
  // dangling.
  const int64_t held = e->Count;
  if (push) SyncItemCount(rec, std::span<const uint32_t>(&itemId, 1));
  if (IsImportant(itemId)) {
    xlog::DebugF("AddImportantItem user: {}, id: {}, addCount: {}, finalCount: {}", rec.GameUUID,
                 itemId, count, held);
  }
  trigger_support::TriggerOnEarnItem(rec, itemId, held, count, actionTime);
  AddActionLog(
      rec, actionTime, ActionIdEarnItem,
      {std::to_string(itemId), std::to_string(count), std::to_string(held), cfg::ToString(from)});
  return {};
}

std::vector<Pair> UserItemMgr::AddItemPairList(UserData& rec, cfg::FromType from,
                                               std::span<const Pair> pairs, int64_t actionTime,
                                               bool push) {
  std::vector<Pair> granted;
  std::vector<uint32_t> noted;
  for (const auto& p : pairs) {
    // Zero or negative pairs are skipped here, whereas AddItems hands every count to addItem,
    // where a zero for a known item succeeds and is reported as added.
    if (p.Second <= 0) continue;
    noted.push_back(p.First);
    if (addItem(rec, from, p.First, p.Second, actionTime, false).empty()) granted.push_back(p);
  }
  // Ids whose grant failed are in noted too, so the client gets their unchanged count.
  if (push) SyncItemCount(rec, noted);
  return granted;
}

UserItemMgr::AddedItems UserItemMgr::AddItems(UserData& rec, cfg::FromType from,
                                              std::span<const uint32_t> ids,
                                              std::span<const int64_t> counts, int64_t actionTime,
                                              bool push) {
  AddedItems out;
  if (ids.size() != counts.size()) {
    xlog::Error("AddItems id and count not match:", Join(ids), Join(counts));
    return out;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (addItem(rec, from, ids[i], counts[i], actionTime, false).empty()) {
      out.ids.push_back(ids[i]);
      out.counts.push_back(counts[i]);
    }
  }
  if (push) SyncItemCount(rec, ids);
  return out;
}

// ---- spend

bool UserItemMgr::CostItem(UserData& rec, uint32_t itemId, int64_t count, bool push) {
  return costItem(rec, itemId, count, push);
}

// Takes the full count or none of it; a zero cost succeeds without a lookup, push or log entry.
bool UserItemMgr::costItem(UserData& rec, uint32_t itemId, int64_t count, bool push) {
  if (BadCount(count)) {
    xlog::Error("cost count error:", count);
    return false;
  }
  if (count == 0) return true;
  auto* e = GetItemData(rec, itemId);
  const int64_t own = e ? e->Count : 0;
  // The count is at least 1 here, so a null e, with own at 0, returns; past this test e is valid.
  if (own < count) {
    xlog::ErrorF("user (uuid: {}) item (id: {}) count (own_count: {}, cost_count: {}) not enough",
                 rec.GameUUID, itemId, own, count);
    return false;
  }
  e->Count -= count;
  int64_t held = e->Count;
  // An entry at zero is removed, so a later grant shows as new again. Dice stay at 0 because
  // DiceRefresh needs the entry to credit recovery. held was read first, since the erase
  // invalidates e.
  if (held == 0 && itemId != ItemID_Dice) {
    auto& list = ItemsOf(rec).ItemList;
    list.erase(list.begin() + (e - list.data()));
  }
  if (IsImportant(itemId) || itemId == ItemID_KAIA_0001) {
    xlog::DebugF("CostImportantItem user: {}, id: {}, costCount: {}, finalCount: {}", rec.GameUUID,
                 itemId, count, held);
  }
  // Must come before the push: it may set the next recovery time, which ToWire puts in the same
  // message.
  if (itemId == ItemID_Dice) TryStartAutoRecoverDiceItem(rec);
  if (push) SyncItemCount(rec, std::span<const uint32_t>(&itemId, 1));
  AddActionLog(rec, Ctx().nowMs(), ActionIdCostItem,
               {std::to_string(itemId), std::to_string(count), std::to_string(held)});
  return true;
}

bool UserItemMgr::CostItems(UserData& rec, std::span<const uint32_t> ids,
                            std::span<const int64_t> counts, bool push) {
  if (ids.size() != counts.size()) {
    xlog::Error("cost item id and count not match:", Join(ids), Join(counts));
    return false;
  }
  // Tested whole first: a list that cannot be paid in full spends nothing.
  if (!IsItemListEnough(rec, ids, counts)) return false;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!costItem(rec, ids[i], counts[i], false)) return false;
  }
  if (push) SyncItemCount(rec, ids);
  return true;
}

// ---- checks

bool UserItemMgr::IsItemEnough(UserData& rec, uint32_t itemId, int64_t need) {
  // Refused whatever the need, even 0, so CostItems spends nothing from a list that names this id.
  if (itemId == ItemID_KAIA_0001) {
    xlog::ErrorF("logic error, for kaia IsItemEnough itemId: {}, needCount: {}", itemId, need);
    return false;
  }
  if (BadCount(need)) {
    xlog::Error("need item count error:", need);
    return false;
  }
  return GetItemCount(rec, itemId) >= need;
}

bool UserItemMgr::IsItemListEnough(UserData& rec, std::span<const uint32_t> ids,
                                   std::span<const int64_t> needs) {
  if (ids.size() != needs.size()) return false;
  const auto pairs = Zip(ids, needs);
  return IsItemInfoListEnough(rec, pairs);
}

// Tests merged needs: with 5 held, needs of 3 and 4 of the same id would each pass alone, but
// their sum of 7 fails.
bool UserItemMgr::IsItemInfoListEnough(UserData& rec, std::span<const Pair> needs) {
  auto summed = SumNeeds(needs);
  if (!summed) return false;
  return std::ranges::all_of(*summed,
                             [&](const Pair& p) { return IsItemEnough(rec, p.First, p.Second); });
}

std::vector<Pair> UserItemMgr::GetItemInfoListLackCount(UserData& rec,
                                                        std::span<const Pair> needs) {
  // Holding 5 against needs of 3 and 4 gives a lack of 2. An empty result can also mean a need was
  // out of range, so it does not by itself prove the list can be paid.
  std::vector<Pair> lack;
  auto summed = SumNeeds(needs);
  if (!summed) return lack;
  for (const auto& p : *summed) {
    if (!IsItemEnough(rec, p.First, p.Second))
      lack.push_back({p.First, p.Second - GetItemCount(rec, p.First)});
  }
  return lack;
}

// Swaps missing units for their price in the exchange item: 10 of an item with a lack of 4, at 500
// per 1000, become 6 of it plus 2 of the exchange item. Work is done on a by-value copy, and a
// failure returns an empty list with the error text, never a half-changed one. Origin needs one
// entry per id, because only the first match is reduced.
UserItemMgr::ExchangeResult UserItemMgr::ReplaceCostListByExchange(std::vector<Pair> origin,
                                                                   std::span<const Pair> lack) {
  auto t = Tables();
  auto fail = [] {
    const std::string err = "item not enough";
    xlog::Error("ReplaceCostListByExchange error", err);
    return ExchangeResult{{}, err};
  };
  for (const auto& [id, m] : lack) {
    // Without tables, row is a default-built iterator that only supplies the type; the !t test
    // below short-circuits before it is compared.
    auto row = t ? t->Item.ItemCfgMap.find(id) : decltype(t->Item.ItemCfgMap.end()){};
    if (!t || row == t->Item.ItemCfgMap.end() || row->second->CostItemId == 0) continue;
    const uint32_t e = row->second->CostItemId;
    auto price = ExchangePrice(m, row->second->CostItemCount1000);
    if (!price) return fail();
    if (auto it = std::ranges::find(origin, e, &Pair::First); it != origin.end()) {
      if (BadCount(it->Second + *price)) return fail();
      it->Second += *price;
    } else {
      origin.push_back({e, *price});
    }
    auto it = std::ranges::find(origin, id, &Pair::First);
    if (it == origin.end() || it->Second < m) return fail();
    it->Second -= m;
    if (it->Second == 0) origin.erase(it);
  }
  return {std::move(origin), {}};
}

// ---- grants of any kind

uint64_t UserItemMgr::AddAnyByType(UserData& rec, const std::optional<NFTCreateInfo>& nft,
                                   cfg::FromType from, int32_t propType, uint32_t configId,
                                   int64_t count, int64_t actionTime, bool push) {
  // The result is the new cat's uuid; items, unknown types and a zero count all give 0, so 0 does
  // not tell success from failure.
  if (count == 0) return 0;
  switch (propType) {
    case common_struct_data::PropTypeCat: {
      if (!bridge::NextCatUuid || !bridge::AddCat) {
        xlog::Error("[AddAny] cat hooks are not bound", rec.GameUUID, configId);
        return 0;
      }
      CreateCatParam p;
      p.ConfigId = configId;
      p.Uuid = bridge::NextCatUuid(rec);
      p.Grade = 0;
      p.Rarity = 1;
      p.Level = 1;
      p.Seed = static_cast<uint64_t>(
          random_util::Default().RandomInt64(0, int64_t{1} << 31));  // a non-negative 31-bit seed
      p.DebugFromType = from;
      p.CatFromType = E_CatFromType_CreateInGame;
      if (nft) {
        p.CatFromType = E_CatFromType_CreateInNFT;
        p.Token = nft->Token;
      }
      bridge::AddCat(rec, p, push);
      return p.Uuid;
    }
    case common_struct_data::PropTypeItem:
      addItem(rec, from, configId, count, actionTime, push);
      return 0;
    default:
      xlog::ErrorF("[AddAny] Unknown Item Type {}", propType);
      return 0;
  }
}

void UserItemMgr::TryAddAndSyncRewardNotice(UserData& rec,
                                            common_struct_data::RewardNoticeData notice) {
  if (!rec.RewardNotice) rec.RewardNotice.emplace();
  auto& list = rec.RewardNotice->RewardNoticeList;
  list.push_back(std::move(notice));
  if (list.size() > kMaxRewardNotices) list.erase(list.begin(), list.end() - kMaxRewardNotices);
  auto user = struct_data::GetUserOnline(rec.GameUUID);
  // Offline, the notice stays stored until SendInitPak or a later online notice delivers it.
  // Online, the whole list goes out and is cleared.
  if (!user) return;
  auto msg = CreateMsg(0, 0);
  auto* sync = msg->mutable_body()->mutable_msc_sync_reward_notice();
  for (const auto& n : list) *sync->add_list() = n.ToProtoBufData();
  SendMsg(user->Agent, *msg);
  list.clear();
}

// ---- hooks

void UserItemMgr::InitUser(UserData& rec) {
  // Replaces items and notices outright, so any held before are lost. Without tables the
  // containers stay empty and nothing is granted.
  rec.Item = struct_data::ItemDataContainer{};
  rec.Item->AutoRecoverInfo.emplace();
  rec.RewardNotice = struct_data::RewardNoticeDataContainer{};
  auto t = Tables();
  if (!t) return;
  const int64_t now = Ctx().nowMs();
  for (const auto& row :
       t->InitialItem.GetInitialItemCfgItemList(common_struct_data::PropTypeItem, 1)) {
    addItem(rec, cfg::FromType_Init, row->ItemID, row->Count, now, false);
  }
  // Property1102 is also the cap that DiceRefresh uses, so a new player is granted a full stock.
  addItem(rec, cfg::FromType_Init, ItemID_Dice, t->Property.Property1102, now, false);
}

void UserItemMgr::OnUserOnlineDataLoadedAwake(User& user) {
  // Refreshing first credits the intervals missed while offline and moves an overdue next time
  // forward or stops it. Registering first could set a timer for a time already gone.
  DiceRefresh(Ctx().nowMs(), *user.MyUserData, false);
  TryStartAutoRecoverDiceItem(*user.MyUserData);
}

void UserItemMgr::SendInitPak(User& user) {
  UserData& rec = *user.MyUserData;
  auto msg = CreateMsg(0, 0);
  auto* init = msg->mutable_body()->mutable_msc_init_item_info();
  auto* items = init->mutable_user_item_data();
  // For dice, ToWire may create AutoRecoverInfo but leaves ItemList alone, so this loop's
  // iterators stay valid.
  for (const auto& e : ItemsOf(rec).ItemList) *items->add_item_list() = ToWire(rec, e.Id, &e);
  if (rec.RewardNotice) {
    for (const auto& n : rec.RewardNotice->RewardNoticeList)
      *init->add_reward_notice_list() = n.ToProtoBufData();
    rec.RewardNotice->Clear();
  }
  SendMsg(user.Agent, *msg);
}

// ---- dice recovery

bool UserItemMgr::DiceRefresh(int64_t now, UserData& rec, bool push) {
  auto* dice = Find(rec, ItemID_Dice);
  if (!dice) {
    xlog::ErrorF("getDiceData error: GameUUID: {}", rec.GameUUID);
    return false;
  }
  auto t = Tables();
  const int64_t cap = t ? t->Property.Property1102 : 0;
  int64_t& next = DiceNextRecoverTime(rec);
  bool changed = false;
  // At or above the cap the clock stops. Past this block a non-zero next therefore means that room
  // is at least 1.
  if (dice->Count >= cap && next != 0) {
    next = 0;
    changed = true;
  }
  if (next != 0) {
    const int64_t interval = attribute_util::GetDiceRecoverIntervalMS(rec);
    // Counts the intervals due, including the one ending at next. With an interval of 300000, now
    // 1 ms before next gives 299999 / 300000 = 0, now equal to next gives 1, and 900010 ms later
    // gives 4.
    const int64_t k = (now + interval - next) / interval;
    if (k > 0) {
      const int64_t room = cap - dice->Count;
      if (k > 1) {
        xlog::InfoF("GameUUID:{}, DiceRefresh count more than one: {}  canRecoverCount: {}",
                    rec.GameUUID, k, room);
      }
      addItem(rec, cfg::FromType_AutoRecover, ItemID_Dice, std::min(k, room), now, false);
      // Recovery goes on only if room is left: with room 5, a k of 4 sets the next time a full
      // interval from now, while a k of 5 reaches the cap and stops the clock.
      next = k < room ? now + interval : 0;
      changed = true;
    }
  }
  if (push && changed) {
    const uint32_t id = ItemID_Dice;
    SyncItemCount(rec, std::span<const uint32_t>(&id, 1));
  }
  return changed;
}

void UserItemMgr::TryStartAutoRecoverDiceItem(UserData& rec) {
  auto t = Tables();
  const int64_t cap = t ? t->Property.Property1102 : 0;
  auto* dice = GetItemData(rec, ItemID_Dice);
  int64_t& next = DiceNextRecoverTime(rec);
  // Sets a time only when none is running, so spending more dice does not push back the one
  // already counting down.
  if (dice->Count < cap && next == 0)
    next = Ctx().nowMs() + attribute_util::GetDiceRecoverIntervalMS(rec);
  if (next == 0 || bridge::Skeleton == nullptr) return;
  RunnableForRecoverDice task(rec.GameUUID);
  // Several spends in one interval share the same next time; this keeps them from registering a
  // second task for it.
  if (bridge::Skeleton->IsTimingTaskExist(task, next)) {
    xlog::DebugF("dice next recover time is already exist, GameUUID: {}  {}", rec.GameUUID, next);
    return;
  }
  bridge::Skeleton->RegisterTimingTask(std::move(task), next);
}

void RunnableForRecoverDice::Run(int64_t expiration) {
  auto user = struct_data::GetUserOnline(UserUuid);
  if (!user) {
    xlog::DebugF("user offline, skip recover dice, GameUUID: {}", UserUuid);
    return;
  }
  if (!user->MyUserData) {
    xlog::ErrorF("userData is nil, GameUUID: {}", UserUuid);
    return;
  }
  UserData& rec = *user->MyUserData;
  // Passes the scheduled time, not the clock, so a tick that runs late still counts from when it
  // was due.
  Ins.DiceRefresh(expiration, rec, true);
  const int64_t next = DiceNextRecoverTime(rec);
  if (next == 0) return;
  // Only a next time strictly ahead is registered again; otherwise the task could keep firing for
  // the same moment.
  if (expiration < next) {
    if (bridge::Skeleton)
      bridge::Skeleton->RegisterTimingTask(RunnableForRecoverDice(UserUuid), next);
    return;
  }
  xlog::ErrorF("dice next recover time is less than expiration time, GameUUID: {}  {}({})=>{}({})",
               UserUuid, expiration, time_util::GetYMD_HMSsss(expiration).substr(11), next,
               time_util::GetYMD_HMSsss(next).substr(11));
}

// ---- client requests

bool UserItemMgr::OnItemView(User& user, const net_proto::CSItemViewReq& req) {
  UserData& rec = *user.MyUserData;
  bool changed = false;
  for (auto id : req.item_id_list()) {
    // Ids not held are passed over. The reply goes out even if no flag changed, and the return
    // value tells whether one did.
    if (auto* e = Find(rec, id); e && e->IsNew) {
      e->IsNew = false;
      changed = true;
    }
  }
  auto msg = CreateMsg(0, user.CurrentOptSequence);
  msg->mutable_body()->mutable_msc_item_view_rsp();
  SendMsg(user.Agent, *msg);
  return changed;
}

bool UserItemMgr::OnBuyItemByDiamond(User& user, const net_proto::CSBuyItemByDiamondReq& req) {
  UserData& rec = *user.MyUserData;
  auto t = Tables();
  const uint32_t id = req.item_id();
  const int64_t n = req.item_count();
  // Every refusal here comes from what the client sent: warning level.
  auto row = t ? t->Item.ItemCfgMap.find(id) : decltype(t->Item.ItemCfgMap.end()){};
  if (!t || row == t->Item.ItemCfgMap.end() || row->second->CostItemId == 0) {
    xlog::Warn("CSBuyItemByDiamondReq item not for sale", rec.GameUUID, id);
    Warn(user, cfg::E_550);
    return false;
  }
  if (n <= 0 || n > 1000000000) {
    xlog::Warn("CSBuyItemByDiamondReq count out of range", rec.GameUUID, id, n);
    Warn(user, cfg::E_550);
    return false;
  }
  const uint32_t costId = row->second->CostItemId;
  const auto price = ExchangePrice(n, row->second->CostItemCount1000);
  // A price out of range and too few of the cost item are refused alike, before anything is spent.
  if (!price || !IsItemEnough(rec, costId, *price)) {
    xlog::Warn("CSBuyItemByDiamondReq not enough", rec.GameUUID, id, n, costId);
    Warn(user, cfg::E_550);
    return false;
  }
  // The spend comes first and a failed spend grants nothing.
  if (!costItem(rec, costId, *price, true)) {
    Warn(user, cfg::E_550);
    return false;
  }
  const int64_t now = Ctx().nowMs();
  // Both pushes precede the reply, so the messages go out as new cost count, new item count, then
  // the answer.
  addItem(rec, cfg::FromType_ExchangeByDiamonds, id, n, now, true);
  auto msg = CreateMsg(0, user.CurrentOptSequence);
  msg->mutable_body()->mutable_msc_buy_item_by_diamond_rsp();
  SendMsg(user.Agent, *msg);
  return true;
}

}  // namespace user_item_mgr
}  // namespace game::mgrs
