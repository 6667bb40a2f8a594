/*
 * Loads the shop, draw, reward pool and special task tables, answers lookups in them and refuses
 * data that would charge or reward players wrongly. DoInitStep1 empties its map and fills it from
 * the CSV rows; DoCheck then compares the entries with other tables in the same DataStc. Order
 * matters: texts must be loaded before the tables that resolve names, shop package items before
 * the packages that point to them, and everything a check refers to before that check runs.
 * Lookups that miss log an error and return null or an empty list, so callers have to test the
 * result.
 */
#include "cfg/cfg_shop.h"

#include <fmt/format.h>

#include <cmath>

#include "cfg/cfg_data.h"
#include "cfg/cfg_enum.h"
#include "cfg/cfg_load.h"
#include "server_kit/xlog.h"
#include "xkit_util/xkit/str_to_num.h"

namespace cfg {
namespace {

// A price must be a number above 0: an empty or unreadable cell would
// otherwise sell the item for nothing.
double QueryPrice(const CsvObj& t, int row, std::string_view column, uint32_t id) {
  // Read as raw text and not through QueryNum, which would turn an empty cell into 0 and only log
  // a bad one. The text is also quoted in the error, so the faulty cell can be found in the table.
  const std::string& cell = GetCell(t, row, column);
  auto r = xkit::TryStrToNum<double>(cell);
  // The isfinite test is needed beside the comparison, because NaN <= 0 is false and infinity is
  // above 0; both would otherwise pass as prices.
  if (cell.empty() || !r.ok() || !std::isfinite(r.value) || r.value <= 0) {
    throw CfgError(fmt::format("shop package item (id: {}) {}: \"{}\" is not a price above 0", id,
                               column, cell));
  }
  return r.value;
}

}  // namespace

// Tells whether a reward exists, where the type selects the table that the id belongs to: 1 looks
// in Cat, 2 in Item. The same id can be valid for one type and not for the other. An unknown type
// counts as not existing, so the checks refuse it; a new reward type needs its own case here
// before tables can use it.
bool IsAnyExist(const DataStc& data, int32_t propType, uint32_t id) {
  switch (propType) {
    case 1:
      return data.Cat.IsExist(id);
    case 2:
      return data.Item.IsExist(id);
    default:
      return false;
  }
}

// Maps a currency code to its price column. A code without a case is logged and gets
// kUnknownPrice, so a new currency needs a field, a column read in DoInitStep1 and a case here.
double ShopPackageItemEntry::GetPrice(int32_t currency) const {
  switch (currency) {
    case 1:
      return PriceUSD;
    case 2:
      return PriceKRW;
    case 3:
      return PriceJPY;
    case 4:
      return PriceTWD;
    case 5:
      return PriceTHB;
    case 100:
      return PriceKAIA;
    default:
      xlog::ErrorF("shop package item price not found, currencyCode: {}", currency);
      return kUnknownPrice;
  }
}

EntryPtr<ShopPackageItemEntry> ShopPackageItemCollection::Get(uint32_t id) const {
  if (auto e = detail::Find(ShopPackageItemCfgMap, id)) return e;
  xlog::ErrorF("shop package item config item (id: {}) not found", id);
  return nullptr;
}

void ShopPackageItemCollection::DoInitStep1(const DataStc& data) {
  // Starting from an empty map means no row of an earlier load can survive. Within one load, a
  // later row with the same ID replaces the earlier one.
  ShopPackageItemCfgMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<ShopPackageItemEntry>();
    e->ID = QueryNum<uint32_t>(t, row, "ID");
    e->Name = data.Text.GetByIDString(GetCell(t, row, "name"));
    e->URL = GetCell(t, row, "url");
    // All six prices are required: one empty or non-positive cell throws and ends the load, even
    // if the other currencies are filled in.
    e->PriceUSD = QueryPrice(t, row, "price_USD", e->ID);
    e->PriceKRW = QueryPrice(t, row, "price_KRW", e->ID);
    e->PriceJPY = QueryPrice(t, row, "price_JPY", e->ID);
    e->PriceTWD = QueryPrice(t, row, "price_TWD", e->ID);
    e->PriceTHB = QueryPrice(t, row, "price_THB", e->ID);
    e->PriceKAIA = QueryPrice(t, row, "price_KAIA", e->ID);
    // The three lists belong together by position: type, id and count at index i describe one
    // reward. Each list ends at its first empty cell, so a gap cuts off what follows; type cells
    // 2, empty, 2 give a list of one.
    e->RewardItemTypeList = QueryNumListSkipEmpty<int32_t>(t, row, "reward_type_list");
    e->RewardItemIdList = QueryNumListSkipEmpty<uint32_t>(t, row, "reward_id_list");
    e->RewardItemCountList = QueryNumListSkipEmpty<int64_t>(t, row, "reward_count_list");
    ShopPackageItemCfgMap[e->ID] = std::move(e);
  });
}

