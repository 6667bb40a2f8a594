// The item store, the cat manager and the board bound together, on the sample
// tables, for an online player whose connection keeps every message in order.
#include "server_game/logic/mgrs/mgr_seams/mgr_seams.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cfg/cfg_data.h"
#include "cfg/cfg_test_util.h"
#include "cfg/error_code.h"
#include "server_game/logic/mgrs/user_cat_mgr/user_cat_mgr.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/mgrs/user_map_mgr/user_map_mgr.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/recording_agent_for_test.h"

namespace game::mgrs::mgr_seams {
namespace {

using Body = net_proto::CSMsgBody;

// Sample tables: a new player holds 100 diamonds, 1000 gold, dice and 10 of
// 2000004; initial cat 1100001 levels in group 1 (100 gold at level 1),
// 1100003 in group 3 (300 gold and one 2000004); the first map draws with
// 2000006 (one per draw) from a pool of cats and items.
constexpr uint32_t kDiamond = 2000001;
constexpr uint32_t kGold = 2000002;
constexpr uint32_t kDice = 2000003;
constexpr uint32_t kLevelItem = 2000004;
constexpr uint32_t kDrawItem = 2000006;
constexpr uint32_t kGroup1Cat = 1100001;
constexpr uint32_t kGroup3Cat = 1100003;
constexpr int64_t kNow = 1'700'000'000'000;

using SentAgent = game::testing::RecordingAgent;

// Runs the real managers against one online player. The record is built anew in SetUp, while the
// hooks stay bound for the whole life of the fixture object.
class BoundManagers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded once and shared by the tests of this fixture; TearDown only takes the tables out of
    // use.
    static auto tables = cfg::LoadDataStc(cfg::testing::SampleCsvDir(), cfg::testing::SampleMaps());
    cfg::SetCsvData(tables);
    // Kept so that TearDown can put the former context back after the fixed clock is no longer
    // wanted.
    savedCtx = Ctx();
    GameContext ctx;
    ctx.nowMs = [] { return kNow; };
    ctx.isDev = [] { return false; };
    SetCtx(ctx);
    rec = std::make_shared<UserData>();
    rec->GameUUID = 91;
    // A new player as the login creates one.
    user_item_mgr::Ins.InitUser(*rec);
    user_cat_mgr::Ins.InitUser(*rec);
    user_map_mgr::Ins.InitUser(*rec);
    user = std::make_shared<User>();
    user->GameUUID = rec->GameUUID;
    user->MyUserData = rec;
    user->Agent = agent;
    // Puts the player online under uuid 91, with the recording agent as the connection that Sent()
    // reads.
    struct_data::OnlineUsersMap[rec->GameUUID] = user;
  }
  // Also called in the middle of a test that needs a new player for each case.
  void TearDown() override {
    struct_data::OnlineUsersMap.clear();
    SetCtx(savedCtx);
    cfg::SetCsvData(nullptr);
  }

  int64_t Held(uint32_t id) { return user_item_mgr::Ins.GetItemCount(*rec, id); }
  // Selects the cat through the real manager, then forgets the messages so far, so that Sent()
  // shows only what the tested action pushes.
  uint64_t ChooseInitialCat(uint32_t id) {
    uint64_t uuid = 0;
    EXPECT_EQ(user_cat_mgr::Ins.SelectInitCat(*rec, id, uuid), 0);
    agent->sent.clear();
    return uuid;
  }
  std::vector<Body::BodyOneofCase> Sent() const {
    std::vector<Body::BodyOneofCase> out;
    for (const auto& m : agent->sent) out.push_back(m.body().body_oneof_case());
    return out;
  }

  // A member rather than a local of SetUp: the hooks stay bound through repeated TearDown and
  // SetUp calls, and are put back when the fixture is destroyed.
  ScopedSeams seams;
  GameContext savedCtx;
  std::shared_ptr<SentAgent> agent = std::make_shared<SentAgent>();
  std::shared_ptr<UserData> rec;
  std::shared_ptr<User> user;
};

