/*
 * Runs the walk, event, building, next-map and draw requests against a small hand-made
 * configuration and checks the reply, the player record and the item movements together. For each
 * test the fixture publishes fresh tables, binds the item and broadcast hooks to in-memory fakes
 * and gives the player one selected cat, so expected amounts can be worked out by hand. The
 * table-driven tests put the record into a state, call a request and compare what changed,
 * including that a refusal changes nothing. Hooks and tables are process-wide, so setup must come
 * before the first request and teardown must release them.
 */
#include "server_game/logic/mgrs/user_map_mgr/user_map_mgr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cfg/cfg_data.h"
#include "cfg/error_code.h"
#include "server_game/logic/mgrs/user_cat_mgr/user_cat_mgr.h"
#include "server_game/msg_mgr/game_context.h"

namespace game::mgrs::user_map_mgr {
namespace {

constexpr uint32_t kDiamond = 2000001;
constexpr uint32_t kCat = 101;
constexpr uint32_t kRareCat = 105;
constexpr uint32_t kBoard = 1;        // six grids in a ring, three buildings, finished at level 2
constexpr uint32_t kDoneBoard = 2;    // no buildings: finished at once, no next map
constexpr uint32_t kBrokenBoard = 3;  // its second grid points nowhere

// Each grid's index is its position in the vector, paired with its config id and the indices it
// leads to. Next indices are not checked here, which lets a test build a chain that leads to a
// grid that does not exist. Walking starts at index 0. Finish type 1 is the default, and the
// caller may override it.
std::shared_ptr<cfg::MapEntry> MakeMap(
    uint32_t id, std::vector<std::pair<uint32_t, std::vector<int32_t>>> grids) {
  auto m = std::make_shared<cfg::MapEntry>();
  m->Id = id;
  for (int32_t i = 0; i < static_cast<int32_t>(grids.size()); ++i) {
    auto g = std::make_shared<proto_struct_common::MapGridData>();
    g->set_index(i);
    g->set_config_id(grids[i].first);
    for (int32_t n : grids[i].second) g->add_next_index_list(n);
    m->GridMapIndexToProtoData[i] = g;
  }
  m->BirthGridIndexList = {0};
  m->FinishConditionType = 1;
  return m;
}

// Builds a complete table set in code, except for the building rows, and publishes it
// process-wide. Tests may alter the published set, because the next SetUp replaces it with a new
// one. The process id in the directory name keeps test processes running in parallel from
// overwriting each other's file.
void InstallTables() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("board_tables_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto data = cfg::NewDataStc(dir.string(), nullptr);
  auto grid = [&](uint32_t id, int32_t type, int32_t building) {
    auto g = std::make_shared<cfg::MapGridEntry>();
    g->Id = id;
    g->GridType = type;
    g->GridBuildingType = building;
    data->MapGrid.Datas[id] = g;
  };
  grid(1, 1, 0);
  grid(12, 12, 0);
  grid(13, 13, 0);
  // Grids 20 to 22 carry building types 100, 200 and 300, which is how a board gets its buildings.
  // Type 400 has table rows but no grid, so it appears only when a test places it by hand.
  grid(20, 2, 100);
  grid(21, 2, 200);
  grid(22, 2, 300);
  // Buildings are looked up by type and level, an index the table's own
  // loader builds: load them from a file.
  std::ofstream(dir / "map_building.csv")
      << "ID,building_type,group,level,sequence,level_up_request_item,level_up_request_num,"
         "building_output_item_list,building_output_item_list,building_output_num_list,"
         "building_output_num_list,prosperity\n"
         "id,type,group,level,sequence,item,num,out,,num,,prosperity\n"
         "1000,100,1,0,1,2000002,10,2000021,2000002,1,3,0\n"
         "1001,100,1,1,1,2000002,10,,,,,0\n"
         "1002,100,1,2,1,2000002,10,,,,,0\n"
         "2000,200,1,0,2,2000002,10,,,,,0\n"
         "2001,200,1,1,2,2000002,10,,,,,0\n"
         "2002,200,1,2,2,2000002,10,,,,,0\n"
         "4000,400,1,0,0,2000002,10,,,,,0\n"
         "3000,300,2,0,1,2000002,10,,,,,0\n"
         "3001,300,2,1,1,2000002,10,,,,,0\n"
         "3002,300,2,2,1,2000002,10,,,,,0\n";
  // The temporary stream above is closed at the end of its statement, so the rows are on disk
  // before the loader reads them. The directory can be removed only after this call.
  data->MapBuilding.DoInitStep1(*data);
  std::filesystem::remove_all(dir);
  // Indices 0 to 5 form a ring, the last leading back to 0, so a position can be predicted modulo
  // 6. Index 2 is the one grid here whose landing opens an event.
  auto board = MakeMap(kBoard, {{1, {1}}, {20, {2}}, {12, {3}}, {21, {4}}, {1, {5}}, {22, {0}}});
  board->NextMapId = kDoneBoard;
  board->BasicOutputItemIdList = {ItemID_Gold, kDiamond};
  board->BasicOutputItemCountList = {5, 2};
  // The board counts as finished once its three buildings are all at level 2, which is also the
  // highest level in the building rows.
  board->FinishConditionParam = 2;
  board->MapDrawPoolId = 7;
  data->Map.Datas[kBoard] = board;
  data->Map.Datas[kDoneBoard] = MakeMap(kDoneBoard, {{1, {1}}, {13, {0}}});
  // Index 1 leads to 9, which has no grid, so the first step from index 0 works and the second
  // fails.
  auto broken = MakeMap(kBrokenBoard, {{1, {1}}, {1, {9}}});
  broken->FinishConditionType = 0;  // never finished
  data->Map.Datas[kBrokenBoard] = broken;
  data->Map.FirstMapId = kBoard;
  // The number of dice faces thrown per roll: two, so a roll moves 2 to 12 steps while spending
  // one dice item.
  data->Property.Property1101 = 2;

  auto cat = [&](uint32_t id, int32_t rarity) {
    auto c = std::make_shared<cfg::CatEntry>();
    c->Id = id;
    c->Rarity = rarity;
    c->LevelUpGroupId = 1;
    // With base 50 and growth 5 a level 3 cat yields 50 + 5 * (3 - 1) = 60. The percent list is
    // indexed by grade, so grade 1 takes the first entry, 10.
    c->GoldAddBase = 50;
    c->GoldAddGrowth = 5;
    c->UpgradeGoldAddGrowthPercentList = {10, 20, 30, 40, 50};
    auto name = std::make_shared<cfg::TextEntry>();
    name->IDStr = "cat_name_" + std::to_string(id);
    c->Name = name;
    data->Cat.CatCfgMap[id] = c;
  };
  cat(kCat, 1);
  cat(kRareCat, 5);

  auto draw = std::make_shared<cfg::DrawEntry>();
  // The id matches the board's draw pool id, so a draw goes from the current board to row 7, then
  // to reward pool 70.
  draw->ID = 7;
  draw->RewardPoolId = 70;
  draw->ItemConsumeId = kDiamond;
  draw->ItemConsumeCount = 10;
  draw->ItemConsume5Id = kDiamond;
  // Five draws have their own price of 45, not five times 10. The draw test relies on this
  // difference.
  draw->ItemConsume5Count = 45;
  data->Draw.DrawCfgMap[7] = draw;
  auto row = std::make_shared<cfg::RewardPoolEntry>();
  row->RewardPoolId = 70;
  row->RewardId = kRareCat;
  row->RewardType = 1;
  row->MinCount = 1;
  row->MaxCount = 1;
  row->Weight = 5;
  // With a single row in the pool, each pick must be the rare cat whatever the random number,
  // which makes the draw results exact.
  data->RewardPool.RewardPoolListGroup[70] = {row};
  auto tip = std::make_shared<cfg::TextInfoEntry>();
  tip->Id = TopTipIdRareCatDraw;
  auto tipText = std::make_shared<cfg::TextEntry>();
  tipText->IDStr = "tip_rare_cat";
  tip->Text = tipText;
  data->TopTip.Map[TopTipIdRareCatDraw] = tip;
  cfg::SetCsvData(data);
}

// The item store as the board sees it, with the order of spends and grants.
struct FakeItems {
  std::map<uint32_t, int64_t> held;
  // One text per operation in call order, such as "cost 2000003" or "grant", so a test can check
  // that the spend comes before the reward.
  std::vector<std::string> ops;
  // Keeps each granted list as it was passed, including pairs with a count of 0, which never reach
  // the held amounts.
  std::vector<std::vector<ItemPair>> grants;
};

// Owns the player, the fake item store and the captured broadcasts. The bound hooks capture this
// object, so they must not be called after it is gone.
class MapMgrTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Tables come first because initialising the player looks up the first map and its buildings
    // in them.
    InstallTables();
    Ctx().nowMs = [] { return int64_t{1'700'000'000'000}; };
    item_seam::GetItemCount = [this](UserData&, uint32_t id) { return items.held[id]; };
    item_seam::CostItem = [this](UserData&, uint32_t id, int64_t n, bool) {
      // Follows the all-or-nothing contract: with too few items nothing is deducted and no
      // operation is recorded.
      if (items.held[id] < n) return false;
      items.held[id] -= n;
      items.ops.push_back("cost " + std::to_string(id));
      return true;
    };
    item_seam::AddItemPairList = [this](UserData&, uint32_t, std::span<const ItemPair> pairs,
                                        int64_t, bool) {
      for (auto [id, n] : pairs) {
        if (n > 0) items.held[id] += n;
      }
      items.grants.emplace_back(pairs.begin(), pairs.end());
      items.ops.push_back("grant");
    };
    // Only logs the call; nothing is added to the held amounts and no cat is created in the
    // record.
    item_seam::AddAnyByType = [this](UserData&, uint32_t, int32_t type, uint32_t id, int64_t n,
                                     int64_t, bool) {
      items.ops.push_back("any " + std::to_string(type) + " " + std::to_string(id) + " " +
                          std::to_string(n));
    };
    BroadcastToGame = [this](const inner_proto::InnerMsg& m) { broadcasts.push_back(m); };
    Ctx().push = [](uint64_t, const net_proto::CSMsg&) { return true; };
    rec.GameUUID = 42;
    rec.Basic.emplace().Name = "Tama";
    user_cat_mgr::Ins.InitUser(rec);
    Ins.InitUser(rec);
    user_cat_mgr::CreateCatParam p;
    p.ConfigId = kCat;
    p.Uuid = 1001;
    p.Level = 3;  // 50 + 5 * 2 = 60 gold a step
    p.Grade = 1;  // +10 %
    user_cat_mgr::Ins.AddCat(rec, p, false);
    // The step reward includes the selected cat's gold, and a roll is refused without a selection,
    // so the default player has to have one.
    rec.Cat->SelectedCatUuid = 1001;
  }
  // Clears the globals that capture the fixture, so none of them points to a destroyed object
  // between tests. Calling it twice is fine, since it only assigns null.
  void TearDown() override {
    item_seam::GetItemCount = nullptr;
    item_seam::CostItem = nullptr;
    item_seam::AddItemPairList = nullptr;
    item_seam::AddAnyByType = nullptr;
    BroadcastToGame = nullptr;
    Ctx().push = nullptr;
    cfg::SetCsvData(nullptr);
  }
  // Replaces the list directly, skipping costs and level rules. Setting the id is enough to choose
  // a level, as each type and level has its own row: 1002 is type 100 at level 2.
  void SetBuildings(std::vector<uint32_t> ids) {
    auto& list = rec.Map->BuildingContainer->BuildingList;
    list.clear();
    for (uint32_t id : ids) list.emplace_back().ID = id;
  }
  // Returns ids in stored order, which matters because a raised building moves to the end of the
  // list.
  std::vector<uint32_t> BuildingIds() {
    std::vector<uint32_t> ids;
    for (const auto& b : rec.Map->BuildingContainer->BuildingList) ids.push_back(b.ID);
    return ids;
  }

