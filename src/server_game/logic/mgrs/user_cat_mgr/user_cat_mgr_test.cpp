/*
 * Exercises the cat manager against hand-built config tables, a fake item store and a recorder for
 * outgoing messages. The fixture installs these through global hooks before each test and takes
 * most of them down afterwards, so the manager runs its real code on one in-memory player record.
 * Tests create cats silently, call a request or refresh, then compare the returned code, the
 * stored record, the remaining items and the order of pushes. The expected numbers follow from the
 * small tables below, so changing a table value means recomputing the cases that use it.
 */
#include "server_game/logic/mgrs/user_cat_mgr/user_cat_mgr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cfg/cfg_data.h"
#include "cfg/error_code.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_kit/xlog.h"

namespace game::mgrs::user_cat_mgr {
namespace {

constexpr uint32_t kGold = 2000002;
constexpr uint32_t kFish = 2000021;
constexpr uint32_t kCatA = 101;         // group 1, grade costs 2,3,4,5,6
constexpr uint32_t kCatB = 102;         // group 1
// It is on the initial-choice list and has a cat row, so only its level-up group can make a
// request on it fail.
constexpr uint32_t kBadGroupCat = 103;  // level-up group 9
constexpr uint32_t kLoneCat = 104;      // in no collection, not an initial choice

std::shared_ptr<cfg::CatEntry> MakeCat(uint32_t id, int32_t group) {
  auto e = std::make_shared<cfg::CatEntry>();
  e->Id = id;
  e->LevelUpGroupId = group;
  e->ProsperityBase = 100;
  e->ProsperityGrowth = 10;
  e->GoldAddBase = 50;
  e->GoldAddGrowth = 5;
  e->GoldIdleBase = 7;
  e->GoldIdleGrowth = 3;
  // Entry g is the price of leaving grade g, counted in grade-0 cats. A cat's own worth is 1 plus
  // the prices already paid, so a grade-2 cat is worth 1 + 2 + 3 = 6. Five entries make grade 5
  // the highest.
  e->UpgradeCostNumList = {2, 3, 4, 5, 6};
  e->UpgradeProsperityGrowthList = {1000, 2000};  // shorter than the grades: the rest count 0
  // Entry g - 1 belongs to grade g and stands alone rather than adding up: grade 2 gives 22, not
  // 33.
  e->UpgradeGoldAddGrowthPercentList = {11, 22, 33, 44, 55};
  return e;
}

// Tables: levels 1 and 3 have prices, level 2 has none; the highest level is 4.
void InstallTables() {
  auto data = cfg::NewDataStc("", nullptr);
  for (auto [id, group] : {std::pair{kCatA, 1}, {kCatB, 1}, {kBadGroupCat, 9}, {kLoneCat, 2}}) {
    data->Cat.CatCfgMap[id] = MakeCat(id, group);
  }
  auto level = [](int32_t lv, std::vector<uint32_t> ids, std::vector<int64_t> counts) {
    auto e = std::make_shared<cfg::CatLevelUpEntry>();
    e->Level = lv;
    // The vector is moved into group 2 and then copied into group 1, so both groups carry the same
    // price. Groups 3 to 5 stay empty.
    e->LevelUpGroup1ItemIdList = e->LevelUpGroup2ItemIdList = std::move(ids);
    e->LevelUpGroup1ItemCountList = e->LevelUpGroup2ItemCountList = std::move(counts);
    return e;
  };
  data->CatLevelUp.CatLevelUpCfgMap[1] = level(1, {kGold}, {10});
  // One id named twice: the needs must be summed before testing.
  data->CatLevelUp.CatLevelUpCfgMap[3] = level(3, {kGold, kFish, kGold}, {6, 1, 6});
  data->CatLevelUp.MaxLevel = 4;
  auto manual = std::make_shared<cfg::CatManualEntry>();
  manual->Id = 7;
  // Kept out of id order so that the collection level can't depend on which member is listed or
  // owned first.
  manual->ManualCatList = {kCatB, kCatA};
  // The bonus lists are indexed by collection level starting at 0, so three entries cover levels 0
  // to 2.
  manual->ProsperityAddList = {100, 200, 300};
  manual->GoldWalkAddList = {1, 2, 3};
  // One entry shorter than the other lists: level 2 has no idle time bonus and must read as 0
  // instead of running past the end.
  manual->IdleTimeAddList = {60000, 120000};
  manual->DiceRecoveryTimeReduceList = {500, 1000, 1500};
  data->CatManual.CatManualCfgMap[7] = manual;
  // The second id is a valid choice, which lets a test show that a repeat selection is refused for
  // being a repeat.
  data->Property.Property1001_CatIdList = {kCatA, kBadGroupCat, 999};  // 999 has no row
  cfg::SetCsvData(data);
}

// The item store as the cat manager sees it: all-or-nothing, needs summed per id.
struct FakeItems {
  std::map<uint32_t, int64_t> held;
  // Makes the spend fail although the check passes, to reach the path where the two disagree.
  bool failSpend = false;