// Where the roll lands is not fixed here, so the test compares the store with the reward the
// response reports instead of with a set amount.
TEST_F(BoundManagers, RollSpendsARealDieAndPaysIntoTheStoreAfterTheDicePush) {
  ChooseInitialCat(kGroup1Cat);
  const int64_t gold = Held(kGold);
  const int64_t dice = Held(kDice);
  ASSERT_GT(dice, 0);

  net_proto::SCMapRollRsp rsp;
  ASSERT_EQ(user_map_mgr::MapRoll(*rec, {}, rsp), 0);

  EXPECT_EQ(Held(kDice), dice - 1);
  int64_t paid = 0;
  // Gold may be listed in more than one entry, so the entries are added up before the comparison.
  for (const auto& p : rsp.display_reward().list()) {
    if (p.configid() == kGold) paid += p.count();
  }
  EXPECT_GT(paid, 0);
  EXPECT_EQ(Held(kGold), gold + paid);
  // The die is pushed first, then the rewards.
  ASSERT_EQ(Sent(), (std::vector{Body::kMscSyncItem, Body::kMscSyncItem}));
  EXPECT_TRUE(agent->sent[0].body().msc_sync_item().item_map().contains(kDice));
  // No gold in the first message shows that the spend and the reward were not merged into one
  // push.
  EXPECT_FALSE(agent->sent[0].body().msc_sync_item().item_map().contains(kGold));
  EXPECT_TRUE(agent->sent[1].body().msc_sync_item().item_map().contains(kGold));
}

TEST_F(BoundManagers, RollWithoutDiceIsRefusedByTheStoresCount) {
  ChooseInitialCat(kGroup1Cat);
  // Spends the whole stock without a push, leaving a count of zero for the roll to find.
  ASSERT_TRUE(user_item_mgr::Ins.CostItem(*rec, kDice, Held(kDice), false));
  const auto before = rec->Map->CurrentIdx;
  net_proto::SCMapRollRsp rsp;
  EXPECT_EQ(user_map_mgr::MapRoll(*rec, {}, rsp), cfg::E_1300);
  // A refused roll must not move the player either.
  EXPECT_EQ(rec->Map->CurrentIdx, before);
  EXPECT_EQ(Held(kDice), 0);
}

