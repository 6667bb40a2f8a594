/*
 * Runs the area_ops handlers against a real Mongo and Redis, with three bus nodes playing a login
 * server, the controller and a game server. A test builds a request on the controller node, calls
 * the handler directly, then reads the answer from the controller and the notices from the other
 * two nodes. Notices are passed by hand to the HandleOn methods, so a test decides when a login
 * server reacts. The global record, the agent map and the database connection belong to the
 * process, so the fixture sets them up and cleans up what it added.
 */
#include "server_login/internal/logic/area_ops/area_ops.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>

#include "cfg/error_code.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/inner_msg/bus_node_for_test.h"
#include "server_login/internal/logic/struct_data/fake_agent.h"
#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace area_ops {
namespace {

using namespace std::chrono_literals;
using cross_server_msg_sender::CrossServerMsgSender;
using login_data::testing::FakeAgent;
using message_queue3::MessageQueue3;

constexpr int32_t kArea = 7;
// The area sits above the low 16 bits: 7 * 65536 + 1 = 458753.
constexpr int32_t kGameId = kArea * 65536 + 1;

using inner_msg::testing::BusNode;
using Case = inner_proto::InnerMsgBody::BodyOneofCase;

// The next message of a payload case, skipping others.
std::optional<InnerMsg> NextOf(BusNode& n, Case c, std::chrono::milliseconds max = 3s) {
  // The deadline is fixed once, so a stream of skipped messages can't stretch the wait past max.
  const auto until = std::chrono::steady_clock::now() + max;
  while (true) {
    // The cast cuts off fractions, so less than 1 ms left counts as 0 and ends the search.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto m = n.Receive(left);
    if (!m) return std::nullopt;
    // A message of another case is dropped for good. A test that wants two cases from one node
    // must ask for them in the order they arrive.
    if (m->body().body_oneof_case() == c) return m;
  }
}
// Whether a message of the case arrives within a short wait.
bool Gets(BusNode& n, Case c) { return NextOf(n, c, 300ms).has_value(); }

// Fixture that owns the nodes, the handlers and the fake clients. The account hooks given to ops_
// read the fail and conflict sets below, so a test can steer a load or save by putting a uuid in a
// set before the call.
class AreaOpsTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the lines below
    // would run with no database behind them.
    if (IsSkipped()) return;
    env::SetServerLoginId(kArea);
    ASSERT_EQ(time_util::DoInit("UTC"), "");
    storage_mgr::DoInit(testsvc::Redis().Address(), testsvc::Redis().password, kArea);
    // Wipes the whole Redis instance, so sessions left by an earlier test can't satisfy or break a
    // check here.
    ASSERT_TRUE(storage_mgr::Client().Command({"FLUSHALL"}).ok());
    // The connection outlives a single test and is reused; it is opened again only when none is
    // there.
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 8), "");
    }
    // Points the login collections at this test's own database, which has to happen before the
    // global record is checked on the next line.
    db_mgr::DoInitLoginDBConfig(db_name_);
    ASSERT_EQ(mgr_global::DoCheck(), "");

    // This node is login server 1. A test that needs a second login server has to take another id,
    // such as 2.
    login_ = std::make_unique<BusNode>(kArea, inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1));
    controller_ = std::make_unique<BusNode>(kArea, inner_proto::ControllerServer, 0,
                                            message_queue3::ControllerSubjects(kArea));
    game_ = std::make_unique<BusNode>(kArea, inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId));
    Deps deps;
    // A raw pointer into login_, so that node has to live as long as ops_ uses it.
    deps.sender = login_->sender.get();
    // Notes the id before destroying the agent, so tests can check both who was thrown out and in
    // which order.
    deps.destroyAgent = [this](const login_data::AgentPtr& a) {
      destroyed_.push_back(a->Id());
      a->Destroy();
    };
    // A listed uuid yields no value plus an error text. An account that does not exist yields no
    // value and no error, and the handlers must tell these two apart.
    deps.accounts.load = [this](uint64_t uuid) {
      if (failLoad_.count(uuid)) {
        return xkit::Result<std::optional<account::CollectionUser>>{std::nullopt, "read failed"};
      }
      return account::GetLoginUserDataFromDBByLoginUUID(uuid);
    };
    deps.accounts.save = [this](account::CollectionUser& u) {
      if (failSave_.count(u.LoginServerUUID)) return account::SaveResult{account::SaveStatus::kError, "write failed"};
      // erase returns 1 only the first time, so each inserted uuid causes exactly one conflict and
      // the retry goes straight to the store.
      if (concurrentSave_.erase(u.LoginServerUUID) > 0) {
        // The player's sign-in stores its copy first.
        auto other = account::GetLoginUserDataFromDBByLoginUUID(u.LoginServerUUID);
        EXPECT_TRUE(other.ok() && other.value);
        // 4242 marks the player's copy, so a test can see later whether the ban overwrote it.
        other.value->LastLoginMS = 4242;
        // This save moves the stored version on, so the save of u below still carries the old
        // version and is turned down.
        EXPECT_TRUE(account::SaveUserWholeWithVersion(*other.value).ok());
      }
      return account::SaveUserWholeWithVersion(u);
    };
    ops_ = std::make_unique<AreaOps>(std::move(deps));
  }
  void TearDown() override {
    // Both tables are shared by the whole process. Entries left behind would show up as online
    // players or connections in the next test.
    for (const auto& [uuid, user] : online_) login_data::DeleteUserOnline(user);
    for (const auto& a : agents_) login_data::AgentMap().Del(a->Id());
    // One test disconnects on purpose, and a failed ASSERT there would leave before it reconnects.
    if (!db_mgr::Connected()) (void)db_mgr::Connect(mongo().Uri(), 8);
  }

  // A request as the controller relays it.
  InnerMsg Request(const std::function<void(inner_proto::InnerMsgBody&)>& fill) {
    // The sender fills the head, including the request sequence; the callback sets only the body.
    auto m = controller_->sender->CreateReqMsg();
    fill(*m->mutable_body());
    return *m;
  }
  // Runs a handler on a request and returns the answer the controller gets.
  InnerMsg Call(void (AreaOps::*h)(const InnerMsg&), const std::function<void(inner_proto::InnerMsgBody&)>& fill) {
    // The handler runs on the test's own thread, so its effects on memory and database can be
    // checked as soon as Call returns.
    InnerMsg req = Request(fill);
    (ops_.get()->*h)(req);
    auto rsp = controller_->Receive(3s);
    EXPECT_TRUE(rsp.has_value());
    // EXPECT_TRUE does not stop the test, so the empty case must leave here before rsp is read.
    // The empty message has error code 0, but the test has already failed by then.
    if (!rsp) return {};
    // Matching sequences prove this is the answer to this request and not one left over from an
    // earlier call.
    EXPECT_EQ(rsp->head().rsp_sequence(), req.head().req_sequence());
    return *rsp;
  }

  // A stored account with game accounts (game uuid = login uuid * 10 + i).
  uint64_t StoreAccount(uint64_t loginUuid, int games, int64_t prohibitEnd = 0) {
    // StoreAccount(101, 2) stores account 101 with game accounts 1011 and 1012, in that order.
    // Tests rely on the order when they index GameDataList.
    account::CollectionUser u;
    u.LoginServerUUID = loginUuid;
    u.Account = "acc" + std::to_string(loginUuid);
    u.ProhibitEndTime = prohibitEnd;
    for (int i = 1; i <= games; ++i) {
      account::CollectionUser_GameData gd;
      gd.ServerID = kGameId;
      gd.GameServerUserUUID = loginUuid * 10 + i;
      u.GameDataList.push_back(gd);
    }
    EXPECT_TRUE(account::SaveUserWholeWithVersion(u).ok());
    return loginUuid;
  }
  // Reads past the failing hooks, straight from the database. On an error the test is marked
  // failed and an empty record comes back, so callers can go on comparing fields.
  account::CollectionUser Stored(uint64_t loginUuid) {
    auto r = account::GetLoginUserDataFromDBByLoginUUID(loginUuid);
    EXPECT_TRUE(r.ok() && r.value) << r.error;
    return r.value.value_or(account::CollectionUser{});
  }
  void PutSession(uint64_t gameUuid) {
    common_struct_data::SessionData s;
    s.ServerGameId = kGameId;
    s.GameUuid = gameUuid;
    // Undoes the numbering of StoreAccount: 1012 / 10 = 101.
    s.LoginUuid = gameUuid / 10;
    s.Session = "sess";
    // A failed ASSERT leaves only this helper; the calling test runs on, marked as failed.
    ASSERT_EQ(storage_mgr::SetSession(s, 10min), "");
  }
  bool HasSession(uint64_t gameUuid) {
    auto r = storage_mgr::GetSession(gameUuid);
    // A Redis error is reported on its own, as otherwise it would look like a deleted session.
    EXPECT_TRUE(r.ok()) << r.error;
    return r.value.has_value();
  }
  // A signed-in player needs both entries: the agent map holds the connection, and the online
  // table leads from the account to its user. The agent and the user also point at each other.
  std::shared_ptr<FakeAgent> SignIn(uint64_t loginUuid) {
    auto agent = std::make_shared<FakeAgent>();
    auto user = std::make_shared<login_data::User>(loginUuid, "c1", agent);
    agent->SetUserData(user);
    login_data::AgentMap().Set(agent->Id(), login_data::AgentInfo{agent, std::make_shared<std::atomic<int64_t>>(0)});
    login_data::AddUserOnline(user);
    // The user is kept because TearDown needs the same object to take it out of the online table.
    online_.emplace_back(loginUuid, user);
    agents_.push_back(agent);
    return agent;
  }
  // A client that is connected but not signed in: it is in the agent map, with no user and no
  // online entry.
  std::shared_ptr<FakeAgent> Connected() {
    auto agent = std::make_shared<FakeAgent>();
    login_data::AgentMap().Set(agent->Id(), login_data::AgentInfo{agent, std::make_shared<std::atomic<int64_t>>(0)});
    agents_.push_back(agent);
    return agent;
  }
  // The prohibit notice that reaches the login servers, handled here.
  std::vector<uint64_t> HandleProhibitNotice() {
    // Stands in for the bus delivery on a login server. It takes the notice the ban sent, lets
    // ops_ act on it, and returns the uuids in the order the notice lists them.
    auto n = NextOf(*login_, Case::kOnUserProhibitUpdate);
    EXPECT_TRUE(n.has_value());
    if (!n) return {};
    ops_->HandleOnProhibitUpdate(*n);
    const auto& l = n->body().on_user_prohibit_update().login_uuid_list();
    return {l.begin(), l.end()};
  }

  // The nodes are declared before ops_, so they are destroyed after it and its sender pointer
  // stays valid until the end.
  std::unique_ptr<BusNode> login_, controller_, game_;
  std::unique_ptr<AreaOps> ops_;
  // Login uuids whose load fails, whose save fails, and whose next save meets a newer stored
  // version. The last set loses an entry when it is used.
  std::set<uint64_t> failLoad_, failSave_, concurrentSave_;
  std::vector<uint64_t> destroyed_;
  std::vector<std::pair<uint64_t, login_data::UserPtr>> online_;
  std::vector<std::shared_ptr<FakeAgent>> agents_;
};