  bool Enough(item_seam::Ids ids, item_seam::Counts counts) const {
    std::map<uint32_t, int64_t> need;
    // Summing first matters when an id repeats: 6 + 6 gold needs 12, while testing each entry
    // alone would accept a holding of 6.
    for (size_t i = 0; i < ids.size(); ++i) need[ids[i]] += counts[i];
    for (auto [id, n] : need) {
      auto it = held.find(id);
      // An id that isn't held counts as 0, so a zero need still passes.
      if ((it == held.end() ? 0 : it->second) < n) return false;
    }
    return true;
  }
  bool Cost(item_seam::Ids ids, item_seam::Counts counts) {
    // The whole cost is tested before the first subtraction, so a refusal leaves the holdings
    // untouched.
    if (failSpend || !Enough(ids, counts)) return false;
    for (size_t i = 0; i < ids.size(); ++i) held[ids[i]] -= counts[i];
    return true;
  }
};

class CatMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTables();
    // A fixed clock lets tests compare stored times for equality.
    Ctx().nowMs = [] { return int64_t{1'700'000'000'000}; };
    item_seam::IsItemListEnough = [this](UserData&, item_seam::Ids ids, item_seam::Counts c) {
      return items.Enough(ids, c);
    };
    item_seam::CostItems = [this](UserData&, item_seam::Ids ids, item_seam::Counts c, bool) {
      return items.Cost(ids, c);
    };
    // Returning false stands for a player who can't be reached; nothing is recorded then.
    // Otherwise the message goes into both lists, in sending order.
    Ctx().push = [this](uint64_t, const net_proto::CSMsg& m) {
      if (offline) return false;
      pushes.push_back(m.body().body_oneof_case());
      pushed.push_back(m);
      return true;
    };
    rec.GameUUID = 42;
    Ins.InitUser(rec);
    // Comes after InitUser because emplace replaces whatever Basic held. The counter stores the
    // last uuid given out, so the first cat gets 1001.
    rec.Basic.emplace().UuidInfo.emplace().CurCatUuid = 1000;
  }
  void TearDown() override {
    // The hooks capture this fixture, so they must be cleared before it is destroyed or a later
    // call would use a dead object.
    item_seam::IsItemListEnough = nullptr;
    item_seam::CostItems = nullptr;
    Ctx().push = nullptr;
    cfg::SetCsvData(nullptr);
  }

  // A game-made cat with the next uuid.
  uint64_t Give(uint32_t configId, int32_t grade = 0, int32_t level = 1, int32_t from = 10) {
    CreateCatParam p;
    p.ConfigId = configId;
    p.Uuid = Ins.NextCatUuid(rec);
    p.Grade = grade;
    p.Rarity = 1;
    p.Level = level;
    p.CatFromType = from;
    // Added without a push, so the recorded messages come from the call under test. Tests keep the
    // uuid rather than the reference, since later adds and deletes may move cats in the list.
    return Ins.AddCat(rec, p, false).UUID;
  }
  // The uuid must be owned: the result is dereferenced without a null check.
  UserCatData& Cat(uint64_t uuid) { return *Ins.GetCat(rec, uuid); }

