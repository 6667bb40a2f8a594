/*
 * Fills the cat tables from CSV rows, answers lookups in them and checks them against each other.
 * Each collection rebuilds its map in DoInitStep1, and DoCheck then tests the rows against other
 * tables reached through DataStc. The checks therefore need those tables loaded: cats compare with
 * the grade limit of the level-up table, level-up prices refer to items, and the collection book
 * refers to cats. Lookups that miss log an error and return null or empty lists, so callers have
 * to handle both.
 */
#include "cfg/cfg_cat.h"

#include <algorithm>

#include "cfg/cfg_data.h"
#include "cfg/cfg_load.h"
#include "server_kit/xlog.h"

namespace cfg {
namespace {

// Group 1-5 of a level row: its (ids, counts); any other group null pointers.
std::pair<const std::vector<uint32_t>*, const std::vector<int64_t>*> Group(const CatLevelUpEntry& e,
                                                                           int32_t group) {
  // The pointers lead into the entry itself and are valid only as long as it lives. Both are set
  // or both are null, so testing one of them is enough.
  switch (group) {
    case 1:
      return {&e.LevelUpGroup1ItemIdList, &e.LevelUpGroup1ItemCountList};
    case 2:
      return {&e.LevelUpGroup2ItemIdList, &e.LevelUpGroup2ItemCountList};
    case 3:
      return {&e.LevelUpGroup3ItemIdList, &e.LevelUpGroup3ItemCountList};
    case 4:
      return {&e.LevelUpGroup4ItemIdList, &e.LevelUpGroup4ItemCountList};
    case 5:
      return {&e.LevelUpGroup5ItemIdList, &e.LevelUpGroup5ItemCountList};
    default:
      return {nullptr, nullptr};
  }
}

}  // namespace

// The grade is clamped to the length of the cost list, so odd grades cannot read outside it. With
// costs 1, 2, 3, grade 2 gives 1 + 1 + 2 = 4, grade -1 gives 1 and grade 9 gives 7, the same as
// grade 3.
int32_t CatEntry::ToResCount(int32_t grade) const {
  int32_t count = 1;
  int32_t steps = std::clamp<int32_t>(grade, 0, static_cast<int32_t>(UpgradeCostNumList.size()));
  for (int32_t i = 0; i < steps; ++i) count += UpgradeCostNumList[i];
  return count;
}

// Returns null on a miss. Use IsExist to probe for an id that may be absent, as it logs nothing.
EntryPtr<CatEntry> CatCollection::Get(uint32_t id) const {
  if (auto e = detail::Find(CatCfgMap, id)) return e;
  xlog::ErrorF("initial cat config item (id: {}) not found", id);
  return nullptr;
}

void CatCollection::DoInitStep1(const DataStc& data) {
  // Starting from an empty map keeps rows that have left the table from surviving a reload.
  CatCfgMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<CatEntry>();
    e->Id = QueryNum<uint32_t>(t, row, "ID");
    // The cell holds a text id, which is resolved through data.Text while the row is read; the
    // level-up group is stored as a bare number and only tested in DoCheck.
    e->Name = data.Text.GetByIDString(GetCell(t, row, "name"));
    e->AttributeGroupId = QueryNum<uint32_t>(t, row, "attribute_group");
    e->Rarity = QueryNum<int32_t>(t, row, "rarity");
    e->Camp = QueryNum<int32_t>(t, row, "camp");
    e->City = QueryNum<int32_t>(t, row, "city");
    e->LevelUpGroupId = QueryNum<int32_t>(t, row, "levelup_group");
    e->ProsperityBase = QueryNum<int64_t>(t, row, "prosperity_base");
    e->ProsperityGrowth = QueryNum<int64_t>(t, row, "prosperity_growth");
    e->GoldAddBase = QueryNum<int64_t>(t, row, "gold_add_base");
    e->GoldAddGrowth = QueryNum<int64_t>(t, row, "gold_add_growth");
    e->GoldIdleBase = QueryNum<int64_t>(t, row, "gold_idle_base");
    e->GoldIdleGrowth = QueryNum<int64_t>(t, row, "gold_idle_growth");
    e->UpgradeCostNumList = QueryNumListSkipEmpty<int32_t>(t, row, "upgrade_cost_num_list");
    e->UpgradeProsperityGrowthList =
        QueryNumListSkipEmpty<int64_t>(t, row, "upgrade_prosperity_growth_list");
    e->UpgradeGoldAddGrowthPercentList =
        QueryNumListSkipEmpty<int64_t>(t, row, "upgrade_gold_add_growth_list");
    CatCfgMap[e->Id] = std::move(e);
  });
}

