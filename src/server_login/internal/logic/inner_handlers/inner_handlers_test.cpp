#include "server_login/internal/logic/inner_handlers/inner_handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "cfg/error_code.h"
#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/account/account.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/inner_msg/bus_node_for_test.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "server_login/internal/logic/struct_data/fake_agent.h"
#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_index.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace inner_handlers {
namespace {

using namespace std::chrono_literals;
using common_struct_data::E_GameServer_Status;
using inner_msg::testing::BusNode;
using login_data::testing::FakeAgent;
using message_queue3::InnerMsg;
using Body = inner_proto::InnerMsgBody;

constexpr int32_t kArea = 2;
constexpr int32_t kIdBase = kArea * 65536;

// Log records written while it lives.
class LogCapture {
 public:
  LogCapture() {
    xlog::SetOptions({xlog::AddHook([this](const xlog::Entry& e) {
      std::lock_guard lk(mu_);
      lines_.push_back(std::string(e.message));
    })});
  }
  ~LogCapture() { xlog::testing::ResetOptions(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> Containing(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inner_proto::GameServerConfigForOpsServer Config(int32_t index, bool recommend = false,
                                                 int32_t status = E_GameServer_Status::New) {
  inner_proto::GameServerConfigForOpsServer c;
  c.set_server_index(index);
  c.set_server_ws_addr("ws://10.0.0.9:" + std::to_string(9100 + index) + "/");
  c.set_server_ws_addr_bind("0.0.0.0:" + std::to_string(9100 + index));
  c.set_status(status);
  c.set_server_create_time(1000 + index);
  c.set_server_open_time(2000 + index);
  c.add_channel_list("*");
  c.set_is_recommend_server(recommend);
  c.set_server_channel("not-taken");
  return c;
}

// One login server (index 1) of area 2 with every handler of this folder,
// the controller, and signed-in client doubles.
class InnerHandlersTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    db_mgr::DoInitLoginDBConfig(db_name_);
    env::SetServerLoginId(kArea);
    auto& c = server_config::LoginServer;
    c.ServerLoginId = kArea;
    c.LoginIdx = 1;
    c.IsCreateDefaultServer = false;
    server_config::LogicConfig.SecretPassphrase = "inner-test-passphrase";
    auto area = std::make_shared<mgr_global::CollectionServerConfigGlobalInfo>();
    area->LoginWhiteListInfo.emplace();
    area->LoginWhiteListInfo->ItemList.push_back({"1.1.1.1", "office"});
    mgr_global::SetGlobalInfoForTest(area);
    mgr_server::SetGameServerListForTest({});

    login_ = std::make_unique<BusNode>(kArea, inner_proto::LoginServer, 1,
                                       message_queue3::LoginSubjects(kArea, 1));
    controller_ = std::make_unique<BusNode>(kArea, inner_proto::ControllerServer, 0,
                                            message_queue3::ControllerSubjects(kArea));
    inner_msg::Registrar reg(*login_->sender, {});
    RegisterHandlers(reg);
    ASSERT_EQ(reg.Error(), "");
  }

  void TearDown() override {
    for (const auto& a : agents_) {
      if (auto u = login_data::UserOf(*a)) login_data::DeleteUserOnline(u);
      login_data::AgentMap().Del(a->Id());
    }
    mgr_server::SetGameServerListForTest({});
    mgr_global::SetGlobalInfoForTest(nullptr);
    (void)env::SetIsDev(false);
  }

  // Handles everything login 1 receives until it falls quiet; the names
  // handled.
  std::vector<std::string> Settle() {
    std::vector<std::string> names;
    while (auto m = login_->Receive(200ms)) {
      names.emplace_back(message_queue3::GetInnerProtoName(&*m).name);
      login_->sender->HandlerServerMsg(*m);
    }
    return names;
  }

  // A request of the controller to login 1, handled with the notices it
  // causes; the reply that reaches the controller.
  InnerMsg Ask(const std::function<void(Body&)>& fill,
               std::vector<std::string>* handled = nullptr) {
    auto req = controller_->sender->CreateReqMsg();
    fill(*req->mutable_body());
    EXPECT_EQ(controller_->sender->SendToLoginServer(1, *req).error, "");
    auto names = Settle();
    if (handled) *handled = names;
    auto rsp = controller_->Receive(2s);
    if (!rsp) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    EXPECT_EQ(rsp->head().rsp_sequence(), req->head().req_sequence());
    return *rsp;
  }

  int32_t Add(const inner_proto::GameServerConfigForOpsServer& c) {
    auto rsp = Ask([&](Body& b) { *b.mutable_req_login_add_game_server()->mutable_config() = c; });
    EXPECT_EQ(rsp.head().error_code(), 0);
    return rsp.body().rsp_login_add_game_server().config().server_id();
  }

  InnerMsg Update(int32_t id, inner_proto::GameServerConfigForOpsServer c,
                  std::vector<std::string>* handled = nullptr) {
    c.set_server_id(id);
    return Ask(
        [&](Body& b) { *b.mutable_req_login_update_game_server_config()->mutable_config() = c; },
        handled);
  }

  InnerMsg Delete(int32_t id, std::vector<std::string>* handled = nullptr) {
    return Ask([&](Body& b) { b.mutable_req_login_delete_game_server()->set_game_server_id(id); },
               handled);
  }

  // A notice from another login server of the area, on the login broadcast.
  void NoticeFromLogin(const std::function<void(Body&)>& fill) {
    BusNode other(kArea, inner_proto::LoginServer, 2, {});
    auto m = other.sender->CreateSyncMsg();
    fill(*m->mutable_body());
    EXPECT_EQ(other.sender->BroadcastToLogin(*m), "");
    Settle();
  }

  std::shared_ptr<FakeAgent> Client(const std::string& ip, uint64_t loginUuid) {
    auto a = std::make_shared<FakeAgent>(ip);
    if (loginUuid != 0) {
      auto user = std::make_shared<login_data::User>(loginUuid, "7", a);
      a->SetUserData(user);
      login_data::AddUserOnline(user);
    }
    login_data::AgentMap().Set(a->Id(), {a, std::make_shared<std::atomic<int64_t>>(0)});
    agents_.push_back(a);
    return a;
  }

  static mgr_server::CollectionGameServer StoredServer(int32_t id) {
    auto r =
        login_db::FindOne(db_mgr::LoginDB.CollectionName.GameServer, login_db::FilterI32("ID", id));
    EXPECT_TRUE(r.ok() && r.value) << r.error;
    return r.ok() && r.value ? mgr_server::FromDoc(r.value->get())
                             : mgr_server::CollectionGameServer{};
  }

  static account::CollectionUser SaveAccount(uint64_t loginUuid, std::vector<int32_t> servers,
                                             std::string wallet = {}) {
    account::CollectionUser u;
    u.LoginServerUUID = loginUuid;
    u.WalletAddress = std::move(wallet);
    for (int32_t s : servers)
      u.GameDataList.push_back({s, account::GameUuidOf(loginUuid, s), 1, 0, 0});
    EXPECT_TRUE(account::SaveUserWholeWithVersion(u).ok());
    return u;
  }

  static account::CollectionUser LoadAccount(uint64_t loginUuid) {
    auto r = account::GetLoginUserDataFromDBByLoginUUID(loginUuid);
    EXPECT_TRUE(r.ok() && r.value) << r.error;
    return r.ok() && r.value ? *r.value : account::CollectionUser{};
  }

  std::unique_ptr<BusNode> login_, controller_;
  std::vector<std::shared_ptr<FakeAgent>> agents_;
};

// While it lives the database cannot be reached.
class DatabaseDown {
 public:
  explicit DatabaseDown(std::string uri) : uri_(std::move(uri)) { db_mgr::Disconnect(); }
  ~DatabaseDown() { EXPECT_EQ(db_mgr::Connect(uri_, 4), ""); }

 private:
  std::string uri_;
};

TEST_F(InnerHandlersTest, RegistryIdsComeFromTheCounterUpToNineThousand) {
  auto padded = Config(1);
  padded.set_server_ws_addr(" ws://10.0.0.9:9101/ ");
  auto rsp =
      Ask([&](Body& b) { *b.mutable_req_login_add_game_server()->mutable_config() = padded; });
  ASSERT_EQ(rsp.head().error_code(), 0);
  const auto& first = rsp.body().rsp_login_add_game_server().config();
  EXPECT_EQ(first.server_id(), kIdBase + 1);
  EXPECT_EQ(first.server_ws_addr(), "ws://10.0.0.9:9101/") << "stored without blanks";
  EXPECT_EQ(first.inner_ip(), "10.0.0.9");
  EXPECT_EQ(first.server_id_str(), "Quillmark_1");
  EXPECT_EQ(first.server_channel(), "");
  EXPECT_EQ(first.config_token().size(), 32u);
  auto listed = mgr_server::FindServer(kIdBase + 1);
  ASSERT_NE(listed, nullptr) << "taken into the list on the add notice";
  EXPECT_EQ(listed->ConfigToken, first.config_token());
  EXPECT_EQ(StoredServer(kIdBase + 1).ConfigToken, first.config_token());

  // A refused add still used its number.
  auto noBind = Config(2);
  noBind.set_server_ws_addr_bind("  ");
  EXPECT_EQ(Ask([&](Body& b) { *b.mutable_req_login_add_game_server()->mutable_config() = noBind; })
                .head()
                .error_code(),
            cfg::E_550);
  EXPECT_EQ(Add(Config(3)), kIdBase + 3);

  ASSERT_TRUE(
      db_mgr::NextSeq(db_name_, db_mgr::LoginDB.CollectionName.Counters, "GameServerID", 8999 - 3)
          .ok());
  EXPECT_EQ(Add(Config(4)), kIdBase + 9000);
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> handled;
    auto full =
        Ask([](Body& b) { *b.mutable_req_login_add_game_server()->mutable_config() = Config(5); },
            &handled);
    EXPECT_EQ(full.head().error_code(), cfg::E_500);
    EXPECT_EQ(std::count(handled.begin(), handled.end(), "OnGameServerAdd"), 0);
  }
  EXPECT_EQ(mgr_server::GameServerList().size(), 3u);

  // Bulk adds are not supported: answered at once, not left to time out.
  EXPECT_EQ(Ask([](Body& b) { b.mutable_req_login_add_game_servers()->set_count(2); })
                .head()
                .error_code(),
            cfg::E_550);
}

TEST_F(InnerHandlersTest, OneRecommendedServerRemainsAfterTwoRecommendedAdds) {
  auto client = Client("2.2.2.2", 65);
  const int32_t a = Add(Config(1, true));
  const int32_t b = Add(Config(2, true));
  std::vector<int32_t> recommended;
  for (const auto& s : mgr_server::GameServerList()) {
    if (s->IsRecommendServer) recommended.push_back(s->ServerGameId);
  }
  EXPECT_EQ(recommended, std::vector<int32_t>{b});
  EXPECT_FALSE(StoredServer(a).IsRecommendServer);
  EXPECT_TRUE(StoredServer(b).IsRecommendServer);
  EXPECT_EQ(mgr_server::RecommendServerId(), b);

  // The client saw the demotion of the first.
  bool demoted = false;
  for (const auto& m : client->Written()) {
    const auto& s = m.body().msc_sync_server_info().server_info();
    if (m.body().has_msc_sync_server_info() && s.id() == a && !s.is_recommend_server())
      demoted = true;
  }
  EXPECT_TRUE(demoted);

  auto list = Ask([](Body& b) { b.mutable_req_login_get_game_server_config_list(); });
  ASSERT_EQ(list.body().rsp_login_get_game_server_config_list().config_list_size(), 2);
  EXPECT_EQ(list.body().rsp_login_get_game_server_config_list().config_list(0).server_id(), a);
  EXPECT_FALSE(
      list.body().rsp_login_get_game_server_config_list().config_list(0).is_recommend_server());
}

TEST_F(InnerHandlersTest, VisibilityChangesArePushedToTheRightClients) {
  const int32_t id = Add(Config(1));
  BusNode game(kArea, inner_proto::GameServer, id, message_queue3::GameSubjects(kArea, id));
  auto ordinary = Client("2.2.2.2", 65);
  auto white = Client("1.1.1.1", 129);
  auto anonymous = Client("3.3.3.3", 0);

  // What one connection was sent about the server: removed, and the status
  // of its entry (none: no entry).
  struct Seen {
    bool removed = false;
    std::optional<int32_t> status;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [&](const FakeAgent& a) {
    Seen s;
    for (const auto& m : a.Written()) {
      if (m.body().has_msc_sync_delete_server_info() &&
          m.body().msc_sync_delete_server_info().game_server_id() == id)
        s.removed = true;
      if (m.body().has_msc_sync_server_info() &&
          m.body().msc_sync_server_info().server_info().id() == id)
        s.status = m.body().msc_sync_server_info().server_info().status();
    }
    return s;
  };
  constexpr int32_t kNotShow = E_GameServer_Status::NotShow,
                    kMainTain = E_GameServer_Status::MainTain, kNew = E_GameServer_Status::New,
                    kGmTest = E_GameServer_Status::GmTest;
  struct Case {
    int32_t status;
    Seen ordinary, white, anonymous;
  } cases[] = {
      {kNotShow, {true, std::nullopt}, {false, kGmTest}, {true, std::nullopt}},
      {kMainTain, {false, kMainTain}, {false, kGmTest}, {}},
      {kNotShow, {true, std::nullopt}, {false, kGmTest}, {true, std::nullopt}},
      {kNew, {false, kNew}, {false, kNew}, {}},
  };
  for (const auto& c : cases) {
    for (auto* a : {ordinary.get(), white.get(), anonymous.get()}) a->Clear();
    game.Drain(50ms);
    ASSERT_EQ(Update(id, Config(1, false, c.status)).head().error_code(), 0) << c.status;
    EXPECT_EQ(seen(*ordinary), c.ordinary) << "status " << c.status;
    EXPECT_EQ(seen(*white), c.white) << "status " << c.status;
    EXPECT_EQ(seen(*anonymous), c.anonymous) << "status " << c.status;

    // The game server is told its settings and its display name.
    bool setInfo = false, display = false;
    for (const auto& m : game.Drain()) {
      if (m.body().has_req_game_server_set_server_info()) {
        setInfo = m.body().req_game_server_set_server_info().server_status() == c.status &&
                  m.body().req_game_server_set_server_info().server_open_time() == 2001;
      }
      if (m.body().has_sync_game_server_configuration()) {
        display = m.body().sync_game_server_configuration().server_display_name().value() ==
                  "Quillmark_1";
      }
    }
    EXPECT_TRUE(setInfo) << c.status;
    EXPECT_TRUE(display) << c.status;
  }
}

// A status change the game server does not answer is sent again after each
// time-out (it may have been cut off from the bus), and no more once answered.
TEST_F(InnerHandlersTest, AStatusChangeIsSentAgainUntilTheGameServerAnswers) {
  static std::atomic<int64_t> now{1'000'000};
  login_ = std::make_unique<BusNode>(kArea, inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1),
                                     [] { return now.load(); });
  {
    inner_msg::Registrar reg(*login_->sender, {});
    RegisterHandlers(reg);
    ASSERT_EQ(reg.Error(), "");
  }
  const int32_t id = Add(Config(1));
  BusNode game(kArea, inner_proto::GameServer, id, message_queue3::GameSubjects(kArea, id));
  auto statusRequests = [&] {
    std::vector<InnerMsg> out;
    for (auto& m : game.Drain(200ms))
      if (m.body().has_req_game_server_set_server_info()) out.push_back(m);
    return out;
  };
  ASSERT_EQ(Update(id, Config(1, false, E_GameServer_Status::MainTain)).head().error_code(), 0);
  const auto first = statusRequests();
  ASSERT_EQ(first.size(), 1u);
  now += 2001;
  login_->sender->CheckTimeoutCallback();
  const auto again = statusRequests();
  ASSERT_EQ(again.size(), 1u) << "sent again after the time-out";
  EXPECT_NE(again[0].head().req_sequence(), first[0].head().req_sequence());
  EXPECT_EQ(again[0].body().req_game_server_set_server_info().server_status(), E_GameServer_Status::MainTain);

  auto rsp = game.sender->CreateRspMsg(0, again[0].head().req_sequence());
  rsp->mutable_body()->mutable_rsp_game_server_set_server_info();
  ASSERT_EQ(game.sender->SendRsp(*rsp, again[0]).error, "");
  Settle();
  now += 2001;
  login_->sender->CheckTimeoutCallback();
  EXPECT_TRUE(statusRequests().empty()) << "answered: not sent again";
}

TEST_F(InnerHandlersTest, UpdateChecksTheRecordAndItsAddress) {
  const int32_t id = Add(Config(1));
  struct Case {
    std::string name;
    int32_t id;
    std::string addr, bind;
    int32_t code;
  } cases[] = {
      {"unknown server", id + 1, "ws://h:1/", "0.0.0.0:1", cfg::E_550},
      {"another scheme", id, "http://h:1/", "0.0.0.0:1", cfg::E_550},
      {"a blank before ws", id, " ws://h:1/", "0.0.0.0:1", cfg::E_550},
      {"no bind address", id, "ws://h:1/", "", cfg::E_550},
      {"wss", id, "wss://h:443/ws", "0.0.0.0:1", 0},
  };
  for (const auto& c : cases) {
    auto cfg = Config(7);
    cfg.set_server_ws_addr(c.addr);
    cfg.set_server_ws_addr_bind(c.bind);
    std::vector<std::string> handled;
    EXPECT_EQ(Update(c.id, cfg, &handled).head().error_code(), c.code) << c.name;
    EXPECT_EQ(std::count(handled.begin(), handled.end(), "OnGameServerUpdate"), c.code == 0 ? 1 : 0)
        << c.name;
  }
  // The change replaces the record whole but keeps its token.
  auto rec = StoredServer(id);
  EXPECT_EQ(rec.ServerGameWSAddr, "wss://h:443/ws");
  EXPECT_EQ(rec.Idx, 7);
  EXPECT_EQ(rec.ServerGameDisplayName.Value, "Quillmark_7");
  EXPECT_EQ(rec.ConfigToken, mgr_server::FindServer(id)->ConfigToken);
  EXPECT_EQ(mgr_server::FindServer(id)->ServerGameWSAddr, "wss://h:443/ws");
}

TEST_F(InnerHandlersTest, RemovalIsPushedToEveryConnection) {
  const int32_t id = Add(Config(1));
  auto ordinary = Client("2.2.2.2", 65);
  auto white = Client("1.1.1.1", 129);
  std::vector<std::string> handled;
  EXPECT_EQ(Delete(id, &handled).head().error_code(), 0);
  EXPECT_EQ(std::count(handled.begin(), handled.end(), "OnGameServerDelete"), 1);
  for (auto* a : {ordinary.get(), white.get()}) {
    ASSERT_EQ(a->Written().size(), 1u);
    EXPECT_EQ(a->Last().body().msc_sync_delete_server_info().game_server_id(), id);
  }
  EXPECT_TRUE(mgr_server::GameServerList().empty());
  EXPECT_TRUE(StoredServer(id).IsRemoved);
  EXPECT_EQ(Delete(id).head().error_code(), cfg::E_550) << "already removed";
}

TEST_F(InnerHandlersTest, ARemovalNoticeForAServerStillStoredOnlyMarksIt) {
  const int32_t id = Add(Config(1));
  auto client = Client("2.2.2.2", 65);
  NoticeFromLogin([&](Body& b) { b.mutable_on_game_server_delete()->set_game_server_id(id); });
  auto list = mgr_server::GameServerList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]->IsRemoved);
  EXPECT_EQ(mgr_server::FindServer(id), nullptr);
  EXPECT_TRUE(client->Written().empty());
}