void ShopPackageItemCollection::DoCheck(const DataStc& data) const {
  for (const auto& [id, e] : ShopPackageItemCfgMap) {
    // The grant runs after the buyer paid: a count it would refuse, or a
    // reward no table has, must stop the load instead.
    for (int64_t count : e->RewardItemCountList) {
      // Together the two tests accept counts from 0 up to MaxItemCount - 1; the limit itself is
      // already refused.
      if (count < 0) {
        detail::CheckFailed("ShopPackageItemCfgMap DoCheck, item id: {}, reward item count: {} < 0",
                            id, count);
      }
      if (count >= MaxItemCount) {
        detail::CheckFailed(
            "ShopPackageItemCfgMap DoCheck, item id: {}, reward item count: {} >= item limit {}", id,
            count, MaxItemCount);
      }
    }
    const size_t types = e->RewardItemTypeList.size();
    // Only positions that have both a type and an id can be looked up. With three types and two
    // ids the loop checks two rewards and does not index past the shorter list.
    const size_t rewards = std::min(types, e->RewardItemIdList.size());
    for (size_t i = 0; i < rewards; ++i) {
      if (!IsAnyExist(data, e->RewardItemTypeList[i], e->RewardItemIdList[i])) {
        detail::CheckFailed("ShopPackageItemCfgMap DoCheck, item id: {}, reward item id: {} not exist",
                            id, e->RewardItemIdList[i]);
      }
    }
    // Lists of unequal length only log: the grant gives the rewards all three lists name.
    if (types != e->RewardItemIdList.size() || types != e->RewardItemCountList.size()) {
      xlog::ErrorF(
          "ShopPackageItemCfgMap DoCheck, item id: {}, reward item id list length not equal to "
          "reward item count list length",
          id);
    }
  }
}

// Adds up the prices of the package's items in one currency: two items at 0.99 cost 1.98. An
// unknown currency adds kUnknownPrice once per item, and each item logs it.
double ShopPackageEntry::GetPrice(int32_t currency) const {
  double price = 0;
  for (size_t i = 0; i < Items.size(); ++i) {
    // Items and ShopPackageItemIdList have the same length and order, which is why index i can
    // name the id of a missing part.
    if (Items[i]) {
      price += Items[i]->GetPrice(currency);
    } else {
      // Only possible with a part the checks did not see; never sell it cheap.
      xlog::ErrorF("shop package item config item (id: {}) not found", ShopPackageItemIdList[i]);
      price += kUnknownPrice;
    }
  }
  return price;
}

EntryPtr<ShopPackageEntry> ShopPackageCollection::Get(uint32_t id) const {
  if (auto e = detail::Find(ShopPackageCfgMap, id)) return e;
  xlog::ErrorF("ShopPackageCollection config item (id: {}) not found", id);
  return nullptr;
}

void ShopPackageCollection::DoInitStep1(const DataStc& data) {
  ShopPackageCfgMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<ShopPackageEntry>();
    e->ID = QueryNum<uint32_t>(t, row, "ID");
    e->Enable = QueryBool(t, row, "enable");
    e->Name = data.Text.GetByIDString(GetCell(t, row, "name"));
    e->BuyLimit = QueryNum<int64_t>(t, row, "buy_limit");
    e->ShopPackageItemIdList = QueryNumListSkipEmpty<uint32_t>(t, row, "shop_package_item_id_list");
    // Pushes one pointer per id, null where the item is unknown, so both lists stay aligned;
    // skipping the nulls would shift later positions. DoCheck reports the missing ids afterwards.
    // The stored pointers also let an entry price itself without looking anything up in the
    // registry.
    for (uint32_t item : e->ShopPackageItemIdList) {
      e->Items.push_back(detail::Find(data.ShopPackageItem.ShopPackageItemCfgMap, item));
    }
    // Disabled packages are read but not kept. Get treats their ids like unknown ones and DoCheck
    // does not see them, yet a missing column still throws while such a row is read.
    if (e->Enable) ShopPackageCfgMap[e->ID] = std::move(e);
  });
}

void ShopPackageCollection::DoCheck(const DataStc& data) const {
  for (const auto& [id, e] : ShopPackageCfgMap) {
    for (uint32_t item : e->ShopPackageItemIdList) {
      // Asks the item table again instead of testing Items for null, so the failing id is at hand
      // for the message. Get has logged the miss by then.
      if (!data.ShopPackageItem.Get(item)) {
        detail::CheckFailed("shop package item id not exist, id:{}", item);
      }
    }
  }
}