// ---- white list and allowed uuids ----

TEST_F(AreaOpsTest, WhiteListAddRemoveRefusalsAndNoticesToGameAndLoginServers) {
  auto add = [&](std::string ip) {
    return Call(&AreaOps::HandleReqAddLoginServerWhiteListInfo, [&](auto& b) {
      b.mutable_req_add_login_server_white_list_info()->set_ip(ip);
      b.mutable_req_add_login_server_white_list_info()->set_desc("office");
    });
  };
  auto remove = [&](std::string ip) {
    return Call(&AreaOps::HandleReqRemoveLoginServerWhiteListInfo,
                [&](auto& b) { b.mutable_req_remove_login_server_white_list_info()->set_ip(ip); });
  };

  auto r = add("1.2.3.4");
  EXPECT_EQ(r.head().error_code(), 0);
  EXPECT_TRUE(r.body().has_rsp_add_login_server_white_list_info());
  // The notice carries the whole list, not just the change, so one item is expected on both
  // servers.
  for (BusNode* n : {game_.get(), login_.get()}) {
    auto notice = NextOf(*n, Case::kOnWhiteListUpdate);
    ASSERT_TRUE(notice.has_value());
    ASSERT_EQ(notice->body().on_white_list_update().white_list_info().item_list_size(), 1);
    EXPECT_EQ(notice->body().on_white_list_update().white_list_info().item_list(0).ip(), "1.2.3.4");
  }
  // The process that handled the request has the new list in memory at once, before any notice is
  // handled.
  EXPECT_TRUE(mgr_global::IsWhiteListIp("1.2.3.4"));

  // Refusals go to the requester and announce nothing.
  const struct {
    const char* what;
    std::function<InnerMsg()> call;
  } refused[] = {
      {"add empty", [&] { return add(""); }},
      {"add listed", [&] { return add("1.2.3.4"); }},
      {"remove empty", [&] { return remove(""); }},
      {"remove unlisted", [&] { return remove("9.9.9.9"); }},
  };
  // An empty address, a double add and the removal of an unlisted address all get the same code,
  // E_550.
  for (const auto& c : refused) {
    EXPECT_EQ(c.call().head().error_code(), cfg::E_550) << c.what;
  }
  // The first add's notices were taken by the loop above, so anything found here would come from a
  // refused request.
  EXPECT_FALSE(Gets(*game_, Case::kOnWhiteListUpdate));
  EXPECT_FALSE(Gets(*login_, Case::kOnWhiteListUpdate));

  EXPECT_EQ(remove("1.2.3.4").head().error_code(), 0);
  auto notice = NextOf(*game_, Case::kOnWhiteListUpdate);
  ASSERT_TRUE(notice.has_value());
  // Removing the only address sends an empty list, which a receiver must take as the new state.
  EXPECT_EQ(notice->body().on_white_list_update().white_list_info().item_list_size(), 0);
  EXPECT_TRUE(Gets(*login_, Case::kOnWhiteListUpdate));
  EXPECT_FALSE(mgr_global::IsWhiteListIp("1.2.3.4"));
}