TEST_F(InnerHandlersTest, StaleOnlineCountsAreIgnoredAndAReloadKeepsTheLastOne) {
  const int32_t id = Add(Config(1));
  BusNode game(kArea, inner_proto::GameServer, id, {});
  auto report = [&](int32_t count, int64_t time) {
    auto m = game.sender->CreateSyncMsg();
    auto* b = m->mutable_body()->mutable_sync_game_online_users_count();
    b->set_game_server_id(id);
    b->set_user_count(count);
    b->set_sync_time(time);
    EXPECT_EQ(game.sender->BroadcastToLogin(*m), "");
    Settle();
    return mgr_server::FindServer(id)->OnlineUsersCount;
  };
  EXPECT_EQ(report(10, 1000), 10);
  EXPECT_EQ(report(20, 900), 10) << "older";
  EXPECT_EQ(report(30, 1000), 10) << "same time";
  EXPECT_EQ(report(40, 1001), 40);
  // The registry reloaded from the database keeps what the game reported:
  // the online limit holds on through it.
  NoticeFromLogin([&](Body& b) { b.mutable_on_game_server_update()->set_game_server_id(id); });
  EXPECT_EQ(mgr_server::FindServer(id)->OnlineUsersCount, 40);
  EXPECT_EQ(mgr_server::FindServer(id)->LastSyncOnlineUsersTime, 1001);
  EXPECT_EQ(report(5, 1), 40) << "older";
  EXPECT_EQ(report(5, 1002), 5);
}

