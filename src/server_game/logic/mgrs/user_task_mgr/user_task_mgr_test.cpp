// Special tasks through their triggers and requests, with a connection that
// keeps what it is sent.
#include "server_game/logic/mgrs/user_task_mgr/user_task_mgr.h"

#include <gtest/gtest.h>

#include "cfg/cfg_data.h"
#include "cfg/cfg_test_util.h"
#include "cfg/error_code.h"
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/recording_agent_for_test.h"

namespace game::mgrs::user_task_mgr {
namespace {

using SentAgent = game::testing::RecordingAgent;

constexpr uint32_t kPlainTask = 4590001;

// Fixture with one online player whose record starts with a zero entry for each row of the sample
// table. The manager is the shared Ins, so the listeners and the online map outside the fixture
// must be reset around each test.
class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the sample tables are loaded once and shared by all tests here.
    static auto tables = cfg::LoadDataStc(cfg::testing::SampleCsvDir(), cfg::testing::SampleMaps());
    cfg::SetCsvData(tables);
    GameContext ctx;
    ctx.nowMs = [] { return int64_t{1'700'000'000'000}; };
    ctx.isDev = [] { return false; };
    SetCtx(ctx);
    // Comes before OnInit, which registers the listeners anew for each test; with leftovers, one
    // payment could be counted more than once.
    trigger_support::ResetForTest();
    mgr.OnInit();
    rec = std::make_shared<UserData>();
    rec->GameUUID = 77;
    mgr.InitUser(*rec);
    user = std::make_shared<User>();
    user->GameUUID = rec->GameUUID;
    user->MyUserData = rec;
    user->Agent = agent;
    user->CurrentOptSequence = 9;
    // Needs the tables set above; it adds the sample rows but sends nothing, so a test starts with
    // an empty agent->sent.
    mgr.OnUserOnlineDataLoadedAwake(*user);
    // TrySyncSpecialTaskToClient finds the player through this map; without the entry no push
    // would be sent.
    struct_data::OnlineUsersMap[rec->GameUUID] = user;
  }
  void TearDown() override {
    struct_data::OnlineUsersMap.clear();
    trigger_support::ResetForTest();
  }
  int64_t Value(uint32_t id) {
    auto* e = mgr.GetSpecialTaskItem(*rec, id);
    // Gives -1 for an id the player lacks, which keeps it apart from a held task at 0.
    return e ? e->Value : -1;
  }

  std::shared_ptr<SentAgent> agent = std::make_shared<SentAgent>();
  std::shared_ptr<UserData> rec;
  std::shared_ptr<User> user;
  UserTaskMgr& mgr = Ins;
};

TEST_F(Tasks, LoginAddsMissingRowsWithValueZeroAndKeepsHeldOnes) {
  // One held entry still has its row and the other does not, so the login must keep both and add
  // only the three missing rows.
  rec->Task->Special->TaskItemList = {{TaskType_Special, kPlainTask, 1, false, {}},
                                      {TaskType_Special, 4599999, 5, false, {}}};  // row gone
  mgr.OnUserOnlineDataLoadedAwake(*user);
  const auto& list = rec->Task->Special->TaskItemList;
  ASSERT_EQ(list.size(), 5u);  // the two held and 4590003, 4590005, 4590007
  EXPECT_EQ(Value(kPlainTask), 1);
  EXPECT_EQ(Value(4599999), 5);
  for (uint32_t id : {4590003u, TaskSpecialIdPaySuccess, TaskSpecialIdWalletBind}) {
    EXPECT_EQ(Value(id), 0) << id;
  }

  mgr.SendInitPak(*user);
  ASSERT_EQ(agent->sent.size(), 1u);
  const auto& init = agent->sent[0].body().msc_init_task_info().user_task_data().task_special();
  ASSERT_EQ(init.task_list_size(), 5);
  // The packet must list the entries in the record's own order, including the one whose row is
  // gone.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(init.task_list(i).config_id(), list[i].ConfigId);
    EXPECT_EQ(init.task_list(i).value(), list[i].Value);
    EXPECT_EQ(init.task_list(i).task_type(), net_proto::TaskType_Special);
  }
  EXPECT_EQ(agent->sent[0].head().sequence(), 0u);
}

TEST_F(Tasks, UpgradeGivesARecordWithoutTasksAnEmptyPart) {
  UserData old;
  mgr.UpgradeUserData(old);
  ASSERT_TRUE(old.Task.has_value());
}