TEST_F(AreaOpsTest, AnotherLoginServerTakesTheWhiteListOnTheNotice) {
  // Taken before the add, so it holds the record without 5.5.5.5.
  auto stale = mgr_global::GlobalInfo();
  EXPECT_EQ(Call(&AreaOps::HandleReqAddLoginServerWhiteListInfo,
                 [](auto& b) { b.mutable_req_add_login_server_white_list_info()->set_ip("5.5.5.5"); })
                .head()
                .error_code(),
            0);
  // This process now plays a login server that still holds the old record.
  mgr_global::SetGlobalInfoForTest(std::make_shared<mgr_global::CollectionServerConfigGlobalInfo>(*stale));
  // Proves the setup. If the add had edited the old record in place, the stale copy would list the
  // address already and the test would show nothing.
  ASSERT_FALSE(mgr_global::IsWhiteListIp("5.5.5.5"));
  auto notice = NextOf(*login_, Case::kOnWhiteListUpdate);
  ASSERT_TRUE(notice.has_value());
  ops_->HandleOnWhiteListUpdate(*notice);
  EXPECT_TRUE(mgr_global::IsWhiteListIp("5.5.5.5"));
}

TEST_F(AreaOpsTest, FailedSavesRefuseWithE500AndLeaveMemoryAndPeersAlone) {
  EXPECT_EQ(Call(&AreaOps::HandleReqAddLoginServerWhiteListInfo,
                 [](auto& b) { b.mutable_req_add_login_server_white_list_info()->set_ip("1.1.1.1"); })
                .head()
                .error_code(),
            0);
  // Clears the notices of the successful add, so the silence checked further down concerns only
  // the failed requests.
  login_->Drain(50ms);
  game_->Drain(50ms);
  // A copy by value. Holding only the pointer could compare the record with itself.
  const auto before = *mgr_global::GlobalInfo();

  // From here database writes fail while the bus keeps working, so the refusals can still reach
  // the controller.
  db_mgr::Disconnect();
  const struct {
    const char* what;
    void (AreaOps::*h)(const InnerMsg&);
    std::function<void(inner_proto::InnerMsgBody&)> fill;
  } cases[] = {
      {"add", &AreaOps::HandleReqAddLoginServerWhiteListInfo,
       [](auto& b) { b.mutable_req_add_login_server_white_list_info()->set_ip("2.2.2.2"); }},
      {"remove", &AreaOps::HandleReqRemoveLoginServerWhiteListInfo,
       [](auto& b) { b.mutable_req_remove_login_server_white_list_info()->set_ip("1.1.1.1"); }},
      {"enable uuids", &AreaOps::HandleReqEnableLoginUuidList,
       [](auto& b) { b.mutable_req_enable_login_uuid_list()->add_login_uuid_list(42); }},
      {"create announcement", &AreaOps::HandleReqLoginCreateAnnouncement,
       [](auto& b) {
         // The windows are valid: display from 1 with no end, new from 1 to 2. An invalid one
         // would be refused with E_550 before the save is tried.
         auto* a = b.mutable_req_login_create_announcement()->mutable_announcement();
         a->set_display_begin_time(1);
         a->set_display_end_time(-1);
         a->set_new_begin_time(1);
         a->set_new_end_time(2);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.h, c.fill).head().error_code(), cfg::E_500) << c.what;
    // Checked after each case, so a change that stays in memory is pinned to the request that left
    // it there.
    EXPECT_EQ(*mgr_global::GlobalInfo(), before) << c.what;
  }
  EXPECT_FALSE(Gets(*game_, Case::kOnWhiteListUpdate));
  // Accepts no message of any kind, which also covers the notices for allowed uuids and
  // announcements.
  EXPECT_FALSE(login_->Receive(300ms).has_value());

  // Back online, a later save stores none of the refused changes.
  ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 8), "");
  // Saving first and loading second matters: the save writes what memory holds, so a refused
  // change still waiting there would reach the database and come back with the load.
  ASSERT_EQ(mgr_global::SaveGlobalInfo(), "");
  ASSERT_TRUE(mgr_global::LoadGlobalInfo().ok());
  auto after = *mgr_global::GlobalInfo();
  EXPECT_TRUE(mgr_global::IsWhiteListIp("1.1.1.1"));
  EXPECT_FALSE(mgr_global::IsWhiteListIp("2.2.2.2"));
  EXPECT_TRUE(after.LoginWhiteUUIDList.empty());
  EXPECT_TRUE(after.LoginAnnouncementList.empty());
  // A refused create must not use up an id.
  EXPECT_EQ(after.LoginAnnouncementUUIDCounter, 0u);
}

