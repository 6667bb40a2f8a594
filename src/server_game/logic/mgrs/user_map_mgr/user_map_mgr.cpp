/*
 * Moves a player along the grids of a map and handles what happens there: dice rolls, building
 * upgrades, grid events, map changes and prize draws. Client requests enter through handlers that
 * call a rule function on the player's record; it returns 0 or an error code and fills the
 * response, which Answer then sends. The rules share the map part of the record, where position,
 * grid event status and building list live, and reach the player's items through the item_seam
 * hooks. They check first, spend next and grant last, so a refusal leaves the player as before.
 * Pointers into the building list are good only until a level-up, which replaces list entries.
 */
#include "server_game/logic/mgrs/user_map_mgr/user_map_mgr.h"

#include <algorithm>

#include "cfg/cfg_data.h"
#include "cfg/error_code.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/user_cat_mgr/user_cat_mgr.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/xlog.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/random_util/random_util.h"

namespace game::mgrs {

namespace {

using namespace user_map_mgr;
using struct_data::MapBuildingData;

int64_t NowMs() { return Ctx().NowMs(); }
bool IsDev() { return Ctx().IsDev(); }
bool Push(const UserData& rec, const net_proto::CSMsg& msg) { return Ctx().Push(rec.GameUUID, msg); }

// An unbound hook reads as holding nothing, so a positive cost is refused rather than waived.
int64_t HeldCount(UserData& rec, uint32_t id) {
  return item_seam::GetItemCount ? item_seam::GetItemCount(rec, id) : 0;
}
// A cost of zero or less is free and never reaches the item manager. A positive cost fails when
// the hook is unbound, so nothing can be bought without being paid for.
bool Spend(UserData& rec, uint32_t id, int64_t count) {
  if (count <= 0) return true;
  return item_seam::CostItem && item_seam::CostItem(rec, id, count, true);
}

// Only describes a reward for the client to show; granting is a separate call, and the two must be
// given the same numbers.
void AddProp(net_proto::Reward& r, int32_t type, uint32_t id, int64_t count) {
  auto* p = r.add_list();
  p->set_type(static_cast<net_proto::E_PropType>(type));
  p->set_configid(id);
  p->set_count(count);
}

// Creates the grid state on first use, so callers need no null check for it. rec.Map itself must
// already exist.
struct_data::GridDataInfo& Grid(UserData& rec) {
  return rec.Map->CurrentGrid ? *rec.Map->CurrentGrid : rec.Map->CurrentGrid.emplace();
}
// Returns the live list, created empty if missing. Adding or erasing entries invalidates pointers
// and references taken from it earlier.
std::vector<MapBuildingData>& Buildings(UserData& rec) {
  auto& c = rec.Map->BuildingContainer ? *rec.Map->BuildingContainer
                                       : rec.Map->BuildingContainer.emplace();
  return c.BuildingList;
}

// Answers a request: the reply on success, the error reply otherwise.
template <typename Fill>
void Answer(User& user, int32_t code, Fill&& fill, bool warning = false) {
  // On an error `fill` is never called, so whatever a rule had already written to its response is
  // not sent.
  if (code != 0) {
    if (warning) {
      SendWarningMsg(user.CurrentOptSequence, user.Agent, code);
    } else {
      SendErrorMsg(user.CurrentOptSequence, user.Agent, code);
    }
    return;
  }
  // The reply carries the sequence of the request it answers; messages the server sends unasked
  // pass 0 there.
  auto msg = CreateMsg(0, user.CurrentOptSequence);
  fill(*msg->mutable_body());
  SendMsg(user.Agent, *msg);
}

// Req appears only in the body and cannot be deduced, so callers must name it. The conversion to
// std::function lets them pass plain lambdas.
template <typename Req, typename Fn>
void On(HandlerTable& t, Fn fn) {
  t.RegisterUser<Req>(std::function<bool(User&, const Req&)>(fn));
}

// The handlers follow one pattern: run the rule, answer with its code, return whether it
// succeeded. Answer calls the fill lambda before it returns, which is why the lambdas may capture
// the local response by reference and move it out.
void RegisterHandlers(HandlerTable& t) {
  On<net_proto::CSMapRollReq>(t, [](User& u, const net_proto::CSMapRollReq& req) {
    net_proto::SCMapRollRsp rsp;
    int32_t code = MapRoll(
        *u.MyUserData, std::span(req.expect_num_list().data(), req.expect_num_list().size()), rsp);
    Answer(u, code, [&](auto& b) { *b.mutable_msc_map_roll_rsp() = std::move(rsp); });
    return code == 0;
  });
  On<net_proto::CSMapGotoNextMapReq>(t, [](User& u, const net_proto::CSMapGotoNextMapReq&) {
    net_proto::SCMapGotoNextMapRsp rsp;
    int32_t code = MapGotoNextMap(*u.MyUserData, rsp);
    Answer(u, code, [&](auto& b) { *b.mutable_msc_map_goto_next_map_rsp() = std::move(rsp); });
    return code == 0;
  });
  On<net_proto::CSMapBuildingLevelUpReq>(t, [](User& u,
                                               const net_proto::CSMapBuildingLevelUpReq& req) {
    net_proto::SCMapBuildingLevelUpRsp rsp;
    int32_t code = MapBuildingLevelUp(*u.MyUserData, req.building_id(), rsp);
    Answer(u, code, [&](auto& b) { *b.mutable_msc_map_building_level_up_rsp() = std::move(rsp); });
    return code == 0;
  });
  On<net_proto::CSMapBuildingLevelUpAllReq>(
      t, [](User& u, const net_proto::CSMapBuildingLevelUpAllReq& req) {
        net_proto::SCMapBuildingLevelUpAllRsp rsp;
        int32_t code = MapBuildingLevelUpAll(*u.MyUserData, req.group(), rsp);
        Answer(u, code,
               [&](auto& b) { *b.mutable_msc_map_building_level_up_all_rsp() = std::move(rsp); });
        return code == 0;
      });
  On<net_proto::CSMapEventStartReq>(t, [](User& u, const net_proto::CSMapEventStartReq&) {
    int32_t code = MapEventStart(*u.MyUserData);
    Answer(u, code, [](auto& b) { b.mutable_msc_map_event_start_rsp(); });
    return code == 0;
  });
  On<net_proto::CSMapEvent_1_Finished_Req>(
      t, [](User& u, const net_proto::CSMapEvent_1_Finished_Req& req) {
        net_proto::Reward shown;
        int32_t code = MapEvent1Finished(*u.MyUserData, req.value(), shown);
        Answer(u, code, [&](auto& b) {
          *b.mutable_msc_map_event_1_finished_rsp()->mutable_display_reward() = std::move(shown);
        });
        return code == 0;
      });
  On<net_proto::CSMapEvent_2_Finished_Req>(
      t, [](User& u, const net_proto::CSMapEvent_2_Finished_Req& req) {
        net_proto::Reward shown;
        int32_t code = MapEvent2Finished(*u.MyUserData, req.value(), shown);
        Answer(u, code, [&](auto& b) {
          *b.mutable_msc_map_event_2_finished_rsp()->mutable_display_reward() = std::move(shown);
        });
        return code == 0;
      });
  On<net_proto::CSDrawReq>(t, [](User& u, const net_proto::CSDrawReq& req) {
    net_proto::SCDrawRsp rsp;
    // The time is read once here and passed in, so the grants of a five-fold draw share one action
    // time.
    int32_t code = Draw(*u.MyUserData, req.draw_times(), NowMs(), rsp);
    Answer(
        u, code, [&](auto& b) { *b.mutable_msc_draw_rsp() = std::move(rsp); }, true);
    return code == 0;
  });
}

}  // namespace

// The same singleton is passed for both manager arguments. BroadcastToGame stays unset until the
// inner handlers are added.
void Plug_user_map_mgr(Plugs& plugs) {
  plugs.AddMgr(Slot::UserMapMgr, "user_map_mgr.UserMapMgr", &user_map_mgr::Ins, &user_map_mgr::Ins);
  plugs.AddClientHandlers(RegisterHandlers);
  plugs.AddInnerHandlers([](cross_server_msg_sender::CrossServerMsgSender& sender) {
    // Keeps the sender's address, so the sender must outlive this hook. A failed broadcast is only
    // logged; the draw that caused it has already paid out and is not told.
    BroadcastToGame = [s = &sender](const inner_proto::InnerMsg& msg) {
      if (auto err = s->BroadcastToGame(msg); !err.empty())
        xlog::Error("BroadcastToGame failed", err);
    };
  });
}

namespace user_map_mgr {

// Replaces any map state the record had. The grid and building parts are created before the config
// check, so they exist even when no tables are loaded. The map id has to be set before the start
// grid is looked up and the buildings are laid out, since both depend on it.
void UserMapMgr::InitUser(UserData& rec) {
  auto& map = rec.Map.emplace();
  map.CurrentGrid.emplace();
  map.BuildingContainer.emplace();
  auto data = cfg::CsvData();
  if (!data) return;
  map.CurrentMapId = data->Map.FirstMapId;
  if (auto entry = map.GetConfig()) map.CurrentIdx = entry->GetBirthGridIndex();
  InitMapBuilding(rec);
}

// A record without a map gets a full start state. One that has a map keeps its position and
// buildings and only gains a missing grid part.
void UserMapMgr::UpgradeUserData(UserData& rec) {
  if (!rec.Map) {
    InitUser(rec);
    return;
  }
  if (!rec.Map->CurrentGrid) rec.Map->CurrentGrid.emplace();
}

void UserMapMgr::SendInitPak(User& user) {
  UserData& rec = *user.MyUserData;
  if (!rec.Map) return;
  auto msg = CreateMsg(0, 0);
  *msg->mutable_body()->mutable_msc_init_map_info()->mutable_user_map_data() =
      ToProtoBufDataOfMapData(rec);
  Push(rec, *msg);
}

// All lookups come before the first write, so an error leaves the player on the old grid. Of
// several successors the first is taken.
std::string UserMapMgr::WalkOneStep(UserData& rec) {
  auto entry = rec.Map->GetConfig();
  if (!entry) return "map not found: " + std::to_string(rec.Map->CurrentMapId);
  auto grid = entry->GetGridProtoDataByIndex(rec.Map->CurrentIdx);
  if (!grid) return "grid not found: " + std::to_string(rec.Map->CurrentIdx);
  if (grid->next_index_list().empty())
    return "grid has no next: " + std::to_string(rec.Map->CurrentIdx);
  int32_t next = grid->next_index_list(0);
  auto nextGrid = entry->GetGridProtoDataByIndex(next);
  if (!nextGrid) return "next grid not found: " + std::to_string(next);
  auto data = cfg::CsvData();
  auto row = data ? data->MapGrid.Get(nextGrid->config_id()) : nullptr;
  if (!row) return "grid config not found: " + std::to_string(nextGrid->config_id());
  rec.Map->CurrentIdx = next;
  // Set anew on each step, so only the grid where a walk ends can offer an event: passing over one
  // leaves nothing, and walking off an event that was not finished drops it.
  Grid(rec).EventStatus =
      (row->GridType == 12 || row->GridType == 13) ? E_MapGridEvent_WaitStart : E_MapGridEvent_None;
  return {};
}

// Stops at the first error but keeps the steps already taken, so the caller has to restore the
// map, as MapRoll does.
std::string UserMapMgr::WalkNStep(UserData& rec, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (auto err = WalkOneStep(rec); !err.empty()) return err;
  }
  return {};
}

// Only condition type 1 can finish a map: each building must have reached the configured level.
// With a parameter of 3, levels 3, 3 and 2 are not finished. A building whose config row is
// missing also blocks it.
bool UserMapMgr::IsMapFinished(UserData& rec) {
  auto entry = rec.Map->GetConfig();
  if (!entry || entry->FinishConditionType != 1) return false;
  for (auto& b : Buildings(rec)) {
    auto row = b.GetConfig();
    if (!row || row->Level < entry->FinishConditionParam) return false;
  }
  return true;
}

// The number of dice thrown in one roll, which is separate from the price: MapRoll spends one dice
// item however many are thrown. Without tables it is 0.
int32_t UserMapMgr::GetRollDiceCount(UserData&) {
  auto data = cfg::CsvData();
  return data ? data->Property.Property1101 : 0;
}

// Does not ask whether the current map is finished or whether a next one exists; MapGotoNextMap
// checks both first.
void UserMapMgr::GotoNextMap(UserData& rec, bool needSync) {
  auto entry = rec.Map->GetConfig();
  if (!entry) return;
  rec.Map->CurrentMapId = entry->NextMapId;
  auto next = rec.Map->GetConfig();
  // -1 marks a position on a map that has no config.
  rec.Map->CurrentIdx = next ? next->GetBirthGridIndex() : -1;
  // Clears the event status, so an event from the old map cannot be started or finished on the new
  // one. The building layout below reads the map id set above.
  Grid(rec).Reset();
  InitMapBuilding(rec);
  if (needSync) {
    auto msg = CreateMsg(0, 0);
    *msg->mutable_body()->mutable_msc_sync_map_info()->mutable_user_map_data() =
        ToProtoBufDataOfMapData(rec);
    Push(rec, *msg);
  }
}

// The finished flag is worked out from the buildings each time and not stored, so it follows
// level-ups by itself. Needs rec.Map to be set.
net_proto::UserMapData UserMapMgr::ToProtoBufDataOfMapData(UserData& rec) {
  net_proto::UserMapData d;
  d.set_current_map_id(rec.Map->CurrentMapId);
  d.set_current_index(rec.Map->CurrentIdx);
  d.mutable_current_grid_data()->set_event_status(
      static_cast<net_proto::E_MapGridEvent>(Grid(rec).EventStatus));
  d.set_is_finished(IsMapFinished(rec));
  auto* c = d.mutable_building_container();
  for (const auto& b : Buildings(rec)) c->add_building_list()->set_id(b.ID);
  return d;
}

void UserMapMgr::InitMapBuilding(UserData& rec) {
  auto& list = Buildings(rec);
  // Cleared before the config lookups, so a map without config ends up with no buildings instead
  // of those of the previous map.
  list.clear();
  auto entry = rec.Map->GetConfig();
  auto data = cfg::CsvData();
  if (!entry || !data) return;
  for (const auto& [index, grid] : entry->GridMapIndexToProtoData) {
    auto row = data->MapGrid.Get(grid->config_id());
    // A grid building type of 0 means that the grid has no building.
    if (!row || row->GridBuildingType == 0) continue;
    // Buildings start at level 0. A type without such a row is logged and skipped, and the rest of
    // the map is still laid out.
    if (auto b = data->MapBuilding.GetByType(row->GridBuildingType, 0)) {
      list.emplace_back().ID = b->Id;
    } else {
      xlog::Error("InitMapBuilding: no level-0 building of type", row->GridBuildingType, "map",
                  rec.Map->CurrentMapId);
    }
  }
}

int32_t UserMapMgr::GetBuildingMaxLevel(UserData& rec) {
  int32_t best = 0;
  for (auto& b : Buildings(rec)) {
    if (auto row = b.GetConfig()) best = std::max(best, row->Level);
  }
  return best;
}

// The pointer refers into the list and must not be used after LevelUpBuildingNoCheck or
// InitMapBuilding.
MapBuildingData* UserMapMgr::GetBuilding(UserData& rec, uint32_t buildingId) {
  auto& list = Buildings(rec);
  auto it = std::ranges::find(list, buildingId, &MapBuildingData::ID);
  return it == list.end() ? nullptr : &*it;
}

// An ID stands for a building type at one level, so a level-up swaps the old ID for that of the
// next level. The new entry goes to the end, which changes the list order. Cost and level rule are
// the caller's duty; without a next level nothing happens.
void UserMapMgr::LevelUpBuildingNoCheck(UserData& rec, const MapBuildingData& building, bool) {
  auto data = cfg::CsvData();
  if (!data) return;
  auto row = data->MapBuilding.Get(building.ID);
  if (!row) return;
  auto next = data->MapBuilding.GetByType(row->BuildingType, row->Level + 1);
  if (!next) return;
  const uint32_t id = building.ID;  // `building` may be an element of the list
  auto& list = Buildings(rec);
  std::erase_if(list, [id](const MapBuildingData& b) { return b.ID == id; });
  list.emplace_back().ID = next->Id;
}

// ---- rules

std::vector<ItemPair> GetWalkSingleStepReward(UserData& rec) {
  // Sums the map's basic output, the buildings' output, the selected cat's gold and the manual
  // gold, merging amounts of the same item so that the gold bonus can be applied once to the
  // total.
  std::vector<ItemPair> pairs;
  auto add = [&](uint32_t id, int64_t count) {
    auto it = std::ranges::find(pairs, id, &ItemPair::first);
    if (it != pairs.end()) {
      it->second += count;
    } else {
      pairs.emplace_back(id, count);
    }
  };
  if (auto entry = rec.Map->GetConfig()) {
    // The ids and counts are parallel lists; stopping at the shorter one ignores an id without a
    // count. The building loop below does the same.
    for (size_t i = 0;
         i < entry->BasicOutputItemIdList.size() && i < entry->BasicOutputItemCountList.size();
         ++i) {
      add(entry->BasicOutputItemIdList[i], entry->BasicOutputItemCountList[i]);
    }
  }
  for (auto& b : Buildings(rec)) {
    auto row = b.GetConfig();
    if (!row) continue;
    for (size_t j = 0;
         j < row->BuildingOutputItemIdList.size() && j < row->BuildingOutputItemCountList.size();
         ++j) {
      add(row->BuildingOutputItemIdList[j], row->BuildingOutputItemCountList[j]);
    }
  }
  auto& cats = user_cat_mgr::Ins;
  int64_t percent = 0;
  int64_t catGold = 0;
  // Without a selected cat the record holds, its gold and percentage stay 0, but the manual gold
  // below still counts.
  if (rec.Cat) {
    if (auto* cat = cats.GetCat(rec, rec.Cat->SelectedCatUuid)) {
      catGold = cats.AttrGetCatWalkGold(*cat);
      percent = cats.AttrGetCatWalkGoldAddPercent(*cat);
    }
  }
  add(ItemID_Gold, catGold);
  add(ItemID_Gold, cats.AttrGetManualWalkGold(rec));
  // Must follow the last add, or gold added later would miss the bonus. It covers gold from all
  // sources and rounds down: 105 gold with 10 percent is 105 * 110 / 100 = 115. Other items are
  // left as they are.
  for (auto& [id, count] : pairs) {
    if (id == ItemID_Gold) count = count * (percent + 100) / 100;
  }
  return pairs;
}

// The gold of one step with the cat's bonus included; MapEvent2Finished uses it as its payout
// limit.
int64_t GetWalkSingleStepGoldCount(UserData& rec) {
  for (auto [id, count] : GetWalkSingleStepReward(rec)) {
    if (id == ItemID_Gold) return count;
  }
  return 0;
}

bool isBuildingHasNextLevel(MapBuildingData& building) {
  auto row = building.GetConfig();
  auto data = cfg::CsvData();
  return row && data && data->MapBuilding.GetByType(row->BuildingType, row->Level + 1) != nullptr;
}

// A building without a config row counts as not having reached the level, so it holds the others
// back.
bool isALlBuildingReachLevel(UserData& rec, int32_t level) {
  return std::ranges::all_of(Buildings(rec), [level](MapBuildingData& b) {
    auto row = b.GetConfig();
    return row && row->Level >= level;
  });
}

namespace {
// The level rule: a building may lead by at most one level.
bool MayRaise(UserData& rec, MapBuildingData& b) {
  auto row = b.GetConfig();
  if (!row || !isBuildingHasNextLevel(b)) return false;
  // With levels 1, 1 and 2, a level-1 building may rise because another is already at 2. The
  // level-2 one may not: none is at 3, and not all have reached 2. Once all are at 2, any with a
  // next level may take the lead.
  return Ins.GetBuildingMaxLevel(rec) >= row->Level + 1 || isALlBuildingReachLevel(rec, row->Level);
}
}  // namespace

MapBuildingData* getNextLevelUpBuilding(UserData& rec, int32_t group) {
  // Picks the lowest level in the group, and among equals the lowest Sequence. Only that one is
  // then tested against the level rule: if it may not rise, for example because another group lags
  // behind, the result is null and no other building is tried.
  MapBuildingData* best = nullptr;
  cfg::EntryPtr<cfg::MapBuildingEntry> bestRow;
  for (auto& b : Buildings(rec)) {
    auto row = b.GetConfig();
    if (!row || row->Group != group) continue;
    if (!best || row->Level < bestRow->Level ||
        (row->Level == bestRow->Level && row->Sequence < bestRow->Sequence)) {
      best = &b;
      bestRow = row;
    }
  }
  if (!best || !MayRaise(rec, *best)) return nullptr;
  return best;
}

int32_t MapRoll(UserData& rec, std::span<const int32_t> expectNums, net_proto::SCMapRollRsp& rsp) {
  // Checks run before anything changes; then the player walks, pays one die and receives the
  // reward, in that order. Faces are drawn from the random generator alone, and expectNums is only
  // checked for length and range.
  const uint64_t selected = rec.Cat ? rec.Cat->SelectedCatUuid : 0;
  if (selected == 0) {
    xlog::WarnF("GameUUID: {}, CSMapRollReq err: no selected cat", rec.GameUUID);
    return cfg::E_1350;
  }
  // Unlike having no selection, a selected cat missing from the record means inconsistent data,
  // hence the error log and a different code.
  if (!user_cat_mgr::Ins.GetCat(rec, selected)) {
    xlog::ErrorF("GameUUID: {}, CSMapRollReq err: no selected cat: {}", rec.GameUUID, selected);
    return cfg::E_500;
  }
  if (expectNums.size() > kMaxExpectNums) {
    xlog::WarnF("GameUUID: {}, CSMapRollReq err: len {}", rec.GameUUID, expectNums.size());
    return cfg::E_550;
  }
  if (std::ranges::any_of(expectNums, [](int32_t n) { return n < 1 || n > 6; })) {
    xlog::WarnF("GameUUID: {}, CSMapRollReq err: num not in range", rec.GameUUID);
    return cfg::E_550;
  }
  if (HeldCount(rec, ItemID_Dice) <= 0) {
    xlog::WarnF("GameUUID: {}, CSMapRollReq err: {}", rec.GameUUID, ErrText(cfg::E_1300));
    return cfg::E_1300;
  }
  if (Ins.IsMapFinished(rec)) {
    xlog::WarnF("GameUUID: {}, CSMapRollReq err: {}", rec.GameUUID, ErrText(cfg::E_1301));
    return cfg::E_1301;
  }
  std::vector<int32_t> faces;
  int32_t steps = 0;
  auto& rnd = random_util::Default();
  for (int32_t i = 0, n = Ins.GetRollDiceCount(rec); i < n; ++i) {
    // The upper bound is one past the highest face, just as Draw passes MaxCount + 1, so faces run
    // from 1 to 6.
    faces.push_back(static_cast<int32_t>(rnd.RandomInt64(1, 7)));
    steps += faces.back();
  }
  // Walk a copy: a walk that fails part way must neither move the player nor
  // cost the die.
  auto walked = *rec.Map;
  // Both sides are equal here, so after the swap `walked` serves as the backup while the live map
  // takes the steps. Swapping again on a failure puts the old position and event status back.
  std::swap(walked, *rec.Map);
  if (auto err = Ins.WalkNStep(rec, steps); !err.empty()) {
    std::swap(walked, *rec.Map);
    xlog::ErrorF("GameUUID: {}, CSMapRollReq err: {}", rec.GameUUID, err);
    return cfg::E_500;
  }
  // Paid only after the walk succeeded. The count was checked earlier, but the spend itself can
  // still fail, and then the move is undone too.
  if (!Spend(rec, ItemID_Dice, 1)) {
    std::swap(walked, *rec.Map);
    xlog::WarnF("GameUUID: {}, CSMapRollReq err: {}", rec.GameUUID, ErrText(cfg::E_1300));
    return cfg::E_1300;
  }
  auto pairs = GetWalkSingleStepReward(rec);
  // Only gold grows with the distance: 115 per step over 7 steps gives 805. Other items are
  // granted once per roll, however far it went.
  for (auto& [id, count] : pairs) {
    if (id == ItemID_Gold) count *= steps;
  }
  if (item_seam::AddItemPairList)
    item_seam::AddItemPairList(rec, FromType_Map, pairs, NowMs(), true);
  for (int32_t f : faces) rsp.add_num_list(f);
  rsp.set_dest_index(rec.Map->CurrentIdx);
  rsp.mutable_dest_grid_data()->set_event_status(
      static_cast<net_proto::E_MapGridEvent>(Grid(rec).EventStatus));
  for (auto [id, count] : pairs) AddProp(*rsp.mutable_display_reward(), 2, id, count);
  return 0;
}

int32_t MapGotoNextMap(UserData& rec, net_proto::SCMapGotoNextMapRsp& rsp) {
  if (!Ins.IsMapFinished(rec)) {
    xlog::WarnF("GameUUID: {}, CSMapGotoNextMapReq err: {}", rec.GameUUID, ErrText(cfg::E_1302));
    return cfg::E_1302;
  }
  auto entry = rec.Map->GetConfig();
  // A next map id of 0 marks the last map, so finishing it gives its own error code and the player
  // stays there.
  if (!entry || entry->NextMapId == 0) {
    xlog::WarnF("GameUUID: {}  has no next map: {}", rec.GameUUID, rec.Map->CurrentMapId);
    return cfg::E_1303;
  }
  // No separate sync message is needed, since the response below carries the whole new map state.
  Ins.GotoNextMap(rec, false);
  *rsp.mutable_user_map_data() = Ins.ToProtoBufDataOfMapData(rec);
  return 0;
}

int32_t MapBuildingLevelUp(UserData& rec, uint32_t buildingId,
                           net_proto::SCMapBuildingLevelUpRsp& rsp) {
  // Nothing changes until the cost is spent. Held items are tested before the level rule, so a
  // player who fails both is told about the items.
  auto* b = Ins.GetBuilding(rec, buildingId);
  if (!b) {
    xlog::WarnF("GameUUID: {}, CSMapBuildingLevelUpReq err: building not found: {}", rec.GameUUID,
                buildingId);
    return cfg::E_1304;
  }
  auto row = b->GetConfig();
  auto data = cfg::CsvData();
  auto next =
      row && data ? data->MapBuilding.GetByType(row->BuildingType, row->Level + 1) : nullptr;
  if (!next) {
    xlog::WarnF("GameUUID: {}, CSMapBuildingLevelUpReq err: next building not found: {}",
                rec.GameUUID, buildingId);
    return cfg::E_1305;
  }
  if (HeldCount(rec, row->LevelUpRequestItemId) < row->LevelUpRequestItemCount) {
    xlog::WarnF("GameUUID: {}, CSMapBuildingLevelUpReq err: {}", rec.GameUUID,
                ErrText(cfg::E_1100));
    return cfg::E_1100;
  }
  if (!MayRaise(rec, *b)) {
    // Only the log severity depends on the environment; the client gets the same code either way.
    if (IsDev()) {
      xlog::ErrorF("GameUUID: {}, CSMapBuildingLevelUpReq err: building level not match: {}",
                   rec.GameUUID, buildingId);
    } else {
      xlog::WarnF("GameUUID: {}, CSMapBuildingLevelUpReq err: building level not match: {}",
                  rec.GameUUID, buildingId);
    }
    return cfg::E_1307;
  }
  if (!Spend(rec, row->LevelUpRequestItemId, row->LevelUpRequestItemCount)) {
    xlog::WarnF("GameUUID: {}, CSMapBuildingLevelUpReq err: {}", rec.GameUUID,
                ErrText(cfg::E_1100));
    return cfg::E_1100;
  }
  // `b` points into the list that this call changes, so it must not be read afterwards; the reply
  // uses `next` instead.
  Ins.LevelUpBuildingNoCheck(rec, *b, false);
  rsp.set_next_building_id(next->Id);
  // Evaluated after the upgrade, so the level-up that completes the map already reports it.
  rsp.set_is_map_finish(Ins.IsMapFinished(rec));
  return 0;
}

int32_t MapBuildingLevelUpAll(UserData& rec, int32_t group,
                              net_proto::SCMapBuildingLevelUpAllRsp& rsp) {
  // Each turn raises one building by one level and then chooses again, because the raise can
  // change which building is lowest and what the level rule allows. A stop for any reason keeps
  // the levels already paid for.
  std::vector<uint32_t> raised;
  for (int turn = 1;; ++turn) {
    // Bounds the work of one request: at most kLevelUpAllTurnLimit levels are raised, and what was
    // raised up to then is still reported.
    if (turn > kLevelUpAllTurnLimit) {
      xlog::ErrorF("GameUUID: {}, CSMapBuildingLevelUpAllReq err: loop count too much: {}",
                   rec.GameUUID, turn);
      break;
    }
    if (Ins.IsMapFinished(rec)) break;
    auto* b = getNextLevelUpBuilding(rec, group);
    if (!b) break;
    auto row = b->GetConfig();
    if (HeldCount(rec, row->LevelUpRequestItemId) < row->LevelUpRequestItemCount) break;
    if (!Spend(rec, row->LevelUpRequestItemId, row->LevelUpRequestItemCount)) break;
    // Copied before the level-up, which invalidates `b`. It is the ID from before the raise, so a
    // building raised twice appears in the reply under two different IDs.
    const uint32_t id = b->ID;
    Ins.LevelUpBuildingNoCheck(rec, *b, false);
    raised.push_back(id);
  }
  // One code covers all the cases without a raise: map already finished, no building eligible, or
  // too few items.
  if (raised.empty()) {
    xlog::WarnF("GameUUID: {}, CSMapBuildingLevelUpAllReq err: {}", rec.GameUUID,
                ErrText(cfg::E_1305));
    return cfg::E_1305;
  }
  // The full list after all raises, so the client can replace its own instead of applying the
  // steps.
  for (const auto& b : Buildings(rec))
    rsp.mutable_building_info()->add_building_list()->set_id(b.ID);
  for (uint32_t id : raised) rsp.add_level_up_building_id_list(id);
  rsp.set_is_map_finish(Ins.IsMapFinished(rec));
  return 0;
}

// An event goes from WaitStart to Running to Finished. A repeated start, or one on a grid without
// an event, is refused here.
int32_t MapEventStart(UserData& rec) {
  auto& grid = Grid(rec);
  if (grid.EventStatus != E_MapGridEvent_WaitStart) {
    xlog::WarnF("GameUUID: {}, CSMapEventStartReq status err: {}", rec.GameUUID, grid.EventStatus);
    return cfg::E_1315;
  }
  grid.EventStatus = E_MapGridEvent_Running;
  return 0;
}

int32_t MapEvent1Finished(UserData& rec, int64_t value, net_proto::Reward& shown) {
  auto& grid = Grid(rec);
  if (grid.EventStatus != E_MapGridEvent_Running) {
    xlog::WarnF("GameUUID: {}, CSMapEvent_1_Finished_Req status err: {}", rec.GameUUID,
                grid.EventStatus);
    return cfg::E_1315;
  }
  // Values up to ten times the limit are accepted and paid at the limit. Beyond that, or below
  // zero, the request is refused while the event stays Running, so a valid result can still be
  // sent.
  if (value < 0 || value > 10 * MaxFishCount) {
    xlog::WarnF("CSMapEvent_1_Finished_Req, value error: {}", value);
    return cfg::E_550;
  }
  // Once this is set, a repeated request fails the status check above, so the reward is paid once
  // per event.
  grid.EventStatus = E_MapGridEvent_Finished;
  const int64_t count = std::min(value, MaxFishCount);
  const ItemPair pair{ItemID_Fish, count};
  if (item_seam::AddItemPairList)
    item_seam::AddItemPairList(rec, FromType_MapMiniGame, std::span(&pair, 1), NowMs(), true);
  AddProp(shown, 2, ItemID_Fish, count);
  return 0;
}

int32_t MapEvent2Finished(UserData& rec, int64_t value, net_proto::Reward& shown) {
  auto& grid = Grid(rec);
  if (grid.EventStatus != E_MapGridEvent_Running) {
    xlog::WarnF("GameUUID: {}, CSMapEvent_2_Finished_Req status err: {}", rec.GameUUID,
                grid.EventStatus);
    return cfg::E_1315;
  }
  // The limit is one step's gold, bonus included. If that is 115, values up to 230 are accepted
  // and pay at most 115, while 231 is refused and leaves the event Running.
  const int64_t g = GetWalkSingleStepGoldCount(rec);
  if (value < 0 || value > 2 * g) {
    if (IsDev()) {
      xlog::ErrorF("CSMapEvent_2_Finished_Req, value error: {}   maxCount: {}", value, g);
    } else {
      xlog::WarnF("CSMapEvent_2_Finished_Req, value error: {}   maxCount: {}", value, g);
    }
    return cfg::E_550;
  }
  grid.EventStatus = E_MapGridEvent_Finished;
  const int64_t count = std::min(value, g);
  const ItemPair pair{ItemID_Gold, count};
  if (item_seam::AddItemPairList)
    item_seam::AddItemPairList(rec, FromType_MapMiniGame, std::span(&pair, 1), NowMs(), true);
  AddProp(shown, 2, ItemID_Gold, count);
  return 0;
}

int32_t Draw(UserData& rec, int32_t drawTimes, int64_t now, net_proto::SCDrawRsp& rsp) {
  // Only single and five-fold draws have a configured price.
  if (drawTimes != 1 && drawTimes != 5) return cfg::E_550;
  auto data = cfg::CsvData();
  auto entry = rec.Map->GetConfig();
  if (!data || !entry) return cfg::E_500;
  auto draw = data->Draw.Get(entry->MapDrawPoolId);
  if (!draw) return cfg::E_500;
  auto pool = data->RewardPool.GetByPoolID(draw->RewardPoolId);
  // Config problems, including an empty pool with nothing to pick from, are found before the
  // spend, so they cost the player nothing.
  if (pool.empty()) return cfg::E_500;
  // The five-fold draw has its own item and count in the table; its price is not five times the
  // single one.
  const uint32_t costId = drawTimes == 1 ? draw->ItemConsumeId : draw->ItemConsume5Id;
  const int64_t costCount = drawTimes == 1 ? draw->ItemConsumeCount : draw->ItemConsume5Count;
  if (HeldCount(rec, costId) < costCount || !Spend(rec, costId, costCount)) return cfg::E_1200;

  std::vector<int32_t> weights;
  weights.reserve(pool.size());
  // The weights stay in pool order, because the picks below come back as indexes into the pool.
  for (const auto& row : pool) weights.push_back(row->Weight);
  auto& rnd = random_util::Default();
  auto tip = data->TopTip.Get(TopTipIdRareCatDraw);
  for (int pick : rnd.RandomWithWeightRepeat(weights, drawTimes)) {
    const auto& row = pool[pick];
    // Adding 1 makes MaxCount itself reachable: a row with 2 to 4 can give 2, 3 or 4.
    const int64_t count = rnd.RandomInt64(row->MinCount, row->MaxCount + 1);
    if (item_seam::AddAnyByType) {
      item_seam::AddAnyByType(rec, FromType_Draw, row->RewardType, row->RewardId, count, now, true);
    }
    AddProp(*rsp.add_reward_list(), row->RewardType, row->RewardId, count);
    if (row->RewardType != 1) continue;
    auto cat = data->Cat.Get(row->RewardId);
    // Only a cat of rarity 5 is announced. Missing cat or tip config skips the announcement alone;
    // the reward has already been granted and added to the response.
    if (!cat || cat->Rarity != 5 || !tip || !tip->Text) continue;
    inner_proto::InnerMsg msg;
    auto* text = msg.mutable_body()->mutable_sync_game_global_top_tip()->mutable_text();
    text->set_type(1);
    // Type 1 carries a text id, as here and for the cat's name, while type 0 carries the player's
    // name as plain text.
    text->set_value(tip->Text->IDStr);
    auto* name = text->add_params();
    name->set_type(0);
    name->set_value(rec.Basic ? rec.Basic->Name : std::string{});
    auto* catName = text->add_params();
    catName->set_type(1);
    catName->set_value(cat->Name ? cat->Name->IDStr : std::string{});
    if (BroadcastToGame) BroadcastToGame(msg);
  }
  return 0;
}

}  // namespace user_map_mgr
}  // namespace game::mgrs