  UserData rec;
  FakeItems items;
  std::vector<inner_proto::InnerMsg> broadcasts;
};

// Returns -1 when the id is absent, so a pair present with count 0 can be told apart from a
// missing one.
int64_t Count(const std::vector<ItemPair>& pairs, uint32_t id) {
  for (auto [i, n] : pairs) {
    if (i == id) return n;
  }
  return -1;
}

TEST_F(MapMgrTest, NewPlayerStartsOnTheFirstMapWithEveryBuildingAtLevelZero) {
  EXPECT_EQ(rec.Map->CurrentMapId, kBoard);
  EXPECT_EQ(rec.Map->CurrentIdx, 0);
  auto ids = BuildingIds();
  // Sorted so that the test does not depend on the order in which the buildings were created.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1000, 2000, 3000}));
  EXPECT_FALSE(Ins.IsMapFinished(rec));
}

// The 10 percent applies to the whole gold sum: 68 * 110 / 100 is 74.8, and the fraction is
// dropped. The one fish comes from building 1000, the diamonds from the board's basic output.
TEST_F(MapMgrTest, StepRewardAddsBuildingsCatAndGoldPercent) {
  auto pairs = GetWalkSingleStepReward(rec);
  // (5 basic + 3 building + 60 cat) * 110 / 100 = 74
  EXPECT_EQ(pairs.front(), (ItemPair{ItemID_Gold, 74}));
  EXPECT_EQ(Count(pairs, kDiamond), 2);
  EXPECT_EQ(Count(pairs, ItemID_Fish), 1);
  EXPECT_EQ(GetWalkSingleStepGoldCount(rec), 74);
}