  UserData rec;
  FakeItems items;
  bool offline = false;
  // Message kinds alone, for comparing order. Some tests clear this list but not the full messages
  // below, so after a clear the indexes of the two no longer match.
  std::vector<net_proto::CSMsgBody::BodyOneofCase> pushes;
  std::vector<net_proto::CSMsg> pushed;
};

using Body = net_proto::CSMsgBody;

TEST_F(CatMgrTest, UuidsStartAt1001WhateverTheSourceAndAreNeverReused) {
  uint64_t a = Give(kCatA);
  uint64_t b = Give(kCatB);
  EXPECT_EQ(a, 1001u);
  EXPECT_EQ(b, 1002u);
  // Deletes the newest cat on purpose: a scheme taking the highest owned uuid plus one would hand
  // out 1002 again.
  Ins.DeleteCatByUuidList(rec, std::array{b}, false);
  EXPECT_EQ(Give(kCatB), 1003u);
}

TEST_F(CatMgrTest, InitialCatOnceAndOnlyFromTheList) {
  struct Case {
    std::string name;
    uint32_t catId;
    int32_t want;
  };
  // Both rows run on the same record, so a refusal must leave no trace that could affect the next
  // attempt.
  for (const Case& c : std::vector<Case>{{"not in the property list", kCatB, cfg::E_550},
                                         {"listed but without a cat row", 999, cfg::E_550}}) {
    uint64_t uuid = 0;
    EXPECT_EQ(Ins.SelectInitCat(rec, c.catId, uuid), c.want) << c.name;
    EXPECT_TRUE(rec.Cat->CatList.empty()) << c.name;
    EXPECT_EQ(rec.Basic->InitCatId, 0u) << c.name;
  }
  bool started = false;
  OnInitCatSelected = [&](UserData&) { started = true; };
  uint64_t uuid = 0;
  ASSERT_EQ(Ins.SelectInitCat(rec, kCatA, uuid), 0);
  // The callback is global and captures a local by reference, so it is cleared before the test
  // ends.
  OnInitCatSelected = nullptr;
  EXPECT_TRUE(started);
  EXPECT_EQ(uuid, 1001u);
  EXPECT_EQ(rec.Cat->SelectedCatUuid, 1001u);
  EXPECT_EQ(rec.Basic->InitCatId, kCatA);
  const auto& cat = rec.Cat->CatList.at(0);
  EXPECT_EQ(cat.CatFromType, E_CatFromType_Initial);
  EXPECT_EQ(cat.DebugFrom, cfg::FromType_Init) << "stored with the tables' initial-grant source";
  // The numbers stored in the record, pinned once: a changed constant would
  // change what older records mean.
  EXPECT_EQ(cat.CatFromType, 1);
  EXPECT_EQ(cat.DebugFrom, 7u);
  EXPECT_EQ(cat.LevelOnChain, 1);
  EXPECT_EQ(cat.GradeOnChain, 0);
  EXPECT_EQ(cat.RarityOnChain, 1);
  EXPECT_TRUE(cat.IsNew);
  // The seed stays below 2^31, so it also fits a non-negative signed 32-bit integer.
  EXPECT_LT(cat.Seed, uint64_t{1} << 31);
  // An added cat: the collection push comes before the cat's push.
  EXPECT_EQ(pushes, (std::vector{Body::kMscSyncCatManualInfo, Body::kMscSyncCatData,
                                 Body::kMscSyncCatIdleInfo}));
  EXPECT_EQ(rec.Cat->IdleInfo->LastAddTime, Ctx().nowMs());

  // This cat would be a valid first choice, so the earlier selection is what refuses it.
  EXPECT_EQ(Ins.SelectInitCat(rec, kBadGroupCat, uuid), cfg::E_1111);
  EXPECT_EQ(rec.Cat->CatList.size(), 1u);
}

