/*
 * Turns four CSV tables into in-memory entries: grid kinds, maps, grid events and buildings. Each
 * collection's step 1 empties its containers and reads its rows; its check then looks up ids that
 * point into other tables and throws CfgError when one is missing. Maps have a second step in
 * between, which joins the decoded map data to the rows from step 1. So the grid kinds must be
 * loaded before the maps are joined, and the items, buildings and draw pools before the checks.
 * When a table repeats an ID, the later row replaces the earlier one.
 */
#include "cfg/cfg_map.h"

#include <fmt/ranges.h>

#include <unordered_set>

#include "cfg/cfg_data.h"
#include "cfg/cfg_load.h"
#include "server_kit/xlog.h"
#include "xkit_util/random_util/random_util.h"

namespace cfg {
namespace {

// Packs the type into the high 32 bits and the level into the low 32: type 3, level 2 gives
// 0x0000000300000002. The casts to uint32_t come first because a negative level would otherwise be
// sign-extended and overwrite the type half.
uint64_t TypeLevelKey(int32_t buildingType, int32_t level) {
  return (uint64_t{static_cast<uint32_t>(buildingType)} << 32) | static_cast<uint32_t>(level);
}

// Output lists: same length, and every id an item.
template <typename Ids, typename Counts, typename LenMsg, typename ItemMsg>
void CheckItemPairs(const DataStc& data, const Ids& ids, const Counts& counts, LenMsg&& lenFailed,
                    ItemMsg&& itemFailed) {
  // Both callbacks are expected to throw, as those passed in this file do through CheckFailed; one
  // that returned would let the check run on. Two empty lists pass, so a row without any output is
  // valid.
  if (ids.size() != counts.size()) lenFailed();
  for (uint32_t id : ids) {
    if (!data.Item.Get(id)) itemFailed(id);
  }
}

}  // namespace

EntryPtr<MapGridEntry> MapGridCollection::Get(uint32_t id) const {
  if (auto e = detail::Find(Datas, id)) return e;
  xlog::ErrorF("MapGrid config (id: {}) not found", id);
  return nullptr;
}

void MapGridCollection::DoInitStep1(const DataStc& data) {
  Datas = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<MapGridEntry>();
    e->Id = QueryNum<uint32_t>(t, row, "ID");
    e->GridType = QueryNum<int32_t>(t, row, "grid_type");
    e->GridDataId = QueryNum<uint32_t>(t, row, "grid_data_id");
    e->Random = QueryNum<int32_t>(t, row, "random");
    e->GridBuildingType = QueryNum<int32_t>(t, row, "grid_building_type");
    Datas[e->Id] = std::move(e);
  });
}

// A grid's building type has to exist at level 0, the level a building starts at; rows for higher
// levels alone do not satisfy this. The lookup goes through the index that the building table
// fills in its step 1.
void MapGridCollection::DoCheck(const DataStc& data) const {
  for (const auto& [id, e] : Datas) {
    if (e->GridBuildingType != 0 && !data.MapBuilding.GetByType(e->GridBuildingType, 0)) {
      detail::CheckFailed("MapGrid error, {}   buildingType: {}", id, e->GridBuildingType);
    }
  }
}

int32_t MapEntry::GetBirthGridIndex() const {
  // MapCollection::DoCheck refuses a map without start grids, so this branch serves entries that
  // did not pass through a checked load.
  if (BirthGridIndexList.empty()) {
    xlog::ErrorF("map (id: {}) no birth map grid: {}", Id, BirthGridIndexList);
    return -1;
  }
  auto pick =
      random_util::Default().RandomInt64(0, static_cast<int64_t>(BirthGridIndexList.size()));
  return BirthGridIndexList[static_cast<size_t>(pick)];
}

MapGridDataPtr MapEntry::GetGridProtoDataByIndex(int32_t index) const {
  // Looks up by the index stored in the cell, which need not equal the cell's position in the map
  // data list.
  auto it = GridMapIndexToProtoData.find(index);
  if (it == GridMapIndexToProtoData.end()) {
    xlog::ErrorF("map (id: {}) grid index ({}) not found", Id, index);
    return nullptr;
  }
  return it->second;
}

EntryPtr<MapEntry> MapCollection::Get(uint32_t id) const {
  if (auto e = detail::Find(Datas, id)) return e;
  xlog::ErrorF("map config item (id: {}) not found", id);
  return nullptr;
}

