// The board maps: grid kinds, maps joined with the map data file, grid
// events and the buildings with their levels.
#pragma once

#include <cstdint>
#include <vector>

#include "cfg/cfg_entry.h"
#include "cfg/cfg_text.h"
#include "proto_struct_common.pb.h"

namespace cfg {

struct MapGridEntry : CfgEntry {
  uint32_t Id = 0;  // the config_id of a map data grid
  int32_t GridType = 0;
  uint32_t GridDataId = 0;
  int32_t Random = 0;
  int32_t GridBuildingType = 0;  // 0: no building
};

class MapGridCollection : public IDataItem {
 public:
  EntryMap<uint32_t, MapGridEntry> Datas;

  EntryPtr<MapGridEntry> Get(uint32_t id) const;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(Datas); }
  std::string_view TableName() const override { return "map_grid"; }
};

// A cell of a map in the map data file; it keeps the map data it belongs to
// alive while held.
using MapGridDataPtr = std::shared_ptr<const proto_struct_common::MapGridData>;

struct MapEntry : CfgEntry {
  uint32_t Id = 0;
  uint32_t NextMapId = 0;
  EntryPtr<TextEntry> Name;
  std::vector<uint32_t> BasicOutputItemIdList;
  std::vector<int64_t> BasicOutputItemCountList;
  uint32_t RandomPool = 0;
  std::vector<int32_t> EventAppearConditionList;
  std::vector<int32_t> EventAppearParamList;
  int32_t EventMax = 0;
  uint32_t FinishConditionType = 0;
  int32_t FinishConditionParam = 0;
  std::unordered_map<int32_t, MapGridDataPtr> GridMapIndexToProtoData;
  std::vector<int32_t> BirthGridIndexList;  // start grids, in file order
  uint32_t MapDrawPoolId = 0;

  // A start grid chosen at random; -1 (and an error log) when there is none.
  int32_t GetBirthGridIndex() const;
  // The cell of that index; a miss logs an error and gives null.
  MapGridDataPtr GetGridProtoDataByIndex(int32_t index) const;
};

class MapCollection : public IDataItem {
 public:
  uint32_t FirstMapId = 0;  // the first row with a non-zero id: where new players start
  EntryMap<uint32_t, MapEntry> Datas;

  EntryPtr<MapEntry> Get(uint32_t id) const;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void DoInitStep2(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(Datas); }
  std::string_view TableName() const override { return "map"; }

 private:
  // Step 1 fills these; step 2 joins the grids into the published entries.
  std::unordered_map<uint32_t, std::shared_ptr<MapEntry>> building_;
};

struct MapGridEventEntry : CfgEntry {
  uint32_t Id = 0;
  int32_t EventType = 0;
  std::vector<int32_t> EventParamList;
  std::vector<uint32_t> RewardItemIdList;
  std::vector<int64_t> RewardItemCountList;
};

class MapGridEventCollection : public IDataItem {
 public:
  EntryMap<uint32_t, MapGridEventEntry> Datas;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(Datas); }
  std::string_view TableName() const override { return "map_grid_event"; }
};

struct MapBuildingEntry : CfgEntry {
  uint32_t Id = 0;
  int32_t BuildingType = 0;
  int32_t Group = 0;
  int32_t Level = 0;  // 0: the level a building starts at
  int32_t Sequence = 0;
  uint32_t LevelUpRequestItemId = 0;
  int64_t LevelUpRequestItemCount = 0;
  std::vector<uint32_t> BuildingOutputItemIdList;
  std::vector<int64_t> BuildingOutputItemCountList;
  int64_t Prosperity = 0;
};

class MapBuildingCollection : public IDataItem {
 public:
  EntryMap<uint32_t, MapBuildingEntry> Datas;

  EntryPtr<MapBuildingEntry> Get(uint32_t id) const;
  // The row of that type and level (the lowest id when several match);
  // none gives null without a message.
  EntryPtr<MapBuildingEntry> GetByType(int32_t buildingType, int32_t level) const;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(Datas); }
  std::string_view TableName() const override { return "map_building"; }

 private:
  std::unordered_map<uint64_t, EntryPtr<MapBuildingEntry>> byTypeLevel_;
};

}  // namespace cfg