// Reports are ordered by the game server's run and report number, not by
// its clock: a game started again with its clock behind, or whose clock
// steps back, is heard at once; a late report of an earlier number or of
// the run replaced is not. A game server sending no run is ordered by time.
TEST_F(InnerHandlersTest, OnlineCountsAreOrderedByRunAndNumberNotByTheGameClock) {
  const int32_t id = Add(Config(1));
  BusNode game(kArea, inner_proto::GameServer, id, {});
  constexpr uint64_t kRunA = 0x9e3779b97f4a7c15, kRunB = 77;
  struct Step {
    const char* what;
    int32_t count;
    int64_t time;
    uint64_t run, seq;
    int32_t held;  // the count held afterwards
  };
  const Step steps[] = {
      {"first report", 10, 1'000'000, kRunA, 1, 10},
      {"the next", 11, 1'005'000, kRunA, 2, 11},
      {"an earlier number, overtaken on the bus", 99, 1'000'000, kRunA, 1, 11},
      {"started again, its clock 120 s behind", 12, 885'000, kRunB, 1, 12},
      {"its clock stepped back", 13, 880'000, kRunB, 2, 13},
      {"a late report of the run replaced", 98, 1'010'000, kRunA, 3, 13},
      {"a game server without runs: newer by time", 14, 2'000'000, 0, 0, 14},
      {"a game server without runs: older by time", 97, 1'999'999, 0, 0, 14},
  };
  for (const auto& st : steps) {
    auto m = game.sender->CreateSyncMsg();
    auto* b = m->mutable_body()->mutable_sync_game_online_users_count();
    b->set_game_server_id(id);
    b->set_user_count(st.count);
    b->set_sync_time(st.time);
    b->set_run_number(st.run);
    b->set_report_seq(st.seq);
    ASSERT_EQ(game.sender->BroadcastToLogin(*m), "");
    Settle();
    const auto rec = mgr_server::FindServer(id);
    EXPECT_EQ(rec->OnlineUsersCount, st.held) << st.what;
    EXPECT_TRUE(mgr_server::OnlineCountKnown(*rec, mgr_server::OnlineClockMs())) << st.what;
  }
}

// A count is known from a game server's report for three of its report
// periods; a server never heard from (a login start) or silent longer is
// unknown, and each change is logged once.
TEST_F(InnerHandlersTest, AnOnlineCountTurnsUnknownWhenTheServerFallsSilent) {
  static std::atomic<int64_t> clock{1'000'000};
  mgr_server::SetOnlineClockForTest([] { return clock.load(); });
  struct ResetClock {
    ~ResetClock() { mgr_server::SetOnlineClockForTest(nullptr); }
  } reset;
  const int32_t id = Add(Config(1));
  const int32_t quiet = Add(Config(2));
  BusNode game(kArea, inner_proto::GameServer, id, {});
  int64_t syncTime = 0;
  auto report = [&] {
    auto m = game.sender->CreateSyncMsg();
    auto* b = m->mutable_body()->mutable_sync_game_online_users_count();
    b->set_game_server_id(id);
    b->set_user_count(3);
    b->set_sync_time(++syncTime);
    EXPECT_EQ(game.sender->BroadcastToLogin(*m), "");
    Settle();
  };
  auto known = [](int32_t server) { return mgr_server::OnlineCountKnown(*mgr_server::FindServer(server), clock.load()); };
  LogCapture logs;
  auto silentLogs = [&](int32_t server) { return logs.Containing(fmt::format("game server {} not heard from", server)).size(); };
  auto againLogs = [&] { return logs.Containing(fmt::format("game server {} reports its online count again", id)).size(); };

  EXPECT_FALSE(known(id));
  EXPECT_FALSE(known(quiet));
  mgr_server::LogOnlineCountChanges();
  mgr_server::LogOnlineCountChanges();
  EXPECT_EQ(silentLogs(id), 1u);
  EXPECT_EQ(silentLogs(quiet), 1u);

  report();
  EXPECT_TRUE(known(id));
  EXPECT_EQ(againLogs(), 1u);
  struct Step {
    int64_t advance;
    bool known;
    std::size_t silent_logs;
  };
  const Step steps[] = {
      {mgr_server::kOnlineCountStaleMs, true, 1},  // exactly three periods: still known
      {1, false, 2},
      {60000, false, 2},  // said once
  };
  for (const auto& st : steps) {
    clock += st.advance;
    mgr_server::LogOnlineCountChanges();
    EXPECT_EQ(known(id), st.known) << st.advance;
    EXPECT_EQ(silentLogs(id), st.silent_logs) << st.advance;
  }
  report();
  EXPECT_TRUE(known(id));
  EXPECT_EQ(againLogs(), 2u);
  EXPECT_EQ(mgr_server::FindServer(id)->OnlineUsersCount, 3);
  EXPECT_EQ(silentLogs(quiet), 1u);
}

// An invitee event the game server does not answer (it may have been cut
// off from the bus) is sent again after each time-out, and no more once
// answered with a reply without a body.
class InviteeEventTest : public InnerHandlersTest {
 protected:
  static inline std::atomic<int64_t> now_{1'000'000};

  void SetUp() override {
    InnerHandlersTest::SetUp();
    if (IsSkipped()) return;
    login_ = std::make_unique<BusNode>(kArea, inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1),
                                       [] { return now_.load(); });
    inner_msg::Registrar reg(*login_->sender, {});
    RegisterHandlers(reg);
    ASSERT_EQ(reg.Error(), "");
    id_ = Add(Config(1));
    game_ = std::make_unique<BusNode>(kArea, inner_proto::GameServer, id_, message_queue3::GameSubjects(kArea, id_));
  }
  void TearDown() override {
    // Events left unanswered would count against the next test's limit.
    for (int i = 0; i < 3 && UnansweredInviteeEvents(*login_->sender) > 0; ++i) AnswerAll(TimeOut());
    game_.reset();
    InnerHandlersTest::TearDown();
  }
  std::vector<InnerMsg> Events() {
    std::vector<InnerMsg> out;
    for (auto& m : game_->Drain(200ms))
      if (m.body().has_sync_on_new_invitee_event()) out.push_back(m);
    return out;
  }
  std::vector<InnerMsg> TimeOut() {
    now_ += 2001;
    login_->sender->CheckTimeoutCallback();
    return Events();
  }
  void AnswerAll(const std::vector<InnerMsg>& events) {
    for (const auto& e : events) ASSERT_EQ(game_->sender->SendRspErrorCode(0, e).error, "");
    Settle();
  }
  int32_t id_ = 0;
  std::unique_ptr<BusNode> game_;
};

TEST_F(InviteeEventTest, SentAgainUntilTheGameServerAnswers) {
  SendNewInviteeUntilAnswered(*login_->sender, id_, 77, 65);
  const auto first = Events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].head().req_sequence(), 0u) << "a request";
  EXPECT_EQ(UnansweredInviteeEvents(*login_->sender), 1u);
  Settle();  // nothing answers it
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto again = TimeOut();
    ASSERT_EQ(again.size(), 1u) << "sent again after time-out " << attempt;
    EXPECT_NE(again[0].head().req_sequence(), first[0].head().req_sequence());
    const auto& ev = again[0].body().sync_on_new_invitee_event();
    EXPECT_EQ(ev.invite_game_uuid(), 77u);
    EXPECT_EQ(ev.invitee_login_uuid(), 65u);
    EXPECT_EQ(ev.inviteeeventtype(), 1);
    if (attempt == 1) AnswerAll(again);
  }
  EXPECT_EQ(UnansweredInviteeEvents(*login_->sender), 0u);
  EXPECT_TRUE(TimeOut().empty()) << "answered: not sent again";
}