// Reads the plain columns only. The grid cells and start grids stay empty until DoInitStep2, so an
// entry is not usable for a walk before that step has run.
void MapCollection::DoInitStep1(const DataStc& data) {
  Datas = {};
  building_ = {};
  FirstMapId = 0;
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<MapEntry>();
    e->Id = QueryNum<uint32_t>(t, row, "ID");
    e->NextMapId = QueryNum<uint32_t>(t, row, "next_map_id");
    // The cell holds a text id, resolved right here, so the text table has to be loaded before
    // this one.
    e->Name = data.Text.GetByIDString(GetCell(t, row, "name"));
    e->BasicOutputItemIdList = QueryNumListSkipEmpty<uint32_t>(t, row, "basic_output_item_id_list");
    e->BasicOutputItemCountList =
        QueryNumListSkipEmpty<int64_t>(t, row, "basic_output_item_count_list");
    e->RandomPool = QueryNum<uint32_t>(t, row, "random_pool");
    e->EventAppearConditionList =
        QueryNumListSkipEmpty<int32_t>(t, row, "event_appear_condition_list");
    e->EventAppearParamList = QueryNumListSkipEmpty<int32_t>(t, row, "event_appear_param_list");
    e->EventMax = QueryNum<int32_t>(t, row, "event_max");
    e->FinishConditionType = QueryNum<uint32_t>(t, row, "finish_condition_type");
    e->FinishConditionParam = QueryNum<int32_t>(t, row, "finish_condition_param");
    e->MapDrawPoolId = QueryNum<uint32_t>(t, row, "map_draw_pool");
    // Empty ID cells read as 0 and are passed over: rows with IDs 0, 1001, 1002 give 1001. Row
    // order decides, not the smallest id.
    if (FirstMapId == 0) FirstMapId = e->Id;
    // Both maps get the same object, so what step 2 writes through building_ shows up in Datas.
    // The copy has to come before the move in the next statement, which leaves e empty.
    Datas[e->Id] = e;
    building_[e->Id] = std::move(e);
  });
}

// Needs the entries left in building_ by step 1 and the grid kinds in data.MapGrid. Any defect
// throws and ends the load; building_ has no fixed order, so with several broken maps it is not
// determined which one is reported.
void MapCollection::DoInitStep2(const DataStc& data) {
  for (auto& [id, e] : building_) {
    MapDataPtr proto = data.MapProto->Get(id);
    if (!proto) detail::CheckFailed("proto map (id: {}) not found", id);
    e->GridMapIndexToProtoData = {};
    e->BirthGridIndexList = {};
    for (const auto& grid : proto->map_grid_data_list()) {
      // Every cell must lead somewhere, the last one of a path included; a dead end is refused
      // here.
      if (grid.next_index_list().empty()) {
        detail::CheckFailed("proto map: {}  next index not exist", id);
      }
      // Every cell names its kind; a walk must never land on an unknown one.
      if (!data.MapGrid.Datas.contains(grid.config_id())) {
        detail::CheckFailed("proto map (id: {}) grid index ({}) config id:{} not found in map_grid",
                            id, grid.index(), grid.config_id());
      }
      // The cell shares the map data's lifetime: a holder keeps it alive.
      if (!e->GridMapIndexToProtoData.emplace(grid.index(), MapGridDataPtr(proto, &grid)).second) {
        // emplace leaves an existing cell in place and reports false, so a repeated index is
        // caught instead of silently hiding one of the two cells.
        detail::CheckFailed("proto map (id: {}) grid index ({}) already exist", id, grid.index());
      }
      if (grid.is_start()) e->BirthGridIndexList.push_back(grid.index());
    }
    // A step onto a cell the map lacks would otherwise fail in the middle
    // of a player's walk.
    for (const auto& grid : proto->map_grid_data_list()) {
      // Runs as a second pass because a cell may point to one that comes later in the list.
      // Checked during the first pass, a valid link from cell 1 forward to cell 2 would fail, as
      // cell 2 would not be in the map yet.
      for (int32_t next : grid.next_index_list()) {
        if (!e->GridMapIndexToProtoData.contains(next)) {
          detail::CheckFailed("proto map (id: {}) grid index ({}) next index ({}) not exist", id,
                              grid.index(), next);
        }
      }
    }
  }
  // Drops the writable pointers once the join is done; the entries live on through Datas. Running
  // this step again without step 1 would therefore do nothing.
  building_ = {};
}

void MapCollection::DoCheck(const DataStc& data) const {
  for (const auto& [id, e] : Datas) {
    CheckItemPairs(
        data, e->BasicOutputItemIdList, e->BasicOutputItemCountList,
        [&] {
          detail::CheckFailed(
              "map (id: {}) basic output item count list length not match item id list length", id);
        },
        [&](uint32_t item) {
          detail::CheckFailed("map (id: {}) reward BasicOutputItemCountList id:{} not found", id,
                              item);
        });
    if (e->BirthGridIndexList.empty()) detail::CheckFailed("map (id: {}) no birth map grid", id);
    // 0 marks the last map; any other next map must be a row of this table.
    if (e->NextMapId != 0 && !Datas.contains(e->NextMapId)) {
      detail::CheckFailed("map (id: {}) next map id:{} not found", id, e->NextMapId);
    }
    // Unlike the next map, 0 gets no exemption here: an empty cell reads as 0 and is looked up
    // like any other pool id.
    if (!data.Draw.Get(e->MapDrawPoolId)) {
      detail::CheckFailed("map (id: {}) map draw pool id:{} not found", id, e->MapDrawPoolId);
    }
  }
}