TEST_F(Tasks, ServerEventsMoveTheirTasksAndPushThem) {
  trigger_support::TriggerOnWalletBind(*rec);
  // The second bind checks that the value is set to 1, not raised to 2.
  trigger_support::TriggerOnWalletBind(*rec);
  trigger_support::TriggerOnPaySuccess(*rec, "pay-1", 3);
  trigger_support::TriggerOnPaySuccess(*rec, "pay-2", 3);
  trigger_support::TriggerOnPaySuccess(*rec, "pay-3", 4);
  EXPECT_EQ(Value(TaskSpecialIdWalletBind), 1);
  EXPECT_EQ(Value(TaskSpecialIdPaySuccess), 3);
  EXPECT_EQ(Value(kPlainTask), 0);

  // Two binds and three payments make five pushes; the second bind is pushed although its value
  // did not change.
  ASSERT_EQ(agent->sent.size(), 5u);
  const auto& last = agent->sent.back().body().msc_sync_task_special_data();
  ASSERT_EQ(last.changed_list_size(), 1);
  EXPECT_EQ(last.changed_list(0).config_id(), TaskSpecialIdPaySuccess);
  EXPECT_EQ(last.changed_list(0).value(), 3);

  // An offline player's record changes without any push.
  struct_data::OnlineUsersMap.clear();
  agent->sent.clear();
  trigger_support::TriggerOnPaySuccess(*rec, "pay-4", 4);
  EXPECT_EQ(Value(TaskSpecialIdPaySuccess), 4);
  EXPECT_TRUE(agent->sent.empty());
}

// Runs each finish request against a prepared value and checks the value afterwards, the messages
// sent and their order. The cases share one player, so each starts by setting its own value and
// clearing the sent messages.
TEST_F(Tasks, ClientFinishTable) {
  struct Case {
    const char* name;
    uint32_t id;
    int64_t before;
    int64_t after;
    bool pushed;          // a push precedes the reply
    int pushedEntries;    // entries in that push
  };
  const Case cases[] = {
      {"a client task is set to 1", kPlainTask, 0, 1, true, 1},
      {"the payment counter is left alone", TaskSpecialIdPaySuccess, 4, 4, false, 0},
      {"the wallet task is left alone", TaskSpecialIdWalletBind, 0, 0, false, 0},
      {"an id the player lacks changes nothing", 4599999, -1, -1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An id the player lacks has no entry to prepare; its before value of -1 is never written.
    if (auto* e = mgr.GetSpecialTaskItem(*rec, c.id)) e->Value = c.before;
    agent->sent.clear();
    net_proto::CSFinishTaskSpecialReq req;
    req.set_config_id(c.id);
    mgr.OnFinishTaskSpecial(*user, req);
    EXPECT_EQ(Value(c.id), c.after);
    // A push and the reply make two messages; a server-driven id gets the reply alone.
    ASSERT_EQ(agent->sent.size(), c.pushed ? 2u : 1u);
    const auto& reply = agent->sent.back();
    EXPECT_TRUE(reply.body().has_msc_finish_task_special_rsp());
    // The reply repeats the sequence number 9 from SetUp, while the push further down carries 0.
    EXPECT_EQ(reply.head().sequence(), 9u);
    EXPECT_EQ(reply.head().error_code(), 0);
    if (c.pushed) {
      const auto& push = agent->sent.front();
      EXPECT_EQ(push.head().sequence(), 0u);
      // For the id the player lacks, the push is still sent but holds no entries.
      EXPECT_EQ(push.body().msc_sync_task_special_data().changed_list_size(), c.pushedEntries);
    }
  }
}

TEST_F(Tasks, RewardRequestIsAlwaysComingSoon) {
  // Even a task with value 1 gets no reward, so the refusal does not depend on progress.
  rec->Task->Special->TaskItemList[0].Value = 1;
  // A full copy, so that a change to any compared field of the Task part would show up at the end.
  const auto before = *rec->Task;
  mgr.OnTaskSpecialGetReward(*user, net_proto::CSTaskSpecialGetRewardReq{});
  ASSERT_EQ(agent->sent.size(), 1u);
  EXPECT_EQ(agent->sent[0].head().error_code(), cfg::E_521 * 2);
  EXPECT_EQ(agent->sent[0].head().sequence(), 9u);
  EXPECT_EQ(*rec->Task, before);
}

}  // namespace
}  // namespace game::mgrs::user_task_mgr
