// GM commands and the operations messages, on the test bus with the sample
// tables, a player cache over the MongoDB stand-in and fake connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "cfg/cfg_data.h"
#include "cfg/cfg_test_util.h"
#include "cfg/error_code.h"
#include "inner_proto.pb.h"
#include "server_config/server_config.h"
#include "server_kit/xlog.h"
#include "server_game/logic/mgrs/global/global_mgr.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/ops_gm/gm_cmd.h"
#include "server_game/logic/mgrs/ops_gm/ops_msgs.h"
#include "server_game/logic/mgrs/sender_table/test_bus_node.h"
#include "server_game/logic/mgrs/user_cat_mgr/user_cat_mgr.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/mgrs/user_map_mgr/user_map_mgr.h"
#include "server_game/logic/struct_data/server_records.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/agents.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/recording_agent_for_test.h"
#include "server_kit/time_util.h"
#include "server_login/internal/logic/inner_handlers/inner_handlers.h"
#include "server_login/internal/logic/server_list/server_list.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/db_save_mgr/db_save_mgr.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/worker/worker_mgr.h"

namespace game::mgrs::ops_gm {
namespace {

using struct_data::UserData;
using testbus::Node;

// Runs GM commands and operations messages in one process and checks what they leave behind: the
// player's record, the global state and the answers sent. The fixture installs a fixed clock,
// sample tables and one cached player, and the tests read that player object directly after a
// command. Client requests go straight to HandleGM with a recording agent; inner messages go
// through Bus, which sends from a controller, login or game node and dispatches at the game node
// before returning. Most case tables run in order on shared state, so an expected count includes
// what the earlier rows did.
constexpr int64_t kNow = 1'700'000'000'000;
// Must be a row of the sample item table. The commands below spell the same id as text
// ("2000005"), so changing one means changing the other.
constexpr uint32_t kItem = 2000005;
// The cat row behind the "1100001" text of the cat_add case; the two hand-made cats in
// CommandTable use it as well.
constexpr uint32_t kCatRow = 1100001;
constexpr uint64_t kPlayer = 91;
constexpr uint64_t kOther = 92;

using SentAgent = game::testing::RecordingAgent;

// The context, caches, maps and configuration set here are process-wide, so SetUp puts them into a
// known state before each test. The mongo server comes from the base class.
class OpsGmTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    // The base set-up can skip the test; the steps below need its database, so nothing more is
    // built then. TearDown still runs after a skip.
    if (IsSkipped()) return;
    // The connection outlives a single test, so it is opened only when there is none, for instance
    // in the first test.
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    db_mgr::DoInitGameDBConfig(db_name_);
    db_mgr::DoInitLoginDBConfig(db_name_);
    // UTC fixes the time text that StatusReport compares.
    ASSERT_EQ(time_util::DoInit("UTC"), "");
    server_config::GameServer.ServerGameID = testbus::kGameId;
    server_config::GameServer.ServerStatus = 0;
    server_config::LogicConfig.UserDataCacheMaxCount = 100;
    cfg::SetCsvData(cfg::LoadDataStc(tables_.Path(), cfg::testing::SampleMaps()));
    GameContext ctx;
    // Handlers that ask the context for the time get this constant, so reported times can be
    // compared exactly.
    ctx.nowMs = [] { return kNow; };
    ctx.isDev = [] { return false; };
    ctx.server = &server_config::GameServer;
    ctx.logic = &server_config::LogicConfig;
    SetCtx(ctx);
    // Old cache content goes first, then the new cache gets its own save and worker managers, and
    // only after that is a player added at the end of SetUp.
    struct_data::ResetForTest();
    struct_data::DoInitWith({}, std::make_unique<db_save_mgr::DBSaveMgr>(100, 1),
                            std::make_unique<worker::WorkerMgr>(10, 1));
    // A clock offset, book count or channel set by an earlier test would otherwise show up in this
    // one.
    global_mgr::Ins.GlobalInfo = {};
    // Stands in for the logic module's callback and captures the fixture, so TearDown has to clear
    // it. It undoes the three registrations Online makes: the online map entry, the agent's user
    // and the agent map entry.
    bridge::DestroyAgent = [this](const AgentPtr& a) {
      // As the logic module does: logout (the online map changes), close, forget.
      auto user = GetUserFromAgent(a);
      // The user has to be fetched and its uuid used before SetUserOfAgent clears the link, or the
      // online entry could no longer be found from the agent.
      if (user) struct_data::OnlineUsersMap.erase(user->GameUUID);
      SetUserOfAgent(a, nullptr);
      a->Destroy();
      AgentMap().erase(a.get());
      ++destroyed;
    };
    // Not development mode, so "add_time_offset" is unknown here; the tests that need it call
    // DoInit(true) themselves.
    Gm().DoInit(false);
    // Comes last because building a player uses the loaded tables and the freshly reset cache.
    rec = Player(kPlayer);
  }
  void TearDown() override {
    struct_data::OnlineUsersMap.clear();
    AgentMap().clear();
    // The callback holds a pointer to this fixture, which is about to be destroyed.
    bridge::DestroyAgent = nullptr;
    struct_data::ResetForTest();
    time_util::ResetForTest();
  }

