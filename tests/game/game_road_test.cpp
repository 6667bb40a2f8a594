// A new player's first steps against the real game process: the initial
// cat, an early idle-gold collection, a roll, a building level-up, a priced cat level-up, a purchase and a
// draw, each with its pushes in the order the client relies on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/game/game_fixture.h"

namespace gametest {
namespace {

using Case = net_proto::CSMsgBody::BodyOneofCase;

constexpr uint32_t kInitCat = 1100001;  // levels in group 1: 100 gold at level 1
constexpr uint32_t kGold = 2000002;
constexpr uint32_t kDice = 2000003;
constexpr uint32_t kDiamond = 2000001;
constexpr uint32_t kDrawItem = 2000006;  // one per draw on the first map, 100 diamonds each

// The messages up to and including the reply of `seq`.
std::vector<net_proto::CSMsg> UntilReply(GameClient& c, uint32_t seq) {
  std::vector<net_proto::CSMsg> out;
  while (auto m = c.Read()) {
    out.push_back(*m);
    if (m->head().sequence() == seq) return out;
  }
  ADD_FAILURE() << "no reply to " << seq;
  return out;
}

std::vector<Case> Cases(const std::vector<net_proto::CSMsg>& ms) {
  std::vector<Case> out;
  for (const auto& m : ms) out.push_back(m.body().body_oneof_case());
  return out;
}

int64_t SyncedCount(const net_proto::CSMsg& m, uint32_t id) {
  const auto& map = m.body().msc_sync_item().item_map();
  auto it = map.find(id);
  return it == map.end() ? -1 : it->second.count();
}

TEST(GameRoad, NewPlayerRollsLevelsUpAndDraws) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto s = GameServer::SessionFor(31, "session-road-secret-text");
  GameServer::WriteSession(s);
  auto c = game.Connect();
  ASSERT_TRUE(c->connected());
  ASSERT_TRUE(c->ReadUntil(Case::kMscSyncConfig));

  uint32_t seq = 1;
  c->SendReq(seq, [&](net_proto::CSMsgBody& b) {
    auto* r = b.mutable_mcs_login_game_server_req();
    r->set_login_server_uuid(s.LoginUuid);
    r->set_game_user_uuid(s.GameUuid);
    r->set_session(s.Session);
    r->set_temp_client_app_version(100);
  });
  ASSERT_TRUE(c->ReadUntil(Case::kMscInitPakEnd)) << game.proc().Output();
  int64_t gold = -1;
  int64_t dice = -1;
  uint32_t buildingId = 0;
  for (const auto& m : c->skipped) {
    if (m.body().has_msc_init_item_info()) {
      for (const auto& e : m.body().msc_init_item_info().user_item_data().item_list()) {
        if (e.id() == kGold) gold = e.count();
        if (e.id() == kDice) dice = e.count();
      }
    }
    if (m.body().has_msc_init_map_info()) {
      const auto& list = m.body().msc_init_map_info().user_map_data().building_container().building_list();
      ASSERT_FALSE(list.empty());
      buildingId = list.Get(0).id();
    }
  }
  ASSERT_EQ(gold, 1000);
  ASSERT_GE(dice, 50) << "a new player starts with at least the full dice stock";
  ASSERT_NE(buildingId, 0u);
  c->skipped.clear();

  // A roll before any cat is chosen is refused.
  c->SendReq(++seq, [](net_proto::CSMsgBody& b) { b.mutable_mcs_map_roll_req(); });
  auto refused = UntilReply(*c, seq);
  EXPECT_EQ(refused.back().head().error_code(), 9001350 * 2 + 1);

  // The initial cat: the added cat, the idle state, then the reply.
  c->SendReq(++seq, [](net_proto::CSMsgBody& b) {
    b.mutable_mcs_select_init_cat_req()->set_cat_id(kInitCat);
  });
  auto chosen = UntilReply(*c, seq);
  ASSERT_GE(chosen.size(), 3u);
  const auto cases = Cases(chosen);
  EXPECT_EQ(std::vector(cases.end() - 3, cases.end()),
            (std::vector{Case::kMscSyncCatData, Case::kMscSyncCatIdleInfo, Case::kMscSelectInitCatRsp}));
  EXPECT_EQ(chosen.back().body().msc_select_init_cat_rsp().selected_cat_uuid(), 1001u);
  EXPECT_EQ(chosen[chosen.size() - 3].body().msc_sync_cat_data().cat_list(0).config_id(), kInitCat);

  // No idle gold has come in yet.
  c->SendReq(++seq, [](net_proto::CSMsgBody& b) { b.mutable_mcs_cat_get_idle_reward_req(); });
  auto idle = UntilReply(*c, seq);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle.back().head().error_code(), 9001356 * 2 + 1);

  // A roll: the die first, then the step reward, then the reply.
  c->SendReq(++seq, [](net_proto::CSMsgBody& b) { b.mutable_mcs_map_roll_req(); });
  auto rolled = UntilReply(*c, seq);
  ASSERT_EQ(Cases(rolled), (std::vector{Case::kMscSyncItem, Case::kMscSyncItem, Case::kMscMapRollRsp}))
      << rolled.back().DebugString();
  EXPECT_EQ(SyncedCount(rolled[0], kDice), dice - 1);
  EXPECT_EQ(SyncedCount(rolled[0], kGold), -1);
  const int64_t goldAfterRoll = SyncedCount(rolled[1], kGold);
  int64_t shown = 0;
  for (const auto& p : rolled[2].body().msc_map_roll_rsp().display_reward().list()) {
    if (p.configid() == kGold) shown += p.count();
  }
  EXPECT_GT(shown, 0);
  EXPECT_EQ(goldAfterRoll, gold + shown);
  EXPECT_EQ(rolled[2].body().msc_map_roll_rsp().num_list_size(), 2);
  gold = goldAfterRoll;