// Faces are random, so twenty rolls check relations between reply, position and payment instead of
// fixed values. The position carries over from roll to roll, and an event left waiting at index 2
// does not block the next one.
TEST_F(MapMgrTest, RollWalksTheChainPaysGoldPerStepAndSpendsOneDie) {
  for (int i = 0; i < 20; ++i) {
    items = {};
    items.held[ItemID_Dice] = 3;
    const int32_t start = rec.Map->CurrentIdx;
    net_proto::SCMapRollRsp rsp;
    ASSERT_EQ(MapRoll(rec, std::vector<int32_t>{}, rsp), 0);
    ASSERT_EQ(rsp.num_list_size(), 2);
    int32_t steps = 0;
    for (int32_t f : rsp.num_list()) {
      EXPECT_GE(f, 1);
      EXPECT_LE(f, 6);
      steps += f;
    }
    EXPECT_EQ(rec.Map->CurrentIdx, (start + steps) % 6);
    EXPECT_EQ(rsp.dest_index(), rec.Map->CurrentIdx);
    const int32_t wantStatus =
        rec.Map->CurrentIdx == 2 ? E_MapGridEvent_WaitStart : E_MapGridEvent_None;
    EXPECT_EQ(rec.Map->CurrentGrid->EventStatus, wantStatus);
    EXPECT_EQ(items.held[ItemID_Dice], 2);
    // The dice push comes before the reward push.
    EXPECT_EQ(items.ops, (std::vector<std::string>{"cost 2000003", "grant"}));
    EXPECT_EQ(Count(items.grants.at(0), ItemID_Gold), 74 * steps);
    // Gold scales with the steps, but the diamonds are paid once per roll: 7 steps give 518 gold
    // and still 2 diamonds.
    EXPECT_EQ(Count(items.grants.at(0), kDiamond), 2);
    EXPECT_EQ(rsp.display_reward().list_size(), 3);
  }
}

