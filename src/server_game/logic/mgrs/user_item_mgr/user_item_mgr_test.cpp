/*
 * Runs the item manager singleton against sample config tables and a player record built in
 * memory, with a fake clock and captured callbacks in place of the other managers. A fixture
 * installs those hooks before a test and clears them afterwards, because they are process-wide and
 * point into the fixture. Tests usually seed the item list directly, call one manager method, then
 * compare the list, the action log and the earn trigger. The cases cover grants, spending, list
 * checks, exchange pricing, cat grants, notices and timed dice recovery. Table-driven tests share
 * one record across their rows, so they reset the parts a row may have changed.
 */
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"

#include <gtest/gtest.h>

#include "cfg/cfg_data.h"
#include "cfg/cfg_map_proto_data.h"
#include "cfg/cfg_test_util.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"

namespace game::mgrs::user_item_mgr {
namespace {

// Sample tables: dice cap 50, interval 300 s; item 2000003 (dice) and
// 2000004/2000005 are bought with 2000001 at 10000, 500 and 1000 per 1000.
constexpr uint32_t kShopItem = 2000004;
constexpr uint32_t kPlainItem = 2000002;
constexpr int64_t kNow = 1'700'000'000'000;
// Milliseconds. It has to agree with the interval in the sample table, since the expected recovery
// times are built from it.
constexpr int64_t kInterval = 300'000;

// One captured AddActionLog call, kept so that tests can check the time, the action id and the
// order of the parameters.
struct ActionLog {
  int64_t at;
  uint32_t id;
  std::vector<std::string> params;
};

// The manager keeps its per-player state in the record passed to it, so a fresh `rec` per test
// isolates the tests even though `mgr` refers to the global instance.
class ItemStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Being static, the tables are loaded once per process; SetCsvData still runs before each test
    // to make them current.
    static auto tables = cfg::LoadDataStc(cfg::testing::SampleCsvDir(), cfg::testing::SampleMaps());
    cfg::SetCsvData(tables);
    GameContext ctx;
    // The clock reads the member at call time, so a test moves time forward just by changing
    // `now`. `reduce` below is read the same way.
    ctx.nowMs = [this] { return now; };
    ctx.isDev = [] { return false; };
    SetCtx(ctx);
    bridge::AddActionLog = [this](UserData&, int64_t at, uint32_t id, std::vector<std::string> p) {
      logs.push_back({at, id, std::move(p)});
    };
    bridge::GetManualDiceRecoverIntervalMSReduce = [this](UserData&) { return reduce; };
    trigger_support::ResetForTest();
    trigger_support::RegisterOnEarnItem(
        [this](UserData&, uint32_t id, int64_t final, int64_t add, int64_t) {
          earned.push_back({id, final, add});
        });
    rec.GameUUID = 77;
    // Hold, Held and many tests dereference rec.Item directly, so it must exist before the test
    // body runs. RewardNotice is left unset here.
    rec.Item.emplace();
  }
  // The hooks capture `this`. Left in place, they would refer to a destroyed fixture once the next
  // test or another suite triggers them.
  void TearDown() override {
    bridge::AddActionLog = nullptr;
    bridge::GetManualDiceRecoverIntervalMSReduce = nullptr;
    bridge::NextCatUuid = nullptr;
    bridge::AddCat = nullptr;
    trigger_support::ResetForTest();
  }
  // Writes the entry straight into the list, so no log or earn event is recorded and no limit
  // applies. Holding the same id twice would make two entries.
  void Hold(uint32_t id, int64_t n) { rec.Item->ItemList.push_back({id, n, false, {}}); }
  std::vector<std::pair<uint32_t, int64_t>> Held() const {
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (const auto& e : rec.Item->ItemList) out.emplace_back(e.Id, e.Count);
    return out;
  }

  int64_t now = kNow;
  int64_t reduce = 0;
  UserData rec;
  std::vector<ActionLog> logs;
  struct Earned {
    uint32_t id;
    int64_t final, add;
  };
  std::vector<Earned> earned;
  UserItemMgr& mgr = Ins;
};