// The event waiting for the game server is stored with the invitee's
// account: a start of login sends it again (login restarted), the game
// server that was away gets it once back (game restarted), and its answer
// clears the mark.
TEST_F(InviteeEventTest, AStoredEventSurvivesRestartsOfLoginAndOfTheGame) {
  auto stored = [](uint64_t invitee) {
    account::CollectionUser u;
    u.LoginServerUUID = invitee;
    u.InviterUserInfo = account::InviterUserInfoStc{129, 0};
    u.InviteeEventPending = true;
    return u;
  };
  const uint64_t inviterGame = account::GameUuidOf(129, id_);
  for (uint64_t invitee : {65u, 193u}) {
    auto u = stored(invitee);
    u.InviterUserInfo->GameUuid = inviterGame;
    ASSERT_TRUE(account::SaveUserWholeWithVersion(u).ok());
  }
  SaveAccount(257, {});  // nothing pending
  game_.reset();  // the game server is away at login's start
  EXPECT_EQ(SendStoredInviteeEvents(*login_->sender), 2u);
  EXPECT_EQ(UnansweredInviteeEvents(*login_->sender), 2u);
  now_ += 2001;
  login_->sender->CheckTimeoutCallback();  // sent again to nobody

  game_ = std::make_unique<BusNode>(kArea, inner_proto::GameServer, id_, message_queue3::GameSubjects(kArea, id_));
  auto again = TimeOut();
  ASSERT_EQ(again.size(), 2u) << "sent again once the game server is back";
  std::vector<uint64_t> invitees;
  for (const auto& e : again) {
    EXPECT_EQ(e.body().sync_on_new_invitee_event().invite_game_uuid(), inviterGame);
    invitees.push_back(e.body().sync_on_new_invitee_event().invitee_login_uuid());
  }
  std::ranges::sort(invitees);
  EXPECT_EQ(invitees, (std::vector<uint64_t>{65, 193}));
  EXPECT_TRUE(LoadAccount(65).InviteeEventPending) << "not answered yet";
  AnswerAll(again);
  EXPECT_EQ(UnansweredInviteeEvents(*login_->sender), 0u);
  for (uint64_t invitee : {65u, 193u}) EXPECT_FALSE(LoadAccount(invitee).InviteeEventPending) << invitee;
  EXPECT_EQ(SendStoredInviteeEvents(*login_->sender), 0u) << "a later start sends nothing";
}