void MapGridEventCollection::DoInitStep1(const DataStc& data) {
  Datas = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<MapGridEventEntry>();
    e->Id = QueryNum<uint32_t>(t, row, "ID");
    e->EventType = QueryNum<int32_t>(t, row, "event_type");
    e->EventParamList = QueryNumListSkipEmpty<int32_t>(t, row, "event_param_list");
    e->RewardItemIdList = QueryNumListSkipEmpty<uint32_t>(t, row, "reward_item_id_list");
    e->RewardItemCountList = QueryNumListSkipEmpty<int64_t>(t, row, "reward_item_count_list");
    Datas[e->Id] = std::move(e);
  });
}

// Only the reward lists are checked; the event type and its parameters are taken as they were
// read.
void MapGridEventCollection::DoCheck(const DataStc& data) const {
  for (const auto& [id, e] : Datas) {
    CheckItemPairs(
        data, e->RewardItemIdList, e->RewardItemCountList,
        [&] {
          detail::CheckFailed("map grid event (id: {}) event reward item length not match", id);
        },
        [&](uint32_t item) {
          detail::CheckFailed("map grid event (id: {}) reward item id:{} not found", id, item);
        });
  }
}

EntryPtr<MapBuildingEntry> MapBuildingCollection::Get(uint32_t id) const {
  if (auto e = detail::Find(Datas, id)) return e;
  xlog::ErrorF("map building config item (id: {}) not found", id);
  return nullptr;
}

// Builds the same key as step 1 and stays silent on a miss, which lets MapGridCollection::DoCheck
// use it as an existence test and report the failure in its own words.
EntryPtr<MapBuildingEntry> MapBuildingCollection::GetByType(int32_t buildingType,
                                                            int32_t level) const {
  return detail::Find(byTypeLevel_, TypeLevelKey(buildingType, level));
}

void MapBuildingCollection::DoInitStep1(const DataStc& data) {
  Datas = {};
  byTypeLevel_ = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<MapBuildingEntry>();
    e->Id = QueryNum<uint32_t>(t, row, "ID");
    e->BuildingType = QueryNum<int32_t>(t, row, "building_type");
    e->Group = QueryNum<int32_t>(t, row, "group");
    e->Level = QueryNum<int32_t>(t, row, "level");
    e->Sequence = QueryNum<int32_t>(t, row, "sequence");
    e->LevelUpRequestItemId = QueryNum<uint32_t>(t, row, "level_up_request_item");
    e->LevelUpRequestItemCount = QueryNum<int64_t>(t, row, "level_up_request_num");
    e->BuildingOutputItemIdList =
        QueryNumListSkipEmpty<uint32_t>(t, row, "building_output_item_list");
    e->BuildingOutputItemCountList =
        QueryNumListSkipEmpty<int64_t>(t, row, "building_output_num_list");
    e->Prosperity = QueryNum<int64_t>(t, row, "prosperity");
    Datas[e->Id] = std::move(e);
  });
  // Several rows of one type and level: the lowest id answers, every time.
  for (const auto& [id, e] : Datas) {
    // The first row of a type and level finds a null slot created by operator[]. Filling the index
    // from Datas after all rows are read keeps out rows that a later one with the same ID
    // replaced. With ids 12 and 10 for one key, 10 ends up in the slot in whichever order they are
    // visited.
    auto& slot = byTypeLevel_[TypeLevelKey(e->BuildingType, e->Level)];
    if (!slot || e->Id < slot->Id) slot = e;
  }
}

void MapBuildingCollection::DoCheck(const DataStc& data) const {
  for (const auto& [id, e] : Datas) {
    CheckItemPairs(
        data, e->BuildingOutputItemIdList, e->BuildingOutputItemCountList,
        [&] {
          detail::CheckFailed(
              "MapBuilding (id: {}) basic output item count list length not match item id list "
              "length",
              id);
        },
        [&](uint32_t item) {
          detail::CheckFailed(
              "MapBuilding (id: {}) reward BasicOutputItemCountList id:{} not found", id, item);
        });
    // Applies to every row, whatever its level: an empty cell reads as 0 and has to be found as an
    // item too.
    if (!data.Item.Get(e->LevelUpRequestItemId)) {
      detail::CheckFailed("MapBuilding (id: {}) LevelUpRequestItemId id:{} not found", id,
                          e->LevelUpRequestItemId);
    }
    // A negative price would pay the player for the level-up.
    if (e->LevelUpRequestItemCount < 0) {
      detail::CheckFailed("MapBuilding (id: {}) LevelUpRequestItemCount: {} < 0", id,
                          e->LevelUpRequestItemCount);
    }
  }
}

}  // namespace cfg