TEST_F(CatMgrTest, LevelUpRefusalsChangeNothing) {
  uint64_t lv1 = Give(kCatA);
  uint64_t lv2 = Give(kCatA, 0, 2);  // level 2 has no price row
  uint64_t lv3 = Give(kCatA, 0, 3);  // price names gold twice: 12 gold and a fish
  uint64_t atMax = Give(kCatA, 0, 4);
  uint64_t badGroup = Give(kBadGroupCat);
  uint64_t noRow = Give(kCatB);
  // Done on the stored cat because the id has no row in the tables. It must directly follow the
  // Give above, as it edits the last cat in the list.
  rec.Cat->CatList.back().ConfigId = 555;  // its row went away in a reload
  struct Case {
    std::string name;
    uint64_t uuid;
    int64_t gold, fish;
    bool failSpend;
    int32_t want;
  };
  // Every row but the two item shortages has ample stock, so the named reason decides the code. In
  // the repeated-id row 11 gold covers each 6 but not the 12 together. In the last row the check
  // passes and the spend is refused, so the level may change only after the spend succeeds.
  const std::vector<Case> cases = {
      {"not owned", 9999, 100, 10, false, cfg::E_1351},
      {"at the highest level", atMax, 100, 10, false, cfg::E_1352},
      {"no price for the level", lv2, 100, 10, false, cfg::E_550},
      {"group outside 1-5", badGroup, 100, 10, false, cfg::E_550},
      {"cat row gone", noRow, 100, 10, false, cfg::E_550},
      {"too few items", lv1, 9, 0, false, cfg::E_1200},
      {"an id named twice needs its sum", lv3, 11, 1, false, cfg::E_1200},
      {"the spend itself fails", lv1, 100, 10, true, cfg::E_1200},
  };
  for (const auto& c : cases) {
    items.held = {{kGold, c.gold}, {kFish, c.fish}};
    items.failSpend = c.failSpend;
    pushes.clear();
    // Copied for each row after the setup edits, so any change to any cat or to the collection
    // shows up in the comparison.
    auto before = *rec.Cat;
    EXPECT_EQ(Ins.CatLevelUpReq(rec, c.uuid), c.want) << c.name;
    EXPECT_EQ(*rec.Cat, before) << c.name;
    EXPECT_EQ(items.held[kGold], c.gold) << c.name;
    EXPECT_TRUE(pushes.empty()) << c.name;
  }
}

TEST_F(CatMgrTest, LevelUpSpendsThePriceAndPushesOnlyTheCat) {
  uint64_t lv1 = Give(kCatA);
  uint64_t lv3 = Give(kCatA, 0, 3);
  // Exactly the two prices together: 10 gold for level 1, then 12 gold and one fish for level 3.
  // Both holdings must end at 0.
  items.held = {{kGold, 22}, {kFish, 1}};
  auto manualBefore = rec.Cat->ManualInfo;
  ASSERT_EQ(Ins.CatLevelUpReq(rec, lv1), 0);
  ASSERT_EQ(Ins.CatLevelUpReq(rec, lv3), 0);
  EXPECT_EQ(Cat(lv1).LevelOnChain, 2);
  EXPECT_EQ(Cat(lv3).LevelOnChain, 4);
  EXPECT_EQ(items.held[kGold], 0);
  EXPECT_EQ(items.held[kFish], 0);
  // The collection level comes from grades, so a level-up leaves it alone and sends no collection
  // push.
  EXPECT_EQ(rec.Cat->ManualInfo, manualBefore);
  EXPECT_EQ(pushes, (std::vector{Body::kMscSyncCatData, Body::kMscSyncCatData}));
  EXPECT_EQ(pushed.back().body().msc_sync_cat_data().update_type(), net_proto::Update);
  // The cat is now at level 4, which also has no price row, and the gold is gone. Getting this
  // code shows that the level limit is tested before price and stock.
  EXPECT_EQ(Ins.CatLevelUpReq(rec, lv3), cfg::E_1352);
}