// A game server taken off the list is no longer sent its events.
TEST_F(InviteeEventTest, AServerNoLongerListedIsNotSentItAgain) {
  LogCapture logs;
  SendNewInviteeUntilAnswered(*login_->sender, id_, 77, 65);
  ASSERT_EQ(Events().size(), 1u);
  mgr_server::SetGameServerListForTest({});
  EXPECT_TRUE(TimeOut().empty());
  EXPECT_EQ(UnansweredInviteeEvents(*login_->sender), 0u);
  EXPECT_EQ(logs.Containing(fmt::format("invitee event 65 dropped, game server {} is no longer listed", id_)).size(),
            1u);
}

TEST_F(InnerHandlersTest, OpeningTimeOfTheRequestingGameServer) {
  const int32_t id = Add(Config(1));
  for (int32_t sender : {id, id + 1}) {
    BusNode game(kArea, inner_proto::GameServer, sender,
                 message_queue3::GameSubjects(kArea, sender));
    auto req = game.sender->CreateReqMsg();
    req->mutable_body()->mutable_req_login_set_game_server_open_time()->set_server_open_time(
        777000);
    ASSERT_EQ(game.sender->SendToLoginServer(1, *req).error, "");
    Settle();
    auto rsp = game.Receive(2s);
    ASSERT_TRUE(rsp) << "answered whether or not the server is registered";
    EXPECT_EQ(rsp->head().error_code(), 0);
    EXPECT_TRUE(rsp->body().has_rsp_login_set_game_server_open_time());
    EXPECT_EQ(rsp->head().rsp_sequence(), req->head().req_sequence());
  }
  EXPECT_EQ(mgr_server::FindServer(id)->OpenMilliTime, 777000);
  EXPECT_EQ(StoredServer(id).OpenMilliTime, 777000);
}

