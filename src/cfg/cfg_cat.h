// Cats, their level-up prices per group and the cat collection book.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "cfg/cfg_entry.h"
#include "cfg/cfg_text.h"

namespace cfg {

struct CatEntry : CfgEntry {
  uint32_t Id = 0;
  EntryPtr<TextEntry> Name;
  uint32_t AttributeGroupId = 0;
  int32_t Rarity = 0;  // 5: a draw of it is announced to all players
  int32_t Camp = 0;
  int32_t City = 0;
  int32_t LevelUpGroupId = 0;  // which group of cat_level_up prices its levels
  int64_t ProsperityBase = 0, ProsperityGrowth = 0;
  int64_t GoldAddBase = 0, GoldAddGrowth = 0;
  int64_t GoldIdleBase = 0, GoldIdleGrowth = 0;
  std::vector<int32_t> UpgradeCostNumList;  // one cost per grade step
  std::vector<int64_t> UpgradeProsperityGrowthList;
  std::vector<int64_t> UpgradeGoldAddGrowthPercentList;

  // Cats consumed to reach a grade: 1 plus the first `grade` costs.
  int32_t ToResCount(int32_t grade) const;
};

class CatCollection : public IDataItem {
 public:
  EntryMap<uint32_t, CatEntry> CatCfgMap;

  EntryPtr<CatEntry> Get(uint32_t id) const;  // a miss logs an error
  bool IsExist(uint32_t id) const { return CatCfgMap.contains(id); }

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(CatCfgMap); }
  std::string_view TableName() const override { return "cat"; }
};

struct CatAttributeEntry : CfgEntry {
  uint32_t ID = 0;
};

class CatAttributeCollection : public IDataItem {
 public:
  EntryMap<uint32_t, CatAttributeEntry> CatAttributeCfgMap;

  void DoCheck(const DataStc&) const override {}
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(CatAttributeCfgMap); }
  std::string_view TableName() const override { return "cat_attribute"; }
};

inline constexpr int kCatLevelUpGroups = 5;

// What a cat of this level pays, per level-up group, to reach the next level.
struct CatLevelUpEntry : CfgEntry {
  int32_t Level = 0;
  std::vector<uint32_t> LevelUpGroup1ItemIdList, LevelUpGroup2ItemIdList, LevelUpGroup3ItemIdList,
      LevelUpGroup4ItemIdList, LevelUpGroup5ItemIdList;
  std::vector<int64_t> LevelUpGroup1ItemCountList, LevelUpGroup2ItemCountList,
      LevelUpGroup3ItemCountList, LevelUpGroup4ItemCountList, LevelUpGroup5ItemCountList;
};

class CatLevelUpCollection : public IDataItem {
 public:
  int32_t MaxLevel = 0;  // the highest level of the table
  int32_t MaxGrade = 5;
  std::unordered_map<int32_t, EntryPtr<CatLevelUpEntry>> CatLevelUpCfgMap;

  // Item ids and counts that take a cat of that level and group one level
  // up; a missing level or group logs an error and gives empty lists.
  std::pair<std::vector<uint32_t>, std::vector<int64_t>> GetByCurrentLevelAndGroup(
      int32_t currentLevel, int32_t group) const;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(CatLevelUpCfgMap); }
  std::string_view TableName() const override { return "cat_level_up"; }
};

struct CatManualEntry : CfgEntry {
  uint32_t Id = 0;
  std::vector<uint32_t> ManualCatList;
  // One value per book level (uncut lists).
  std::vector<int64_t> ProsperityAddList;
  std::vector<int64_t> GoldWalkAddList;
  std::vector<int64_t> IdleTimeAddList;
  std::vector<int64_t> DiceRecoveryTimeReduceList;
};

class CatManualCollection : public IDataItem {
 public:
  EntryMap<uint32_t, CatManualEntry> CatManualCfgMap;

  EntryPtr<CatManualEntry> Get(uint32_t id) const;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(CatManualCfgMap); }
  std::string_view TableName() const override { return "cat_manual"; }
};

}  // namespace cfg