TEST_F(AreaOpsTest, GetCreatesAMissingWhiteListAndStoresIt) {
  // Starts from a record with no white list at all, which is not the same as an empty one.
  ASSERT_EQ(mgr_global::ChangeGlobalInfo([](auto& g) { g.LoginWhiteListInfo.reset(); }, true), "");
  auto r = Call(&AreaOps::HandleReqGetLoginServerWhiteListInfo,
                [](auto& b) { b.mutable_req_get_login_server_white_list_info(); });
  EXPECT_EQ(r.head().error_code(), 0);
  EXPECT_TRUE(r.body().has_rsp_get_login_server_white_list_info());
  // Loads from the database again, so the next check sees what was stored and not just what the
  // handler put in memory.
  ASSERT_TRUE(mgr_global::LoadGlobalInfo().value);
  EXPECT_TRUE(mgr_global::GlobalInfo()->LoginWhiteListInfo.has_value());
}

TEST_F(AreaOpsTest, AllowedUuidsAreReplacedWholeAndAnnouncedToLoginServers) {
  // The second round sends an empty list. It must clear 5 and 6; a handler that merged or ignored
  // empty input would fail here.
  for (const std::vector<uint64_t>& list : {std::vector<uint64_t>{5, 6}, std::vector<uint64_t>{}}) {
    auto r = Call(&AreaOps::HandleReqEnableLoginUuidList, [&](auto& b) {
      for (uint64_t u : list) b.mutable_req_enable_login_uuid_list()->add_login_uuid_list(u);
    });
    EXPECT_EQ(r.head().error_code(), 0);
    auto notice = NextOf(*login_, Case::kOnEnableLoginUuidListUpdate);
    ASSERT_TRUE(notice.has_value());
    const auto& got = notice->body().on_enable_login_uuid_list_update().login_uuid_list();
    EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.end()), list);
    // The list is checked in three places: the notice, the record loaded from the database, and
    // the answer to a get request.
    ASSERT_TRUE(mgr_global::LoadGlobalInfo().value);
    EXPECT_EQ(mgr_global::GlobalInfo()->LoginWhiteUUIDList, list);
    auto get = Call(&AreaOps::HandleReqGetEnableLoginUuidList, [](auto& b) { b.mutable_req_get_enable_login_uuid_list(); });
    const auto& cur = get.body().rsp_get_enable_login_uuid_list().login_uuid_list();
    EXPECT_EQ(std::vector<uint64_t>(cur.begin(), cur.end()), list);
  }
}

TEST_F(AreaOpsTest, EveryHandlerHasARowAndTakesRelayedRequests) {
  // Id 2 keeps this node apart from the fixture's login server 1, so the request below can reach
  // only this one.
  BusNode other(kArea, inner_proto::LoginServer, 2, message_queue3::LoginSubjects(kArea, 2));
  inner_msg::Registrar reg(*other.sender, {});
  RegisterHandlers(reg);
  // An empty error means each handler that RegisterHandlers offered was accepted.
  EXPECT_EQ(reg.Error(), "");
  // Two uuids give the answer a size that an empty default message can't have.
  ASSERT_EQ(mgr_global::ChangeGlobalInfo([](auto& g) { g.LoginWhiteUUIDList = {8, 9}; }, true), "");
  auto req = Request([](auto& b) { b.mutable_req_get_enable_login_uuid_list(); });
  // Unlike Call, this sends the request over the bus and lets the registered row pick the handler,
  // so the routing itself is tested.
  ASSERT_EQ(controller_->sender->SendToLoginServerCallback(2, req).error, "");
  ASSERT_TRUE(other.DispatchOne());
  auto rsp = controller_->Receive(3s);
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->body().rsp_get_enable_login_uuid_list().login_uuid_list_size(), 2);
}