TEST_F(ItemStore, AddItemTable) {
  struct Case {
    const char* name;
    int64_t held;  // -1: no entry
    uint32_t id;
    int64_t add;
    bool ok;
    int64_t after;  // -1: no entry
    bool logged;
  };
  // The clamped row starts at MaxItemCount - 5 and adds 10: the count stops at MaxItemCount, yet
  // the log and trigger still report the requested 10, not the 5 that fitted. The kaia row reports
  // success although no entry, log or trigger results.
  const Case cases[] = {
      {"new entry", -1, kPlainItem, 5, true, 5, true},
      {"adds to held", 3, kPlainItem, 5, true, 8, true},
      {"zero does nothing", 3, kPlainItem, 0, true, 3, false},
      {"negative refused", 3, kPlainItem, -1, false, 3, false},
      {"max count refused", 3, kPlainItem, MaxItemCount, false, 3, false},
      {"largest single add", 0, kPlainItem, MaxItemCount - 1, true, MaxItemCount - 1, true},
      {"clamped at max", MaxItemCount - 5, kPlainItem, 10, true, MaxItemCount, true},
      {"no table row", -1, 1234567, 5, false, -1, false},
      {"kaia never stored", -1, ItemID_KAIA_0001, 5, true, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one record, so what an earlier row left must go before the next one is
    // seeded.
    rec.Item->ItemList.clear();
    logs.clear();
    earned.clear();
    if (c.held >= 0) Hold(c.id, c.held);
    // The action time differs from the clock by 5 ms, so the check on logs[0].at proves that the
    // caller's time is logged and not the current one.
    const auto err = mgr.AddItem(rec, cfg::FromType_GM, c.id, c.add, kNow - 5, false);
    EXPECT_EQ(err.empty(), c.ok) << err;
    EXPECT_EQ(mgr.GetItemCount(rec, c.id), c.after < 0 ? 0 : c.after);
    EXPECT_EQ(mgr.GetItemData(rec, c.id) != nullptr, c.after >= 0);
    ASSERT_EQ(logs.size(), c.logged ? 1u : 0u);
    ASSERT_EQ(earned.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(logs[0].at, kNow - 5);
      EXPECT_EQ(logs[0].id, ActionIdEarnItem);
      EXPECT_EQ(logs[0].params,
                (std::vector<std::string>{std::to_string(c.id), std::to_string(c.add),
                                          std::to_string(c.after), "GM"}));
      EXPECT_EQ(earned[0].final, c.after);
      EXPECT_EQ(earned[0].add, c.add);
    }
  }
}

// The second grant of 2000005 joins the existing first entry, giving a count of 2 without moving
// it behind the other item. The entry is still marked new after that second grant.
TEST_F(ItemStore, NewEntriesKeepGrantOrderAndAreNew) {
  mgr.AddItem(rec, cfg::FromType_GM, 2000005, 1, kNow, false);
  mgr.AddItem(rec, cfg::FromType_GM, kPlainItem, 1, kNow, false);
  mgr.AddItem(rec, cfg::FromType_GM, 2000005, 1, kNow, false);
  EXPECT_EQ(Held(), (std::vector<std::pair<uint32_t, int64_t>>{{2000005, 2}, {kPlainItem, 1}}));
  EXPECT_TRUE(rec.Item->ItemList[0].IsNew);
}

TEST_F(ItemStore, CostItemTable) {
  struct Case {
    const char* name;
    uint32_t id;
    int64_t held;
    int64_t cost;
    bool ok;
    bool entryKept;
    int64_t after;
    bool logged;
  };
  // Spending the full 10 removes an ordinary entry but leaves the dice entry at 0. Zero succeeds
  // without a log, while a negative cost is refused instead of acting as a grant.
  const Case cases[] = {
      {"part of held", kPlainItem, 10, 4, true, true, 6, true},
      {"all removes entry", kPlainItem, 10, 10, true, false, 0, true},
      {"all dice keeps entry", ItemID_Dice, 10, 10, true, true, 0, true},
      {"more than held", kPlainItem, 10, 11, false, true, 10, false},
      {"zero", kPlainItem, 10, 0, true, true, 10, false},
      {"negative", kPlainItem, 10, -3, false, true, 10, false},
      {"max count", kPlainItem, 10, MaxItemCount, false, true, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Item->ItemList.clear();
    // Spending dice sets a recovery time, which must not leak into the next row.
    rec.Item->AutoRecoverInfo.reset();
    logs.clear();
    // The item under test sits between two neighbours, so the front and back checks below show
    // that removing it leaves the others in place and in order.
    Hold(2000005, 1);
    Hold(c.id, c.held);
    Hold(2000006, 1);
    EXPECT_EQ(mgr.CostItem(rec, c.id, c.cost, false), c.ok);
    EXPECT_EQ(mgr.GetItemCount(rec, c.id), c.after);
    const bool kept = std::ranges::count(Held(), c.id, &std::pair<uint32_t, int64_t>::first) == 1;
    EXPECT_EQ(kept, c.entryKept);
    EXPECT_EQ(rec.Item->ItemList.front().Id, 2000005u);
    EXPECT_EQ(rec.Item->ItemList.back().Id, 2000006u);
    ASSERT_EQ(logs.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(logs[0].id, ActionIdCostItem);
      // CostItem takes no action time, so the log entry carries the current clock, unlike
      // AddItem's.
      EXPECT_EQ(logs[0].at, now);
      EXPECT_EQ(logs[0].params,
                (std::vector<std::string>{std::to_string(c.id), std::to_string(c.cost),
                                          std::to_string(c.after)}));
    }
  }
}

TEST_F(ItemStore, ChecksSumNeedsPerId) {
  Hold(kPlainItem, 10);
  Hold(2000005, 3);
  struct Case {
    const char* name;
    std::vector<Pair> needs;
    bool enough;
    std::vector<Pair> lack;
  };
  // Two needs of 6 make 12 against 10 held, hence a lack of 2, though either need alone would
  // pass. The last two rows show that an empty lack list and "enough" are separate answers: a
  // negative need fails the check but lists no lack, and kaia fails even for 0, with a lack of 0.
  const Case cases[] = {
      {"each enough", {{kPlainItem, 10}, {2000005, 3}}, true, {}},
      {"same id twice, sum too much",
       {{kPlainItem, 6}, {2000005, 1}, {kPlainItem, 6}},
       false,
       {{kPlainItem, 2}}},
      {"same id twice, sum enough", {{kPlainItem, 5}, {kPlainItem, 5}}, true, {}},
      {"missing item", {{2000006, 1}, {kPlainItem, 11}}, false, {{2000006, 1}, {kPlainItem, 1}}},
      {"kaia never enough", {{ItemID_KAIA_0001, 0}}, false, {{ItemID_KAIA_0001, 0}}},
      {"negative need", {{kPlainItem, -1}}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mgr.IsItemInfoListEnough(rec, c.needs), c.enough);
    // The same needs go through the parallel-array form too, so both forms are held to one result.
    std::vector<uint32_t> ids;
    std::vector<int64_t> ns;
    for (const auto& p : c.needs) {
      ids.push_back(p.First);
      ns.push_back(p.Second);
    }
    EXPECT_EQ(mgr.IsItemListEnough(rec, ids, ns), c.enough);
    EXPECT_EQ(mgr.GetItemInfoListLackCount(rec, c.needs), c.lack);
  }
}

TEST_F(ItemStore, CostItemsThatCannotBePaidSpendNothing) {
  Hold(kPlainItem, 10);
  Hold(2000005, 3);
  const std::vector<uint32_t> ids{kPlainItem, 2000005, kPlainItem};
  // The plain item is asked for 6 + 6 = 12 with 10 held, so the payable 2000005 in the middle must
  // stay unspent too. The next call has three ids but two counts and is refused outright.
  EXPECT_FALSE(mgr.CostItems(rec, ids, std::vector<int64_t>{6, 1, 6}, false));
  EXPECT_FALSE(mgr.CostItems(rec, ids, std::vector<int64_t>{1, 1}, false));
  EXPECT_EQ(Held(), (std::vector<std::pair<uint32_t, int64_t>>{{kPlainItem, 10}, {2000005, 3}}));
  EXPECT_TRUE(logs.empty());
  // 4 + 5 = 9 leaves 1 of the plain item, and 3 of 3 removes the other entry.
  EXPECT_TRUE(mgr.CostItems(rec, ids, std::vector<int64_t>{4, 3, 5}, false));
  EXPECT_EQ(Held(), (std::vector<std::pair<uint32_t, int64_t>>{{kPlainItem, 1}}));
}

// The returned list names the grants that took effect, in input order and not merged: 5 and 1 of
// the same item come back as two pairs while the record holds one entry of 6. Zero, unknown and
// negative grants drop out without stopping the rest.
TEST_F(ItemStore, ListGrants) {
  const std::vector<Pair> pairs{
      {kPlainItem, 5}, {2000005, 0}, {1234567, 2}, {2000006, -1}, {kPlainItem, 1}};
  EXPECT_EQ(mgr.AddItemPairList(rec, cfg::FromType_Map, pairs, kNow, false),
            (std::vector<Pair>{{kPlainItem, 5}, {kPlainItem, 1}}));
  EXPECT_EQ(Held(), (std::vector<std::pair<uint32_t, int64_t>>{{kPlainItem, 6}}));

  const std::vector<uint32_t> ids{2000005, 1234567};
  auto added = mgr.AddItems(rec, cfg::FromType_Map, ids, std::vector<int64_t>{2, 2}, kNow, false);
  EXPECT_EQ(added.ids, std::vector<uint32_t>{2000005});
  EXPECT_EQ(added.counts, std::vector<int64_t>{2});
  // Two ids with one count: the lengths differ, so even the first, valid pair is not granted and
  // the held count stays at 2.
  added = mgr.AddItems(rec, cfg::FromType_Map, ids, std::vector<int64_t>{2}, kNow, false);
  EXPECT_TRUE(added.ids.empty());
  EXPECT_EQ(mgr.GetItemCount(rec, 2000005), 2);
}

TEST_F(ItemStore, ExchangeReplacesLack) {
  // 2000004 costs 500 of 2000001 per 1000 units; 2000002 has no exchange item.
  struct Case {
    const char* name;
    std::vector<Pair> origin, lack, want;
    bool ok;
  };
  // A lack of 3 at 500 per 1000 costs 1.5, rounded up to 2. In the second row 5 - 2 = 3 stay in
  // the list and the price of 1 joins the diamond already there, making 2. Without an exchange
  // item the lack stays in the list unpaid. A lack that the list does not cover gives an error and
  // an empty list.
  const Case cases[] = {
      {"lack paid, rounded up", {{kShopItem, 3}}, {{kShopItem, 3}}, {{ItemID_Diamond, 2}}, true},
      {"partly held",
       {{kShopItem, 5}, {ItemID_Diamond, 1}},
       {{kShopItem, 2}},
       {{kShopItem, 3}, {ItemID_Diamond, 2}},
       true},
      {"no exchange item keeps place",
       {{kPlainItem, 5}},
       {{kPlainItem, 2}},
       {{kPlainItem, 5}},
       true},
      {"lack not in list", {{kPlainItem, 5}}, {{kShopItem, 1}}, {}, false},
      {"lack above list", {{kShopItem, 1}}, {{kShopItem, 2}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mgr.ReplaceCostListByExchange(c.origin, c.lack);
    EXPECT_EQ(r.err.empty(), c.ok);
    EXPECT_EQ(r.list, c.want);
  }
}

// 1001 units at 1 per 1000 cost 2, while exactly 1000 cost 1, so rounding up adds nothing to an
// exact price. A product too large for 64 bits yields no price rather than a wrapped one.
TEST_F(ItemStore, ExchangePriceRoundsUpAndRefusesOverflow) {
  EXPECT_EQ(ExchangePrice(1, 1), 1);
  EXPECT_EQ(ExchangePrice(1000, 1), 1);
  EXPECT_EQ(ExchangePrice(1001, 1), 2);
  EXPECT_EQ(ExchangePrice(3, 10000), 30);
  EXPECT_EQ(ExchangePrice(1'000'000'000, std::numeric_limits<int64_t>::max()), std::nullopt);
}

TEST_F(ItemStore, AnyPropGrants) {
  std::vector<CreateCatParam> cats;
  bridge::NextCatUuid = [](UserData&) -> uint64_t { return 1001; };
  bridge::AddCat = [&](UserData&, const CreateCatParam& p, bool) { cats.push_back(p); };
  // The count of 5 still makes a single cat: for type 1 it only has to be positive, as the later
  // call with 0 shows by returning 0 and creating none.
  EXPECT_EQ(mgr.AddAnyByType(rec, std::nullopt, cfg::FromType_Draw, 1, 300001, 5, kNow, false),
            1001u);
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(cats[0].ConfigId, 300001u);
  EXPECT_EQ(cats[0].Grade, 0);
  EXPECT_EQ(cats[0].Level, 1);
  EXPECT_EQ(cats[0].Rarity, 1);
  EXPECT_EQ(cats[0].CatFromType, E_CatFromType_CreateInGame);
  EXPECT_EQ(cats[0].DebugFromType, cfg::FromType_Draw);
  EXPECT_LT(cats[0].Seed, uint64_t{1} << 31);
  EXPECT_EQ(mgr.AddAnyByType(rec, std::nullopt, cfg::FromType_Draw, 1, 300001, 0, kNow, false), 0u);
  // Type 0 grants nothing, and the type 2 call after it also returns 0, so the return value alone
  // cannot tell an item grant from a refusal. The Held check below does.
  EXPECT_EQ(mgr.AddAnyByType(rec, std::nullopt, cfg::FromType_Draw, 0, kPlainItem, 5, kNow, false),
            0u);
  EXPECT_EQ(mgr.AddAnyByType(rec, std::nullopt, cfg::FromType_Draw, 2, kPlainItem, 5, kNow, false),
            0u);
  EXPECT_EQ(cats.size(), 1u);
  EXPECT_EQ(Held(), (std::vector<std::pair<uint32_t, int64_t>>{{kPlainItem, 5}}));
}

// With 31 notices and room for 30, the oldest (time 1) is dropped, leaving 2 to 31. The fixture
// never created RewardNotice, so adding the first notice has to create it.
TEST_F(ItemStore, NoticesOfflineKeepNewest30) {
  for (int i = 1; i <= 31; ++i) {
    common_struct_data::RewardNoticeData n;
    n.CreateTime = i;
    mgr.TryAddAndSyncRewardNotice(rec, n);
  }
  ASSERT_EQ(rec.RewardNotice->RewardNoticeList.size(), 30u);
  EXPECT_EQ(rec.RewardNotice->RewardNoticeList.front().CreateTime, 2);
  EXPECT_EQ(rec.RewardNotice->RewardNoticeList.back().CreateTime, 31);
}

// The dice total of 100 is 50 from the table row plus the cap of 50. Being above the cap, the new
// player has no recovery pending, which is stored as time 0.
TEST_F(ItemStore, NewPlayerGetsInitialItemsAndFullDice) {
  UserData fresh;
  fresh.GameUUID = 78;
  mgr.InitUser(fresh);
  std::map<uint32_t, int64_t> got;
  for (const auto& e : fresh.Item->ItemList) got[e.Id] = e.Count;
  // Server type 1 rows and the dice cap on top of the row for dice.
  EXPECT_EQ(got, (std::map<uint32_t, int64_t>{
                     {2000001, 100}, {2000002, 1000}, {ItemID_Dice, 100}, {2000004, 10}}));
  EXPECT_EQ(fresh.Item->AutoRecoverInfo->DiceNextRecoverTime, 0);
  EXPECT_TRUE(fresh.RewardNotice->RewardNoticeList.empty());
}

TEST_F(ItemStore, DiceIntervalFloor) {
  struct Case {
    int64_t reduce, want;
  };
  // A reduction of 290 s lands exactly on the 10 s floor; 295 s would leave 5 s and 400 s a
  // negative interval, and both are raised to the floor.
  for (const auto& c : {Case{0, kInterval}, Case{100'000, 200'000}, Case{290'000, 10'000},
                        Case{295'000, 10'000}, Case{400'000, 10'000}}) {
    reduce = c.reduce;
    EXPECT_EQ(attribute_util::GetDiceRecoverIntervalMS(rec), c.want) << c.reduce;
  }
}

TEST_F(ItemStore, DiceRefreshTable) {
  // Cap 50; T is the stored next recovery time.
  struct Case {
    const char* name;
    int64_t held;
    int64_t T;
    int64_t t;
    bool changed;
    int64_t after;
    int64_t nextAfter;
  };
  const int64_t T = kNow;
  // At T one die is due, plus one per full interval since. At T + 1.5 intervals that makes 2, so
  // 47 becomes 49, and the next time counts from the refresh itself, so the spare half interval is
  // not carried over. Reaching the cap stores 0, and a count already above it is not cut. At the
  // cap the call still returns true, because clearing the time is a change.
  const Case cases[] = {
      {"before T", 47, T, T - 1, false, 47, T},
      {"at T", 47, T, T, true, 48, T + kInterval},
      {"2.5 intervals after T-I", 47, T, T + kInterval + kInterval / 2, true, 49,
       T + kInterval + kInterval / 2 + kInterval},
      {"10 intervals fill to cap", 47, T, T + 9 * kInterval, true, 50, 0},
      {"exactly the room", 47, T, T + 2 * kInterval, true, 50, 0},
      {"at cap clears time", 50, T, T + 5 * kInterval, true, 50, 0},
      {"above cap kept", 60, T, T + 5 * kInterval, true, 60, 0},
      {"idle", 40, 0, T, false, 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Item->ItemList.clear();
    Hold(ItemID_Dice, c.held);
    rec.Item->AutoRecoverInfo = struct_data::ItemAutoRecoverInfo{c.T};
    EXPECT_EQ(mgr.DiceRefresh(c.t, rec, false), c.changed);
    EXPECT_EQ(mgr.GetItemCount(rec, ItemID_Dice), c.after);
    EXPECT_EQ(rec.Item->AutoRecoverInfo->DiceNextRecoverTime, c.nextAfter);
  }
}

// A due time alone must not create a dice entry. The list is inspected directly because
// GetItemData yields an entry for the dice id.
TEST_F(ItemStore, DiceRefreshWithoutDiceEntryChangesNothing) {
  rec.Item->AutoRecoverInfo = struct_data::ItemAutoRecoverInfo{kNow};
  EXPECT_FALSE(mgr.DiceRefresh(kNow + kInterval, rec, false));
  EXPECT_TRUE(rec.Item->ItemList.empty());
}

// Spending from the full 50 sets the first recovery time. A second spend one second later must
// leave it alone, otherwise a player who keeps spending would keep pushing the next die back.
TEST_F(ItemStore, SpendingDiceStartsRecoveryOnce) {
  Hold(ItemID_Dice, 50);
  ASSERT_TRUE(mgr.CostItem(rec, ItemID_Dice, 50, false));
  EXPECT_EQ(Held(), (std::vector<std::pair<uint32_t, int64_t>>{{ItemID_Dice, 0}}));
  EXPECT_EQ(rec.Item->AutoRecoverInfo->DiceNextRecoverTime, kNow + kInterval);
  now += 1000;
  mgr.AddItem(rec, cfg::FromType_GM, ItemID_Dice, 1, now, false);
  ASSERT_TRUE(mgr.CostItem(rec, ItemID_Dice, 1, false));
  EXPECT_EQ(rec.Item->AutoRecoverInfo->DiceNextRecoverTime, kNow + kInterval);
}

}  // namespace
}  // namespace game::mgrs::user_item_mgr
