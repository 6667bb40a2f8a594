/*
 * Owns the cats of a player: the list, the selected cat, the collection levels and the sending of
 * the idle state, all kept under rec.Cat. A request handler calls a method of Ins, which
 * validates, changes the record and pushes the change; Answer then sends the reply or the error
 * code. Collection levels are derived from the list, so code that adds, removes or grades a cat
 * has to call RefreshCatManual afterwards. Pointers and references to a cat point into CatList and
 * must be looked up again after the list changes. The idle manager joins in through hooks and
 * bridges.
 */
#include "server_game/logic/mgrs/user_cat_mgr/user_cat_mgr.h"

#include <algorithm>
#include <map>
#include <set>

#include "cfg/cfg_data.h"
#include "cfg/error_code.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/xlog.h"
#include "xkit_util/random_util/random_util.h"

namespace game::mgrs {

namespace {

using user_cat_mgr::Ins;

int64_t NowMs() { return Ctx().NowMs(); }
bool IsDev() { return Ctx().IsDev(); }

// Answers a request: the reply on success, the error reply otherwise.
template <typename Fill>
void Answer(User& user, int32_t code, Fill&& fill) {
  // fill runs on success alone, so a refused request gets one error message and no empty reply.
  if (code != 0) {
    SendErrorMsg(user.CurrentOptSequence, user.Agent, code);
    return;
  }
  auto msg = CreateMsg(0, user.CurrentOptSequence);
  fill(*msg->mutable_body());
  SendMsg(user.Agent, *msg);
}

void RegisterHandlers(HandlerTable& t) {
  t.RegisterUser<net_proto::CSSelectInitCatReq>(
      [](User& u, const net_proto::CSSelectInitCatReq& req) {
        // Captured by reference below and set by SelectInitCat before Answer reads it; on an error
        // it is not sent.
        uint64_t uuid = 0;
        int32_t code = Ins.SelectInitCat(*u.MyUserData, req.cat_id(), uuid);
        Answer(u, code, [&](auto& body) {
          body.mutable_msc_select_init_cat_rsp()->set_selected_cat_uuid(uuid);
        });
        return code == 0;
      });
  t.RegisterUser<net_proto::CSCatViewReq>([](User& u, const net_proto::CSCatViewReq& req) {
    // The span points into the request message, so the uuids are not copied and must not be kept
    // after the call.
    int32_t code = Ins.ViewCats(*u.MyUserData,
                                std::span(req.cat_uuid_list().data(), req.cat_uuid_list().size()));
    Answer(u, code, [](auto& body) { body.mutable_msc_cat_view_rsp(); });
    return code == 0;
  });
  t.RegisterUser<net_proto::CSCatLevelUpReq>([](User& u, const net_proto::CSCatLevelUpReq& req) {
    int32_t code = Ins.CatLevelUpReq(*u.MyUserData, req.uuid());
    Answer(u, code, [](auto& body) { body.mutable_msc_cat_level_up_rsp(); });
    return code == 0;
  });
  t.RegisterUser<net_proto::CSCatGradeUpReq>([](User& u, const net_proto::CSCatGradeUpReq& req) {
    int32_t code = Ins.CatGradeUpReq(
        *u.MyUserData, req.uuid(),
        std::span(req.res_cat_uuid_list().data(), req.res_cat_uuid_list().size()));
    Answer(u, code, [](auto& body) { body.mutable_msc_cat_grade_up_rsp(); });
    return code == 0;
  });
  t.RegisterUser<net_proto::CSCatSelectReq>([](User& u, const net_proto::CSCatSelectReq& req) {
    int32_t code = Ins.SelectCat(*u.MyUserData, req.uuid());
    Answer(u, code, [](auto& body) { body.mutable_msc_cat_select_rsp(); });
    return code == 0;
  });
}

// Addresses the player by GameUUID instead of a connection; false is taken by the callers as
// offline.
bool Push(const UserData& rec, const net_proto::CSMsg& msg) { return Ctx().Push(rec.GameUUID, msg); }

// A list entry that a shorter table list lacks counts 0.
template <typename T>
int64_t At(const std::vector<T>& list, int64_t i) {
  return i >= 0 && i < static_cast<int64_t>(list.size()) ? static_cast<int64_t>(list[i]) : 0;
}

}  // namespace

void Plug_user_cat_mgr(Plugs& plugs) {
  plugs.AddMgr(Slot::UserCatMgr, "user_cat_mgr.UserCatMgr", &Ins, &Ins);
  plugs.AddClientHandlers(RegisterHandlers);
  // These bridges give other managers the collection bonuses. The idle time limit treats an unset
  // bridge as no bonus, so without this line it would silently shrink to the design limit.
  bridge::GetManualIdleRecoverTimeLimitMS = [](UserData& rec) {
    return Ins.AttrGetManualIdleRecoverTimeLimitMS(rec);
  };
  bridge::GetManualDiceRecoverIntervalMSReduce = [](UserData& rec) {
    return Ins.AttrGetManualDiceRecoverIntervalMSReduce(rec);
  };
}

namespace user_cat_mgr {

net_proto::CatData ToProto(const UserCatData& cat) {
  net_proto::CatData d;
  d.set_uuid(cat.UUID);
  d.set_config_id(cat.ConfigId);
  d.set_token_id(cat.TokenId);
  d.set_rarity(cat.RarityOnChain);
  d.set_grade(cat.GradeOnChain);
  d.set_level(cat.LevelOnChain);
  d.set_seed(cat.Seed);
  d.set_is_new(cat.IsNew);
  d.set_cat_from_type(static_cast<net_proto::E_CatFromType>(cat.CatFromType));
  return d;
}

namespace {

// Returns null for a missing container as well as for an unknown uuid, and logs neither: the
// request methods log a warning of their own, as a client can send any uuid.
UserCatData* FindCat(UserData& rec, uint64_t uuid) {
  if (!rec.Cat) return nullptr;
  for (auto& c : rec.Cat->CatList) {
    if (c.UUID == uuid) return &c;
  }
  return nullptr;
}

struct_data::CatIdleInfo FreshIdle(int64_t now) {
  return {.LastGotTime = now, .LastAddTime = now, .GoldCount = 0};
}

// Sum of one collection bonus list over the complete collections.
int64_t ManualSum(const UserData& rec, std::vector<int64_t> cfg::CatManualEntry::*list) {
  // The level of an entry is the index into its bonus list. With the list {10, 20}, level 0 adds
  // 10, level 1 adds 20 and level 2, beyond the list, adds 0.
  if (!rec.Cat || !rec.Cat->ManualInfo) return 0;
  auto data = cfg::CsvData();
  if (!data) return 0;
  int64_t sum = 0;
  for (const auto& [id, level] : rec.Cat->ManualInfo->ManualIdToLevel) {
    // -1 marks an incomplete collection entry.
    if (level < 0) continue;
    auto it = data->CatManual.CatManualCfgMap.find(id);
    if (it == data->CatManual.CatManualCfgMap.end()) continue;
    sum += At((*it->second).*list, level);
  }
  return sum;
}

}  // namespace

void UserCatMgr::InitUser(UserData& rec) { rec.Cat = struct_data::NewCatContainer(NowMs()); }

// Fills in just the parts that are missing, so it can run repeatedly on one record; IdleOf and
// AddCat rely on it to create the container.
void UserCatMgr::UpgradeUserData(UserData& rec) {
  int64_t now = NowMs();
  if (!rec.Cat) rec.Cat = struct_data::NewCatContainer(now);
  if (!rec.Cat->IdleInfo) rec.Cat->IdleInfo = FreshIdle(now);
  if (!rec.Cat->ManualInfo) rec.Cat->ManualInfo.emplace();
}

void UserCatMgr::OnUserLoadedFromDBWhenGameStart(UserData& rec) {
  if (OnUserLoadedAtStart) OnUserLoadedAtStart(rec);
}

void UserCatMgr::OnUserOnlineDataLoadedAwake(User& user) {
  // The saved levels may no longer match the tables, so they are computed again from the cats.
  // Nothing is pushed here.
  RefreshCatManual(*user.MyUserData, false);
}

// Sends the message even when the record has no cat container; absent parts are left unset. The
// cats, the selected cat, the idle state and the collection levels go out together.
void UserCatMgr::SendInitPak(User& user) {
  const UserData& rec = *user.MyUserData;
  auto msg = CreateMsg(0, 0);
  auto* d = msg->mutable_body()->mutable_msc_init_cat_info()->mutable_user_cat_data();
  if (rec.Cat) {
    for (const auto& c : rec.Cat->CatList) *d->add_cat_list() = ToProto(c);
    d->set_selected_cat_uuid(rec.Cat->SelectedCatUuid);
    if (rec.Cat->IdleInfo) {
      auto* idle = d->mutable_cat_idle_info();
      idle->set_last_got_time(rec.Cat->IdleInfo->LastGotTime);
      idle->set_last_add_time(rec.Cat->IdleInfo->LastAddTime);
      idle->set_gold_count(rec.Cat->IdleInfo->GoldCount);
    }
    if (rec.Cat->ManualInfo) {
      auto* m = d->mutable_cat_manual_info()->mutable_manual_id_to_level();
      for (const auto& [id, level] : rec.Cat->ManualInfo->ManualIdToLevel) (*m)[id] = level;
    }
  }
  Push(rec, *msg);
}

// Raises the counter and returns the raised value, so with the start at 1000 the first cat gets
// 1001. Each call uses up a number, whether or not a cat is added with it.
uint64_t UserCatMgr::NextCatUuid(UserData& rec) {
  if (!rec.Basic) rec.Basic.emplace();
  if (!rec.Basic->UuidInfo) rec.Basic->UuidInfo.emplace().CurCatUuid = 1000;
  return ++rec.Basic->UuidInfo->CurCatUuid;
}

// Does no checks on p: the caller supplies a unique uuid, normally from NextCatUuid. The returned
// reference is good until the list changes again.
UserCatData& UserCatMgr::AddCat(UserData& rec, const CreateCatParam& p, bool push) {
  if (!rec.Cat) UpgradeUserData(rec);
  UserCatData cat;
  cat.UUID = p.Uuid;
  cat.ConfigId = p.ConfigId;
  cat.TokenId = p.Token;
  cat.RarityOnChain = p.Rarity;
  cat.GradeOnChain = p.Grade;
  cat.LevelOnChain = p.Level;
  cat.Seed = p.Seed;
  // Stays set until ViewCats names this cat.
  cat.IsNew = true;
  cat.DebugFrom = p.DebugFromType;
  cat.CatFromType = p.CatFromType;
  rec.Cat->CatList.push_back(std::move(cat));
  RefreshCatManual(rec, push);
  // The list may not move between here and the return: the refresh above
  // does not touch it.
  UserCatData& added = rec.Cat->CatList.back();
  if (push) SyncCatListByProto(rec, {ToProto(added)}, net_proto::Add);
  return added;
}

// Uuids that are not in the list are skipped, but the push still names them as deleted. The span
// is read again after the erasing, so it must not point into CatList. The selected cat is not
// protected here; CatGradeUpReq refuses it before calling.
void UserCatMgr::DeleteCatByUuidList(UserData& rec, std::span<const uint64_t> uuids, bool push) {
  if (!rec.Cat) return;
  auto& list = rec.Cat->CatList;
  for (uint64_t u : uuids) {
    auto it = std::ranges::find(list, u, &UserCatData::UUID);
    if (it != list.end()) list.erase(it);
  }
  if (push) {
    std::vector<net_proto::CatData> gone;
    for (uint64_t u : uuids) gone.emplace_back().set_uuid(u);
    SyncCatListByProto(rec, std::move(gone), net_proto::Delete);
  }
  // The levels come from the cats owned now, so removing one can lower a level or make an entry
  // incomplete.
  RefreshCatManual(rec, push);
}

// Logs an error when the cat is missing, so it suits uuids that the server itself expects to
// exist; for uuids from a client FindCat is used.
UserCatData* UserCatMgr::GetCat(UserData& rec, uint64_t uuid) {
  auto* c = FindCat(rec, uuid);
  if (!c) xlog::Error("GetCat not found", rec.GameUUID, "catUuid", uuid);
  return c;
}

// Neither checks the maximum nor charges anything.
void UserCatMgr::LevelUp(UserData& rec, UserCatData& cat, bool push) {
  ++cat.LevelOnChain;
  if (push) SyncCatListByUUID(rec, std::array{cat.UUID}, net_proto::Update);
}

// Checks and price are the caller's part, see CatGradeUpReq. The grade feeds the collection
// levels, hence the refresh, which LevelUp does not need.
void UserCatMgr::GradeUp(UserData& rec, UserCatData& cat, bool push) {
  ++cat.GradeOnChain;
  if (push) SyncCatListByUUID(rec, std::array{cat.UUID}, net_proto::Update);
  RefreshCatManual(rec, push);
}

// The level of an entry is the lowest among its cats, where each cat counts with the best grade
// owned. If an entry lists cats A and B and the player has A at grades 0 and 2 and B at grade 1,
// the slots become {2, 1} and the level is 1. Without B its slot stays at -1 and the entry is
// incomplete. Returns true when a level changed, and pushes in that case alone.
bool UserCatMgr::RefreshCatManual(UserData& rec, bool push) {
  if (!rec.Cat) return false;
  auto data = cfg::CsvData();
  if (!data) return false;
  std::map<uint32_t, int32_t> levels;
  for (const auto& [id, entry] : data->CatManual.CatManualCfgMap) {
    std::vector<int32_t> slots(entry->ManualCatList.size(), -1);
    for (const auto& cat : rec.Cat->CatList) {
      for (size_t i = 0; i < slots.size(); ++i) {
        if (entry->ManualCatList[i] == cat.ConfigId) {
          slots[i] = std::max(slots[i], cat.GradeOnChain);
          break;
        }
      }
    }
    // An entry that lists no cats counts as incomplete, and min_element must not be dereferenced
    // on an empty list.
    int32_t level = slots.empty() ? -1 : *std::ranges::min_element(slots);
    levels[id] = level < 0 ? -1 : level;
  }
  auto& manual = rec.Cat->ManualInfo ? *rec.Cat->ManualInfo : rec.Cat->ManualInfo.emplace();
  // The new map is compared as a whole, so entries that have left the tables disappear from the
  // record as well.
  if (manual.ManualIdToLevel == levels) return false;
  manual.ManualIdToLevel = std::move(levels);
  if (push) SyncCatManualInfo(rec);
  return true;
}

void UserCatMgr::SyncCatListByUUID(UserData& rec, std::span<const uint64_t> uuids,
                                   net_proto::UpdateType type) {
  std::vector<net_proto::CatData> list;
  for (uint64_t u : uuids) {
    // A missing cat is left out of the message, with the error logged by GetCat; the message goes
    // out even if the list ends up empty.
    if (auto* c = GetCat(rec, u)) list.push_back(ToProto(*c));
  }
  SyncCatListByProto(rec, std::move(list), type);
}

void UserCatMgr::SyncCatListByProto(const UserData& rec, std::vector<net_proto::CatData> list,
                                    net_proto::UpdateType type) {
  auto msg = CreateMsg(0, 0);
  auto* sync = msg->mutable_body()->mutable_msc_sync_cat_data();
  sync->set_update_type(type);
  for (auto& c : list) *sync->add_cat_list() = std::move(c);
  if (!Push(rec, *msg)) xlog::Debug("skip SyncCatListByProto, user offline", rec.GameUUID);
}

void UserCatMgr::SyncCatIdleInfo(const UserData& rec) {
  // Without idle state there is nothing to tell the client, so no message is sent.
  if (!rec.Cat || !rec.Cat->IdleInfo) return;
  auto msg = CreateMsg(0, 0);
  auto* idle = msg->mutable_body()->mutable_msc_sync_cat_idle_info()->mutable_cat_idle_info();
  idle->set_last_got_time(rec.Cat->IdleInfo->LastGotTime);
  idle->set_last_add_time(rec.Cat->IdleInfo->LastAddTime);
  idle->set_gold_count(rec.Cat->IdleInfo->GoldCount);
  Push(rec, *msg);
}

void UserCatMgr::SyncCatManualInfo(const UserData& rec) {
  auto msg = CreateMsg(0, 0);
  auto* m = msg->mutable_body()->mutable_msc_sync_cat_manual_info()->mutable_cat_manual_info();
  if (rec.Cat && rec.Cat->ManualInfo) {
    for (const auto& [id, level] : rec.Cat->ManualInfo->ManualIdToLevel)
      (*m->mutable_manual_id_to_level())[id] = level;
  }
  Push(rec, *msg);
}

// Level 1 gives the base value: with growth 5 and base 100, level 3 gives 5 * 2 + 100 = 110. A cat
// whose config is missing gives 0, so one bad id does not break the sums over all cats.
int64_t UserCatMgr::AttrGetCatWalkGold(UserCatData& cat) {
  auto e = cat.GetConfig();
  if (!e) return 0;
  return e->GoldAddGrowth * (cat.LevelOnChain - 1) + e->GoldAddBase;
}

int64_t UserCatMgr::AttrGetCatWalkGoldAddPercent(UserCatData& cat) {
  auto e = cat.GetConfig();
  if (!e || cat.GradeOnChain <= 0) return 0;
  // Grade 0 has no bonus, so grade 1 reads the first list element.
  return At(e->UpgradeGoldAddGrowthPercentList, cat.GradeOnChain - 1);
}

int64_t UserCatMgr::AttrGetCatProsperity(UserCatData& cat) {
  auto e = cat.GetConfig();
  if (!e) return 0;
  int64_t v = e->ProsperityGrowth * (cat.LevelOnChain - 1) + e->ProsperityBase;
  // The level part grows by a formula, whereas the grade part is read from the list, with grade 1
  // at index 0. The list value is taken as the total for that grade and not summed over the lower
  // ones.
  if (cat.GradeOnChain > 0) v += At(e->UpgradeProsperityGrowthList, cat.GradeOnChain - 1);
  return v;
}

int64_t UserCatMgr::AttrGetCatIdleGold(UserCatData& cat) {
  auto e = cat.GetConfig();
  if (!e) return 0;
  return e->GoldIdleGrowth * (cat.LevelOnChain - 1) + e->GoldIdleBase;
}

// The gold per minute that the idle manager multiplies by the minutes of a tick; a player without
// cats gets 0.
int64_t UserCatMgr::AttrGetAllCatIdleGold(UserData& rec) {
  int64_t sum = 0;
  if (rec.Cat) {
    for (auto& c : rec.Cat->CatList) sum += AttrGetCatIdleGold(c);
  }
  return sum;
}

int64_t UserCatMgr::AttrGetAllCatProsperity(UserData& rec) {
  int64_t sum = 0;
  if (rec.Cat) {
    for (auto& c : rec.Cat->CatList) sum += AttrGetCatProsperity(c);
  }
  return sum;
}

int64_t UserCatMgr::AttrGetManualWalkGold(const UserData& rec) {
  return ManualSum(rec, &cfg::CatManualEntry::GoldWalkAddList);
}
int64_t UserCatMgr::AttrGetManualProsperity(const UserData& rec) {
  return ManualSum(rec, &cfg::CatManualEntry::ProsperityAddList);
}
int64_t UserCatMgr::AttrGetManualIdleRecoverTimeLimitMS(const UserData& rec) {
  return ManualSum(rec, &cfg::CatManualEntry::IdleTimeAddList);
}
int64_t UserCatMgr::AttrGetManualDiceRecoverIntervalMSReduce(const UserData& rec) {
  return ManualSum(rec, &cfg::CatManualEntry::DiceRecoveryTimeReduceList);
}

// Gives the player the first cat, once. Both refusals come before the first change to the cats or
// to InitCatId; after them the cat is added, selected and pushed, and then the idle accrual
// starts.
int32_t UserCatMgr::SelectInitCat(UserData& rec, uint32_t catId, uint64_t& selectedUuid) {
  if (!rec.Basic) rec.Basic.emplace();
  // A non-zero InitCatId is the mark that the choice was made, so it holds even if that cat is
  // gone.
  if (rec.Basic->InitCatId != 0) {
    xlog::WarnF("init cat already selected, id: {}  GameUUID: {}", catId, rec.GameUUID);
    return cfg::E_1111;
  }
  auto data = cfg::CsvData();
  // The id comes from the client: it has to be on the list of cats on offer and also exist in the
  // cat table. Without tables nothing is allowed.
  bool allowed = data &&
                 std::ranges::find(data->Property.Property1001_CatIdList, catId) !=
                     data->Property.Property1001_CatIdList.end() &&
                 data->Cat.IsExist(catId);
  if (!allowed) {
    xlog::WarnF("init cat id not exist, id: {}  GameUUID: {}", catId, rec.GameUUID);
    return cfg::E_550;
  }
  rec.Basic->InitCatId = catId;
  // The initial origin set here has a lasting effect: CatGradeUpReq refuses such a cat both as
  // target and as material.
  CreateCatParam p{
      .ConfigId = catId,
      .Token = {},
      .Uuid = NextCatUuid(rec),
      .Grade = 0,
      .Rarity = 1,
      .Level = 1,
      .Seed = static_cast<uint64_t>(random_util::Default().RandomInt64(0, int64_t{1} << 31)),
      .DebugFromType = cfg::FromType_Init,
      .CatFromType = E_CatFromType_Initial};
  auto& cat = AddCat(rec, p, true);
  rec.Cat->SelectedCatUuid = cat.UUID;
  selectedUuid = cat.UUID;
  // Idle gold counts from the moment the first cat arrives.
  rec.Cat->IdleInfo = FreshIdle(NowMs());
  SyncCatIdleInfo(rec);
  // Called last, because the idle manager computes its first tick from the LastAddTime set above.
  if (OnInitCatSelected) OnInitCatSelected(rec);
  return 0;
}

// Unknown uuids are logged and passed over while the rest are still marked as seen, so the result
// is 0 in all cases.
int32_t UserCatMgr::ViewCats(UserData& rec, std::span<const uint64_t> uuids) {
  for (uint64_t u : uuids) {
    if (auto* c = FindCat(rec, u)) {
      c->IsNew = false;
    } else {
      xlog::Warn("GetCat not found", rec.GameUUID, "catUuid", u);
    }
  }
  return 0;
}

int32_t UserCatMgr::SelectCat(UserData& rec, uint64_t uuid) {
  if (!FindCat(rec, uuid)) {
    xlog::WarnF("CSCatSelectReq cat not found uuid: {}  GameUUID: {}", uuid, rec.GameUUID);
    return cfg::E_1351;
  }
  rec.Cat->SelectedCatUuid = uuid;
  return 0;
}

// Checks the cat, the config, the maximum, the price row and the items in that order, then charges
// and raises the level. Each refusal returns before the level changes.
int32_t UserCatMgr::CatLevelUpReq(UserData& rec, uint64_t uuid) {
  auto* cat = FindCat(rec, uuid);
  if (!cat) {
    xlog::WarnF("CSCatLevelUpReq cat not found GameUUID: {}  catUuid: {}", rec.GameUUID, uuid);
    return cfg::E_1351;
  }
  auto data = cfg::CsvData();
  auto entry = cat->GetConfig();
  if (!data || !entry) {
    xlog::ErrorF("CSCatLevelUpReq cat config not found GameUUID: {}  catUuid: {}  configId: {}",
                 rec.GameUUID, uuid, cat->ConfigId);
    return cfg::E_550;
  }
  const auto& table = data->CatLevelUp;
  // Needed ahead of the price lookup, so that a cat at the top gets the code for maximum level and
  // not the one for missing config.
  if (cat->LevelOnChain >= table.MaxLevel) {
    xlog::WarnF("CSCatLevelUpReq cat level up max, GameUUID: {}  catUuid: {}  catLevel: {}",
                rec.GameUUID, uuid, cat->LevelOnChain);
    return cfg::E_1352;
  }
  // A missing price must not make the level free.
  int32_t group = entry->LevelUpGroupId;
  if (group < 1 || group > cfg::kCatLevelUpGroups ||
      !table.CatLevelUpCfgMap.contains(cat->LevelOnChain)) {
    xlog::ErrorF(
        "CSCatLevelUpReq cat level up cost not found, GameUUID: {}  catUuid: {}  catLevel: {}  "
        "group: {}",
        rec.GameUUID, uuid, cat->LevelOnChain, group);
    return cfg::E_550;
  }
  // The ids and counts are parallel lists. An empty id list in an existing row means a level
  // without cost, which skips both the check and the charge.
  auto [ids, counts] = table.GetByCurrentLevelAndGroup(cat->LevelOnChain, group);
  // An unset item seam counts as not enough: without the item manager, a level that has a price
  // cannot be had.
  bool enough =
      ids.empty() || (item_seam::IsItemListEnough && item_seam::IsItemListEnough(rec, ids, counts));
  if (!enough) {
    xlog::WarnF(
        "CSCatLevelUpReq cat level up item not enough, GameUUID: {}  catUuid: {}  catLevel: {}",
        rec.GameUUID, uuid, cat->LevelOnChain);
    return cfg::E_1200;
  }
  // Charged before the level is raised, so a failed charge leaves the cat as it was.
  if (!ids.empty() && !(item_seam::CostItems && item_seam::CostItems(rec, ids, counts, true))) {
    xlog::ErrorF(
        "CSCatLevelUpReq cat level up cost failed, GameUUID: {}  catUuid: {}  catLevel: {}",
        rec.GameUUID, uuid, cat->LevelOnChain);
    return cfg::E_1200;
  }
  ++cat->LevelOnChain;
  SyncCatListByUUID(rec, std::array{uuid}, net_proto::Update);
  return 0;
}

// Uses up other cats of the same config to raise one cat by a grade. All checks run over the whole
// material list before the first deletion, so a refused request costs the player nothing.
int32_t UserCatMgr::CatGradeUpReq(UserData& rec, uint64_t uuid,
                                  std::span<const uint64_t> materials) {
  auto* target = FindCat(rec, uuid);
  if (!target) {
    xlog::WarnF("CSCatGradeUpReq cat not found GameUUID: {}  catUuid: {}", rec.GameUUID, uuid);
    return cfg::E_1351;
  }
  const int32_t grade = target->GradeOnChain;
  if (target->CatFromType == E_CatFromType_Initial) {
    xlog::WarnF("CSCatGradeUpReq cat is init cat,GameUUID: {}  catUuid: {}  catGrade: {}",
                rec.GameUUID, uuid, grade);
    return cfg::E_1353;
  }
  auto data = cfg::CsvData();
  int32_t maxGrade = data ? data->CatLevelUp.MaxGrade : 5;
  if (grade >= maxGrade) {
    xlog::WarnF("CSCatGradeUpReq cat grade up max,GameUUID: {}  catUuid: {}  catGrade: {}",
                rec.GameUUID, uuid, grade);
    return cfg::E_1353;
  }
  auto entry = target->GetConfig();
  // The grade is the index into the price list: going from grade 0 to 1 costs element 0. The range
  // test keeps a grade beyond a short list from reading past its end.
  if (!entry || grade < 0 || grade >= static_cast<int32_t>(entry->UpgradeCostNumList.size())) {
    xlog::ErrorF("CSCatGradeUpReq cat config not found,GameUUID: {}  catUuid: {}  catGrade: {}",
                 rec.GameUUID, uuid, grade);
    return cfg::E_550;
  }
  const int64_t need = entry->UpgradeCostNumList[grade];
  const uint64_t selected = rec.Cat->SelectedCatUuid;
  // The selected cat may not be used up, or SelectedCatUuid would name a cat that no longer
  // exists.
  if (std::ranges::find(materials, selected) != materials.end()) {
    xlog::WarnF("CSCatGradeUpReq res cat is selected,GameUUID: {}  catUuid: {}  catGrade: {}",
                rec.GameUUID, uuid, grade);
    return cfg::E_1354;
  }
  // A target among its own materials would be deleted before it could be raised.
  if (std::ranges::find(materials, uuid) != materials.end()) {
    xlog::WarnF("CSCatGradeUpReq res cat is self,GameUUID: {}  catUuid: {}  catGrade: {}",
                rec.GameUUID, uuid, grade);
    return cfg::E_550;
  }
  // A uuid sent twice would count twice towards the price but be deleted once.
  if (std::set<uint64_t>(materials.begin(), materials.end()).size() != materials.size()) {
    xlog::WarnF("CSCatGradeUpReq res cat uuid not unique,GameUUID: {}  catUuid: {}  catGrade: {}",
                rec.GameUUID, uuid, grade);
    return cfg::E_550;
  }
  int64_t offered = 0;
  for (uint64_t m : materials) {
    auto* mat = FindCat(rec, m);
    if (!mat) {
      xlog::WarnF("CSCatGradeUpReq res cat not found,GameUUID: {}  resCatUuid: {}  catGrade: {}",
                  rec.GameUUID, m, grade);
      return cfg::E_550;
    }
    auto me = mat->GetConfig();
    if (!me) {
      xlog::ErrorF(
          "CSCatGradeUpReq res cat config not found,GameUUID: {}  resCatUuid: {}  configId: {}",
          rec.GameUUID, m, mat->ConfigId);
      return cfg::E_550;
    }
    // The price is met by this sum, not by the number of cats, since the worth of a material
    // depends on its grade.
    offered += me->ToResCount(mat->GradeOnChain);
  }
  // The sum has to match exactly, with no change given: for a need of 3, an offer of 4 returns
  // E_1357 and an offer of 2 returns E_1358.
  if (offered != need) {
    if (IsDev()) {
      xlog::ErrorF(
          "CSCatGradeUpReq res cat count not match,GameUUID: {}  catUuid: {}  needCount: {}, "
          "countInMsg: {} ",
          rec.GameUUID, uuid, need, offered);
    } else {
      xlog::WarnF(
          "CSCatGradeUpReq res cat count not match,GameUUID: {}  catUuid: {}  needCount: {}, "
          "countInMsg: {} ",
          rec.GameUUID, uuid, need, offered);
    }
    return offered > need ? cfg::E_1357 : cfg::E_1358;
  }
  for (uint64_t m : materials) {
    auto* mat = FindCat(rec, m);
    if (!mat) {
      xlog::WarnF("CSCatGradeUpReq res cat not found,GameUUID: {}  resCatUuid: {}  catGrade: {}",
                  rec.GameUUID, m, grade);
      return cfg::E_1351;
    }
    // Compares the config ids, so a cat of another kind is refused even when the sum is right.
    if (mat->ConfigId != target->ConfigId) {
      xlog::WarnF(
          "CSCatGradeUpReq res cat grade not match,GameUUID: {}  resCatUuid: {}  catGrade: {}",
          rec.GameUUID, m, grade);
      return cfg::E_1355;
    }
    if (mat->CatFromType == E_CatFromType_Initial) {
      xlog::WarnF("CSCatGradeUpReq res cat is init cat,GameUUID: {}  resCatUuid: {}  catGrade: {}",
                  rec.GameUUID, m, grade);
      return cfg::E_1355;
    }
  }
  // From here on the request goes through. target and the material pointers are stale once the
  // list shrinks, while uuid, a plain copy, stays usable.
  DeleteCatByUuidList(rec, materials, true);
  // Deleting shifted the list: find the target again.
  if (auto* t = FindCat(rec, uuid)) GradeUp(rec, *t, true);
  return 0;
}

}  // namespace user_cat_mgr
}  // namespace game::mgrs