TEST_F(InnerHandlersTest, StorageFailuresAnswerE500SendNoNoticeAndChangeNothing) {
  const int32_t id = Add(Config(1));
  (void)env::SetIsDev(true);
  BusNode game(kArea, inner_proto::GameServer, id, message_queue3::GameSubjects(kArea, id));
  {
    DatabaseDown down(mongo().Uri());
    std::vector<std::string> handled;
    EXPECT_EQ(Delete(id, &handled).head().error_code(), cfg::E_500);
    EXPECT_EQ(handled, std::vector<std::string>{"ReqLoginDeleteGameServer"});
    ASSERT_NE(mgr_server::FindServer(id), nullptr) << "still listed";
    EXPECT_FALSE(mgr_server::GameServerList()[0]->IsRemoved);

    EXPECT_EQ(
        Update(id, Config(1, false, E_GameServer_Status::MainTain), &handled).head().error_code(),
        cfg::E_500);
    EXPECT_EQ(handled, std::vector<std::string>{"ReqLoginUpdateGameServerConfig"});

    EXPECT_EQ(
        Ask([](Body& b) { *b.mutable_req_login_add_game_server()->mutable_config() = Config(2); },
            &handled)
            .head()
            .error_code(),
        cfg::E_500);
    EXPECT_EQ(handled, std::vector<std::string>{"ReqLoginAddGameServer"});

    EXPECT_EQ(
        Ask([&](Body& b) { b.mutable_req_login_delete_game_account()->set_game_server_id(id); })
            .head()
            .error_code(),
        cfg::E_500);

    auto req = game.sender->CreateReqMsg();
    req->mutable_body()->mutable_req_login_set_game_server_open_time()->set_server_open_time(5);
    ASSERT_EQ(game.sender->SendToLoginServer(1, *req).error, "");
    Settle();
    auto rsp = game.Receive(2s);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->head().error_code(), cfg::E_500);
    EXPECT_EQ(mgr_server::FindServer(id)->OpenMilliTime, 2001);
  }
  const auto stored = StoredServer(id);
  EXPECT_FALSE(stored.IsRemoved);
  EXPECT_EQ(stored.Status, E_GameServer_Status::New);
  EXPECT_EQ(stored.OpenMilliTime, 2001);
}