TEST_F(MapMgrTest, ZeroDiceWalkNowhereButStillPayOnceAndSpend) {
  // Edits the published tables in place by casting away const. The change lasts until the next
  // SetUp publishes a new set.
  auto data = std::const_pointer_cast<cfg::DataStc>(cfg::CsvData());
  data->Property.Property1101 = 0;
  items.held[ItemID_Dice] = 1;
  net_proto::SCMapRollRsp rsp;
  ASSERT_EQ(MapRoll(rec, std::vector<int32_t>{}, rsp), 0);
  EXPECT_EQ(rsp.num_list_size(), 0);
  EXPECT_EQ(rec.Map->CurrentIdx, 0);
  EXPECT_EQ(items.held[ItemID_Dice], 0);
  // Zero steps give 74 * 0 gold, yet the pair is still in the grant; a missing pair would read as
  // -1.
  EXPECT_EQ(Count(items.grants.at(0), ItemID_Gold), 0);
  EXPECT_EQ(Count(items.grants.at(0), kDiamond), 2);
}

TEST_F(MapMgrTest, RollRefusalsComeBeforeAnySpend) {
  struct Case {
    std::string name;
    std::function<void(MapMgrTest&)> arrange;
    std::vector<int32_t> expect;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"no selected cat", [](MapMgrTest& t) { t.rec.Cat->SelectedCatUuid = 0; }, {}, cfg::E_1350},
      {"selected cat missing",
       [](MapMgrTest& t) { t.rec.Cat->SelectedCatUuid = 77; },
       {},
       cfg::E_500},
      {"six expected faces", [](MapMgrTest&) {}, {1, 2, 3, 4, 5, 6}, cfg::E_550},
      {"a face of 0", [](MapMgrTest&) {}, {0}, cfg::E_550},
      {"a face of 7", [](MapMgrTest&) {}, {3, 7}, cfg::E_550},
      {"no dice", [](MapMgrTest& t) { t.items.held[ItemID_Dice] = 0; }, {}, cfg::E_1300},
      {"map finished",
       [](MapMgrTest& t) {
         t.SetBuildings({1002, 2002, 3002});
       },
       {},
       cfg::E_1301},
      // A chain that breaks part way: neither the die nor the position go.
      {"walk fails",
       [](MapMgrTest& t) {
         // Two dice always move at least 2 steps, so every roll from index 0 hits the broken link.
         // This board has no finish condition, otherwise the empty building list would end in the
         // finished-map refusal instead.
         t.rec.Map->CurrentMapId = kBrokenBoard;
         t.SetBuildings({});
         // A status other than None makes it visible if a failing walk had already reset the grid.
         t.rec.Map->CurrentGrid->EventStatus = E_MapGridEvent_Running;
       },
       {},
       cfg::E_500},
  };
  for (const auto& c : cases) {
    // Runs again for each case, on top of the framework's own call, to undo what the previous case
    // did to the player. The fake store is not cleared here, so the dice are set afterwards.
    SetUp();
    items.held[ItemID_Dice] = 5;
    c.arrange(*this);
    // Read after the arrange step, since the case without dice changes the amount.
    const int64_t dice = items.held[ItemID_Dice];
    auto before = *rec.Map;
    net_proto::SCMapRollRsp rsp;
    EXPECT_EQ(MapRoll(rec, c.expect, rsp), c.want) << c.name;
    EXPECT_EQ(*rec.Map, before) << c.name;
    EXPECT_EQ(items.held[ItemID_Dice], dice) << c.name;
    EXPECT_TRUE(items.grants.empty()) << c.name;
    TearDown();
  }
}

