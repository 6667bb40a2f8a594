// The item requests and pushes, through a connection that keeps what it is sent.
#include <gtest/gtest.h>

#include "cfg/cfg_data.h"
#include "cfg/cfg_test_util.h"
#include "cfg/error_code.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/recording_agent_for_test.h"

namespace game::mgrs::user_item_mgr {
namespace {

// Fixed start time in milliseconds, so expected recovery times can be written as exact sums.
constexpr int64_t kHandlerNow = 1'700'000'000'000;
// Must equal the dice recovery interval that the sample tables yield, because the expected next
// times below are built from it.
constexpr int64_t kHandlerInterval = 300'000;

using SentAgent = game::testing::RecordingAgent;

// Puts one player online with a recording agent, so a test can call the manager directly and then
// compare both the stored data and the messages sent.
class ItemRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the sample tables load once for the whole run; SetCsvData still installs them
    // again before each test.
    static auto tables = cfg::LoadDataStc(cfg::testing::SampleCsvDir(), cfg::testing::SampleMaps());
    cfg::SetCsvData(tables);
    GameContext ctx;
    // Reads the fixture's now on every call, so a test moves the clock by assigning to that
    // member.
    ctx.nowMs = [this] { return now; };
    ctx.isDev = [] { return false; };
    SetCtx(ctx);
    rec = std::make_shared<UserData>();
    rec->GameUUID = 91;
    rec->Item.emplace();
    user = std::make_shared<User>();
    user->GameUUID = rec->GameUUID;
    user->MyUserData = rec;
    user->Agent = agent;
    user->CurrentOptSequence = 7;
    // Pushes look the player up here by GameUUID; without this entry SyncItemCount and
    // TryAddAndSyncRewardNotice would send nothing.
    struct_data::OnlineUsersMap[rec->GameUUID] = user;
  }
  void TearDown() override { struct_data::OnlineUsersMap.clear(); }
  // Writes the entry straight into the list, bypassing addItem, so that set-up causes no push,
  // trigger or clamp.
  void Hold(uint32_t id, int64_t n) { rec->Item->ItemList.push_back({id, n, false, {}}); }

  int64_t now = kHandlerNow;
  std::shared_ptr<SentAgent> agent = std::make_shared<SentAgent>();
  std::shared_ptr<UserData> rec;
  std::shared_ptr<User> user;
  UserItemMgr& mgr = Ins;
};