TEST_F(InnerHandlersTest, PurgePullsTheGameAccountsAndRaisesTheirVersion) {
  constexpr int32_t kX = kIdBase + 1, kY = kIdBase + 2;
  SaveAccount(65, {kX, kY});
  SaveAccount(129, {kY});
  SaveAccount(193, {kX});
  const auto staleCopy = LoadAccount(65);
  auto purge = [&] {
    return Ask([&](Body& b) { b.mutable_req_login_delete_game_account()->set_game_server_id(kX); });
  };

  EXPECT_EQ(purge().head().error_code(), cfg::E_550) << "outside development mode";
  EXPECT_EQ(LoadAccount(65).GameDataList.size(), 2u);

  (void)env::SetIsDev(true);
  auto rsp = purge();
  EXPECT_EQ(rsp.head().error_code(), 0);
  EXPECT_TRUE(rsp.body().has_rsp_login_delete_game_account());
  struct Want {
    uint64_t uuid;
    std::vector<int32_t> servers;
    uint64_t v;
  } wants[] = {{65, {kY}, 2}, {129, {kY}, 1}, {193, {}, 2}};
  for (const auto& w : wants) {
    auto u = LoadAccount(w.uuid);
    std::vector<int32_t> servers;
    for (const auto& g : u.GameDataList) servers.push_back(g.ServerID);
    EXPECT_EQ(servers, w.servers) << w.uuid;
    EXPECT_EQ(u.V, w.v) << w.uuid;
  }
  // A copy loaded before the purge cannot bring the account back.
  auto stale = staleCopy;
  EXPECT_EQ(account::SaveUserWholeWithVersion(stale).status, account::SaveStatus::kConflict);
  EXPECT_EQ(LoadAccount(65).GameDataList.size(), 1u);
}

TEST_F(InnerHandlersTest, ConfigurationRepliesCarryTheSettingsAndNoLogShowsThem) {
  auto& c = server_config::LoginServer;
  c.DBUrl = " mongodb://root:db-secret@db.example:27017/ ";
  c.DBName = " area2 ";
  c.TimeZone = "Asia/Tokyo";
  c.RedisAddress = "127.0.0.1:6390";
  c.RedisPassword = "redis-secret";
  c.NatsUrl = "nats://bus:4222";
  c.NatsToken = "nats-secret";
  LogCapture logs;
  auto ctl = Ask([](Body& b) { b.mutable_req_login_get_server_controller_config(); });
  const auto& s = ctl.body().rsp_login_get_server_controller_config().server_config();
  EXPECT_EQ(s.server_login_id(), kArea);
  EXPECT_EQ(s.db_url(), c.DBUrl);
  EXPECT_EQ(s.db_name(), c.DBName);
  EXPECT_EQ(s.time_zone(), "Asia/Tokyo");
  EXPECT_EQ(s.redis_address(), "127.0.0.1:6390");
  EXPECT_EQ(s.redis_password(), "redis-secret");
  EXPECT_EQ(s.nats_url(), "nats://bus:4222");
  EXPECT_EQ(s.nats_token(), "nats-secret");

  auto db = Ask([](Body& b) { b.mutable_req_login_get_login_server_config(); });
  EXPECT_EQ(db.body().rsp_login_get_login_server_config().config().db_url(),
            "mongodb://root:db-secret@db.example:27017/");
  EXPECT_EQ(db.body().rsp_login_get_login_server_config().config().db_name(), "area2");

  ASSERT_FALSE(logs.Lines().empty());
  EXPECT_TRUE(logs.Containing("secret").empty()) << logs.Containing("secret").front();
  c = {};
}

TEST_F(InnerHandlersTest, StatusCountsUsersAndConnections) {
  Client("2.2.2.2", 65);
  Client("1.1.1.1", 129);
  Client("3.3.3.3", 0);
  auto rsp = Ask([](Body& b) { b.mutable_req_get_login_server_status(); });
  const auto& s = rsp.body().rsp_get_login_server_status().login_server_status();
  EXPECT_EQ(s.online_user_count(), 2);
  EXPECT_EQ(s.agent_count(), 3);
  EXPECT_GT(s.server_current_time(), 0);
  EXPECT_TRUE(s.msg().starts_with("服务器运行时间: ")) << s.msg();
  EXPECT_NE(s.msg().find("服务器资源版本: ["), std::string::npos) << s.msg();
}