// The status moves from waiting to running to finished, and only an accepted request moves it. A
// rejected value leaves the event running, so it can be finished later with a valid one.
TEST_F(MapMgrTest, GridEventStateMachine) {
  struct Case {
    std::string name;
    int32_t status;
    int request;  // 0 start, 1 finish kind 1, 2 finish kind 2
    int64_t value;
    int32_t want;
    int32_t after;
    // An id of 0 means that no grant is expected. Finishing with value 0 is still accepted and
    // must produce a grant of count 0.
    uint32_t grantedId;
    int64_t granted;
  };
  // One step's gold g is 74: kind 2 accepts 0..148 and pays at most 74.
  const std::vector<Case> cases = {
      {"start a waiting event", 1, 0, 0, 0, 2, 0, 0},
      {"start with nothing waiting", 0, 0, 0, cfg::E_1315, 0, 0, 0},
      {"start a running event", 2, 0, 0, cfg::E_1315, 2, 0, 0},
      {"finish before start", 1, 1, 10, cfg::E_1315, 1, 0, 0},
      {"finish twice", 3, 2, 10, cfg::E_1315, 3, 0, 0},
      {"fish capped", 2, 1, 7500, 0, 3, ItemID_Fish, 750},
      {"fish of 0", 2, 1, 0, 0, 3, ItemID_Fish, 0},
      {"fish too many", 2, 1, 7501, cfg::E_550, 2, 0, 0},
      {"fish negative", 2, 1, -1, cfg::E_550, 2, 0, 0},
      {"gold at twice one step pays one step", 2, 2, 148, 0, 3, ItemID_Gold, 74},
      {"gold below one step", 2, 2, 30, 0, 3, ItemID_Gold, 30},
      {"gold over twice one step", 2, 2, 149, cfg::E_550, 2, 0, 0},
  };
  for (const auto& c : cases) {
    items = {};
    rec.Map->CurrentGrid->EventStatus = c.status;
    net_proto::Reward shown;
    // One call per case: each row sets its own starting status, so the rows do not depend on each
    // other.
    int32_t got = c.request == 0   ? MapEventStart(rec)
                  : c.request == 1 ? MapEvent1Finished(rec, c.value, shown)
                                   : MapEvent2Finished(rec, c.value, shown);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(rec.Map->CurrentGrid->EventStatus, c.after) << c.name;
    if (c.grantedId != 0) {
      ASSERT_EQ(items.grants.size(), 1u) << c.name;
      EXPECT_EQ(items.grants[0], (std::vector<ItemPair>{{c.grantedId, c.granted}})) << c.name;
      ASSERT_EQ(shown.list_size(), 1) << c.name;
      EXPECT_EQ(shown.list(0).count(), c.granted) << c.name;
    } else {
      EXPECT_TRUE(items.grants.empty()) << c.name;
    }
  }
}

