// Idle gold on the sample tables (cat 1100001 at level 1 makes 20 gold a
// minute), with a real skeleton whose timer never starts: a test fires the
// ticks itself and reads what is registered.
#include "server_game/logic/mgrs/user_cat_idle_mgr/user_cat_idle_mgr.h"

#include <gtest/gtest.h>

#include "cfg/cfg_data.h"
#include "cfg/cfg_test_util.h"
#include "cfg/error_code.h"
#include "ostrel/skeleton.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/user_cat_mgr/user_cat_mgr.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_kit/time_util.h"

namespace game::mgrs {
// Declared here so that the fixture can install the idle hooks itself, without plugging in the
// other managers.
void Plug_user_cat_idle_mgr(Plugs& plugs);
}

namespace game::mgrs::user_cat_idle_mgr {
namespace {

constexpr uint32_t kCat = 1100001;
constexpr int64_t kGoldPerMinute = 20;
constexpr int64_t kMin = 60'000;

// Gives a test one player, GameUUID 55, with a single level 1 cat, a clock that moves when the
// test sets now, and a list of the idle pushes sent. The setup replaces process-wide hooks and the
// context with lambdas that hold this, so TearDown must clear them before the fixture dies. Tests
// with case tables call TearDown and SetUp themselves to begin each case afresh.
class IdleGold : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(time_util::DoInit("UTC"), "");  // the log lines print clock times
    idlePushes.clear();
    // The tables are loaded once and shared by all tests of the fixture. The const is cast away so
    // that a test can change the limit, which is why the next line puts 8 hours back on every
    // setup.
    static auto tables = std::const_pointer_cast<cfg::DataStc>(
        cfg::LoadDataStc(cfg::testing::SampleCsvDir(), cfg::testing::SampleMaps()));
    tables->Property.Property1301_MS = 8 * 3600 * 1000;
    cfg::SetCsvData(tables);
    data = tables.get();
    savedCtx = Ctx();
    GameContext ctx;
    ctx.nowMs = [this] { return now; };
    ctx.isDev = [] { return false; };
    SetCtx(ctx);
    skeleton = ostrel::Skeleton::New();
    bridge::Skeleton = skeleton.get();
    // The cat manager's plug is not called here, so the real collection bonus does not replace
    // this one.
    bridge::GetManualIdleRecoverTimeLimitMS = [this](UserData&) { return bonus; };
    // Reads rec at the time of the call, so a test may swap in another record and the ticks will
    // find it.
    FindUserData = [this](uint64_t uuid) {
      return uuid == rec->GameUUID ? rec : std::shared_ptr<UserData>{};
    };
    // Keeps the idle pushes and lets other messages pass unrecorded. Returning true makes the
    // player look online.
    Ctx().push = [this](uint64_t, const net_proto::CSMsg& m) {
      if (m.body().has_msc_sync_cat_idle_info()) idlePushes.push_back(m.body().msc_sync_cat_idle_info());
      return true;
    };
    Plugs plugs;
    // Run for its hooks; the local plugs and the request handlers in it are dropped at the end of
    // SetUp, so tests call Ins directly.
    Plug_user_cat_idle_mgr(plugs);
    rec = std::make_shared<UserData>();
    rec->GameUUID = 55;
    user_item_mgr::Ins.InitUser(*rec);
    user_cat_mgr::Ins.InitUser(*rec);
    user_cat_mgr::CreateCatParam p;
    p.ConfigId = kCat;
    p.Uuid = user_cat_mgr::Ins.NextCatUuid(*rec);
    p.Level = 1;
    user_cat_mgr::Ins.AddCat(*rec, p, false);
  }
  void TearDown() override {
    user_cat_mgr::OnInitCatSelected = nullptr;
    user_cat_mgr::OnUserLoadedAtStart = nullptr;
    FindUserData = nullptr;
    bridge::GetManualIdleRecoverTimeLimitMS = nullptr;
    // The global pointer is cleared before the skeleton it points to is destroyed.
    bridge::Skeleton = nullptr;
    skeleton.reset();
    SetCtx(savedCtx);
    cfg::SetCsvData(nullptr);
  }

  void Limit(int64_t ms) { data->Property.Property1301_MS = ms; }
  struct_data::CatIdleInfo& Idle() { return *rec->Cat->IdleInfo; }
  bool Registered(int64_t at) { return skeleton->IsTimingTaskExist(RunnableForCatIdle(rec->GameUUID), at); }
  // As the timer is not running, a task leaves this count when Fire takes it out.
  int64_t TicksWaiting() { return skeleton->GetSystemTimingTaskCountDetail().inWheel; }
  // The timer firing the tick of `at`: it takes the task out, then runs it.
  void Fire(int64_t at) {
    // The clock is set to the due time first, so RunTicks sees the following minute as future and
    // registers it.
    now = at;
    if (skeleton->IsTimingTaskExist(RunnableForCatIdle(rec->GameUUID), at))
      skeleton->UnregisterTimingTask(RunnableForCatIdle(rec->GameUUID), at);
    RunnableForCatIdle(rec->GameUUID).Run(at);
  }
  // A collection or reset at g with a chain started, as the client's requests leave it.
  void StartAt(int64_t g) {
    now = g;
    Ins.ResetIdleInfo(g, *rec, false);
    Ins.TryStartIdleSchedule(*rec);
  }