EntryPtr<DrawEntry> DrawCollection::Get(uint32_t id) const {
  if (auto e = detail::Find(DrawCfgMap, id)) return e;
  xlog::ErrorF("draw config item (id: {}) not found", id);
  return nullptr;
}

void DrawCollection::DoInitStep1(const DataStc& data) {
  DrawCfgMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<DrawEntry>();
    e->ID = QueryNum<uint32_t>(t, row, "ID");
    e->Name = data.Text.GetByIDString(GetCell(t, row, "name"));
    e->RewardPoolId = QueryNum<uint32_t>(t, row, "reward_pool");
    e->ItemConsumeId = QueryNum<uint32_t>(t, row, "item_consume");
    e->ItemConsumeCount = QueryNum<int64_t>(t, row, "item_consume_num");
    e->ItemConsume5Id = QueryNum<uint32_t>(t, row, "item_consume5");
    e->ItemConsume5Count = QueryNum<int64_t>(t, row, "item_consume5_num");
    DrawCfgMap[e->ID] = std::move(e);
  });
}

void DrawCollection::DoCheck(const DataStc& data) const {
  for (const auto& [id, e] : DrawCfgMap) {
    // An empty list is enough to show that the pool is unknown, since a pool enters the group map
    // only together with its first row.
    if (data.RewardPool.GetByPoolID(e->RewardPoolId).empty()) {
      detail::CheckFailed("DrawCfgMap DoCheck, item id: {}, reward pool id: {} not exist", id,
                          e->RewardPoolId);
    }
    // Both costs are mandatory: an id left empty reads as 0 and must then exist as an item like
    // any other.
    for (uint32_t item : {e->ItemConsumeId, e->ItemConsume5Id}) {
      if (!data.Item.Get(item)) {
        detail::CheckFailed("DrawCfgMap DoCheck, item id: {}, consume item id: {} not exist", id,
                            item);
      }
    }
    // Zero is refused as well as negative numbers, so neither cost can make a draw free. An
    // item_consume5_num of 0 stops the load with "consume count: 0 <= 0".
    for (int64_t count : {e->ItemConsumeCount, e->ItemConsume5Count}) {
      if (count <= 0) {
        detail::CheckFailed("DrawCfgMap DoCheck, item id: {}, consume count: {} <= 0", id, count);
      }
    }
  }
}

// Returns the list by value, holding shared pointers to the rows. The caller can keep and walk it
// after a reload has replaced this collection, and changing the list does not touch the table.
std::vector<EntryPtr<RewardPoolEntry>> RewardPoolCollection::GetByPoolID(uint32_t poolId) const {
  auto it = RewardPoolListGroup.find(poolId);
  if (it == RewardPoolListGroup.end()) {
    xlog::ErrorF("RewardPoolCollection config item (id: {}) not found", poolId);
    return {};
  }
  return it->second;
}

void RewardPoolCollection::DoInitStep1(const DataStc& data) {
  RewardPoolListGroup = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<RewardPoolEntry>();
    e->RewardPoolId = QueryNum<uint32_t>(t, row, "reward_pool");
    e->RewardId = QueryNum<uint32_t>(t, row, "reward_id");
    e->RewardType = QueryNum<int32_t>(t, row, "reward_type");
    e->MinCount = QueryNum<int64_t>(t, row, "min_count");
    e->MaxCount = QueryNum<int64_t>(t, row, "max_count");
    e->Weight = QueryNum<int32_t>(t, row, "weight");
    // The first row of a pool creates its list and later rows are appended in the order they are
    // read. Repeated rewards are all kept, unlike in the tables keyed by ID, where the last row
    // wins.
    RewardPoolListGroup[e->RewardPoolId].push_back(std::move(e));
  });
}