// A building may be at most one level ahead of the lowest on the whole board, across groups.
// Raising 2001 while 1000 is at level 0 would make it 2 against 0 and is refused; with all three
// at level 1, raising 3001 is allowed.
TEST_F(MapMgrTest, BuildingLevelRule) {
  struct Case {
    std::string name;
    std::vector<uint32_t> buildings;
    uint32_t raise;
    int64_t gold;
    int32_t want;
    std::vector<uint32_t> after;
  };
  const std::vector<Case> cases = {
      {"unknown building", {1000, 2001, 3001}, 9999, 100, cfg::E_1304, {1000, 2001, 3001}},
      {"no next level", {1002, 2001, 3002}, 1002, 100, cfg::E_1305, {1002, 2001, 3002}},
      {"cannot pay", {1000, 2000, 3000}, 1000, 9, cfg::E_1100, {1000, 2000, 3000}},
      {"would lead by two", {1000, 2001, 3001}, 2001, 100, cfg::E_1307, {1000, 2001, 3001}},
      {"catching up", {1000, 2001, 3001}, 1000, 100, 0, {2001, 3001, 1001}},
      {"all level: one may lead", {1001, 2001, 3001}, 3001, 100, 0, {1001, 2001, 3002}},
  };
  for (const auto& c : cases) {
    SetBuildings(c.buildings);
    items = {};
    items.held[ItemID_Gold] = c.gold;
    net_proto::SCMapBuildingLevelUpRsp rsp;
    EXPECT_EQ(MapBuildingLevelUp(rec, c.raise, rsp), c.want) << c.name;
    EXPECT_EQ(BuildingIds(), c.after) << c.name;
    EXPECT_EQ(items.held[ItemID_Gold], c.want == 0 ? c.gold - 10 : c.gold) << c.name;
    if (c.want == 0) {
      // The raised building is stored last, so the new id in the reply must equal the last id in
      // the list.
      EXPECT_EQ(rsp.next_building_id(), c.after.back()) << c.name;
    }
  }
}