  const int64_t base = time_util::Now();
  int64_t now = base;
  int64_t bonus = 0;
  cfg::DataStc* data = nullptr;
  GameContext savedCtx;
  std::unique_ptr<ostrel::Skeleton> skeleton;
  std::shared_ptr<UserData> rec;
  std::vector<net_proto::SCSyncCatIdleInfo> idlePushes;
};

// Follows the chain by firing whatever is registered until nothing is. With 90 s and a 60 s bonus
// the limit is 150 s: the tick at 120 s is below it and goes on, the one at 180 s still pays and
// ends the chain, which makes 3 ticks and 60 gold.
TEST_F(IdleGold, ChainStopsAtTheLimitWithTheCollectionBonus) {
  struct Case {
    const char* name;
    int64_t limit, bonus;
    int minutes;  // ticks that add gold before the chain ends
  };
  const Case cases[] = {
      {"90 s: ticks at +60 s and +120 s", 90'000, 0, 2},
      {"exactly 60 s", 60'000, 0, 1},
      {"90 s and a 60 s bonus", 90'000, 60'000, 3},
      {"8 h", 8 * 3600 * 1000, 0, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Limit(c.limit);
    bonus = c.bonus;
    const int64_t g = base + 1000;
    StartAt(g);
    int ticks = 0;
    for (int64_t at = g + kMin; Registered(at); at += kMin) {
      Fire(at);
      ++ticks;
    }
    EXPECT_EQ(ticks, c.minutes);
    EXPECT_EQ(Idle().GoldCount, c.minutes * kGoldPerMinute);
    EXPECT_EQ(Idle().LastGotTime, g);
    EXPECT_EQ(TicksWaiting(), 0) << "a full player has no tick";
    EXPECT_EQ(idlePushes.size(), static_cast<size_t>(c.minutes)) << "one push per minute of gold";
  }
}

// Goes through the cat manager's hook instead of calling the idle manager.
TEST_F(IdleGold, ChoosingTheInitialCatStartsTheChain) {
  auto fresh = std::make_shared<UserData>();
  fresh->GameUUID = rec->GameUUID;
  user_cat_mgr::Ins.InitUser(*fresh);
  rec = fresh;
  // Five seconds after InitUser ran, so the check on Idle() proves that the choice restarted the
  // count.
  now = base + 5000;
  uint64_t uuid = 0;
  ASSERT_EQ(user_cat_mgr::Ins.SelectInitCat(*rec, kCat, uuid), 0);
  EXPECT_EQ(Idle(), (struct_data::CatIdleInfo{now, now, 0}));
  EXPECT_TRUE(Registered(now + kMin));
  Fire(now + kMin);
  EXPECT_EQ(Idle().GoldCount, kGoldPerMinute);
}

TEST_F(IdleGold, CollectionGrantsThePendingGoldAndRestartsTheChain) {
  Limit(10 * kMin);
  const int64_t g = base + 1000;
  int64_t count = -1;

  StartAt(g);
  EXPECT_EQ(Ins.CollectIdleReward(*rec, count), cfg::E_1356) << "nothing to collect yet";
  EXPECT_EQ(Idle().LastGotTime, g);
  EXPECT_EQ(TicksWaiting(), 1) << "a refused collection starts nothing";

  Fire(g + kMin);
  Fire(g + 2 * kMin);
  const int64_t gold = user_item_mgr::Ins.GetItemCount(*rec, ItemID_Gold);
  idlePushes.clear();
  // Half a minute after the second tick: these 30 s earn nothing, and the next tick is due a full
  // minute after the collection.
  now = g + 2 * kMin + 30'000;
  ASSERT_EQ(Ins.CollectIdleReward(*rec, count), 0);
  EXPECT_EQ(count, 2 * kGoldPerMinute);
  EXPECT_EQ(user_item_mgr::Ins.GetItemCount(*rec, ItemID_Gold), gold + count);
  EXPECT_EQ(Idle(), (struct_data::CatIdleInfo{now, now, 0}));
  ASSERT_EQ(idlePushes.size(), 1u);
  EXPECT_EQ(idlePushes[0].cat_idle_info().gold_count(), 0);
  EXPECT_TRUE(Registered(now + kMin)) << "the next minute counts from the collection";
}

// Seen from g, the old chain waits at 120 s, the collection comes at 90 s and the new chain waits
// at 150 s. The old tick must add nothing and, on finding the one at 150 s registered, must not
// register it again.
TEST_F(IdleGold, StaleTickAfterACollectionAddsNothingAndRegistersNothingTwice) {
  Limit(10 * kMin);
  const int64_t g = base + 1000;
  StartAt(g);
  Fire(g + kMin);  // the old chain now waits at g + 2 min
  const int64_t c = g + kMin + 30'000;
  now = c;
  int64_t count = 0;
  ASSERT_EQ(Ins.CollectIdleReward(*rec, count), 0);
  ASSERT_TRUE(Registered(g + 2 * kMin));
  ASSERT_TRUE(Registered(c + kMin));

  idlePushes.clear();
  Fire(g + 2 * kMin);  // 30 s after the collection
  EXPECT_EQ(Idle().GoldCount, 0);
  EXPECT_EQ(Idle().LastAddTime, c);
  EXPECT_TRUE(idlePushes.empty());
  EXPECT_EQ(TicksWaiting(), 1) << "c + 1 min waits once";

  Fire(c + kMin);
  EXPECT_EQ(Idle().GoldCount, kGoldPerMinute);
  EXPECT_TRUE(Registered(c + 2 * kMin));
}

// With the limit cut to 30 s, the tick 120 s after g is past twice the limit (60 s), so the 20
// gold already pending is dropped too.
TEST_F(IdleGold, TickAfterTwiceTheLimitDropsTheGoldAndStartsAfresh) {
  Limit(10 * kMin);
  const int64_t g = base + 1000;
  StartAt(g);
  Fire(g + kMin);
  ASSERT_EQ(Idle().GoldCount, kGoldPerMinute);
  // The limit shrank (a table change): the next tick finds twice it passed.
  Limit(30'000);
  idlePushes.clear();
  Fire(g + 2 * kMin);
  EXPECT_EQ(Idle(), (struct_data::CatIdleInfo{g + 2 * kMin, g + 2 * kMin, 0}));
  ASSERT_EQ(idlePushes.size(), 1u);
  EXPECT_TRUE(Registered(g + 3 * kMin)) << "a new chain from that tick";
}

// Sets the state as a stopped server would have saved it and runs the start-up pass. For the
// player back after 481 minutes with 120 counted, minutes 121 to 480 are booked in one pass, which
// gives 480 minutes of gold and no waiting tick.
TEST_F(IdleGold, ServerStartCatchesUpMissedMinutesInOnePass) {
  struct Case {
    const char* name;
    int64_t limit;
    int64_t downFor;   // since the last collection, at the start
    int64_t counted;   // since the last collection, when the server stopped
    bool withCat;
    int64_t gold;      // pending after the start pass
    bool ticking;      // a tick waits afterwards
  };
  const int64_t kEightHours = 480 * kMin;
  const Case cases[] = {
      {"a few minutes", 10 * kMin, 5 * kMin + 30'000, 0, true, 5 * kGoldPerMinute, true},
      {"nearly the whole limit", kEightHours, kEightHours - 30'000, 0, true, 479 * kGoldPerMinute, true},
      // Either side of the limit, a restart owes the same 480 minutes.
      {"back a minute before the limit", kEightHours, 479 * kMin, 120 * kMin, true, 479 * kGoldPerMinute, true},
      {"back a minute after the limit", kEightHours, 481 * kMin, 120 * kMin, true, 480 * kGoldPerMinute, false},
      {"limit passed while down", 10 * kMin, 11 * kMin, 0, true, 10 * kGoldPerMinute, false},
      {"months down: still capped", 10 * kMin, 90 * 24 * 60 * kMin, 3 * kMin, true, 10 * kGoldPerMinute, false},
      {"full before the stop", 10 * kMin, 11 * kMin, 10 * kMin, true, 10 * kGoldPerMinute, false},
      {"no cat", 10 * kMin, 5 * kMin, 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Limit(c.limit);
    if (!c.withCat) rec->Cat->CatList.clear();
    // A hundred days past base, so that even the case of 90 days down has its last collection
    // after base.
    now = base + 100LL * 24 * 3600 * 1000;
    const int64_t g = now - c.downFor;
    Idle() = {g, g + c.counted, c.counted / kMin * kGoldPerMinute};
    // Called on the cat manager, which passes it on through its start hook as at a real start.
    user_cat_mgr::Ins.OnUserLoadedFromDBWhenGameStart(*rec);
    EXPECT_EQ(Idle().GoldCount, c.gold);
    EXPECT_EQ(TicksWaiting(), c.ticking ? 1 : 0);
    if (c.ticking) {
      EXPECT_GT(Idle().LastAddTime + kMin, now) << "no missed minute is left behind";
      EXPECT_TRUE(Registered(Idle().LastAddTime + kMin));
    }
    // Without a cat nothing accrues, so the limit check below does not apply.
    if (!c.withCat) continue;
    // The ticks left run to the limit and no further.
    while (TicksWaiting() > 0) {
      const int64_t at = Idle().LastAddTime + kMin;
      ASSERT_TRUE(Registered(at));
      Fire(at);
    }
    // The limits used here are whole minutes, so the division loses nothing.
    EXPECT_EQ(Idle().GoldCount, c.limit / kMin * kGoldPerMinute);
  }
}

}  // namespace
}  // namespace game::mgrs::user_cat_idle_mgr