// ---- bans ----

TEST_F(AreaOpsTest, LoginAccountBanDeletesEverySessionAndThrowsThePlayerOut) {
  const uint64_t uuid = StoreAccount(101, 2);
  PutSession(1011);
  PutSession(1012);
  auto agent = SignIn(uuid);
  // Also online but not banned, to catch a handler that closes more connections than the notice
  // names.
  auto bystander = SignIn(StoreAccount(102, 1));

  auto r = Call(&AreaOps::HandleReqLoginServerProhibitLoginUuid, [&](auto& b) {
    auto* e = b.mutable_req_login_server_prohibit_login_uuid()->add_uuid_and_time_list();
    e->set_login_uuid(uuid);
    // -1 is a ban with no end, although as a plain time it would lie in the past.
    e->set_prohibit_time(-1);
  });
  ASSERT_EQ(r.head().error_code(), 0);
  const auto& pairs = r.body().rsp_login_server_prohibit_login_uuid().uuid_list();
  // One pair for each game account of the banned login account, in stored order: 1011, then 1012.
  ASSERT_EQ(pairs.size(), 2);
  EXPECT_EQ(pairs[0].login_uuid(), uuid);
  EXPECT_EQ(pairs[0].game_uuid(), 1011u);
  EXPECT_EQ(pairs[1].game_uuid(), 1012u);
  EXPECT_FALSE(HasSession(1011));
  EXPECT_FALSE(HasSession(1012));
  EXPECT_EQ(Stored(uuid).ProhibitEndTime, -1);

  // Handling the notice is the step that closes connections on a login server, so the checks on
  // the agents come after it.
  EXPECT_EQ(HandleProhibitNotice(), std::vector<uint64_t>{uuid});
  EXPECT_EQ(destroyed_, std::vector<uint64_t>{agent->Id()});
  EXPECT_TRUE(agent->closed());
  EXPECT_FALSE(bystander->closed());

  // Lifting it is announced to every server of the area.
  auto lift = Call(&AreaOps::HandleReqLoginServerEnableLoginUuid,
                   [&](auto& b) { b.mutable_req_login_server_enable_login_uuid()->add_login_uuid_list(uuid); });
  EXPECT_EQ(lift.head().error_code(), 0);
  EXPECT_EQ(Stored(uuid).ProhibitEndTime, 0);
  EXPECT_TRUE(Gets(*game_, Case::kOnUserProhibitUpdate));
}

TEST_F(AreaOpsTest, GameAccountBanTouchesOnlyTheMatchingGameAccount) {
  const uint64_t uuid = StoreAccount(201, 2);
  PutSession(2011);
  PutSession(2012);
  auto agent = SignIn(uuid);
  // One hour ahead, in milliseconds.
  const int64_t until = time_util::Now() + 3'600'000;

  auto r = Call(&AreaOps::HandleReqLoginServerProhibit, [&](auto& b) {
    auto* hit = b.mutable_req_login_server_prohibit()->add_uuid_list();
    hit->set_login_uuid(uuid);
    hit->set_game_uuid(2012);
    hit->set_prohibit_time(until);
    // The account exists but has no game account 9999. The entry after it names an account that
    // does not exist. Both are passed over without failing the request.
    auto* miss = b.mutable_req_login_server_prohibit()->add_uuid_list();
    miss->set_login_uuid(uuid);
    miss->set_game_uuid(9999);
    miss->set_prohibit_time(until);
    auto* nobody = b.mutable_req_login_server_prohibit()->add_uuid_list();
    nobody->set_login_uuid(999);
    nobody->set_game_uuid(9991);
  });
  ASSERT_EQ(r.head().error_code(), 0);
  // Of three entries only the one that matched is reported back.
  ASSERT_EQ(r.body().rsp_login_server_prohibit().uuid_list_size(), 1);
  EXPECT_EQ(r.body().rsp_login_server_prohibit().uuid_list(0).game_uuid(), 2012u);
  EXPECT_TRUE(HasSession(2011));
  EXPECT_FALSE(HasSession(2012));
  const auto stored = Stored(uuid);
  // Index 0 is game account 2011 and must stay as it was; index 1 is 2012, the banned one.
  EXPECT_EQ(stored.GameDataList[0].ProhibitEndTime, 0);
  EXPECT_EQ(stored.GameDataList[1].ProhibitEndTime, until);
  EXPECT_EQ(stored.ProhibitEndTime, 0);

  // The account itself is not banned: the player stays connected.
  EXPECT_EQ(HandleProhibitNotice(), std::vector<uint64_t>{uuid});
  EXPECT_TRUE(destroyed_.empty());
  EXPECT_FALSE(agent->closed());

  auto lift = Call(&AreaOps::HandleReqLoginServerEnable, [&](auto& b) {
    auto* e = b.mutable_req_login_server_enable()->add_uuid_list();
    e->set_login_uuid(uuid);
    e->set_game_uuid(2012);
  });
  EXPECT_EQ(lift.head().error_code(), 0);
  EXPECT_EQ(Stored(uuid).GameDataList[1].ProhibitEndTime, 0);
}