// Each turn picks the group's lowest building, ties going to the lower sequence, and stops when
// that one cannot be raised. At least one raise makes the request succeed; none at all gives
// E_1305. The lead rule still counts other groups, so 3000 at level 0 stops group 1 at level 1.
TEST_F(MapMgrTest, LevelUpAllRaisesTheGroupsLowestUntilItMustStop) {
  struct Case {
    std::string name;
    std::vector<uint32_t> buildings;
    int32_t group;
    int64_t gold;
    int32_t want;
    std::vector<uint32_t> raised;
  };
  const std::vector<Case> cases = {
      // After both group-1 buildings reach 1, the next would lead group 2 by two.
      {"lowest level then sequence", {1000, 2000, 3000}, 1, 1000, 0, {1000, 2000}},
      {"until the money runs out", {1000, 2000, 3000}, 1, 10, 0, {1000}},
      {"up to the top level", {1001, 2001, 3000}, 2, 1000, 0, {3000, 3001}},
      // 4000 (level 0, first in sequence) has no next level; 1000 could move.
      {"lowest cannot move: no search for another",
       {1000, 4000, 2000, 3000},
       1,
       1000,
       cfg::E_1305,
       {}},
      {"group without buildings", {1000, 2000, 3000}, 9, 1000, cfg::E_1305, {}},
      {"nothing affordable", {1000, 2000, 3000}, 1, 0, cfg::E_1305, {}},
  };
  for (const auto& c : cases) {
    SetBuildings(c.buildings);
    items = {};
    items.held[ItemID_Gold] = c.gold;
    net_proto::SCMapBuildingLevelUpAllRsp rsp;
    EXPECT_EQ(MapBuildingLevelUpAll(rec, c.group, rsp), c.want) << c.name;
    // The reply lists the ids before each raise, so one building can appear at two levels: 3000
    // and then 3001.
    std::vector<uint32_t> raised(rsp.level_up_building_id_list().begin(),
                                 rsp.level_up_building_id_list().end());
    EXPECT_EQ(raised, c.raised) << c.name;
    EXPECT_EQ(items.held[ItemID_Gold], c.gold - 10 * static_cast<int64_t>(c.raised.size()))
        << c.name;
    if (c.want == 0) {
      EXPECT_EQ(rsp.building_info().building_list_size(), 3) << c.name;
    }
  }
}

// Raising 1001 to 1002 puts all three buildings at level 2 and finishes the map, so only one
// payment of 10 leaves the 1000 gold.
TEST_F(MapMgrTest, LevelUpAllStopsOnceTheMapIsFinished) {
  SetBuildings({1001, 2002, 3002});
  items.held[ItemID_Gold] = 1000;
  net_proto::SCMapBuildingLevelUpAllRsp rsp;
  ASSERT_EQ(MapBuildingLevelUpAll(rec, 1, rsp), 0);
  EXPECT_TRUE(rsp.is_map_finish());
  EXPECT_EQ(rsp.level_up_building_id_list_size(), 1);
  // A finished map takes no more turns.
  EXPECT_EQ(MapBuildingLevelUpAll(rec, 1, rsp), cfg::E_1305);
  EXPECT_EQ(items.held[ItemID_Gold], 990);
}