  // Builds a player in memory and puts the same object into the cache. Handlers that find the uuid
  // there change the object the test holds, so results can be read without a reload. Nothing is
  // written to the database here.
  static std::shared_ptr<UserData> Player(uint64_t uuid) {
    auto r = std::make_shared<UserData>();
    r->GameUUID = uuid;
    r->ServerGameID = testbus::kGameId;
    // Basic, Record and Item are created by hand; the map and cat parts, which the tests
    // dereference, are left to the two managers called below.
    r->Basic.emplace();
    r->Record.emplace();
    r->Item.emplace();
    user_map_mgr::Ins.InitUser(*r);
    user_cat_mgr::Ins.UpgradeUserData(*r);
    struct_data::AddDataIntoCacheMap(r);
    return r;
  }
  // Signs a player in without a network. A handler may start from the agent or from the uuid, so
  // both directions are registered, and the user shares the cached record instead of a copy. The
  // returned agent keeps the messages sent to it for the test to read.
  std::shared_ptr<SentAgent> Online(const std::shared_ptr<UserData>& r) {
    auto agent = std::make_shared<SentAgent>();
    auto user = std::make_shared<User>();
    user->GameUUID = r->GameUUID;
    user->MyUserData = r;
    user->Agent = agent;
    // The clock is in ms and this field is given seconds: 1'700'000'000'000 / 1000 =
    // 1'700'000'000.
    AgentMap()[agent.get()] = AgentInfo{kNow / 1000, agent, nullptr};
    SetUserOfAgent(agent, user);
    struct_data::OnlineUsersMap[r->GameUUID] = user;
    return agent;
  }
  // Reads the live record, so it shows the effect of a command at once.
  int64_t Count(uint32_t id = kItem) { return user_item_mgr::Ins.GetItemCount(*rec, id); }

  cfg::testing::TableDir tables_;
  std::shared_ptr<UserData> rec;
  // Calls of the DestroyAgent callback since SetUp. It adds up over the rows of a case table and
  // is separate from an agent's own destroyed flag.
  int destroyed = 0;
};

// ---- text handling