TEST_F(AreaOpsTest, BanEntriesThatCannotBeReadOrStoredRefuseWithE500WhileStoredOnesAreAnnounced) {
  const uint64_t good = StoreAccount(301, 1);
  const uint64_t unreadable = StoreAccount(302, 1);
  const uint64_t unwritable = StoreAccount(303, 1);
  // Belongs to the account whose save fails. It shows that sessions go only once the ban is
  // stored.
  PutSession(3031);
  failLoad_.insert(unreadable);
  failSave_.insert(unwritable);
  auto agent = SignIn(good);

  auto r = Call(&AreaOps::HandleReqLoginServerProhibitLoginUuid, [&](auto& b) {
    // The good entry stands between the two failing ones, so the test shows that a failure neither
    // stops the loop nor undoes what was stored.
    for (uint64_t u : {unreadable, good, unwritable}) {
      auto* e = b.mutable_req_login_server_prohibit_login_uuid()->add_uuid_and_time_list();
      e->set_login_uuid(u);
      e->set_prohibit_time(-1);
    }
  });
  // One failed entry is enough for an error answer, even though the ban of 301 is in force.
  EXPECT_EQ(r.head().error_code(), cfg::E_500);
  EXPECT_EQ(Stored(good).ProhibitEndTime, -1);
  EXPECT_EQ(Stored(unwritable).ProhibitEndTime, 0);
  EXPECT_TRUE(HasSession(3031));  // its ban was not stored
  // Only accounts whose change was stored are announced.
  EXPECT_EQ(HandleProhibitNotice(), std::vector<uint64_t>{good});
  EXPECT_TRUE(agent->closed());

  // A read error is not "no account": the game-account ban and both lifts
  // refuse too, while an unknown account is only skipped.
  const struct {
    const char* what;
    void (AreaOps::*h)(const InnerMsg&);
    std::function<void(inner_proto::InnerMsgBody&)> fill;
  } cases[] = {
      {"game ban", &AreaOps::HandleReqLoginServerProhibit,
       [&](auto& b) {
         auto* e = b.mutable_req_login_server_prohibit()->add_uuid_list();
         e->set_login_uuid(unreadable);
         // 302 * 10 + 1, a game account that does exist, so the refusal can come only from the
         // failed load.
         e->set_game_uuid(3021);
       }},
      {"game lift", &AreaOps::HandleReqLoginServerEnable,
       [&](auto& b) {
         auto* e = b.mutable_req_login_server_enable()->add_uuid_list();
         e->set_login_uuid(unreadable);
         e->set_game_uuid(3021);
       }},
      {"login lift", &AreaOps::HandleReqLoginServerEnableLoginUuid,
       [&](auto& b) { b.mutable_req_login_server_enable_login_uuid()->add_login_uuid_list(unreadable); }},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.h, c.fill).head().error_code(), cfg::E_500) << c.what;
  // Nothing is stored under 4242 and its load reports no error, so there is nothing to lift and
  // the request succeeds.
  auto unknown = Call(&AreaOps::HandleReqLoginServerEnableLoginUuid,
                      [](auto& b) { b.mutable_req_login_server_enable_login_uuid()->add_login_uuid_list(4242); });
  EXPECT_EQ(unknown.head().error_code(), 0);
}

// A player's concurrent save makes the ban's first save find another version:
// every kind loads again and stores its change, keeping the player's.
TEST_F(AreaOpsTest, BansRetryOnceOnAVersionConflict) {
  const struct {
    const char* what;
    void (AreaOps::*h)(const InnerMsg&);
    // Takes the uuid as well, because each case runs on its own account.
    std::function<void(inner_proto::InnerMsgBody&, uint64_t)> fill;
    std::function<bool(const account::CollectionUser&)> applied;
    // The account's end time before the call. The login lift starts from -1, as otherwise its
    // result of 0 would hold without any work.
    int64_t startBan;
  } cases[] = {
      {"login ban", &AreaOps::HandleReqLoginServerProhibitLoginUuid,
       [](auto& b, uint64_t u) {
         auto* e = b.mutable_req_login_server_prohibit_login_uuid()->add_uuid_and_time_list();
         e->set_login_uuid(u);
         e->set_prohibit_time(-1);
       },
       [](const auto& u) { return u.ProhibitEndTime == -1; }, 0},
      {"login lift", &AreaOps::HandleReqLoginServerEnableLoginUuid,
       [](auto& b, uint64_t u) { b.mutable_req_login_server_enable_login_uuid()->add_login_uuid_list(u); },
       [](const auto& u) { return u.ProhibitEndTime == 0; }, -1},
      {"game ban", &AreaOps::HandleReqLoginServerProhibit,
       [](auto& b, uint64_t u) {
         auto* e = b.mutable_req_login_server_prohibit()->add_uuid_list();
         e->set_login_uuid(u);
         e->set_game_uuid(u * 10 + 1);
         e->set_prohibit_time(-1);
       },
       [](const auto& u) { return u.GameDataList.at(0).ProhibitEndTime == -1; }, 0},
      {"game lift", &AreaOps::HandleReqLoginServerEnable,
       [](auto& b, uint64_t u) {
         auto* e = b.mutable_req_login_server_enable()->add_uuid_list();
         e->set_login_uuid(u);
         e->set_game_uuid(u * 10 + 1);
       },
       [](const auto& u) { return u.GameDataList.at(0).ProhibitEndTime == 0; }, 0},
  };
  uint64_t uuid = 700;
  for (const auto& c : cases) {
    // The cases use accounts 701 to 704, so no case inherits a version or a ban from the one
    // before.
    StoreAccount(++uuid, 1, c.startBan);
    // StoreAccount can't ban a game account, so this case loads the record, sets the ban and saves
    // it with the version just read.
    if (std::string(c.what) == "game lift") {
      auto rec = Stored(uuid);
      rec.GameDataList[0].ProhibitEndTime = -1;
      ASSERT_TRUE(account::SaveUserWholeWithVersion(rec).ok());
    }
    // Only the save hook of ops_ looks at this set; the setup saves above go straight to the store
    // and don't use it up.
    concurrentSave_.insert(uuid);
    auto r = Call(c.h, [&](auto& b) { c.fill(b, uuid); });
    EXPECT_EQ(r.head().error_code(), 0) << c.what;
    const auto stored = Stored(uuid);
    EXPECT_TRUE(c.applied(stored)) << c.what;
    // The marker survives only if the handler loaded the record again and changed that copy.
    // Writing its first copy over the stored one would lose it.
    EXPECT_EQ(stored.LastLoginMS, 4242) << c.what << ": the player's save is kept";
    // Shows the conflict really happened; without it the case would pass on a plain first save.
    EXPECT_TRUE(concurrentSave_.empty()) << c.what;
  }
}

