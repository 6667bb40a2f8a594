/*
 * Loads the initial item, item and property tables and answers lookups in them. Each step 1
 * empties its map, fills it from the CSV rows and then derives what readers need often, such as
 * the index by type or the ready-made property values. The checks run later, once all tables are
 * loaded, and can therefore look into tables that come after their own.
 */
#include "cfg/cfg_item.h"

#include "cfg/cfg_data.h"
#include "cfg/cfg_load.h"
#include "server_kit/xlog.h"
#include "xkit_util/xkit/str_to_num.h"

namespace cfg {
namespace {

// Packs both types into one key, item type in the upper 32 bits: (2, 1) becomes
// 0x0000000200000001. The value is widened before the shift, since shifting a 32-bit number by 32
// is undefined.
uint64_t TypesKey(uint32_t itemType, uint32_t gameServerType) {
  return (uint64_t{itemType} << 32) | gameServerType;
}

}  // namespace

std::vector<EntryPtr<InitialItemEntry>> InitialItemCollection::GetInitialItemCfgItemList(
    uint32_t itemType, uint32_t gameServerType) const {
  auto it = byTypes_.find(TypesKey(itemType, gameServerType));
  return it == byTypes_.end() ? std::vector<EntryPtr<InitialItemEntry>>{} : it->second;
}

void InitialItemCollection::DoInitStep1(const DataStc& data) {
  InitialItemCfgMap = {};
  byTypes_ = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<InitialItemEntry>();
    e->ID = QueryNum<uint32_t>(t, row, "initial_ID");
    e->ItemID = QueryNum<uint32_t>(t, row, "target_id");
    e->ItemType = QueryNum<uint32_t>(t, row, "item_type");
    e->Count = QueryNum<int64_t>(t, row, "item_number");
    e->GameServerType = QueryNum<uint32_t>(t, row, "server_type");
    // A repeated id replaces the earlier row, so the last one in the file counts.
    InitialItemCfgMap[e->ID] = std::move(e);
  });
  // Built after all rows are in, so a row replaced by a later one with the same id does not linger
  // in the index. The lists follow the map's iteration order, not the file's.
  for (const auto& [id, e] : InitialItemCfgMap) {
    byTypes_[TypesKey(e->ItemType, e->GameServerType)].push_back(e);
  }
}

EntryPtr<ItemEntry> ItemCollection::Get(uint32_t id) const {
  if (auto e = detail::Find(ItemCfgMap, id)) return e;
  xlog::ErrorF("item config item (id: {}) not found", id);
  return nullptr;
}

void ItemCollection::DoInitStep1(const DataStc& data) {
  ItemCfgMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<ItemEntry>();
    e->Id = QueryNum<uint32_t>(t, row, "ID");
    // Needs the text table to be loaded already, which the order of dataList ensures.
    e->Name = data.Text.GetByIDString(GetCell(t, row, "name"));
    e->CostItemId = QueryNum<uint32_t>(t, row, "cost_item_id");
    e->CostItemCount1000 = QueryNum<int64_t>(t, row, "cost_count");
    ItemCfgMap[e->Id] = std::move(e);
  });
}

// An item sold for an exchange item at no price (or less) would be given away.
void ItemCollection::DoCheck(const DataStc&) const {
  for (const auto& [id, e] : ItemCfgMap) {
    // Cost item 0 means the item has no exchange price, so its count is not checked.
    if (e->CostItemId != 0 && e->CostItemCount1000 <= 0) {
      detail::CheckFailed("item (id: {}) cost item id: {}, cost count: {} <= 0", id, e->CostItemId,
                          e->CostItemCount1000);
    }
  }
}

std::shared_ptr<const PropertyEntry> PropertyCollection::GetProperty(uint32_t id) const {
  if (auto e = detail::Find(CfgPropertyMap, id)) return e;
  xlog::Error("GetProperty id not found", id);
  return nullptr;
}

// A missing property gives an empty list here, whereas the two number getters below throw a
// CfgError, which stops the load.
std::vector<uint32_t> PropertyCollection::GetPropertyUInt32List(uint32_t id) const {
  auto e = GetProperty(id);
  if (!e) return {};
  return xkit::SplitStringToNum<uint32_t>(e->ValueStr, "|");
}

int32_t PropertyCollection::GetPropertyInt32Value(uint32_t id) const {
  auto e = GetProperty(id);
  if (!e) throw CfgError(fmt::format("[GetPropertyIntValue] property not exist {}", id));
  return xkit::StrToNum<int32_t>(e->ValueStr);
}

int64_t PropertyCollection::GetPropertyInt64Value(uint32_t id) const {
  auto e = GetProperty(id);
  if (!e) throw CfgError(fmt::format("[GetPropertyIntValue] property not exist {}", id));
  return xkit::StrToNum<int64_t>(e->ValueStr);
}

void PropertyCollection::DoInitStep1(const DataStc& data) {
  CfgPropertyMap = {};
  detail::LoadRows(data, TableName(), [&](const CsvObj& t, int row) {
    auto e = std::make_shared<PropertyEntry>();
    e->ID = QueryNum<uint32_t>(t, row, "property_ID");
    e->ValueStr = GetCell(t, row, "Value");
    CfgPropertyMap[e->ID] = std::move(e);
  });
  // These read CfgPropertyMap through the getters, so they must follow LoadRows.
  Property1001_CatIdList = GetPropertyUInt32List(1001);
  Property1101 = GetPropertyInt32Value(1101);
  Property1102 = GetPropertyInt64Value(1102);
  // The cell is in seconds and the field in milliseconds: 300 becomes 300000.
  Property1103_MS = GetPropertyInt64Value(1103) * 1000;
  Property1301_MS = GetPropertyInt64Value(1301) * 1000;
  Property1302_MS = GetPropertyInt64Value(1302) * 1000;
}

// Cat comes after Property in load order, so its ids cannot be looked up during step 1.
void PropertyCollection::DoCheck(const DataStc& data) const {
  for (uint32_t catId : Property1001_CatIdList) {
    if (!data.Cat.Get(catId))
      detail::CheckFailed("property error, cat not found, cat id:{}", catId);
  }
}

}  // namespace cfg
