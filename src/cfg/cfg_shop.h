// Shop packages and their priced parts, draws with their reward pools, and
// the special tasks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfg/cfg_entry.h"
#include "cfg/cfg_text.h"

namespace cfg {

// The price given for a currency without a price: nothing sells cheap.
inline constexpr double kUnknownPrice = 99999999999.0;

struct ShopPackageItemEntry : CfgEntry {
  uint32_t ID = 0;
  EntryPtr<TextEntry> Name;
  std::string URL;
  double PriceUSD = 0, PriceKRW = 0, PriceJPY = 0, PriceTWD = 0, PriceTHB = 0, PriceKAIA = 0;
  std::vector<int32_t> RewardItemTypeList;  // prop types: 1 cat, 2 item
  std::vector<uint32_t> RewardItemIdList;
  std::vector<int64_t> RewardItemCountList;

  // By wire currency code; any other code logs an error and gives kUnknownPrice.
  double GetPrice(int32_t currency) const;
};

class ShopPackageItemCollection : public IDataItem {
 public:
  EntryMap<uint32_t, ShopPackageItemEntry> ShopPackageItemCfgMap;

  EntryPtr<ShopPackageItemEntry> Get(uint32_t id) const;

  // A negative reward count is a table error; the other checks only log,
  // so such a row stays loaded for its users to meet. Prices above 0 are
  // required when the table loads.
  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(ShopPackageItemCfgMap); }
  std::string_view TableName() const override { return "shop_package_item"; }
};

struct ShopPackageEntry : CfgEntry {
  uint32_t ID = 0;
  bool Enable = false;
  EntryPtr<TextEntry> Name;
  int64_t BuyLimit = 0;
  std::vector<uint32_t> ShopPackageItemIdList;
  // The parts of ShopPackageItemIdList, resolved when the table loads.
  std::vector<EntryPtr<ShopPackageItemEntry>> Items;

  // The sum of the parts' prices in list order.
  double GetPrice(int32_t currency) const;
};

class ShopPackageCollection : public IDataItem {
 public:
  EntryMap<uint32_t, ShopPackageEntry> ShopPackageCfgMap;  // enabled rows only

  EntryPtr<ShopPackageEntry> Get(uint32_t id) const;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(ShopPackageCfgMap); }
  std::string_view TableName() const override { return "shop_package"; }
};

struct DrawEntry : CfgEntry {
  uint32_t ID = 0;
  EntryPtr<TextEntry> Name;
  uint32_t RewardPoolId = 0;
  uint32_t ItemConsumeId = 0;  // price of one draw
  int64_t ItemConsumeCount = 0;
  uint32_t ItemConsume5Id = 0;  // price of a draw of five
  int64_t ItemConsume5Count = 0;
};

class DrawCollection : public IDataItem {
 public:
  EntryMap<uint32_t, DrawEntry> DrawCfgMap;

  EntryPtr<DrawEntry> Get(uint32_t id) const;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(DrawCfgMap); }
  std::string_view TableName() const override { return "draw"; }
};

struct RewardPoolEntry : CfgEntry {
  uint32_t RewardPoolId = 0;
  uint32_t RewardId = 0;
  int32_t RewardType = 0;  // prop type: 1 cat, 2 item
  int64_t MinCount = 0, MaxCount = 0;
  int32_t Weight = 0;
};

class RewardPoolCollection : public IDataItem {
 public:
  // Pool id to the pool's rows in file order.
  std::unordered_map<uint32_t, std::vector<EntryPtr<RewardPoolEntry>>> RewardPoolListGroup;

  // The pool's rows in file order (held rows stay alive across a reload);
  // an unknown pool logs an error and gives an empty list.
  std::vector<EntryPtr<RewardPoolEntry>> GetByPoolID(uint32_t poolId) const;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override;
  std::string_view TableName() const override { return "reward_pool"; }
};

struct TaskSpecialEntry : CfgEntry {
  uint32_t Id = 0;
  EntryPtr<TextEntry> Name;
  uint32_t Priority = 0;
  uint32_t TaskType = 0;
  int64_t Count = 0;
  uint32_t RefreshType = 0;  // 0 or 1
  std::vector<std::string> ParamList;
  std::vector<uint32_t> RewardItemIdList;
  std::vector<int64_t> RewardItemCountList;
  uint32_t Guide = 0;
};

class TaskSpecialCollection : public IDataItem {
 public:
  EntryMap<uint32_t, TaskSpecialEntry> TaskSpecialCfgMap;

  EntryPtr<TaskSpecialEntry> Get(uint32_t id) const;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(TaskSpecialCfgMap); }
  std::string_view TableName() const override { return "task_special"; }
};

// Whether a reward given as prop type and id exists: 1 a cat row, 2 an item
// row, anything else false. Logs nothing.
bool IsAnyExist(const DataStc& data, int32_t propType, uint32_t id);

}  // namespace cfg