// Needs the level-up table loaded, since the required number of upgrade costs comes from its
// MaxGrade. With the 5 set there, a cat must list exactly five costs.
void CatCollection::DoCheck(const DataStc& data) const {
  const int32_t maxGrade = data.CatLevelUp.MaxGrade;
  for (const auto& [id, e] : CatCfgMap) {
    // 0 passes as well as 1 to 5, but it names no price group: GetByCurrentLevelAndGroup answers
    // it with an error and empty lists.
    if (e->LevelUpGroupId < 0 || e->LevelUpGroupId > kCatLevelUpGroups) {
      detail::CheckFailed("cat:{} level up group not exist, id: {}", id, e->LevelUpGroupId);
    }
    if (static_cast<int32_t>(e->UpgradeCostNumList.size()) != maxGrade) {
      detail::CheckFailed("cat:{} upgrade cost num list len error, id: {}", id,
                          e->UpgradeCostNumList.size());
    }
    // Positive costs make ToResCount grow with each grade, so a higher grade always stands for
    // more consumed cats.
    for (int32_t cost : e->UpgradeCostNumList) {
      if (cost <= 0) detail::CheckFailed("cat:{} upgrade cost num not exist, id: {}", id, cost);
    }
  }
}

// Only the ID column is read, so an entry records no more than that the attribute row exists.
void CatAttributeCollection::DoInitStep1(const DataStc& data) {
  CatAttributeCfgMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<CatAttributeEntry>();
    e->ID = QueryNum<uint32_t>(t, row, "ID");
    CatAttributeCfgMap[e->ID] = std::move(e);
  });
}

// Looks up the row of the level first and then picks the group's two lists in it. Entry i of the
// ids belongs to entry i of the counts. A miss and a row with empty lists look alike to the
// caller; only the log tells them apart.
std::pair<std::vector<uint32_t>, std::vector<int64_t>>
CatLevelUpCollection::GetByCurrentLevelAndGroup(int32_t currentLevel, int32_t group) const {
  auto e = detail::Find(CatLevelUpCfgMap, currentLevel);
  if (!e) {
    xlog::ErrorF("cat level up config item (level: {}) not found", currentLevel);
    return {};
  }
  auto [ids, counts] = Group(*e, group);
  if (!ids) {
    xlog::ErrorF("cat level up item not found group:{}, level:{}", group, currentLevel);
    return {};
  }
  // Both lists are copied, so the result stays valid whatever happens to the entry.
  return {*ids, *counts};
}