// Each case takes items away, asks for one level and compares what is left. In "gold short", 1000
// - 901 leaves 99 against a price of 100. In "second item short" the 300 gold is there but the
// level item is not, and the gold must stay at 1000: the whole price is tested before anything is
// spent.
TEST_F(BoundManagers, PricedCatLevelUpSpendsRealItems) {
  struct Case {
    const char* name;
    uint32_t cat;
    std::vector<std::pair<uint32_t, int64_t>> take;  // spent beforehand to make it short
    int32_t code;
    std::vector<std::pair<uint32_t, int64_t>> after;  // held afterwards
  };
  const std::vector<Case> cases = {
      {"one item", kGroup1Cat, {}, 0, {{kGold, 900}, {kLevelItem, 10}}},
      {"two items", kGroup3Cat, {}, 0, {{kGold, 700}, {kLevelItem, 9}}},
      {"gold short", kGroup1Cat, {{kGold, 901}}, cfg::E_1200, {{kGold, 99}, {kLevelItem, 10}}},
      {"second item short",
       kGroup3Cat,
       {{kLevelItem, 10}},
       cfg::E_1200,
       {{kGold, 1000}, {kLevelItem, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown has to come first: a second SetUp on its own would save the test's context as
    // savedCtx and lose the former one.
    TearDown();
    SetUp();
    const uint64_t uuid = ChooseInitialCat(c.cat);
    for (auto [id, n] : c.take) ASSERT_TRUE(user_item_mgr::Ins.CostItem(*rec, id, n, false));
    EXPECT_EQ(user_cat_mgr::Ins.CatLevelUpReq(*rec, uuid), c.code);
    for (auto [id, n] : c.after) EXPECT_EQ(Held(id), n) << id;
    // The level rises from 1 to 2 only when the price was paid.
    EXPECT_EQ(user_cat_mgr::Ins.GetCat(*rec, uuid)->LevelOnChain, c.code == 0 ? 2 : 1);
    if (c.code == 0) {
      // The spend's push, then the cat's.
      EXPECT_EQ(Sent(), (std::vector{Body::kMscSyncItem, Body::kMscSyncCatData}));
    } else {
      EXPECT_TRUE(agent->sent.empty());
    }
  }
}

TEST_F(BoundManagers, BuildingLevelUpSpendsRealGold) {
  ChooseInitialCat(kGroup1Cat);
  const auto& buildings = rec->Map->BuildingContainer->BuildingList;
  ASSERT_FALSE(buildings.empty());
  // Copied out, because the level-up changes the building list that this reference looks into.
  const uint32_t id = buildings.front().ID;
  auto row = cfg::CsvData()->MapBuilding.Get(id);
  ASSERT_TRUE(row);
  // Guards the sample data: with another item as the price, the gold comparison below would prove
  // nothing.
  ASSERT_EQ(row->LevelUpRequestItemId, kGold);
  const int64_t gold = Held(kGold);

  net_proto::SCMapBuildingLevelUpRsp rsp;
  ASSERT_EQ(user_map_mgr::MapBuildingLevelUp(*rec, id, rsp), 0);
  EXPECT_EQ(Held(kGold), gold - row->LevelUpRequestItemCount);
  // The building is found under the next id after the level-up, so a level is a change of id.
  EXPECT_TRUE(user_map_mgr::Ins.GetBuilding(*rec, rsp.next_building_id()));
  EXPECT_EQ(Sent(), (std::vector{Body::kMscSyncItem}));

  // Too little gold: refused, nothing spent, nothing raised.
  const int64_t left = Held(kGold);
  ASSERT_TRUE(user_item_mgr::Ins.CostItem(*rec, kGold, left, false));
  // Read again from the list, since the first level-up replaced an id. Finding the same id after
  // the refusal shows the building was not raised.
  const uint32_t other = rec->Map->BuildingContainer->BuildingList.front().ID;
  EXPECT_EQ(user_map_mgr::MapBuildingLevelUp(*rec, other, rsp), cfg::E_1100);
  EXPECT_TRUE(user_map_mgr::Ins.GetBuilding(*rec, other));
}

TEST_F(BoundManagers, DrawSpendsRealItemsAndCreatesRealCats) {
  ChooseInitialCat(kGroup1Cat);
  // An empty text means success. Six draw items are added without a push, so five draws must leave
  // one and the first recorded message is still the spend.
  ASSERT_TRUE(user_item_mgr::Ins
                  .AddItem(*rec, cfg::FromType_GM, kDrawItem, 6, kNow, false)
                  .empty());
  const size_t catsBefore = rec->Cat->CatList.size();
  // Diamonds must stay the same, which shows that the draw was paid with draw items alone.
  const int64_t diamonds = Held(kDiamond);

  net_proto::SCDrawRsp rsp;
  ASSERT_EQ(user_map_mgr::Draw(*rec, 5, kNow, rsp), 0);
  EXPECT_EQ(Held(kDrawItem), 1);
  EXPECT_EQ(Held(kDiamond), diamonds);
  ASSERT_EQ(rsp.reward_list_size(), 5);
  std::vector<uint32_t> drawnCats;
  for (const auto& r : rsp.reward_list()) {
    // Only cats are collected, in reward order; the other rewards do not add to the cat list.
    if (r.list(0).type() == common_struct_data::PropTypeCat) drawnCats.push_back(r.list(0).configid());
  }
  ASSERT_EQ(rec->Cat->CatList.size(), catsBefore + drawnCats.size());
  // Raised before each comparison, so the first drawn cat must have 1002, the next 1003, without
  // gaps.
  uint64_t uuid = 1001;  // the initial cat's
  for (size_t i = 0; i < drawnCats.size(); ++i) {
    // New cats are expected behind the existing ones, in the order of the rewards.
    const auto& cat = rec->Cat->CatList[catsBefore + i];
    EXPECT_EQ(cat.ConfigId, drawnCats[i]);
    EXPECT_EQ(cat.UUID, ++uuid);
    EXPECT_EQ(cat.CatFromType, E_CatFromType_CreateInGame);
    EXPECT_EQ(cat.DebugFrom, cfg::FromType_Draw);
    EXPECT_EQ(cat.LevelOnChain, 1);
  }
  // Every drawn cat reaches the client as an added cat.
  const auto sent = Sent();
  // One message per drawn cat; a draw without cats must give none.
  EXPECT_EQ(static_cast<size_t>(std::ranges::count(sent, Body::kMscSyncCatData)), drawnCats.size());
  EXPECT_EQ(sent.front(), Body::kMscSyncItem);  // the spend comes first
}

// Tests that bind must leave the hooks as they found them.
TEST(ScopedSeams, PutsBackWhatWasThere) {
  // These hold only while no earlier test in the process left its hooks bound, so a leak from the
  // fixture above would show here.
  ASSERT_FALSE(user_map_mgr::item_seam::CostItem);
  ASSERT_FALSE(bridge::AddCat);
  {
    ScopedSeams seams;
    EXPECT_TRUE(user_map_mgr::item_seam::CostItem);
    EXPECT_TRUE(user_cat_mgr::item_seam::CostItems);
    EXPECT_TRUE(bridge::AddCat);
  }
  EXPECT_FALSE(user_map_mgr::item_seam::CostItem);
  EXPECT_FALSE(user_cat_mgr::item_seam::CostItems);
  EXPECT_FALSE(bridge::AddCat);
}

}  // namespace
}  // namespace game::mgrs::mgr_seams