TEST_F(ItemRequests, PurchaseTable) {
  // 2000004: 500 diamonds per 1000 units; 2000005: 1000 per 1000; 2000002 is not for sale.
  struct Case {
    const char* name;
    uint32_t id;
    int64_t n;
    int64_t diamonds;
    bool ok;
    int64_t diamondsAfter;
    int64_t boughtAfter;
  };
  // Price is units times cost per 1000, rounded up: one unit at 500 gives (500 + 999) / 1000 = 1,
  // so 5 diamonds become 4. Six units at 1000 cost 6, one more than the 5 held.
  const Case cases[] = {
      {"one unit rounds up", 2000004, 1, 5, true, 4, 1},
      {"exact price", 2000005, 5, 5, true, 0, 5},
      {"one short", 2000005, 6, 5, false, 5, 0},
      {"zero count", 2000005, 0, 5, false, 5, 0},
      {"negative count", 2000005, -1, 5, false, 5, 0},
      {"above the bound", 2000005, 1'000'000'001, 2'000'000'000, false, 2'000'000'000, 0},
      {"at the bound", 2000005, 1'000'000'000, 1'000'000'000, true, 0, 1'000'000'000},
      {"not for sale", 2000002, 1, 5, false, 5, 0},
      {"no such item", 1234567, 1, 5, false, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Items and messages are cleared per case, since the cases share one player and the message
    // count is checked exactly.
    rec->Item->ItemList.clear();
    agent->sent.clear();
    Hold(ItemID_Diamond, c.diamonds);
    net_proto::CSBuyItemByDiamondReq req;
    req.set_item_id(c.id);
    req.set_item_count(c.n);
    EXPECT_EQ(mgr.OnBuyItemByDiamond(*user, req), c.ok);
    EXPECT_EQ(mgr.GetItemCount(*rec, ItemID_Diamond), c.diamondsAfter);
    EXPECT_EQ(mgr.GetItemCount(*rec, c.id), c.boughtAfter);
    ASSERT_FALSE(agent->sent.empty());
    const auto& last = agent->sent.back();
    EXPECT_EQ(last.head().sequence(), 7u);
    if (c.ok) {
      EXPECT_TRUE(last.body().has_msc_buy_item_by_diamond_rsp());
      ASSERT_EQ(agent->sent.size(), 3u);  // the spend's push, the grant's push, the reply
      // When the price takes the last diamond the entry is erased, yet the push must still name
      // the id with count 0.
      EXPECT_EQ(agent->sent[0].body().msc_sync_item().item_map().at(ItemID_Diamond).count(),
                c.diamondsAfter);
      EXPECT_EQ(agent->sent[1].body().msc_sync_item().item_map().at(c.id).count(), c.boughtAfter);
    } else {
      EXPECT_EQ(last.head().error_code(), cfg::E_550 * 2);
      EXPECT_EQ(agent->sent.size(), 1u);
    }
  }
}

TEST_F(ItemRequests, ViewClearsNewOnHeldIdsOnly) {
  rec->Item->ItemList.push_back({2000002, 1, true, {}});
  rec->Item->ItemList.push_back({2000005, 1, true, {}});
  net_proto::CSItemViewReq req;
  req.add_item_id_list(2000005);
  // An id the player does not hold must be skipped, neither failing the request nor creating an
  // entry.
  req.add_item_id_list(1234567);
  EXPECT_TRUE(mgr.OnItemView(*user, req));
  EXPECT_TRUE(rec->Item->ItemList[0].IsNew);
  EXPECT_FALSE(rec->Item->ItemList[1].IsNew);
  EXPECT_EQ(rec->Item->ItemList.size(), 2u);
  ASSERT_EQ(agent->sent.size(), 1u);
  EXPECT_TRUE(agent->sent[0].body().has_msc_item_view_rsp());
  EXPECT_EQ(agent->sent[0].head().sequence(), 7u);
}

TEST_F(ItemRequests, SyncOfRemovedEntryAndDiceTime) {
  Hold(2000002, 3);
  Hold(ItemID_Dice, 50);
  ASSERT_TRUE(mgr.CostItem(*rec, 2000002, 3, true));
  ASSERT_TRUE(mgr.CostItem(*rec, ItemID_Dice, 1, true));
  ASSERT_EQ(agent->sent.size(), 2u);
  // Spending all 3 erased the entry, so the client learns of the removal from a count of 0.
  const auto& gone = agent->sent[0].body().msc_sync_item().item_map().at(2000002);
  EXPECT_EQ(gone.count(), 0);
  EXPECT_FALSE(gone.is_new());
  const auto& dice = agent->sent[1].body().msc_sync_item().item_map().at(ItemID_Dice);
  EXPECT_EQ(dice.count(), 49);
  // Dropping from 50 to 49 starts the recovery clock, and the push already carries the new time
  // because costItem starts it before syncing.
  EXPECT_EQ(dice.next_recover_time(), kHandlerNow + kHandlerInterval);
}

TEST_F(ItemRequests, NoticeToOnlinePlayerIsPushedWithTheStoredOnes) {
  rec->RewardNotice.emplace();
  common_struct_data::RewardNoticeData old;
  old.CreateTime = 1;
  rec->RewardNotice->RewardNoticeList.push_back(old);
  common_struct_data::RewardNoticeData fresh;
  fresh.CreateTime = 2;
  // With the player online the list goes out whole, oldest first, and is then emptied, so nothing
  // is sent twice.
  mgr.TryAddAndSyncRewardNotice(*rec, fresh);
  EXPECT_TRUE(rec->RewardNotice->RewardNoticeList.empty());
  ASSERT_EQ(agent->sent.size(), 1u);
  const auto& list = agent->sent[0].body().msc_sync_reward_notice().list();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].create_time(), 1);
  EXPECT_EQ(list[1].create_time(), 2);
}

TEST_F(ItemRequests, InitialPacketCarriesItemsAndEmptiesNotices) {
  Hold(2000002, 3);
  Hold(ItemID_Dice, 10);
  rec->Item->AutoRecoverInfo = struct_data::ItemAutoRecoverInfo{kHandlerNow + 5};
  rec->RewardNotice.emplace().RewardNoticeList.emplace_back();
  mgr.SendInitPak(*user);
  ASSERT_EQ(agent->sent.size(), 1u);
  const auto& init = agent->sent[0].body().msc_init_item_info();
  ASSERT_EQ(init.user_item_data().item_list_size(), 2);
  EXPECT_EQ(init.user_item_data().item_list(0).id(), 2000002u);
  EXPECT_EQ(init.user_item_data().item_list(0).next_recover_time(), 0);
  EXPECT_EQ(init.user_item_data().item_list(1).next_recover_time(), kHandlerNow + 5);
  EXPECT_EQ(init.reward_notice_list_size(), 1);
  EXPECT_TRUE(rec->RewardNotice->RewardNoticeList.empty());
}

TEST_F(ItemRequests, RecoveryTickRunsOnlyWhileOnline) {
  Hold(ItemID_Dice, 40);
  rec->Item->AutoRecoverInfo = struct_data::ItemAutoRecoverInfo{kHandlerNow};
  // Running exactly at the due time gives k = (0 + 300000) / 300000 = 1, so one dice is added and
  // the next time moves on by one interval.
  RunnableForRecoverDice(rec->GameUUID).Run(kHandlerNow);
  EXPECT_EQ(mgr.GetItemCount(*rec, ItemID_Dice), 41);
  EXPECT_EQ(rec->Item->AutoRecoverInfo->DiceNextRecoverTime, kHandlerNow + kHandlerInterval);
  ASSERT_EQ(agent->sent.size(), 1u);  // the dice push

  struct_data::OnlineUsersMap.clear();
  // Due again, but offline: the tick changes nothing and leaves the stored next time for the login
  // refresh.
  RunnableForRecoverDice(rec->GameUUID).Run(kHandlerNow + kHandlerInterval);
  EXPECT_EQ(mgr.GetItemCount(*rec, ItemID_Dice), 41);

  // Back online later: the login refresh credits the whole intervals missed.
  struct_data::OnlineUsersMap[rec->GameUUID] = user;
  // The stored next time is kHandlerNow + 300000 and now is 900010 ms past it, so k = (900010 +
  // 300000) / 300000 = 4 and 41 becomes 45.
  now = kHandlerNow + kHandlerInterval + 3 * kHandlerInterval + 10;
  mgr.OnUserOnlineDataLoadedAwake(*user);
  EXPECT_EQ(mgr.GetItemCount(*rec, ItemID_Dice), 45);
  EXPECT_EQ(rec->Item->AutoRecoverInfo->DiceNextRecoverTime, now + kHandlerInterval);
}

}  // namespace
}  // namespace game::mgrs::user_item_mgr