void CatLevelUpCollection::DoInitStep1(const DataStc& data) {
  CatLevelUpCfgMap = {};
  // The level limit is gathered from the rows and must restart at 0, or a shorter table would keep
  // the old maximum. The grade limit is fixed here and does not come from the table.
  MaxLevel = 0;
  MaxGrade = 5;
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<CatLevelUpEntry>();
    e->Level = QueryNum<int32_t>(t, row, "level");
    // The arrays must list the fields in group order, because the loop below pairs index g - 1
    // with the column number g: levelup_group3_item_list goes to ids[2]. Another group needs its
    // two fields, an entry in both arrays, a case in Group and a higher kCatLevelUpGroups.
    std::vector<uint32_t>* ids[] = {&e->LevelUpGroup1ItemIdList, &e->LevelUpGroup2ItemIdList,
                                    &e->LevelUpGroup3ItemIdList, &e->LevelUpGroup4ItemIdList,
                                    &e->LevelUpGroup5ItemIdList};
    std::vector<int64_t>* counts[] = {
        &e->LevelUpGroup1ItemCountList, &e->LevelUpGroup2ItemCountList,
        &e->LevelUpGroup3ItemCountList, &e->LevelUpGroup4ItemCountList,
        &e->LevelUpGroup5ItemCountList};
    for (int g = 1; g <= kCatLevelUpGroups; ++g) {
      *ids[g - 1] =
          QueryNumListSkipEmpty<uint32_t>(t, row, fmt::format("levelup_group{}_item_list", g));
      *counts[g - 1] =
          QueryNumListSkipEmpty<int64_t>(t, row, fmt::format("levelup_group{}_count_list", g));
    }
    // Has to come before the entry is moved into the map, which leaves e empty.
    MaxLevel = std::max(MaxLevel, e->Level);
    // If a level occurs twice, the later row replaces the earlier one.
    CatLevelUpCfgMap[e->Level] = std::move(e);
  });
}

void CatLevelUpCollection::DoCheck(const DataStc& data) const {
  for (const auto& [level, e] : CatLevelUpCfgMap) {
    for (int g = 1; g <= kCatLevelUpGroups; ++g) {
      // The group runs from 1 to kCatLevelUpGroups, all of which Group knows, so the pointers are
      // not null here.
      auto [ids, counts] = Group(*e, g);
      // Ids and counts are matched by position, so lists of unequal length would leave an item
      // without a count or a count without an item.
      if (ids->size() != counts->size()) {
        detail::CheckFailed("cat level up item, item len not match, level: {} group: {}", level, g);
      }
      for (uint32_t item : *ids) {
        if (!data.Item.Get(item)) {
          detail::CheckFailed(
              "cat level up item, item id not exist, level: {} group: {} itemId not exist: {}",
              level, g, item);
        }
      }
    }
  }
}

// Returns null on a miss, after logging it.
EntryPtr<CatManualEntry> CatManualCollection::Get(uint32_t id) const {
  if (auto e = detail::Find(CatManualCfgMap, id)) return e;
  xlog::ErrorF("initial CatManual config item (id: {}) not found", id);
  return nullptr;
}

void CatManualCollection::DoInitStep1(const DataStc& data) {
  CatManualCfgMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<CatManualEntry>();
    e->Id = QueryNum<uint32_t>(t, row, "ID");
    e->ManualCatList = QueryNumListSkipEmpty<uint32_t>(t, row, "manual_cat_list");
    // In these four lists the position is the book level, so an empty element may not be dropped:
    // in 5, empty, 9 the 9 would slip from the third level to the second. The cat list above has
    // no such meaning in its order.
    e->ProsperityAddList = QueryNumListUnCut<int64_t>(t, row, "prosperity_add_list");
    e->GoldWalkAddList = QueryNumListUnCut<int64_t>(t, row, "gold_walk_add_list");
    e->IdleTimeAddList = QueryNumListUnCut<int64_t>(t, row, "idle_time_add_list");
    e->DiceRecoveryTimeReduceList =
        QueryNumListUnCut<int64_t>(t, row, "dice_recovery_time_reduce_list");
    CatManualCfgMap[e->Id] = std::move(e);
  });
}

// Needs the cat table loaded. It asks IsExist and not Get, so an unknown cat is reported once,
// together with the book row that names it.
void CatManualCollection::DoCheck(const DataStc& data) const {
  for (const auto& [id, e] : CatManualCfgMap) {
    if (e->ManualCatList.empty())
      detail::CheckFailed("CatManual manual cat list is empty, id: {}", id);
    for (uint32_t cat : e->ManualCatList) {
      if (!data.Cat.IsExist(cat)) {
        detail::CheckFailed("CatManual manual cat not exist, id: {}, catId: {}", id, cat);
      }
    }
  }
}

}  // namespace cfg