TEST_F(CatMgrTest, GradeUpChecksRunInOrder) {
  uint64_t selected = Give(kCatA, 0, 1, E_CatFromType_Initial);
  rec.Cat->SelectedCatUuid = selected;
  uint64_t target = Give(kCatA);  // grade 0: needs 2
  uint64_t a = Give(kCatA);
  uint64_t b = Give(kCatA);
  uint64_t worth6 = Give(kCatA, 2);  // 1 + 2 + 3
  uint64_t other = Give(kCatB);
  // Grade 5 has used up all five prices, so there is no next grade to buy.
  uint64_t maxed = Give(kCatA, 5);
  // Separate from the selected cat, so the ban on initial materials is tested without the
  // selected-cat check getting in first.
  uint64_t initialMat = Give(kCatA, 0, 1, E_CatFromType_Initial);
  uint64_t target2 = Give(kCatA, 2);  // grade 2: needs 4
  struct Case {
    std::string name;
    uint64_t target;
    std::vector<uint64_t> materials;
    int32_t want;
  };
  // Rows that break two rules fix the order of checks: the selected cat is reported before the
  // target being its own material, and the count before the kind of cat. Two grade-0 cats are
  // worth exactly the 2 that grade 0 needs, so the rows offering the target or the same cat twice
  // would pass on count alone and must be caught by uuid.
  const std::vector<Case> cases = {
      {"target not owned", 9999, {a, b}, cfg::E_1351},
      {"initial target", selected, {a, b}, cfg::E_1353},
      {"target at the highest grade", maxed, {a, b}, cfg::E_1353},
      {"selected cat offered, target too", target, {target, selected}, cfg::E_1354},
      {"target offered", target, {target, a}, cfg::E_550},
      {"duplicate material", target, {a, a}, cfg::E_550},
      {"unknown material", target, {a, 9999}, cfg::E_550},
      {"worth more than needed", target, {worth6}, cfg::E_1357},
      {"worth less than needed", target, {a}, cfg::E_1358},
      {"wrong cat, but the count is checked first", target, {other}, cfg::E_1358},
      {"wrong cat", target, {a, other}, cfg::E_1355},
      {"initial material", target, {a, initialMat}, cfg::E_1355},
      {"graded material counts its whole cost", target2, {worth6}, cfg::E_1357},
      {"graded materials sum", target2, {a, b}, cfg::E_1358},
  };
  for (const auto& c : cases) {
    auto before = *rec.Cat;
    pushes.clear();
    EXPECT_EQ(Ins.CatGradeUpReq(rec, c.target, c.materials), c.want) << c.name;
    EXPECT_EQ(*rec.Cat, before) << c.name;
    EXPECT_TRUE(pushes.empty()) << c.name;
  }
}

TEST_F(CatMgrTest, GradeUpConsumesMaterialsAndPushesCatsBeforeTheCollection) {
  uint64_t target = Give(kCatA);
  uint64_t a = Give(kCatA);
  uint64_t b = Give(kCatA);
  Give(kCatB);  // completes the collection at grade 0
  ASSERT_EQ(rec.Cat->ManualInfo->ManualIdToLevel.at(7), 0);
  // The target reaches grade 1, but the other member is still at grade 0, so the collection stays
  // at level 0 and no collection push follows.
  ASSERT_EQ(Ins.CatGradeUpReq(rec, target, std::vector{a, b}), 0);
  EXPECT_EQ(Cat(target).GradeOnChain, 1);
  EXPECT_EQ(rec.Cat->CatList.size(), 2u);
  EXPECT_EQ(pushes, (std::vector{Body::kMscSyncCatData, Body::kMscSyncCatData}));
  // The deletion goes out first, then the updated target. Both materials share one message.
  EXPECT_EQ(pushed[0].body().msc_sync_cat_data().update_type(), net_proto::Delete);
  ASSERT_EQ(pushed[0].body().msc_sync_cat_data().cat_list_size(), 2);
  EXPECT_EQ(pushed[0].body().msc_sync_cat_data().cat_list(0).config_id(), 0u);  // uuid only
  EXPECT_EQ(pushed[1].body().msc_sync_cat_data().update_type(), net_proto::Update);

  // Deleting a member's only cat drops the collection back to -1: the
  // collection push follows the deletion push.
  pushes.clear();
  // The last cat left is the collection's other member; removing it leaves that member unowned.
  uint64_t bUuid = rec.Cat->CatList.back().UUID;
  Ins.DeleteCatByUuidList(rec, std::array{bUuid}, true);
  EXPECT_EQ(pushes, (std::vector{Body::kMscSyncCatData, Body::kMscSyncCatManualInfo}));
  EXPECT_EQ(rec.Cat->ManualInfo->ManualIdToLevel.at(7), -1);
}

