// Items, the things a new player receives, and the global game properties.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfg/cfg_entry.h"
#include "cfg/cfg_text.h"

namespace cfg {

struct InitialItemEntry : CfgEntry {
  uint32_t ID = 0;
  uint32_t ItemID = 0;
  uint32_t ItemType = 0;  // prop type: 1 cat, 2 item
  int64_t Count = 0;
  uint32_t GameServerType = 0;
};

class InitialItemCollection : public IDataItem {
 public:
  EntryMap<uint32_t, InitialItemEntry> InitialItemCfgMap;

  // Every entry of that item type and server type (no fixed order).
  std::vector<EntryPtr<InitialItemEntry>> GetInitialItemCfgItemList(uint32_t itemType,
                                                                    uint32_t gameServerType) const;

  void DoCheck(const DataStc&) const override {}
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(InitialItemCfgMap); }
  std::string_view TableName() const override { return "initial_item"; }

 private:
  std::unordered_map<uint64_t, std::vector<EntryPtr<InitialItemEntry>>> byTypes_;
};

struct ItemEntry : CfgEntry {
  uint32_t Id = 0;
  EntryPtr<TextEntry> Name;
  uint32_t CostItemId = 0;        // paid when buying this item; 0: not for sale
  int64_t CostItemCount1000 = 0;  // price of one unit in thousandths of the cost item
};

class ItemCollection : public IDataItem {
 public:
  EntryMap<uint32_t, ItemEntry> ItemCfgMap;

  EntryPtr<ItemEntry> Get(uint32_t id) const;  // a miss logs an error
  bool IsExist(uint32_t id) const { return ItemCfgMap.contains(id); }

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override { MarkDirty(ItemCfgMap); }
  std::string_view TableName() const override { return "item"; }
};

struct PropertyEntry {
  uint32_t ID = 0;
  std::string ValueStr;
};

class PropertyCollection : public IDataItem {
 public:
  std::unordered_map<uint32_t, std::shared_ptr<const PropertyEntry>> CfgPropertyMap;

  std::vector<uint32_t> Property1001_CatIdList;  // cats a new player may choose first
  int32_t Property1101 = 0;                      // dice thrown per roll
  int64_t Property1102 = 0;                      // dice cap
  int64_t Property1103_MS = 0;                   // dice recovery interval
  int64_t Property1301_MS = 0;                   // idle-gold time limit
  int64_t Property1302_MS = 0;

  std::shared_ptr<const PropertyEntry> GetProperty(uint32_t id) const;  // a miss logs an error
  // "a|b|c" as numbers; a missing property gives an empty list.
  std::vector<uint32_t> GetPropertyUInt32List(uint32_t id) const;
  // A missing property is a table error (CfgError).
  int32_t GetPropertyInt32Value(uint32_t id) const;
  int64_t GetPropertyInt64Value(uint32_t id) const;

  void DoCheck(const DataStc& data) const override;
  void DoInitStep1(const DataStc& data) override;
  void SetDirty() const override {}
  std::string_view TableName() const override { return "property"; }
};

}  // namespace cfg