TEST_F(MapMgrTest, NextMapOnlyWhenFinished) {
  net_proto::SCMapGotoNextMapRsp rsp;
  EXPECT_EQ(MapGotoNextMap(rec, rsp), cfg::E_1302);
  EXPECT_EQ(rec.Map->CurrentMapId, kBoard);

  SetBuildings({1002, 2002, 3002});
  // Leaves the player away from the start with an event open, so the move has to reset both.
  rec.Map->CurrentIdx = 4;
  rec.Map->CurrentGrid->EventStatus = E_MapGridEvent_Running;
  // The roll is closed on a finished map.
  items.held[ItemID_Dice] = 1;
  net_proto::SCMapRollRsp roll;
  EXPECT_EQ(MapRoll(rec, std::vector<int32_t>{}, roll), cfg::E_1301);

  ASSERT_EQ(MapGotoNextMap(rec, rsp), 0);
  EXPECT_EQ(rec.Map->CurrentMapId, kDoneBoard);
  EXPECT_EQ(rec.Map->CurrentIdx, 0);
  EXPECT_EQ(rec.Map->CurrentGrid->EventStatus, E_MapGridEvent_None);
  // The new board has no building grids, so the old buildings must be gone and none take their
  // place.
  EXPECT_TRUE(BuildingIds().empty());
  EXPECT_EQ(rsp.user_map_data().current_map_id(), kDoneBoard);
  EXPECT_TRUE(rsp.user_map_data().is_finished());  // no buildings: finished at once

  // Being finished is not enough: this board names no next map, so the request is refused and the
  // player stays.
  EXPECT_EQ(MapGotoNextMap(rec, rsp), cfg::E_1303);
  EXPECT_EQ(rec.Map->CurrentMapId, kDoneBoard);
}

// Only 1 and 5 are valid draw counts, and each is paid with one price up front. With 50 diamonds
// five draws leave 50 - 45 = 5, while 44 is one short and changes nothing.
TEST_F(MapMgrTest, DrawsPayOnceAndAnnounceEveryRareCat) {
  struct Case {
    std::string name;
    int32_t times;
    int64_t diamonds;
    int32_t want;
    int64_t left;
  };
  const std::vector<Case> cases = {
      {"one", 1, 10, 0, 0},
      {"five", 5, 50, 0, 5},
      {"two is not a draw", 2, 100, cfg::E_550, 100},
      {"cannot pay five", 5, 44, cfg::E_1200, 44},
  };
  for (const auto& c : cases) {
    items = {};
    broadcasts.clear();
    items.held[kDiamond] = c.diamonds;
    net_proto::SCDrawRsp rsp;
    EXPECT_EQ(Draw(rec, c.times, 123, rsp), c.want) << c.name;
    EXPECT_EQ(items.held[kDiamond], c.left) << c.name;
    const int picks = c.want == 0 ? c.times : 0;
    ASSERT_EQ(rsp.reward_list_size(), picks) << c.name;
    // One broadcast per rare cat, not one per request: five picks of a rarity 5 cat give five.
    EXPECT_EQ(broadcasts.size(), static_cast<size_t>(picks)) << c.name;
    for (int i = 0; i < picks; ++i) {
      EXPECT_EQ(rsp.reward_list(i).list(0).configid(), kRareCat) << c.name;
      EXPECT_EQ(rsp.reward_list(i).list(0).count(), 1) << c.name;
    }
    if (picks > 0) {
      // The text is sent as a key with two parameters in fixed order, the player's name and then
      // the cat's name key.
      const auto& text = broadcasts[0].body().sync_game_global_top_tip().text();
      EXPECT_EQ(text.value(), "tip_rare_cat");
      ASSERT_EQ(text.params_size(), 2);
      EXPECT_EQ(text.params(0).value(), "Tama");
      EXPECT_EQ(text.params(1).value(), "cat_name_105");
    }
  }
}

}  // namespace
}  // namespace game::mgrs::user_map_mgr