// Every row of every pool: a draw may pick any of them.
void RewardPoolCollection::DoCheck(const DataStc& data) const {
  for (const auto& [pool, rows] : RewardPoolListGroup) {
    for (const auto& e : rows) {
      if (e->MaxCount < e->MinCount) {
        detail::CheckFailed(
            "RewardPoolCollection DoCheck, item id: {}, min count: {} > max count: {}", pool,
            e->MinCount, e->MaxCount);
      }
      // Coming after the order test above, this also rules out a negative maximum: MaxCount is at
      // least MinCount, and MinCount is at least 0.
      if (e->MinCount < 0) {
        detail::CheckFailed("RewardPoolCollection DoCheck, item id: {}, min count: {} < 0", pool,
                            e->MinCount);
      }
      // A draw picks in [MinCount, MaxCount + 1) and grants it after the cost is taken.
      if (e->MaxCount >= MaxItemCount) {
        detail::CheckFailed("RewardPoolCollection DoCheck, item id: {}, max count: {} >= item limit {}",
                            pool, e->MaxCount, MaxItemCount);
      }
      // A row with weight 0 is refused, not treated as switched off; to take a reward out of a
      // pool its row has to be removed.
      if (e->Weight <= 0) {
        detail::CheckFailed("RewardPoolCollection DoCheck, item id: {}, weight: {} <= 0", pool,
                            e->Weight);
      }
      if (!IsAnyExist(data, e->RewardType, e->RewardId)) {
        detail::CheckFailed(
            "RewardPoolCollection DoCheck, item id: {}, reward type: {}, reward id: {} not exist",
            pool, e->RewardType, e->RewardId);
      }
      if (e->RewardType == 1 && e->MaxCount > 1) {
        detail::CheckFailed(
            "RewardPoolCollection DoCheck, item id: {}, reward type: {}, reward id: {}, max count: "
            "{} >= 3",
            pool, e->RewardType, e->RewardId, e->MaxCount);
      }
    }
  }
}

// Marks every row of every pool, going through both levels of the group map. The relaxed store
// makes the flag itself free of data races but orders no other memory, so a reader may notice it a
// little late and must not conclude from it that other writes are visible.
void RewardPoolCollection::SetDirty() const {
  for (const auto& [pool, rows] : RewardPoolListGroup) {
    for (const auto& e : rows) e->IsDirty.store(true, std::memory_order_relaxed);
  }
}

EntryPtr<TaskSpecialEntry> TaskSpecialCollection::Get(uint32_t id) const {
  if (auto e = detail::Find(TaskSpecialCfgMap, id)) return e;
  xlog::ErrorF("initial task special config item (id: {}) not found", id);
  return nullptr;
}

void TaskSpecialCollection::DoInitStep1(const DataStc& data) {
  TaskSpecialCfgMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<TaskSpecialEntry>();
    e->Id = QueryNum<uint32_t>(t, row, "ID");
    e->Name = data.Text.GetByIDString(GetCell(t, row, "name"));
    e->Priority = QueryNum<uint32_t>(t, row, "priority");
    e->TaskType = QueryNum<uint32_t>(t, row, "task_type");
    e->Count = QueryNum<int64_t>(t, row, "count");
    e->RefreshType = QueryNum<uint32_t>(t, row, "refresh_type");
    // The parameters stay text, with no number conversion or check at load. Like the reward lists,
    // they end at the first empty cell, so an empty parameter cannot stand between two filled
    // ones.
    e->ParamList = QueryStringListSkipEmpty(t, row, "param_list");
    e->RewardItemIdList = QueryNumListSkipEmpty<uint32_t>(t, row, "reward_item_id_list");
    e->RewardItemCountList = QueryNumListSkipEmpty<int64_t>(t, row, "reward_item_num_list");
    e->Guide = QueryNum<uint32_t>(t, row, "guide");
    TaskSpecialCfgMap[e->Id] = std::move(e);
  });
}

void TaskSpecialCollection::DoCheck(const DataStc& data) const {
  for (const auto& [id, e] : TaskSpecialCfgMap) {
    if (e->Count <= 0) detail::CheckFailed("task special:{} count error, count: {}", id, e->Count);
    // Only 0 and 1 are accepted, so a new refresh type has to be added here before a table can use
    // it. An empty cell reads as 0 and passes.
    if (e->RefreshType != 0 && e->RefreshType != 1) {
      detail::CheckFailed("task special:{} refresh type not exist, refresh type: {}", id,
                          e->RefreshType);
    }
    // Must come before the loop, which indexes both lists with the same i. Unlike for shop package
    // items, unequal lengths are an error here and not just a log line.
    if (e->RewardItemIdList.size() != e->RewardItemCountList.size()) {
      detail::CheckFailed(
          "task special:{} reward item id list len not equal to reward item num list", id);
    }
    for (size_t i = 0; i < e->RewardItemIdList.size(); ++i) {
      if (!data.Item.Get(e->RewardItemIdList[i])) {
        detail::CheckFailed("task special:{} reward item not exist, reward item id: {}", id,
                            e->RewardItemIdList[i]);
      }
      // A reward of 0 is refused too, although shop package items and reward pools accept 0 as a
      // count.
      if (e->RewardItemCountList[i] < 1) {
        detail::CheckFailed("task special:{} reward item count error, reward item count: {}", id,
                            e->RewardItemCountList[i]);
      }
    }
  }
}

}  // namespace cfg