TEST(GmText, SplitAtAmpersandAndWhiteSpace) {
  using V = std::vector<std::vector<std::string>>;
  // "&&" is no operator of its own: it is two "&" with an empty piece between them, and empty
  // pieces are dropped, so "a && b" gives the same pieces as "a & b". The splitter keeps capitals
  // ("ADD_ITEM" stays), which is why Lower is checked separately.
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {"add_item 1 2 && add_item 3 4", {{"add_item", "1", "2"}, {"add_item", "3", "4"}}},
      {"  ADD_ITEM\t1   2 ", {{"ADD_ITEM", "1", "2"}}},
      {"& &&  &", {}},
      {"", {}},
      {"a&b c", {{"a"}, {"b", "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitGmText(c.text), c.want) << c.text;
  EXPECT_EQ(Lower("Cat_ADD"), "cat_add");
}

// The text shows the two largest units that are not zero and cuts the rest: 1 day 2 hours 3
// minutes gives "1d2h", while 1 year and 5 ms gives "1y5ms" because the empty units between are
// skipped. 8760 hours make a year and 30 days a month, so 31 days are "1mo1d".
TEST(GmText, TickTimeKeepsTwoUnits) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {0, "0ms"},
      {1, "1ms"},
      {90000, "1m30s"},
      {3600000, "1h"},
      {(24 + 2) * 3600000LL + 3 * 60000, "1d2h"},
      {8760LL * 3600000 + 5, "1y5ms"},
      {31LL * 24 * 3600000, "1mo1d"},
      {256 * 64, "16s384ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTickTime(c.ms), c.want) << c.ms;
}

// One check for each way to a code: a table error keeps its own, E_500 becomes E_550, a GM error
// has no table code and gives E_550, and so does a failure with text only. The two messages are
// compared literally, so rewording the category breaks this test.
TEST(GmText, ClientCodes) {
  EXPECT_EQ(ClientCodeOf({cfg::Err_1351, ""}), cfg::E_1351);
  EXPECT_EQ(ClientCodeOf({cfg::Err_500, ""}), cfg::E_550);
  EXPECT_EQ(ClientCodeOf({ErrArgsError, ""}), cfg::E_550);
  EXPECT_EQ(ClientCodeOf({{}, "addItem failed"}), cfg::E_550);
  EXPECT_EQ(ErrArgsLenError.message(), "参数数量不正确");
  EXPECT_EQ(ErrUserNotFound.message(), "用户不存在");
}

// ---- commands

TEST_F(OpsGmTest, CommandTable) {
  // One player goes through the whole table, so the order of rows matters. The item count runs 0,
  // 6 (3*2), 2, 10, 0, with refused commands in between that must leave it as it was. Two map
  // finishes lead to 1002 and 1003 before the third is refused.
  const std::string me = std::to_string(kPlayer);
  auto data = cfg::CsvData();
  // A cat at the highest level and an initial cat, for the refusals.
  auto& top = rec->Cat->CatList.emplace_back();
  top.UUID = 5001;
  top.ConfigId = kCatRow;
  // At the maximum level, so cat_level_up must refuse this cat, although cat_grade_up still
  // accepts it and takes the grade from 1 to 2.
  top.LevelOnChain = data->CatLevelUp.MaxLevel;
  top.GradeOnChain = 1;
  auto& initial = rec->Cat->CatList.emplace_back();
  initial.UUID = 5002;
  initial.ConfigId = kCatRow;
  // Its origin is what makes cat_grade_up refuse this cat; it has the same table row as the one
  // that is accepted.
  initial.CatFromType = user_cat_mgr::E_CatFromType_Initial;
  // Taken from the map the player was given, not written as a constant, so the test follows the
  // sample tables. The id is copied because the building leaves the list later.
  const uint32_t building = rec->Map->BuildingContainer->BuildingList.at(0).ID;

  struct Case {
    const char* name;
    std::string cmd;
    std::vector<std::string> args;
    std::optional<std::error_code> err;  // none: success
    // Runs after refused commands too, to show that they changed nothing; null when there is
    // nothing to look at.
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"add with an expression", "add_item", {me, "2000005", "3*2"}, {}, [&] { EXPECT_EQ(Count(), 6); }},
      {"typo in the count refuses", "add_item", {me, "2000005", "3x"}, ErrArgsError,
       [&] { EXPECT_EQ(Count(), 6); }},
      {"count beyond 64 bits refuses", "add_item", {me, "2000005", "99999999999999999999"}, ErrArgsError,
       [&] { EXPECT_EQ(Count(), 6); }},
      {"no item row", "add_item", {me, "1234567", "1"}, ErrArgsError, nullptr},
      {"two arguments", "add_item", {me, "2000005"}, ErrArgsLenError, nullptr},
      {"unknown player", "add_item", {"777777", "2000005", "1"}, ErrUserNotFound, nullptr},
      {"uuid not a number", "add_item", {"9l", "2000005", "1"}, ErrArgsError, nullptr},
      {"modify down", "modify_item_count", {me, "2000005", "2"}, {}, [&] { EXPECT_EQ(Count(), 2); }},
      {"modify up", "modify_item_count", {me, "2000005", "10"}, {}, [&] { EXPECT_EQ(Count(), 10); }},
      {"modify with a typo keeps the item", "modify_item_count", {me, "2000005", "1O"}, ErrArgsError,
       [&] { EXPECT_EQ(Count(), 10); }},
      {"modify below 0", "modify_item_count", {me, "2000005", "-1"}, ErrArgsError,
       [&] { EXPECT_EQ(Count(), 10); }},
      {"modify to 0", "modify_item_count", {me, "2000005", "0"}, {}, [&] { EXPECT_EQ(Count(), 0); }},
      {"add_any_props does nothing", "add_any_props", {"x"}, {}, nullptr},
      {"cat_add", "cat_add", {me, "1100001"}, {},
       [&] {
         const auto& cat = rec->Cat->CatList.back();
         // The first generated uuid, although cats 5001 and 5002 are already in the list: it does
         // not continue from the highest one present. The cat_level_up row uses this 1001, so it
         // depends on cat_add having run.
         EXPECT_EQ(cat.UUID, 1001u);
         EXPECT_EQ(cat.ConfigId, kCatRow);
         EXPECT_EQ(cat.RarityOnChain, 1);
         EXPECT_EQ(cat.LevelOnChain, 1);
         EXPECT_EQ(cat.GradeOnChain, 0);
         EXPECT_EQ(cat.CatFromType, 10);
         // Below 2^31, so the seed also fits a signed 32-bit integer without turning negative.
         EXPECT_LT(cat.Seed, uint64_t{1} << 31);
       }},
      {"cat_add without a row", "cat_add", {me, "42"}, ErrArgsError, nullptr},
      {"cat_level_up", "cat_level_up", {me, "1001"}, {},
       [&] { EXPECT_EQ(rec->Cat->CatList.back().LevelOnChain, 2); }},
      {"cat_level_up no cat", "cat_level_up", {me, "4242"}, cfg::Err_1351, nullptr},
      {"cat_level_up at the top", "cat_level_up", {me, "5001"}, cfg::Err_1352, nullptr},
      {"cat_grade_up", "cat_grade_up", {me, "5001"}, {},
       [&] { EXPECT_EQ(user_cat_mgr::Ins.GetCat(*rec, 5001)->GradeOnChain, 2); }},
      {"cat_grade_up initial cat", "cat_grade_up", {me, "5002"}, cfg::Err_1353, nullptr},
      {"level_up_building no building", "level_up_building", {me, "1"}, cfg::Err_1304, nullptr},
      {"level_up_building", "level_up_building", {me, std::to_string(building)}, {},
       [&] {
         // Success shows as the old id being gone from the list, not as a changed level on the
         // same entry.
         const auto& list = rec->Map->BuildingContainer->BuildingList;
         EXPECT_TRUE(std::ranges::none_of(list, [&](const auto& b) { return b.ID == building; }));
       }},
      {"finish_current_map", "finish_current_map", {me}, {},
       [&] { EXPECT_EQ(rec->Map->CurrentMapId, 1002u); }},
      {"finish_current_map", "finish_current_map", {me}, {},
       [&] { EXPECT_EQ(rec->Map->CurrentMapId, 1003u); }},
      {"finish_current_map on the last map", "finish_current_map", {me}, cfg::Err_1303,
       [&] { EXPECT_EQ(rec->Map->CurrentMapId, 1003u); }},
      {"fake needs an argument", "fake", {}, ErrArgsLenError, nullptr},
      {"get_error_code of an offline player", "get_error_code", {me, "9000505"}, {}, nullptr},
      {"unknown command", "wipe_all", {me}, ErrCmdNotFound, nullptr},
      {"time offset outside development", "add_time_offset", {"60"}, ErrCmdNotFound, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the table directly: no splitting, lower-casing or added uuid, so the rows give
    // lower-case names and the full argument list.
    auto err = Gm().HandleCmdSingle(c.cmd, c.args);
    if (c.err) {
      // Guards the dereference below. As a fatal check it also ends the whole test, so later rows,
      // which build on this one, do not run.
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->code, *c.err) << err->Text();
    } else {
      EXPECT_FALSE(err.has_value()) << err->Text();
    }
    if (c.check) c.check();
  }
}

// "fake" and "get_error_code" with a player online. In CommandTable the same get_error_code
// succeeds with the player offline; here its message must arrive at the agent.
TEST_F(OpsGmTest, FakeAndErrorCodeReachOnlyTheOnlinePlayer) {
  auto agent = Online(rec);
  const std::string me = std::to_string(kPlayer);
  EXPECT_FALSE(Gm().HandleCmdSingle("fake", {me, "x"}));
  // "fake" leaves the counter at 50 although its second argument is only "x".
  EXPECT_EQ(static_cast<int32_t>(rec->Record->CurrentError505Count), 50);
  EXPECT_FALSE(Gm().HandleCmdSingle("get_error_code", {me, "9001351"}));
  ASSERT_FALSE(agent->sent.empty());
  // Client messages carry a code n as 2n + 1, so 1351 would travel as 2703. The code inside
  // "9001351" must come out as E_1351.
  EXPECT_EQ(agent->sent.back().head().error_code(), cfg::E_1351 * 2 + 1);
  // Sequence 0 marks a push: no client request is being answered.
  EXPECT_EQ(agent->sent.back().head().sequence(), 0u);
  // A second argument that is not a number is refused even for an online player.
  auto err = Gm().HandleCmdSingle("get_error_code", {me, "code"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, ErrArgsError);
}

TEST_F(OpsGmTest, TimeOffsetInDevelopment) {
  // Fills the table again in development mode, which brings in "add_time_offset".
  Gm().DoInit(true);
  auto& info = global_mgr::Ins.GlobalInfo;
  // Arguments are seconds and add to the offset so far. "60" and "0" are joined to "600", giving
  // 600'000 ms; "3600*24" adds 86'400'000 ms. Adding 0 is accepted. A negative value, a trailing
  // letter, a value too large and an empty list are refused, and the total must stay at 87'000'000
  // ms.
  struct Case {
    std::vector<std::string> words;
    bool ok;
    int64_t offsetMs;  // after the case
  } cases[] = {
      {{"60", "0"}, true, 600'000},  // words are joined
      {{"0"}, true, 600'000},
      {{"3600*24"}, true, 600'000 + 86'400'000},
      {{"-5"}, false, 600'000 + 86'400'000},
      {{"5s"}, false, 600'000 + 86'400'000},
      {{"9223372036854775807"}, false, 600'000 + 86'400'000},
      {{}, false, 600'000 + 86'400'000},
  };
  for (const auto& c : cases) {
    auto err = Gm().HandleCmdSingle("add_time_offset", c.words);
    EXPECT_EQ(!err.has_value(), c.ok) << ::testing::PrintToString(c.words);
    EXPECT_EQ(info.TimeOffsetMilliSecond, c.offsetMs) << ::testing::PrintToString(c.words);
  }
  // The running clock takes the offset in ns: 87'000'000 ms become 87'000'000'000'000 ns. The
  // refused rows must not have touched it either.
  EXPECT_EQ(time_util::FinalOffsetNanoSecond.load(), (600'000 + 86'400'000) * int64_t{1'000'000});
  // The total stays within the bound, however it is reached.
  info.TimeOffsetMilliSecond = kMaxTimeOffsetMs - 1000;
  // Starting 1000 ms under the bound, one second lands exactly on it and is accepted; the next
  // second would pass it and is refused with the total unchanged. Ten years are about 3.2e17 ns,
  // well within int64_t.
  EXPECT_FALSE(Gm().HandleCmdSingle("add_time_offset", {"1"}));
  EXPECT_TRUE(Gm().HandleCmdSingle("add_time_offset", {"1"}));
  EXPECT_EQ(info.TimeOffsetMilliSecond, kMaxTimeOffsetMs);
}

TEST_F(OpsGmTest, TimeOffsetIsStoredWhenItIsSet) {
  Gm().DoInit(true);
  auto& info = global_mgr::Ins.GlobalInfo;
  // SetUp emptied the global record, so its server id is given before the command stores it. The
  // channel is a field the command has no business with, there to show that storing keeps it.
  info.ServerGameID = testbus::kGameId;
  info.ServerChannel = "kept";
  ASSERT_FALSE(Gm().HandleCmdSingle("add_time_offset", {"3600"}));
  // Read at once, not after the timed save of the record 180 s on.
  auto stored = struct_data::GetServerGlobalInfoFromDB();
  ASSERT_TRUE(stored.ok()) << stored.error;
  EXPECT_EQ(stored.value.TimeOffsetMilliSecond, 3'600'000);
  EXPECT_EQ(stored.value.ServerChannel, "kept") << "the whole record is written";
  // One command changes the stored record and the running clock together.
  EXPECT_EQ(time_util::FinalOffsetNanoSecond.load(), int64_t{3'600'000} * 1'000'000);
}

// ---- the client GM request

TEST_F(OpsGmTest, ClientRequest) {
  // The rows share one player and the count adds up: 2, then 2 more, then 1 because the third row
  // stops at "nope" after its first piece. The last two rows fail and leave it at 5. Clients leave
  // out the uuid; it is put in for commands that take it.
  auto agent = Online(rec);
  struct Case {
    const char* cmd;
    int64_t countAfter;
    int32_t errorCode;  // 0: answered "ok"
  } cases[] = {
      {"add_item 2000005 2", 2, 0},                                      // the player's own uuid
      {"ADD_ITEM 2000005 1 && add_item 2000005 1", 4, 0},                // capitals, empty piece
      {"add_item 2000005 1 & nope & add_item 2000005 1", 5, cfg::E_550},  // stops at the second
      {"cat_level_up 4242", 5, cfg::E_1351},                             // a table error's own code
      {"add_item 2000005 lots", 5, cfg::E_550},
  };
  uint32_t seq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // Drops the messages of the row before, so the reply count below concerns this request alone.
    agent->sent.clear();
    net_proto::CSMsg msg;
    msg.mutable_head()->set_sequence(++seq);
    msg.mutable_body()->mutable_mcs_gm_req()->set_cmd(c.cmd);
    HandleGM(msg, agent);
    EXPECT_EQ(Count(), c.countAfter);
    ASSERT_FALSE(agent->sent.empty());
    const auto& last = agent->sent.back();
    // The reply is expected last, after any pushes the commands caused, and repeats the request's
    // sequence.
    EXPECT_EQ(last.head().sequence(), seq);
    if (c.errorCode == 0) {
      EXPECT_EQ(last.body().msc_gm_rsp().result(), "ok");
    } else {
      EXPECT_EQ(last.head().error_code(), c.errorCode * 2 + 1);
      // Pushes have sequence 0 and are left out. An error must give exactly one reply, not one for
      // the failed piece and another for the request.
      const auto replies = std::ranges::count_if(agent->sent, [](const auto& m) { return m.head().sequence() != 0; });
      EXPECT_EQ(replies, 1);
    }
  }
}

TEST_F(OpsGmTest, ClientRequestCrashIsAnsweredE550) {
  auto agent = Online(rec);
  // Puts a throwing handler into the table. HandleGM must catch the exception, return false and
  // still reply, or the client would wait for an answer.
  Gm().Add("boom", [](const std::vector<std::string>&) -> GmResult { throw std::runtime_error("boom"); });
  net_proto::CSMsg msg;
  msg.mutable_head()->set_sequence(5);
  msg.mutable_body()->mutable_mcs_gm_req()->set_cmd("add_item 2000005 1 & boom");
  EXPECT_FALSE(HandleGM(msg, agent));
  EXPECT_EQ(Count(), 1);  // the piece before stays applied
  ASSERT_FALSE(agent->sent.empty());
  EXPECT_EQ(agent->sent.back().head().error_code(), cfg::E_550 * 2 + 1);
  EXPECT_EQ(agent->sent.back().head().sequence(), 5u);
}

// The command is client text: a NUL or a line break in it must not reach
// the log as it is (a NUL made the log a binary file to grep).
TEST_F(OpsGmTest, ClientCommandTextIsLoggedEscaped) {
  auto agent = Online(rec);
  // Guards the lines between the log hook and the reading at the end.
  std::mutex mu;
  std::vector<std::string> lines;
  // The hook stays installed beyond this call and refers to the local mutex and vector, so the
  // options are reset before these go out of scope. Other log lines are filtered out to keep the
  // count exact.
  xlog::SetOptions({xlog::AddHook([&](const xlog::Entry& e) {
    if (e.message.find("handleGM") == std::string_view::npos) return;
    std::lock_guard lk(mu);
    lines.emplace_back(e.message);
  })});
  net_proto::CSMsg msg;
  msg.mutable_head()->set_sequence(7);
  // The length is given because a plain C string would end at the NUL: 4 + 1 + 1 + 1 + 11 = 18
  // characters.
  msg.mutable_body()->mutable_mcs_gm_req()->set_cmd(std::string("nope\0x\nforged line", 18));
  EXPECT_FALSE(HandleGM(msg, agent));
  // Done before the fatal check below, which could leave the test with the hook still installed.
  xlog::testing::ResetOptions();
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 2u);  // the command, then its error
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\0'), std::string::npos) << l;
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    // Each control character becomes four visible ones, so a NUL reads \x00 and the line break
    // \x0a, and the entry stays on one line.
    EXPECT_NE(l.find("nope\\x00x\\x0aforged line"), std::string::npos) << l;
  }
}

// ---- the bus

struct Bus {
  // The node under test. The other two act as senders, and their incoming messages are taken with
  // Next instead of being dispatched.
  Node game{inner_proto::GameServer, testbus::kGameId, testbus::GameSubjects()};
  Node controller{inner_proto::ControllerServer, 0, testbus::ControllerSubjects()};
  Node login{inner_proto::LoginServer, 1, testbus::LoginSubjects()};
  // Registers the operations handlers on the game node alone, so the tests read answers at the
  // other nodes themselves.
  Bus() { DoInit(*game.sender, false); }

  // Sends the body from a node to the game and dispatches it there.
  void Deliver(Node& from, bool request, const std::function<void(inner_proto::InnerMsgBody&)>& fill,
               uint32_t* seq = nullptr) {
    // A request gets a sequence that its answer must repeat; a sync message expects no answer. The
    // sequence is read before sending, for the caller to compare.
    auto m = request ? from.sender->CreateReqMsg() : from.sender->CreateSyncMsg();
    fill(*m->mutable_body());
    if (seq) *seq = m->head().req_sequence();
    // A fatal check here leaves only Deliver; the calling test goes on and meets the failure in
    // its own checks.
    ASSERT_TRUE(from.sender->SendToGameServerWithoutCallback(testbus::kGameId, *m).error.empty());
    ASSERT_TRUE(game.DispatchOne());
  }
};

// Operations text names the player in each command, unlike client text. In the second row the
// piece without a uuid fails after one item was added, so the count goes from 2 to 3 and the last
// piece is not run.
TEST_F(OpsGmTest, OperationsGmRunsUntilTheFirstErrorAndAnswersOnce) {
  Bus bus;
  const std::string me = std::to_string(kPlayer);
  struct Case {
    std::string cmd;
    int64_t countAfter;
    int32_t error;
  } cases[] = {
      {"add_item " + me + " 2000005 1 && Add_Item " + me + " 2000005 1", 2, 0},
      // From here the uuid must be written: the second piece fails, the third does not run.
      {"add_item " + me + " 2000005 1 & add_item 2000005 1 & add_item " + me + " 2000005 1", 3, cfg::E_550},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    uint32_t seq = 0;
    bus.Deliver(bus.controller, true, [&](auto& b) { b.mutable_req_game_invoke_gm()->set_cmd(c.cmd); }, &seq);
    EXPECT_EQ(Count(), c.countAfter);
    auto rsp = bus.controller.Next();
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->head().rsp_sequence(), seq);
    // Between servers the code travels as it is, without the 2n + 1 form used towards clients.
    EXPECT_EQ(rsp->head().error_code(), c.error);
    EXPECT_EQ(rsp->body().has_rsp_game_invoke_gm(), c.error == 0);
    // Waits a moment for a message that must not come: a failed piece may not be answered once for
    // itself and once for the request.
    EXPECT_EQ(bus.controller.Next(std::chrono::milliseconds(200)), nullptr) << "a second answer";
  }
}

// The exception must not get past the handler: the request is still answered with E_550, and once
// only.
TEST_F(OpsGmTest, OperationsGmCrashIsAnsweredOnce) {
  Bus bus;
  Gm().Add("boom", [](const std::vector<std::string>&) -> GmResult { throw std::runtime_error("boom"); });
  uint32_t seq = 0;
  bus.Deliver(bus.controller, true, [](auto& b) { b.mutable_req_game_invoke_gm()->set_cmd("boom"); }, &seq);
  auto rsp = bus.controller.Next();
  ASSERT_NE(rsp, nullptr);
  EXPECT_EQ(rsp->head().error_code(), cfg::E_550);
  EXPECT_EQ(rsp->head().rsp_sequence(), seq);
  EXPECT_EQ(bus.controller.Next(std::chrono::milliseconds(200)), nullptr) << "a second answer";
}

TEST_F(OpsGmTest, KickOutDisconnectsOnlyOnlinePlayersAndAnswers) {
  storage_mgr::DoInit(testsvc::Redis().Address(), testsvc::Redis().password, 5);
  // Sessions of the kicked (online or not) and of another player.
  for (uint64_t uuid : {kPlayer, uint64_t{555}, kOther}) {
    common_struct_data::SessionData s;
    s.GameUuid = uuid;
    s.Session = "session-" + std::to_string(uuid);
    // Ten minutes, so a session missing at the end was removed by the kick and did not run out.
    ASSERT_EQ(storage_mgr::SetSession(s, std::chrono::minutes(10)), "");
  }
  Bus bus;
  auto a = Online(rec);
  auto b = Online(Player(kOther));
  uint32_t seq = 0;
  bus.Deliver(bus.controller, true, [](auto& body) {
    auto* req = body.mutable_req_game_server_kick_out();
    req->add_uuid_list(kPlayer);
    req->add_uuid_list(555);  // offline
  }, &seq);
  EXPECT_TRUE(a->destroyed);
  EXPECT_FALSE(b->destroyed);
  // Only the player who was not listed stays online.
  EXPECT_EQ(struct_data::OnlineUsersMap.size(), 1u);
  auto rsp = bus.controller.Next();
  ASSERT_NE(rsp, nullptr);
  // An offline uuid in the list is no error; the request as a whole succeeds.
  EXPECT_EQ(rsp->head().error_code(), 0);
  EXPECT_TRUE(rsp->body().has_rsp_game_server_kick_out());
  EXPECT_EQ(rsp->head().rsp_sequence(), seq);
  // A kicked client cannot sign straight in again with its session.
  const std::pair<uint64_t, bool> kept[] = {{kPlayer, false}, {555, false}, {kOther, true}};
  for (const auto& [uuid, stays] : kept) {
    auto s = storage_mgr::GetSession(uuid);
    ASSERT_TRUE(s.ok()) << s.error;
    // Sessions go for both listed uuids, also for 555, which had no connection to close.
    EXPECT_EQ(s.value.has_value(), stays) << uuid;
  }
}

// The status is compared as a whole: 9 contains 8 and yet keeps the players, while 8 alone
// disconnects all three. The same 8 from the controller changes nothing, not even the stored
// status. The last row shows that 2048 is stored; with nobody online it says nothing about
// kicking.
TEST_F(OpsGmTest, SetServerInfoKicksOnMaintenanceOnlyAndOnlyFromLogin) {
  struct Case {
    const char* name;
    bool fromLogin;
    int32_t status;
    int32_t statusAfter;
    int destroyedAfter;
  } cases[] = {
      {"combined bits keep players", true, 8 + 1, 9, 0},
      {"from the controller: no effect", false, 8, 9, 0},
      {"maintenance", true, 8, 8, 3},
      {"not shown", true, 2048, 2048, 3},  // nobody left online
  };
  Bus bus;
  Online(rec);
  Online(Player(kOther));
  Online(Player(93));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus.Deliver(c.fromLogin ? bus.login : bus.controller, true, [&](auto& b) {
      auto* r = b.mutable_req_game_server_set_server_info();
      r->set_server_status(c.status);
      r->set_server_open_time(123);  // never changes the open time
    });
    EXPECT_EQ(server_config::GameServer.ServerStatus, c.statusAfter);
    // The counter is a running total, so 3 in the last row means no further disconnects.
    EXPECT_EQ(destroyed, c.destroyedAfter);
    EXPECT_EQ(global_mgr::Ins.GetServerOpenMilliTime(), 0);
  }
  // DestroyAgent erases from both maps during the kick, so code that walks either map while
  // calling it must allow for that. Three players make a skipped entry show.
  EXPECT_TRUE(struct_data::OnlineUsersMap.empty());
  EXPECT_TRUE(AgentMap().empty());
}

TEST_F(OpsGmTest, ReloadWithBadTablesKeepsThemAndAnswersAnError) {
  Bus bus;
  // Keeps the tables in use now, to tell by comparison whether a reload replaced them.
  auto before = cfg::CsvData();
  // An opening quote that is not closed makes the item table unreadable.
  tables_.Replace("item", "2000003,item_name_2000003", "\"2000003,item_name_2000003");
  uint32_t seq = 0;
  bus.Deliver(bus.controller, true, [](auto& b) { b.mutable_req_game_reload_csv_cfg()->set_reload_all(true); }, &seq);
  auto rsp = bus.controller.Next();
  ASSERT_NE(rsp, nullptr);
  // Operations see the plain E_500; turning it into E_550 is for client answers.
  EXPECT_EQ(rsp->head().error_code(), cfg::E_500);
  EXPECT_EQ(rsp->head().rsp_sequence(), seq);
  // A failed load must leave the old tables in use, not a half-loaded set.
  EXPECT_EQ(cfg::CsvData(), before);

  tables_.Replace("item", "\"2000003,item_name_2000003", "2000003,item_name_2000003");
  // Puts no reload_all flag in the request, and the tables are still loaded again, as the changed
  // comparison below shows.
  bus.Deliver(bus.controller, true, [](auto& b) { b.mutable_req_game_reload_csv_cfg(); }, &seq);
  rsp = bus.controller.Next();
  ASSERT_NE(rsp, nullptr);
  EXPECT_EQ(rsp->head().error_code(), 0);
  EXPECT_TRUE(rsp->body().has_rsp_game_reload_csv_cfg());
  EXPECT_NE(cfg::CsvData(), before);
}

TEST_F(OpsGmTest, NoticesAndBookCounts) {
  Bus bus;
  auto agent = Online(rec);
  // The real count; the request below sets only the fake one, and the two must come back
  // separately as 4 and 40.
  global_mgr::Ins.GlobalInfo.BookUserCount = 4;
  bus.Deliver(bus.controller, true, [](auto& b) { b.mutable_req_set_book_info()->set_fake_count(40); });
  // Takes the first answer off the queue; left there, it would be read as the answer to the next
  // request.
  auto rsp = bus.controller.Next();
  ASSERT_NE(rsp, nullptr);
  EXPECT_TRUE(rsp->body().has_rsp_set_book_info());
  bus.Deliver(bus.controller, true, [](auto& b) { b.mutable_req_get_book_info(); });
  rsp = bus.controller.Next();
  ASSERT_NE(rsp, nullptr);
  EXPECT_EQ(rsp->body().rsp_get_book_info().real_count(), 4);
  EXPECT_EQ(rsp->body().rsp_get_book_info().fake_count(), 40);

  bus.Deliver(bus.controller, false, [](auto& b) { b.mutable_set_server_channel()->set_server_channel("ch9"); });
  EXPECT_EQ(global_mgr::Ins.GlobalInfo.ServerChannel, "ch9");

  bus.Deliver(bus.login, false, [](auto& b) {
    auto* ev = b.mutable_sync_on_new_invitee_event();
    ev->set_invite_game_uuid(kPlayer);
    ev->set_invitee_login_uuid(3030);
  });
  EXPECT_EQ(rec->Record->InviteeLoginUuidList, std::vector<uint64_t>{3030});

  bus.Deliver(bus.login, false, [](auto& b) {
    auto* w = b.mutable_on_white_list_update()->mutable_white_list_info()->add_item_list();
    w->set_ip("10.0.0.1");
    w->set_desc("office");
  });
  // Empty until an update comes in, so it is checked before being dereferenced.
  ASSERT_TRUE(server_config::GameServer.LoginWhiteListInfo.has_value());
  ASSERT_EQ(server_config::GameServer.LoginWhiteListInfo->ItemList.size(), 1u);
  EXPECT_EQ(server_config::GameServer.LoginWhiteListInfo->ItemList[0].Ip, "10.0.0.1");

  // A top tip from another game server reaches every online player; from a
  // login server it has no effect.
  for (Node* from : {&bus.login, &bus.game}) {
    // The login node goes first and the game node second, so after the loop the list still holds
    // the one tip that was delivered, for the checks below.
    agent->sent.clear();
    bus.Deliver(*from, false, [](auto& b) { b.mutable_sync_game_global_top_tip()->mutable_text()->set_type(1); });
    EXPECT_EQ(agent->sent.size(), from == &bus.game ? 1u : 0u);
  }
  ASSERT_FALSE(agent->sent.empty());
  EXPECT_TRUE(agent->sent.back().body().has_msc_sync_global_top_tip());
  EXPECT_EQ(agent->sent.back().head().sequence(), 0u);
}

// Login sends an invitee event again until the game answers it (a reply
// without a body): each copy is answered once settled, and the invitee is
// listed once. An inviter that cannot be read is answered E_500, so login
// sends it again; one that does not exist is answered, nothing stored.
TEST_F(OpsGmTest, AnInviteeEventSentAgainIsAnsweredAndStoredOnce) {
  Bus bus;
  // Neither cached nor stored, so the handler has to ask the database, which is what makes a lost
  // connection visible. The cached kPlayer would not show it.
  constexpr uint64_t kUnknown = 424242;
  struct Case {
    const char* what;
    uint64_t inviter;
    uint64_t invitee;
    bool databaseDown;
    int32_t code;
  };
  const Case cases[] = {
      {"first copy", kPlayer, 3030, false, 0},
      {"copy sent again", kPlayer, 3030, false, 0},
      {"another invitee", kPlayer, 3031, false, 0},
      {"inviter unreadable", kUnknown, 3032, true, cfg::E_500},
      {"inviter unknown", kUnknown, 3032, false, 0},
  };
  for (const auto& c : cases) {
    // Cut off only for this delivery and connected again before the answer is checked, so a
    // failing check cannot leave later rows without a database.
    if (c.databaseDown) db_mgr::Disconnect();
    uint32_t seq = 0;
    bus.Deliver(bus.login, true, [&](auto& b) {
      auto* ev = b.mutable_sync_on_new_invitee_event();
      ev->set_invite_game_uuid(c.inviter);
      ev->set_invitee_login_uuid(c.invitee);
      ev->set_inviteeeventtype(1);
    }, &seq);
    if (c.databaseDown) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    auto rsp = bus.login.Next(std::chrono::milliseconds(2000));
    ASSERT_NE(rsp, nullptr) << c.what;
    EXPECT_EQ(rsp->head().rsp_sequence(), seq) << c.what;
    EXPECT_EQ(rsp->head().error_code(), c.code) << c.what;
    // The answer is told by its sequence and code alone; an error gives no body either.
    EXPECT_EQ(rsp->body().body_oneof_case(), inner_proto::InnerMsgBody::BODY_ONEOF_NOT_SET) << c.what;
    EXPECT_EQ(bus.login.Next(std::chrono::milliseconds(200)), nullptr) << c.what << ": a second answer";
  }
  // 3030 came twice and is listed once. 3032 belongs to an inviter who does not exist and must not
  // end up with this player.
  EXPECT_EQ(rec->Record->InviteeLoginUuidList, (std::vector<uint64_t>{3030, 3031}));
}

// Login's own sending of an invitee event to this game's handler: a copy
// the game does not take in time (it was cut off from the bus) is sent
// again after the time-out, the next copy is answered and ends the resends;
// the first copy handled late changes nothing, and its answer meets nothing.
TEST_F(OpsGmTest, LoginSendsAnInviteeEventAgainUntilTheGameHandlesIt) {
  Bus bus;
  // Static, so the clock function can read it without capturing a local variable. Time moves only
  // when the test advances it.
  static std::atomic<int64_t> now{1'000'000};
  auto env = cross_server_msg_sender::SenderEnv::Default();
  env.real_ms = [] { return now.load(); };
  // A second sender on the login node's queue, with its own clock. What the game answers arrives
  // at bus.login, and the test passes it on to this sender by hand.
  auto loginSender = std::make_unique<cross_server_msg_sender::CrossServerMsgSender>(
      inner_proto::LoginServer, 1, "", bus.login.q.get(), 1000, nullptr, std::move(env));
  loginSender->Update(0);
  inner_msg::Registrar reg(*loginSender, {});
  inner_handlers::RegisterServerHandlers(reg);
  auto listed = std::make_shared<mgr_server::CollectionGameServer>();
  listed->ServerGameId = testbus::kGameId;
  mgr_server::SetGameServerListForTest({listed});
  // The server list is process-wide. A destructor clears it even when a fatal check leaves the
  // test early.
  struct Unlist {
    ~Unlist() { mgr_server::SetGameServerListForTest({}); }
  } unlist;

  inner_handlers::SendNewInviteeUntilAnswered(*loginSender, testbus::kGameId, kPlayer, 4040);
  // Takes the message off the queue without dispatching it, so the game's handler does not see it.
  // It is kept, to be handled late below.
  auto lost = bus.game.Next();
  ASSERT_NE(lost, nullptr);
  ASSERT_TRUE(lost->body().has_sync_on_new_invitee_event());  // never handled: lost on the way

  // One more than the 1000 the sender was made with, so the waiting event has timed out when it is
  // checked.
  now += 1001;
  loginSender->CheckTimeoutCallback();
  ASSERT_TRUE(bus.game.DispatchOne()) << "sent again";
  auto answer = bus.login.Next();
  ASSERT_NE(answer, nullptr);
  loginSender->HandlerServerMsg(*answer);
  EXPECT_EQ(inner_handlers::UnansweredInviteeEvents(*loginSender), 0u);

  // Lets another time-out pass: the answered event must not be sent a third time.
  now += 1001;
  loginSender->CheckTimeoutCallback();
  EXPECT_EQ(bus.game.Next(std::chrono::milliseconds(300)), nullptr) << "answered: not sent again";

  // The first copy arrives after the second was already stored. It is still answered, 4040 stays
  // listed once, and login has no waiting entry left for that answer to match.
  bus.game.sender->HandlerServerMsg(*lost);
  auto late = bus.login.Next();
  ASSERT_NE(late, nullptr) << "the late copy is answered too";
  loginSender->HandlerServerMsg(*late);
  EXPECT_EQ(inner_handlers::UnansweredInviteeEvents(*loginSender), 0u);
  EXPECT_EQ(rec->Record->InviteeLoginUuidList, std::vector<uint64_t>{4040});
}

TEST_F(OpsGmTest, StatusReport) {
  Bus bus;
  Online(rec);
  server_config::GameServer.AddressOfPProf = "127.0.0.1:6060";
  uint32_t seq = 0;
  bus.Deliver(bus.controller, true, [](auto& b) { b.mutable_req_get_game_server_status(); }, &seq);
  auto rsp = bus.controller.Next();
  ASSERT_NE(rsp, nullptr);
  EXPECT_EQ(rsp->head().rsp_sequence(), seq);
  const auto& st = rsp->body().rsp_get_game_server_status().game_server_status();
  EXPECT_EQ(st.online_user_count(), 1);
  EXPECT_EQ(st.agent_count(), 1);
  EXPECT_EQ(st.server_current_time(), kNow);
  // kNow written out in UTC; both the fixed clock and the zone come from SetUp.
  EXPECT_NE(st.msg().find("服务器时间(): 2023-11-14 22:13:20.000\n"), std::string::npos) << st.msg();
  // One cached player, the one SetUp made, against the limit of 100 set there. The text is matched
  // with its punctuation and line break, so changing the report's layout breaks this check.
  EXPECT_NE(st.msg().find("玩家缓存: 1 （上限: 100） 总人数:0\n"), std::string::npos) << st.msg();
  EXPECT_NE(st.msg().find("pprof port 127.0.0.1:6060\n"), std::string::npos) << st.msg();
  EXPECT_TRUE(st.has_sys_status());
}

}  // namespace
}  // namespace game::mgrs::ops_gm
