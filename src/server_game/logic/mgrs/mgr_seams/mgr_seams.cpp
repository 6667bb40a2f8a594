/*
 * Connects the item store, the cat manager and the map manager by filling their hook variables
 * with lambdas that forward to the manager objects. Bind overwrites whatever the hooks held, and
 * the last binding counts for every caller. ScopedSeams does the same for one scope: it copies the
 * hooks, binds, and moves the copies back at the end.
 */
#include "server_game/logic/mgrs/mgr_seams/mgr_seams.h"

#include <optional>
#include <vector>

#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/user_cat_mgr/user_cat_mgr.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/mgrs/user_map_mgr/user_map_mgr.h"

namespace game::mgrs {

void Plug_mgr_seams(Plugs&) { mgr_seams::Bind(); }

namespace mgr_seams {

namespace {

auto& Items() { return user_item_mgr::Ins; }
auto& Cats() { return user_cat_mgr::Ins; }

// The hook's parameter struct and the cat manager's are separate types, so each field is carried
// over by name. A field added to both but not here would silently keep its default.
user_cat_mgr::CreateCatParam ToCatParam(const CreateCatParam& p) {
  return {.ConfigId = p.ConfigId,
          .Token = p.Token,
          .Uuid = p.Uuid,
          .Grade = p.Grade,
          .Rarity = p.Rarity,
          .Level = p.Level,
          .Seed = p.Seed,
          .DebugFromType = p.DebugFromType,
          .CatFromType = p.CatFromType};
}

}  // namespace

void Bind() {
  namespace cat_items = user_cat_mgr::item_seam;
  cat_items::IsItemListEnough = [](UserData& rec, cat_items::Ids ids, cat_items::Counts counts) {
    return Items().IsItemListEnough(rec, ids, counts);
  };
  cat_items::CostItems = [](UserData& rec, cat_items::Ids ids, cat_items::Counts counts,
                            bool push) { return Items().CostItems(rec, ids, counts, push); };

  namespace map_items = user_map_mgr::item_seam;
  map_items::GetItemCount = [](UserData& rec, uint32_t id) { return Items().GetItemCount(rec, id); };
  map_items::CostItem = [](UserData& rec, uint32_t id, int64_t count, bool push) {
    return Items().CostItem(rec, id, count, push);
  };
  map_items::AddItemPairList = [](UserData& rec, uint32_t from,
                                  std::span<const user_map_mgr::ItemPair> pairs,
                                  int64_t actionTime, bool push) {
    // The span is rebuilt in order as the store's own Pair list, and the plain number in from
    // becomes a cfg::FromType only here.
    std::vector<Pair> list;
    list.reserve(pairs.size());
    for (const auto& [id, count] : pairs) list.push_back({id, count});
    Items().AddItemPairList(rec, static_cast<cfg::FromType>(from), list, actionTime, push);
  };
  map_items::AddAnyByType = [](UserData& rec, uint32_t from, int32_t propType, uint32_t id,
                               int64_t count, int64_t actionTime, bool push) {
    // The store's second argument has no counterpart in the hook, so it is left empty.
    Items().AddAnyByType(rec, std::nullopt, static_cast<cfg::FromType>(from), propType, id, count,
                         actionTime, push);
  };

  bridge::NextCatUuid = [](UserData& rec) { return Cats().NextCatUuid(rec); };
  bridge::AddCat = [](UserData& rec, const CreateCatParam& p, bool push) {
    Cats().AddCat(rec, ToCatParam(p), push);
  };
}

// Each member's initializer copies the hook as it stands when the object is made, which is why it
// must exist before Bind runs.
struct ScopedSeams::Saved {
  decltype(user_cat_mgr::item_seam::IsItemListEnough) catEnough =
      user_cat_mgr::item_seam::IsItemListEnough;
  decltype(user_cat_mgr::item_seam::CostItems) catCost = user_cat_mgr::item_seam::CostItems;
  decltype(user_map_mgr::item_seam::GetItemCount) mapCount = user_map_mgr::item_seam::GetItemCount;
  decltype(user_map_mgr::item_seam::CostItem) mapCost = user_map_mgr::item_seam::CostItem;
  decltype(user_map_mgr::item_seam::AddItemPairList) mapAdd =
      user_map_mgr::item_seam::AddItemPairList;
  decltype(user_map_mgr::item_seam::AddAnyByType) mapAddAny =
      user_map_mgr::item_seam::AddAnyByType;
  decltype(bridge::NextCatUuid) nextCatUuid = bridge::NextCatUuid;
  decltype(bridge::AddCat) addCat = bridge::AddCat;
};

// The initializer list runs before the body, so the old hooks are saved before Bind replaces them.
ScopedSeams::ScopedSeams() : saved_(std::make_unique<Saved>()) { Bind(); }

// A hook that Bind fills needs a member in Saved and a line here, or it stays bound after the
// scope. Nested scopes must end in reverse order, because each puts back what it found.
ScopedSeams::~ScopedSeams() {
  user_cat_mgr::item_seam::IsItemListEnough = std::move(saved_->catEnough);
  user_cat_mgr::item_seam::CostItems = std::move(saved_->catCost);
  user_map_mgr::item_seam::GetItemCount = std::move(saved_->mapCount);
  user_map_mgr::item_seam::CostItem = std::move(saved_->mapCost);
  user_map_mgr::item_seam::AddItemPairList = std::move(saved_->mapAdd);
  user_map_mgr::item_seam::AddAnyByType = std::move(saved_->mapAddAny);
  bridge::NextCatUuid = std::move(saved_->nextCatUuid);
  bridge::AddCat = std::move(saved_->addCat);
}

}  // namespace mgr_seams
}  // namespace game::mgrs