TEST_F(CatMgrTest, CollectionLevelIsTheLowestGradeOnceEveryMemberIsOwned) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, int32_t>> cats;  // config id, grade
    int32_t level;
    int64_t walkGold, diceReduce, idleMs;
  };
  // The level is the minimum over members of each member's best grade. In the last row the best
  // grades are 2 and 2, giving level 2 and the third bonus entries; the cat outside the collection
  // has no effect. A level of -1 means incomplete and gives no bonus, unlike level 0, which
  // already pays the first entries.
  const std::vector<Case> cases = {
      {"nothing owned", {}, -1, 0, 0, 0},
      {"one member missing, whichever is listed first", {{kCatA, 2}}, -1, 0, 0, 0},
      {"the other member missing", {{kCatB, 2}}, -1, 0, 0, 0},
      {"both at grade 0 count from level 0", {{kCatA, 2}, {kCatB, 0}}, 0, 1, 500, 60000},
      {"best cat of each member",
       {{kCatA, 1}, {kCatA, 2}, {kCatB, 2}, {kLoneCat, 0}},
       2,
       3,
       1500,
       0},
  };
  for (const auto& c : cases) {
    UserData r;
    Ins.InitUser(r);
    for (auto [id, grade] : c.cats) {
      CreateCatParam p;
      p.ConfigId = id;
      p.Uuid = Ins.NextCatUuid(r);
      p.Grade = grade;
      Ins.AddCat(r, p, false);
    }
    // Needed for the row with no cats, where no AddCat has run.
    Ins.RefreshCatManual(r, false);
    EXPECT_EQ(r.Cat->ManualInfo->ManualIdToLevel.at(7), c.level) << c.name;
    EXPECT_EQ(Ins.AttrGetManualWalkGold(r), c.walkGold) << c.name;
    EXPECT_EQ(Ins.AttrGetManualDiceRecoverIntervalMSReduce(r), c.diceReduce) << c.name;
    EXPECT_EQ(Ins.AttrGetManualIdleRecoverTimeLimitMS(r), c.idleMs) << c.name;  // short list: 0
  }
}

TEST_F(CatMgrTest, RefreshReportsAndPushesOnlyAChange) {
  Give(kCatA);
  pushes.clear();
  // Adding the cat already stored -1 for the incomplete collection, so recomputing finds nothing
  // new.
  EXPECT_FALSE(Ins.RefreshCatManual(rec, true));
  EXPECT_TRUE(pushes.empty());
  rec.Cat->ManualInfo->ManualIdToLevel[99] = 3;  // a collection the table dropped
  EXPECT_TRUE(Ins.RefreshCatManual(rec, true));
  EXPECT_EQ(pushes, std::vector{Body::kMscSyncCatManualInfo});
  EXPECT_FALSE(rec.Cat->ManualInfo->ManualIdToLevel.contains(99));
}