  // A building level-up spends gold.
  c->SendReq(++seq, [&](net_proto::CSMsgBody& b) {
    b.mutable_mcs_map_building_level_up_req()->set_building_id(buildingId);
  });
  auto built = UntilReply(*c, seq);
  ASSERT_EQ(Cases(built), (std::vector{Case::kMscSyncItem, Case::kMscMapBuildingLevelUpRsp}))
      << built.back().DebugString();
  EXPECT_LT(SyncedCount(built[0], kGold), gold);
  EXPECT_NE(built[1].body().msc_map_building_level_up_rsp().next_building_id(), buildingId);
  gold = SyncedCount(built[0], kGold);

  // The cat's level-up costs 100 gold.
  c->SendReq(++seq, [](net_proto::CSMsgBody& b) { b.mutable_mcs_cat_level_up_req()->set_uuid(1001); });
  auto leveled = UntilReply(*c, seq);
  ASSERT_EQ(Cases(leveled),
            (std::vector{Case::kMscSyncItem, Case::kMscSyncCatData, Case::kMscCatLevelUpRsp}))
      << leveled.back().DebugString();
  EXPECT_EQ(SyncedCount(leveled[0], kGold), gold - 100);
  EXPECT_EQ(leveled[1].body().msc_sync_cat_data().cat_list(0).level(), 2);

  // One draw ticket for the player's 100 diamonds, then the draw.
  c->SendReq(++seq, [](net_proto::CSMsgBody& b) {
    auto* r = b.mutable_mcs_buy_item_by_diamond_req();
    r->set_item_id(kDrawItem);
    r->set_item_count(1);
  });
  auto bought = UntilReply(*c, seq);
  ASSERT_EQ(Cases(bought),
            (std::vector{Case::kMscSyncItem, Case::kMscSyncItem, Case::kMscBuyItemByDiamondRsp}))
      << bought.back().DebugString();
  EXPECT_EQ(SyncedCount(bought[0], kDiamond), 0);
  EXPECT_EQ(SyncedCount(bought[1], kDrawItem), 1);

  c->SendReq(++seq, [](net_proto::CSMsgBody& b) { b.mutable_mcs_draw_req()->set_draw_times(1); });
  auto drawn = UntilReply(*c, seq);
  ASSERT_GE(drawn.size(), 3u);
  EXPECT_EQ(drawn.front().body().body_oneof_case(), Case::kMscSyncItem) << "the ticket is spent first";
  EXPECT_EQ(SyncedCount(drawn.front(), kDrawItem), 0);
  ASSERT_EQ(drawn.back().body().body_oneof_case(), Case::kMscDrawRsp) << drawn.back().DebugString();
  const auto& rsp = drawn.back().body().msc_draw_rsp();
  ASSERT_EQ(rsp.reward_list_size(), 1);
  const auto& prize = rsp.reward_list(0).list(0);
  const auto& grant = drawn[drawn.size() - 2];
  if (prize.type() == net_proto::E_PropType(1)) {
    // A cat: created with the next uuid and pushed as added.
    ASSERT_EQ(grant.body().body_oneof_case(), Case::kMscSyncCatData);
    EXPECT_EQ(grant.body().msc_sync_cat_data().cat_list(0).uuid(), 1002u);
    EXPECT_EQ(grant.body().msc_sync_cat_data().cat_list(0).config_id(), prize.configid());
  } else {
    ASSERT_EQ(grant.body().body_oneof_case(), Case::kMscSyncItem);
    EXPECT_GE(SyncedCount(grant, prize.configid()), prize.count());
  }
  // No ticket left: the refusal is a warning reply (the client shows it; it
  // is not counted against the connection as an error).
  c->SendReq(++seq, [](net_proto::CSMsgBody& b) { b.mutable_mcs_draw_req()->set_draw_times(1); });
  auto noTicket = UntilReply(*c, seq);
  ASSERT_EQ(noTicket.size(), 1u);
  EXPECT_EQ(noTicket.back().head().error_code(), 9001200 * 2) << noTicket.back().DebugString();
  EXPECT_EQ(noTicket.back().body().body_oneof_case(), Case::BODY_ONEOF_NOT_SET);

  c.reset();
  ASSERT_EQ(game.Stop(), 0);

  // A restart finds a player with a cat (the idle-gold chain restarts at
  // start) and signs them in with what they earned.
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  c = game.Connect();
  ASSERT_TRUE(c->connected());
  c->SendReq(1, [&](net_proto::CSMsgBody& b) {
    auto* r = b.mutable_mcs_login_game_server_req();
    r->set_login_server_uuid(s.LoginUuid);
    r->set_game_user_uuid(s.GameUuid);
    r->set_session(s.Session);
    r->set_temp_client_app_version(100);
  });
  auto cats = c->ReadUntil(Case::kMscInitCatInfo);
  ASSERT_TRUE(cats) << game.proc().Output();
  const auto& data = cats->body().msc_init_cat_info().user_cat_data();
  EXPECT_EQ(data.selected_cat_uuid(), 1001u);
  ASSERT_GE(data.cat_list_size(), 1);
  EXPECT_EQ(data.cat_list(0).level(), 2);
  EXPECT_GT(data.cat_idle_info().last_got_time(), 0);
  EXPECT_EQ(game.Stop(), 0);
}

}  // namespace
}  // namespace gametest