TEST_F(AreaOpsTest, ProhibitNoticeSkipsRepeatsUnbannedAndUnreadableAccounts) {
  const uint64_t banned = StoreAccount(401, 1, -1);
  // The ban ran out one second ago, so the player may stay.
  const uint64_t expired = StoreAccount(402, 1, time_util::Now() - 1000);
  const uint64_t unreadable = StoreAccount(403, 1, -1);
  // The stored ban is real but can't be read, and a failed read must not throw anyone out.
  failLoad_.insert(unreadable);
  auto a1 = SignIn(banned);
  auto a2 = SignIn(expired);
  auto a3 = SignIn(unreadable);
  auto notice = login_->sender->CreateSyncMsg();
  // The banned account is named twice and 499 is not stored. One destroy in all is expected, so
  // the repeat must not act a second time.
  for (uint64_t u : {banned, expired, banned, unreadable, uint64_t{499}}) {
    notice->mutable_body()->mutable_on_user_prohibit_update()->add_login_uuid_list(u);
  }
  ops_->HandleOnProhibitUpdate(*notice);
  EXPECT_EQ(destroyed_, std::vector<uint64_t>{a1->Id()});
  EXPECT_FALSE(a2->closed());
  EXPECT_FALSE(a3->closed());
}

// ---- announcements ----

inner_proto::LoginAnnouncement Announcement(int64_t displayBegin, int64_t displayEnd, int64_t newBegin,
                                            int64_t newEnd, std::string title = "t") {
  // Builds a complete announcement with one message, so the tests differ only in the four times
  // and the title.
  inner_proto::LoginAnnouncement a;
  a.set_display_begin_time(displayBegin);
  a.set_display_end_time(displayEnd);
  a.set_new_begin_time(newBegin);
  a.set_new_end_time(newEnd);
  a.add_channel_id_list("*");
  auto* m = a.add_message_list();
  m->set_language_type(1);
  m->set_title(std::move(title));
  m->set_sub_title("s");
  m->set_content("c");
  m->set_sign("g");
  return a;
}

TEST(AnnouncementCheck, Windows) {
  // A fixed clock keeps the edges exact: a display end of 1000000 still passes, 999999 is over.
  const int64_t now = 1'000'000;
  const struct {
    const char* what;
    inner_proto::LoginAnnouncement a;
    bool ok;
  } cases[] = {
      {"endless display", Announcement(10, -1, 10, 20), true},
      {"display ends later, covers the new window", Announcement(10, now + 5, 20, now + 5), true},
      {"display ends now", Announcement(10, now, 20, 30), true},
      {"display begin 0", Announcement(0, -1, 10, 20), false},
      {"display begin negative", Announcement(-5, -1, 10, 20), false},
      {"empty new window", Announcement(10, -1, 20, 20), false},
      {"new window reversed", Announcement(10, -1, 30, 20), false},
      {"new window before the display", Announcement(10, -1, 9, 20), false},
      {"display already over", Announcement(10, now - 1, 10, 20), false},
      {"display ends before the new window", Announcement(10, now + 5, 20, now + 6), false},
      {"other negative display end", Announcement(10, -2, 10, 20), false},
  };
  // Together the rows set the rules: display begins above 0, the new window is not empty and
  // starts no earlier than the display, and the display end is either -1 or neither past nor
  // before the new window's end. With an end of 1000005, a new window up to 1000005 passes and one
  // up to 1000006 fails.
  for (const auto& c : cases) EXPECT_EQ(CheckLoginAnnouncement(c.a, now), c.ok) << c.what;
}