TEST_F(CatMgrTest, CatAttributes) {
  struct Case {
    std::string name;
    uint32_t configId;
    int32_t level, grade;
    int64_t walk, percent, prosperity, idle;
  };
  // Base values grow by level - 1 steps: level 3 gives 50 + 2 * 5 = 60 walk gold, 100 + 2 * 10 =
  // 120 prosperity and 7 + 2 * 3 = 13 idle gold. Grade 2 adds 2000 prosperity, its own entry and
  // not the sum. Grade 4 lies past the two prosperity entries, so it adds 0 while its percent is
  // still 44.
  const std::vector<Case> cases = {
      {"new cat", kCatA, 1, 0, 50, 0, 100, 7},
      {"levelled", kCatA, 3, 0, 60, 0, 120, 13},
      {"graded", kCatA, 1, 2, 50, 22, 2100, 7},
      {"grade past a short list", kCatA, 1, 4, 50, 44, 100, 7},
      {"row gone", 555, 3, 2, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The cat is not in a player record: these attributes depend on its own fields and the tables
    // alone.
    UserCatData cat;
    cat.ConfigId = c.configId;
    cat.LevelOnChain = c.level;
    cat.GradeOnChain = c.grade;
    EXPECT_EQ(Ins.AttrGetCatWalkGold(cat), c.walk) << c.name;
    EXPECT_EQ(Ins.AttrGetCatWalkGoldAddPercent(cat), c.percent) << c.name;
    EXPECT_EQ(Ins.AttrGetCatProsperity(cat), c.prosperity) << c.name;
    EXPECT_EQ(Ins.AttrGetCatIdleGold(cat), c.idle) << c.name;
  }
  Give(kCatA, 0, 3);
  Give(kCatB);
  EXPECT_EQ(Ins.AttrGetAllCatIdleGold(rec), 13 + 7);
  EXPECT_EQ(Ins.AttrGetAllCatProsperity(rec), 120 + 100);
}

TEST_F(CatMgrTest, ViewAndSelect) {
  uint64_t a = Give(kCatA);
  uint64_t b = Give(kCatB);
  // An unknown uuid is skipped and the known one is still marked as seen, whereas selecting an
  // unknown cat is refused.
  EXPECT_EQ(Ins.ViewCats(rec, std::vector<uint64_t>{b, 9999}), 0);
  EXPECT_TRUE(Cat(a).IsNew);
  EXPECT_FALSE(Cat(b).IsNew);
  EXPECT_EQ(Ins.SelectCat(rec, 9999), cfg::E_1351);
  EXPECT_EQ(rec.Cat->SelectedCatUuid, 0u);
  EXPECT_EQ(Ins.SelectCat(rec, b), 0);
  EXPECT_EQ(rec.Cat->SelectedCatUuid, b);
}

TEST_F(CatMgrTest, OfflinePlayerKeepsTheCatAndSeesItInTheNextInitialPacket) {
  offline = true;
  CreateCatParam p;
  p.ConfigId = kCatB;
  p.Uuid = Ins.NextCatUuid(rec);
  p.Level = 1;
  // Asks for a push, unlike the helper, so the failed send is really attempted; the cat must be
  // stored regardless.
  Ins.AddCat(rec, p, true);
  EXPECT_TRUE(pushes.empty());
  offline = false;
  User user;
  // A copy of the record as it stands now, so it must be taken after the cat is added.
  user.MyUserData = std::make_shared<UserData>(rec);
  Ins.SendInitPak(user);
  ASSERT_EQ(pushes, std::vector{Body::kMscInitCatInfo});
  const auto& init = pushed[0].body().msc_init_cat_info().user_cat_data();
  ASSERT_EQ(init.cat_list_size(), 1);
  EXPECT_EQ(init.cat_list(0).uuid(), p.Uuid);
  EXPECT_EQ(init.cat_manual_info().manual_id_to_level().at(7), -1);
}

TEST_F(CatMgrTest, UpgradeFillsMissingParts) {
  UserData r;
  Ins.UpgradeUserData(r);
  ASSERT_TRUE(r.Cat && r.Cat->IdleInfo && r.Cat->ManualInfo);
  EXPECT_EQ(r.Cat->IdleInfo->LastGotTime, Ctx().nowMs());
  // Removes two parts while the cat data itself stays, so the second upgrade must fill the gaps
  // without rebuilding the whole and losing the selected uuid.
  r.Cat->IdleInfo.reset();
  r.Cat->ManualInfo.reset();
  r.Cat->SelectedCatUuid = 5;
  Ins.UpgradeUserData(r);
  EXPECT_TRUE(r.Cat->IdleInfo && r.Cat->ManualInfo);
  EXPECT_EQ(r.Cat->SelectedCatUuid, 5u);
}

}  // namespace
}  // namespace game::mgrs::user_cat_mgr