class WalletBindingTest : public InnerHandlersTest {
 protected:
  void SetUp() override {
    InnerHandlersTest::SetUp();
    if (IsSkipped()) return;
    // The deployment's unique index on the address.
    std::ifstream in(std::string(XK_SOURCE_DIR) + "/resources/conf/db_index_def.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    db_mgr::DBIndexDefStc def;
    ASSERT_EQ(db_mgr::ParseDBIndexDef(ss.str(), def), "");
    ASSERT_EQ(db_mgr::TryEnsureIndexByConfig(db_name_, def), "");
  }
  // The notice a game server sends to login index 1; nobody is answered.
  void Bind(uint64_t loginUuid, const std::string& wallet) {
    BusNode game(kArea, inner_proto::GameServer, kIdBase + 1,
                 message_queue3::GameSubjects(kArea, kIdBase + 1));
    auto m = game.sender->CreateSyncMsg();
    auto* b = m->mutable_body()->mutable_on_line_user_bind_wallet();
    b->set_login_uuid(loginUuid);
    b->set_line_account("line-" + std::to_string(loginUuid));
    b->set_wallet_address(wallet);
    ASSERT_EQ(game.sender->SendToLoginServer(1, *m).error, "");
    Settle();
    EXPECT_FALSE(game.Receive(100ms)) << "a notice is never answered";
  }
};

TEST_F(WalletBindingTest, BindsOnlyAFreeAddressToAnAccountWithoutWallet) {
  SaveAccount(65, {});
  SaveAccount(129, {}, "0xbbbb");
  SaveAccount(193, {});
  struct Case {
    uint64_t uuid;
    std::string wallet;
    std::string stored;  // the account's wallet afterwards
  } cases[] = {
      {65, "0xaaaa", "0xaaaa"},
      {129, "0xcccc", "0xbbbb"},  // already has one
      {193, "0xaaaa", ""},        // another account holds it
  };
  for (const auto& c : cases) {
    Bind(c.uuid, c.wallet);
    EXPECT_EQ(LoadAccount(c.uuid).WalletAddress, c.stored) << c.uuid;
  }
  EXPECT_TRUE(controller_->Drain(50ms).empty());
}

TEST_F(WalletBindingTest, AFailedBindingIsLoggedWithAddressAndGameUuid) {
  SaveAccount(65, {});
  LogCapture logs;
  {
    DatabaseDown down(mongo().Uri());
    Bind(65, "0xdddd");
  }
  const auto failed = logs.Containing("BindWallet failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("0xdddd"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(std::to_string(account::GameUuidOf(65, kIdBase + 1))), std::string::npos)
      << failed[0];
  EXPECT_EQ(LoadAccount(65).WalletAddress, "");
}

// Sent as a request, a binding is answered (a reply without a body) once
// settled: stored, or refused for good. A store failure is answered E_500,
// so the game server sends it again, and that attempt stores it. A copy of
// a stored binding is answered as stored, without an error line.
TEST_F(WalletBindingTest, ABindingRequestIsAnsweredOnceSettled) {
  SaveAccount(65, {});
  SaveAccount(129, {}, "0xbbbb");
  BusNode game(kArea, inner_proto::GameServer, kIdBase + 1, message_queue3::GameSubjects(kArea, kIdBase + 1));
  auto ask = [&](uint64_t uuid, const std::string& wallet) {
    auto m = game.sender->CreateReqMsg();
    auto* b = m->mutable_body()->mutable_on_line_user_bind_wallet();
    b->set_login_uuid(uuid);
    b->set_line_account("line-" + std::to_string(uuid));
    b->set_wallet_address(wallet);
    auto code = std::make_shared<std::optional<int32_t>>();
    EXPECT_EQ(game.sender->SendToLoginServer(1, *m, [code](const InnerMsg& r) { *code = r.head().error_code(); },
                                             [] {}).error,
              "");
    Settle();
    if (auto r = game.Receive(2s)) game.sender->HandlerServerMsg(*r);
    return *code;
  };
  struct Step {
    const char* what;
    uint64_t uuid;
    const char* wallet;
    bool databaseDown;
    int32_t answer;
    const char* stored;
  };
  const Step steps[] = {
      {"a store failure: E_500", 65, "0xaaaa", true, cfg::E_500, ""},
      {"sent again: stored", 65, "0xaaaa", false, 0, "0xaaaa"},
      {"a copy of the stored binding", 65, "0xaaaa", false, 0, "0xaaaa"},
      {"refused for good: answered", 129, "0xcccc", false, 0, "0xbbbb"},
  };
  for (const auto& st : steps) {
    LogCapture logs;
    std::optional<int32_t> code;
    if (st.databaseDown) {
      DatabaseDown down(mongo().Uri());
      code = ask(st.uuid, st.wallet);
    } else {
      code = ask(st.uuid, st.wallet);
    }
    ASSERT_TRUE(code) << st.what;
    EXPECT_EQ(*code, st.answer) << st.what;
    EXPECT_EQ(LoadAccount(st.uuid).WalletAddress, st.stored) << st.what;
    if (std::string_view(st.what) == "a copy of the stored binding") {
      for (const char* line : {"walletAddress is exist", "walletAddress is not empty", "BindWallet failed"})
        EXPECT_TRUE(logs.Containing(line).empty()) << line;
      EXPECT_EQ(logs.Containing("BindWallet already stored").size(), 1u);
    }
  }
}

// The game server's binding sent until answered while login restarts: the
// copies sent while it is away are lost, the first after its start is
// stored and answered, and a copy still on its way is answered as stored.
TEST_F(WalletBindingTest, ABindingSentWhileLoginRestartsIsStoredOnce) {
  SaveAccount(65, {});
  BusNode game(kArea, inner_proto::GameServer, kIdBase + 1, message_queue3::GameSubjects(kArea, kIdBase + 1));
  std::vector<int32_t> settled;
  auto& q = game.sender->AddUntilAnswered({.what = "wallet binding",
                                           .target_type = inner_proto::LoginServer,
                                           .cap = 10,
                                           .target_listed = nullptr,
                                           .settled = [&](uint64_t, const InnerMsg& r) {
                                             settled.push_back(r.head().error_code());
                                           }});
  login_.reset();  // stopped
  Body body;
  auto* b = body.mutable_on_line_user_bind_wallet();
  b->set_login_uuid(65);
  b->set_line_account("line-65");
  b->set_wallet_address("0xaaaa");
  q.Send(7, 1, body);
  // Login's sweep runs on the game's side: a time-out with nobody listening.
  const auto sweepUntil = [&](const std::function<bool()>& done, std::chrono::seconds max) {
    const auto until = std::chrono::steady_clock::now() + max;
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (auto m = game.Receive(20ms)) game.sender->HandlerServerMsg(*m);
      game.sender->CheckTimeoutCallback();
      if (login_) Settle();
    }
  };
  LogCapture logs;
  sweepUntil([&] { return !logs.Containing("wallet binding 7 not answered by login server 1").empty(); }, 10s);
  ASSERT_FALSE(logs.Containing("wallet binding 7 not answered by login server 1").empty());
  EXPECT_EQ(LoadAccount(65).WalletAddress, "");

  login_ = std::make_unique<BusNode>(kArea, inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1));
  inner_msg::Registrar reg(*login_->sender, {});
  RegisterHandlers(reg);
  sweepUntil([&] { return !settled.empty(); }, 20s);
  EXPECT_EQ(settled, std::vector<int32_t>{0});
  EXPECT_EQ(LoadAccount(65).WalletAddress, "0xaaaa");
  EXPECT_FALSE(q.Waiting(7));

  // A copy sent before the answer arrived.
  auto late = game.sender->CreateReqMsg();
  *late->mutable_body() = body;
  int32_t code = -1;
  ASSERT_EQ(game.sender->SendToLoginServer(1, *late, [&](const InnerMsg& r) { code = r.head().error_code(); }, [] {})
                .error,
            "");
  sweepUntil([&] { return code != -1; }, 10s);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(logs.Containing("walletAddress is exist").empty());
}

TEST_F(WalletBindingTest, ADuplicateKeyMeansBoundElsewhereAndIsNotRetried) {
  SaveAccount(65, {});
  SaveAccount(129, {}, "0xeeee");
  LogCapture logs;
  EXPECT_EQ(TryBindWallet(65, "0xeeee"), "wallet address already bound");
  EXPECT_TRUE(logs.Containing("tryBindWallet again").empty());
  EXPECT_EQ(LoadAccount(65).WalletAddress, "");
}

}  // namespace
}  // namespace inner_handlers