TEST_F(AreaOpsTest, AnnouncementIdsOrderAndRefusals) {
  // Takes the announcement by value, so the uuid and title set here don't reach the caller's copy.
  auto create = [&](std::string title, inner_proto::LoginAnnouncement a = Announcement(10, -1, 10, 20)) {
    a.set_uuid(77);  // ignored: the area hands out the ids
    a.mutable_message_list(0)->set_title(title);
    return Call(&AreaOps::HandleReqLoginCreateAnnouncement,
                [&](auto& b) { *b.mutable_req_login_create_announcement()->mutable_announcement() = a; });
  };
  // Reads through the get handler, so order and content are checked as the controller sees them.
  auto list = [&] {
    auto r = Call(&AreaOps::HandleReqLoginGetAnnouncementList, [](auto& b) { b.mutable_req_login_get_announcement_list(); });
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& a : r.body().rsp_login_get_announcement_list().announcement_list()) {
      out.emplace_back(a.uuid(), a.message_list_size() ? a.message_list(0).title() : "");
    }
    return out;
  };
  // A new database starts the counter at 0, so the first ids are 1, 2 and 3. Each round also takes
  // its own notice off the login node.
  for (uint64_t want : {1, 2, 3}) {
    auto r = create("a" + std::to_string(want));
    EXPECT_EQ(r.head().error_code(), 0);
    EXPECT_EQ(r.body().rsp_login_create_announcement().uuid(), want);
    EXPECT_TRUE(Gets(*login_, Case::kOnLoginAnnouncementUpdate));
  }
  auto del = [&](uint64_t uuid) {
    return Call(&AreaOps::HandleReqLoginDeleteAnnouncement,
                [&](auto& b) { b.mutable_req_login_delete_announcement()->set_uuid(uuid); });
  };
  EXPECT_EQ(del(2).head().error_code(), 0);
  // With 2 deleted, two announcements are left, but the next id is 4. An id taken from the list
  // size would be 3 and clash with the one still there.
  EXPECT_EQ(create("a4").body().rsp_login_create_announcement().uuid(), 4u);

  auto changed = Announcement(50, -1, 60, 70, "a3 changed");
  changed.set_uuid(3);
  EXPECT_EQ(Call(&AreaOps::HandleReqLoginUpdateAnnouncement,
                 [&](auto& b) { *b.mutable_req_login_update_announcement()->mutable_announcement() = changed; })
                .head()
                .error_code(),
            0);
  using Row = std::pair<uint64_t, std::string>;
  // An update replaces the entry where it stands: 3 stays in the middle and does not move to the
  // end.
  EXPECT_EQ(list(), (std::vector<Row>{{1, "a1"}, {3, "a3 changed"}, {4, "a4"}}));
  ASSERT_TRUE(mgr_global::LoadGlobalInfo().value);
  const auto& stored = mgr_global::GlobalInfo()->LoginAnnouncementList;
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1], FromOpsProtobuf(changed, 3));
  // Neither the delete nor the update moves the counter.
  EXPECT_EQ(mgr_global::GlobalInfo()->LoginAnnouncementUUIDCounter, 4u);
  // Drops the notices still waiting from the delete, the fourth create and the update, so the
  // check after the refusals starts from nothing.
  login_->Drain(50ms);

  auto missing = Announcement(50, -1, 60, 70);
  // The times are valid and only the id is gone, so this refusal can come only from the failed
  // lookup.
  missing.set_uuid(2);
  const struct {
    const char* what;
    std::function<InnerMsg()> call;
  } refused[] = {
      {"create, display begin 0", [&] { return create("x", Announcement(0, -1, 10, 20)); }},
      {"create, empty new window", [&] { return create("x", Announcement(10, -1, 20, 20)); }},
      {"delete unknown", [&] { return del(2); }},
      {"update unknown",
       [&] {
         return Call(&AreaOps::HandleReqLoginUpdateAnnouncement,
                     [&](auto& b) { *b.mutable_req_login_update_announcement()->mutable_announcement() = missing; });
       }},
      {"update invalid",
       [&] {
         auto bad = Announcement(10, -1, 20, 20);
         // The reverse case: id 1 exists, but its new window from 20 to 20 is empty.
         bad.set_uuid(1);
         return Call(&AreaOps::HandleReqLoginUpdateAnnouncement,
                     [&](auto& b) { *b.mutable_req_login_update_announcement()->mutable_announcement() = bad; });
       }},
  };
  for (const auto& c : refused) EXPECT_EQ(c.call().head().error_code(), cfg::E_550) << c.what;
  EXPECT_FALSE(Gets(*login_, Case::kOnLoginAnnouncementUpdate));
  EXPECT_EQ(mgr_global::GlobalInfo()->LoginAnnouncementUUIDCounter, 4u);
}

TEST_F(AreaOpsTest, AnnouncementNoticeReloadsAndTellsEveryConnectionOnce) {
  // One client is in both tables and one only in the agent map; both have to hear of the change.
  auto signedIn = SignIn(StoreAccount(501, 1));
  auto anonymous = Connected();
  const auto stale = mgr_global::GlobalInfo();
  EXPECT_EQ(Call(&AreaOps::HandleReqLoginCreateAnnouncement,
                 [](auto& b) {
                   *b.mutable_req_login_create_announcement()->mutable_announcement() = Announcement(10, -1, 10, 20);
                 })
                .head()
                .error_code(),
            0);
  // Puts the old record back, so the one announcement found later must come from handling the
  // notice and not from the create in this same process.
  mgr_global::SetGlobalInfoForTest(std::make_shared<mgr_global::CollectionServerConfigGlobalInfo>(*stale));
  auto notice = NextOf(*login_, Case::kOnLoginAnnouncementUpdate);
  ASSERT_TRUE(notice.has_value());
  ops_->HandleOnLoginAnnouncementUpdate(*notice);
  EXPECT_EQ(mgr_global::GlobalInfo()->LoginAnnouncementList.size(), 1u);
  for (const auto& a : {signedIn, anonymous}) {
    auto written = a->Written();
    // Exactly one message each: the signed-in client must not be told twice for standing in two
    // tables.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].body().has_msc_sync_login_announcement_is_changed());
    // Sequence 0 because this is a push that answers no request.
    EXPECT_EQ(written[0].head().sequence(), 0u);
  }
}

}  // namespace
}  // namespace area_ops
