// Sign-in on the game server through real connections: the main road with
// its pushes and the online-count notice, a second sign-in elsewhere, the
// session refusals, the registration limit, the maintenance white list and
// the log lines a client can cause.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "inner_proto.pb.h"
#include "tests/game/game_fixture.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/message_queue3/inner_msg_util.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace gametest {
namespace {

using Case = net_proto::CSMsgBody::BodyOneofCase;
constexpr int32_t kE1003 = 9001003, kE1012 = 9001012, kE1017 = 9001017, kE1062 = 9001062;

// Listens on the login servers' broadcast subject for online-count notices.
class LoginBroadcast {
 public:
  LoginBroadcast() {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, testsvc::Nats().Url().c_str());
    natsOptions_SetToken(o, testsvc::Nats().token.c_str());
    natsConnection_Connect(&nc_, o);
    natsOptions_Destroy(o);
    natsConnection_SubscribeSync(&sub_, nc_, ("msg.broadcast.login:" + std::to_string(kArea)).c_str());
    natsConnection_Flush(nc_);
  }
  ~LoginBroadcast() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  // The next online-count notice, none within the limit.
  std::optional<inner_proto::SyncGameOnlineUsersCount> Next(int64_t ms = 3000) {
    natsMsg* m = nullptr;
    while (natsSubscription_NextMsg(&m, sub_, ms) == NATS_OK) {
      inner_proto::InnerMsg msg;
      const bool ok = msg.ParseFromArray(natsMsg_GetData(m), natsMsg_GetDataLength(m));
      natsMsg_Destroy(m);
      if (ok && msg.body().has_sync_game_online_users_count()) return msg.body().sync_game_online_users_count();
    }
    return std::nullopt;
  }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

net_proto::CSMsg LoginReq(uint32_t seq, const common_struct_data::SessionData& s, bool withDevice = true) {
  net_proto::CSMsg m;
  m.mutable_head()->set_sequence(seq);
  m.mutable_head()->set_timestamp(GameClient::NowMs());
  auto* r = m.mutable_body()->mutable_mcs_login_game_server_req();
  r->set_login_server_uuid(s.LoginUuid);
  r->set_game_user_uuid(s.GameUuid);
  r->set_session(s.Session);
  r->set_temp_client_app_version(100);
  if (withDevice) {
    auto* d = r->mutable_client_info();
    d->set_imei("imei-1");
    d->set_operating_system("linux");
  }
  return m;
}

std::unique_ptr<GameClient> Open(GameServer& game) {
  auto c = game.Connect();
  EXPECT_TRUE(c->connected());
  auto sync = c->Read();
  EXPECT_TRUE(sync && sync->body().has_msc_sync_config());
  return c;
}

// The reply and pushes of a successful sign-in, checked in order.
void ExpectSignedIn(GameClient& c, uint32_t seq, const common_struct_data::SessionData& s, bool first) {
  auto rsp = c.Read();
  ASSERT_TRUE(rsp);
  ASSERT_EQ(rsp->body().body_oneof_case(), Case::kMscLoginGameServerRsp) << rsp->DebugString();
  EXPECT_EQ(rsp->head().sequence(), seq);
  EXPECT_EQ(rsp->head().error_code(), 0);
  EXPECT_EQ(rsp->body().msc_login_game_server_rsp().config_or_proto_version(), 1);

  auto base = c.Read();
  ASSERT_TRUE(base);
  ASSERT_EQ(base->body().body_oneof_case(), Case::kMscInitBaseInfo);
  EXPECT_EQ(base->head().sequence(), 0u);
  const auto& b = base->body().msc_init_base_info();
  EXPECT_EQ(b.user_uuid(), s.GameUuid);
  EXPECT_EQ(b.login_user_uuid(), s.LoginUuid);
  EXPECT_EQ(b.server_id(), kServerGameId);
  EXPECT_EQ(b.level(), 1u);
  EXPECT_TRUE(b.name().starts_with("COMMANDER_")) << b.name();

  // Pushes of managers that exist come between; the last is the end mark.
  auto end = c.ReadUntil(Case::kMscInitPakEnd);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->head().sequence(), 0u);
  EXPECT_EQ(end->body().msc_init_pak_end().is_first_login(), first);
  EXPECT_GE(end->body().msc_init_pak_end().server_running_second(), 0);
  EXPECT_EQ(end->body().msc_init_pak_end().second_offset(), 0) << "the area's zone is UTC";
  for (const auto& m : c.skipped) EXPECT_EQ(m.head().sequence(), 0u) << "pushes carry no sequence";
  // The initial pushes of each part come in this order; others may come between.
  std::vector<Case> inits{Case::kMscInitBaseInfo};
  for (const auto& m : c.skipped) {
    const Case k = m.body().body_oneof_case();
    if (k == Case::kMscInitItemInfo || k == Case::kMscInitCatInfo || k == Case::kMscInitMapInfo ||
        k == Case::kMscInitShopPayInfo || k == Case::kMscInitTaskInfo) {
      inits.push_back(k);
    }
  }
  inits.push_back(end->body().body_oneof_case());
  EXPECT_EQ(inits, (std::vector{Case::kMscInitBaseInfo, Case::kMscInitItemInfo, Case::kMscInitCatInfo,
                                Case::kMscInitMapInfo, Case::kMscInitShopPayInfo, Case::kMscInitTaskInfo,
                                Case::kMscInitPakEnd}));
  c.skipped.clear();
}

void ExpectRefused(GameClient& c, uint32_t seq, int32_t wire, const char* what) {
  auto m = c.Read();
  ASSERT_TRUE(m) << what;
  EXPECT_EQ(m->head().error_code(), wire) << what;
  EXPECT_EQ(m->head().sequence(), seq) << what;
  EXPECT_EQ(m->body().body_oneof_case(), Case::BODY_ONEOF_NOT_SET) << what;
}

TEST(GameLogin, MainRoadSecondLoginElsewhereAndLogout) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  LoginBroadcast notices;
  const auto s = GameServer::SessionFor(7, "session-main-road-secret");
  GameServer::WriteSession(s);

  auto first = Open(game);
  first->Send(LoginReq(1, s));
  ExpectSignedIn(*first, 1, s, true);
  // The server also reports its count every few seconds: skip those from
  // before the sign-in.
  auto n1 = notices.Next();
  while (n1 && n1->user_count() == 0) n1 = notices.Next();
  ASSERT_TRUE(n1) << "a sign-in is reported to the login servers";
  EXPECT_EQ(n1->game_server_id(), kServerGameId);
  EXPECT_EQ(n1->user_count(), 1);
  EXPECT_GT(n1->sync_time(), 0);

  // The same player on a second connection: the first is told and loses
  // its player but stays open.
  auto second = Open(game);
  second->Send(LoginReq(1, s));
  auto kicked = first->Read();
  ASSERT_TRUE(kicked);
  ASSERT_EQ(kicked->body().body_oneof_case(), Case::kMscLoginAtOtherPlace);
  EXPECT_TRUE(kicked->body().msc_login_at_other_place().send_from_game());
  EXPECT_EQ(kicked->head().sequence(), 0u);
  ExpectSignedIn(*second, 1, s, false);
  first->SendReq(2, [](net_proto::CSMsgBody& b) { b.mutable_mcs_ping(); });
  auto pong = first->Read();
  ASSERT_TRUE(pong) << "the first connection stays open";
  EXPECT_TRUE(pong->body().has_msc_pong());

  // Logout gets no reply; the connection can sign in again afterwards.
  second->SendReq(2, [](net_proto::CSMsgBody& b) { b.mutable_mcs_logout_game_server(); });
  EXPECT_FALSE(second->Read(std::chrono::milliseconds(500)));
  bool sawZero = false;
  while (auto n = notices.Next(1000)) sawZero = sawZero || n->user_count() == 0;
  EXPECT_TRUE(sawZero) << "the logout is reported with nobody online";
  second->Send(LoginReq(3, s));
  ExpectSignedIn(*second, 3, s, false);

  EXPECT_EQ(game.Stop(), 0);
}

// The login servers hear of a game server as it starts (so a restart with
// nobody online is not taken for the full server it was) and then every few
// seconds while it runs, so that they notice when it falls silent.
TEST(GameLogin, TheOnlineCountIsReportedAtStartAndThenRegularly) {
  LoginBroadcast notices;
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  auto atStart = notices.Next(10000);
  ASSERT_TRUE(atStart) << "reported at start";
  EXPECT_EQ(atStart->game_server_id(), kServerGameId);
  EXPECT_EQ(atStart->user_count(), 0);
  auto next = notices.Next(15000);
  ASSERT_TRUE(next) << "reported again with nothing changed";
  EXPECT_EQ(next->user_count(), 0);
  EXPECT_GT(next->sync_time(), atStart->sync_time());
  EXPECT_NE(atStart->run_number(), 0u) << "numbered by run and report, for login's order";
  EXPECT_EQ(next->run_number(), atStart->run_number());
  EXPECT_GT(next->report_seq(), atStart->report_seq());
  EXPECT_EQ(game.Stop(), 0);
}

// A game server cut off from the bus misses the maintenance notice sent
// meanwhile; back on the bus it reads its status again from the login
// server's settings route: its player is logged out and sign-ins refused.
TEST(GameLogin, AfterAReconnectionTheStatusIsReadAgain) {
  testsvc::OwnNats nats;
  GameServer::Settings st;
  st.nats = &nats.info();
  GameServer game(st);
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto s = GameServer::SessionFor(51, "session-before-the-cut");
  GameServer::WriteSession(s);
  auto online = Open(game);
  online->Send(LoginReq(1, s));
  ExpectSignedIn(*online, 1, s, true);

  nats.Stop();
  game.SetStatusInEnv(8);  // maintenance, told while the game could not hear
  const int fetchesBefore = game.env().calls();
  nats.Start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (game.env().calls() == fetchesBefore && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(game.env().calls(), fetchesBefore) << "the settings were not read again";
  EXPECT_TRUE(online->WaitClosed(std::chrono::seconds(10))) << "the player is logged out";

  const auto late = GameServer::SessionFor(52, "session-after-the-cut");
  GameServer::WriteSession(late);
  auto c = Open(game);
  c->Send(LoginReq(1, late));
  ExpectRefused(*c, 1, kE1062 * 2, "a sign-in after the reconnection");
  EXPECT_EQ(game.Stop(), 0);
}

// Waits for a line in the program's output or log.
bool WaitForLine(GameServer& game, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!game.proc().LogContains(text) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return game.proc().LogContains(text);
}

// A login server that is away after a reconnection (restarting while the
// bus blipped) costs the game nothing: the failed reads are logged and tried
// again with a growing pause, the players stay, and once the login server
// answers the status it tells is taken.
TEST(GameLogin, AFailingSettingsReadAfterAReconnectionIsRetriedAndTheGameRunsOn) {
  testsvc::OwnNats nats;
  GameServer::Settings st;
  st.nats = &nats.info();
  GameServer game(st);
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto s = GameServer::SessionFor(54, "session-through-the-outage");
  GameServer::WriteSession(s);
  auto online = Open(game);
  online->Send(LoginReq(1, s));
  ExpectSignedIn(*online, 1, s, true);

  nats.Stop();
  // More failures than the start's three tries: the old re-read ended the
  // process after them.
  constexpr int kFailures = 4;
  game.env().FailNext(kFailures);
  const int fetchesBefore = game.env().calls();
  nats.Start();
  ASSERT_TRUE(WaitForLine(game, "(" + std::to_string(kFailures) + " failed in a row)"))
      << game.proc().Output();
  EXPECT_TRUE(game.proc().Running());
  EXPECT_TRUE(game.proc().LogContains("next try in 1000 ms"));
  EXPECT_TRUE(game.proc().LogContains("next try in 8000 ms")) << "the pause grows";
  // The player stays through the failures; a ping is still answered.
  online->SendReq(2, [](net_proto::CSMsgBody& b) { b.mutable_mcs_ping(); });
  auto pong = online->ReadUntil(Case::kMscPong);
  ASSERT_TRUE(pong) << "the player is still served";

  // The login server is back and tells maintenance.
  game.SetStatusInEnv(8);
  EXPECT_TRUE(online->WaitClosed(std::chrono::seconds(60))) << "the status read at last logs the player out";
  EXPECT_GE(game.env().calls(), fetchesBefore + kFailures + 1);
  const auto late = GameServer::SessionFor(55, "session-after-the-outage");
  GameServer::WriteSession(late);
  auto c = Open(game);
  c->Send(LoginReq(1, late));
  ExpectRefused(*c, 1, kE1062 * 2, "a sign-in once the status was read");
  EXPECT_EQ(game.Stop(), 0);
}

// Plays the login server on a bus of the test's own.
class LoginOnBus {
 public:
  explicit LoginOnBus(const testsvc::NatsInfo& nats) {
    auto r = message_queue3::MessageQueue3::New(nats.Url(), nats.token, message_queue3::LoginSubjects(kArea, 1),
                                                kArea);
    EXPECT_TRUE(r.error.empty()) << r.error;
    q_ = std::move(r.queue);
    q_->SetInitData(q_->OnReceiveInnerMsg([this](std::unique_ptr<message_queue3::InnerMsg> m) {
      std::lock_guard lk(mu_);
      inbox_.push_back(std::move(*m));
      return true;
    }));
    EXPECT_EQ(q_->SubscribeBaseSubjs(), "");
    sender_ = std::make_unique<cross_server_msg_sender::CrossServerMsgSender>(inner_proto::LoginServer, 1, "",
                                                                              q_.get(), 5000);
    sender_->Update(0);
  }
  ~LoginOnBus() { q_->Close(); }

  // A status change, answered by the game server once it took it.
  bool SetStatus(int32_t status) {
    auto m = sender_->CreateReqMsg();
    m->mutable_body()->mutable_req_game_server_set_server_info()->set_server_status(status);
    if (!sender_->SendToGameServerWithoutCallback(kServerGameId, *m).error.empty()) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      q_->ReceiveOne(std::chrono::milliseconds(20));
      std::lock_guard lk(mu_);
      for (const auto& in : inbox_)
        if (in.body().has_rsp_game_server_set_server_info()) return true;
    }
    return false;
  }
  void BroadcastWhiteList(const std::string& ip) {
    auto m = sender_->CreateSyncMsg();
    auto* item = m->mutable_body()->mutable_on_white_list_update()->mutable_white_list_info()->add_item_list();
    item->set_ip(ip);
    item->set_desc("test");
    EXPECT_EQ(sender_->BroadcastToGame(*m), "");
  }

 private:
  std::unique_ptr<message_queue3::MessageQueue3> q_;
  std::unique_ptr<cross_server_msg_sender::CrossServerMsgSender> sender_;
  std::mutex mu_;
  std::vector<message_queue3::InnerMsg> inbox_;
};

// The settings read after a reconnection is answered with what the login
// server held when it was asked; a change told over the bus before that
// answer is applied is newer and stays.
TEST(GameLogin, AChangeToldWhileTheSettingsReadIsUnderWayIsNotUndone) {
  struct Case {
    const char* name;
    int32_t statusAtStart;  // and in every settings reply
    bool whiteListOverBus;  // else the status is told over the bus
    int32_t wantError;      // of a sign-in from 127.0.0.1 afterwards
  };
  const Case cases[] = {
      {"maintenance told while the read was out", 0, false, kE1062 * 2},
      {"a white list told while the read was out", 8, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsvc::OwnNats nats;
    GameServer::Settings st;
    st.nats = &nats.info();
    st.serverStatus = c.statusAtStart;
    GameServer game(st);
    ASSERT_TRUE(game.Start()) << game.proc().Output();

    nats.Stop();
    game.env().Hold();
    nats.Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (game.env().held() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(game.env().held(), 1) << "the settings read is under way";

    LoginOnBus login(nats.info());
    if (c.whiteListOverBus) login.BroadcastWhiteList("127.0.0.1");
    // Bus messages are taken in order: once this one is answered, both are.
    ASSERT_TRUE(login.SetStatus(8)) << "the game took the change";
    game.env().Release();
    ASSERT_TRUE(WaitForLine(game, "told over the bus after the read was asked for is kept")) << game.proc().Output();

    const auto s = GameServer::SessionFor(56, "session-after-the-read");
    GameServer::WriteSession(s);
    auto client = Open(game);
    client->Send(LoginReq(1, s));
    if (c.wantError != 0) {
      ExpectRefused(*client, 1, c.wantError, "a sign-in during the maintenance told over the bus");
    } else {
      ExpectSignedIn(*client, 1, s, true);
    }
    EXPECT_EQ(game.Stop(), 0);
  }
}

// A lease that merely expired (the game or Redis paused past its expiry,
// nobody else took the identity) is taken again, said in the log, and the
// game goes on taking players.
TEST(GameLogin, AnExpiredLeaseIsTakenAgainAndSignInsGoOn) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const std::string key = "Area:" + std::to_string(kArea) + ":Lease:Game:" + std::to_string(kServerGameId);
  ASSERT_TRUE(GameServer::RedisCommand({"DEL", key}));
  // The next renewal (every 5 s) finds the key gone.
  ASSERT_TRUE(testsvc::PollUntil([&] { return game.proc().LogContains("was free: taken again"); },
                                 std::chrono::seconds(30)))
      << game.proc().Log();
  const auto s = GameServer::SessionFor(53, "session-after-the-expiry");
  GameServer::WriteSession(s);
  auto c = Open(game);
  c->Send(LoginReq(1, s));
  ExpectSignedIn(*c, 1, s, true);
  EXPECT_FALSE(game.proc().LogContains("identity lease lost")) << game.proc().Log();
  EXPECT_EQ(game.Stop(), 0);
}

TEST(GameLogin, SessionRefusals) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto good = GameServer::SessionFor(11, "session-good-secret-text");
  GameServer::WriteSession(good);
  auto otherServer = GameServer::SessionFor(12, "session-other-server-secret");
  otherServer.ServerGameId = kServerGameId + 1;
  GameServer::WriteSession(otherServer);
  auto otherLogin = GameServer::SessionFor(13, "session-other-login-secret");
  GameServer::WriteSession(otherLogin);

  struct Row {
    const char* what;
    common_struct_data::SessionData req;
  };
  auto wrongText = good;
  wrongText.Session = "session-wrong-secret-text";
  auto noRecord = GameServer::SessionFor(14, "session-never-written-secret");
  auto loginMismatch = otherLogin;
  loginMismatch.LoginUuid = LoginUuidOf(99);
  const Row rows[] = {
      {"no session record", noRecord},
      {"another session text", wrongText},
      {"a session of another game server", otherServer},
      {"a session of another login uuid", loginMismatch},
  };
  auto c = Open(game);
  uint32_t seq = 1;
  for (const auto& r : rows) {
    c->Send(LoginReq(seq, r.req));
    ExpectRefused(*c, seq, kE1012 * 2 + 1, r.what);
    ++seq;
  }
  c->Send(LoginReq(seq, good));
  ExpectSignedIn(*c, seq, good, true);
  ++seq;
  c->Send(LoginReq(seq, good));
  ExpectRefused(*c, seq, kE1003 * 2 + 1, "already signed in on this connection");

  EXPECT_EQ(game.Stop(), 0);
  const std::string out = game.proc().Output() + game.proc().Log();
  EXPECT_NE(out.find("sessionData not match"), std::string::npos);
  for (const auto* secret : {"session-good-secret-text", "session-wrong-secret-text", "session-other-server-secret",
                             "session-other-login-secret", "session-never-written-secret"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << "a session text reached the log: " << secret;
  }
}

// What a client alone can cause is logged as a warning, once a minute per
// line however often it is caused (error lines page the operators), with
// the client's text cut.
TEST(GameLogin, ClientCausedLinesAreLimitedWarnings) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  uint64_t counter = 300;
  // A signed-in player (device "imei-1", which login never saw).
  auto session = [&] {
    ++counter;
    return GameServer::SessionFor(counter, "session-" + std::to_string(counter));
  };
  auto signedIn = [&](bool withDevice = true) {
    const auto s = session();
    GameServer::WriteSession(s);
    auto c = Open(game);
    c->Send(LoginReq(1, s, withDevice));
    EXPECT_TRUE(c->ReadUntil(Case::kMscInitPakEnd)) << counter;
    c->skipped.clear();
    return c;
  };
  struct Row {
    const char* what;
    const char* text;
    std::function<void()> cause;
  };
  const Row rows[] = {
      {"an upgrade without realRemoteAddr", "parse remote addr error",
       [&] {
         GameClient c(game.wsPort(), std::chrono::seconds(10), "/ws");
         EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(10)));
       }},
      {"a sign-in without client_info", "device is nil", [&] { signedIn(false); }},
      {"a guide progress before sign-in", "setGuideProgress error 1",
       [&] {
         auto c = Open(game);
         net_proto::CSMsg ping;
         ping.mutable_head()->set_sequence(1);
         ping.mutable_head()->set_timestamp(GameClient::NowMs());
         ping.mutable_head()->set_guide_progress(3);
         ping.mutable_body()->mutable_mcs_ping();
         c->Send(ping);
         EXPECT_TRUE(c->ReadUntil(Case::kMscPong));
       }},
      {"a device that never passed login's first packet", "RefreshLoginImeiInfo error",
       [&] {
         signedIn();
         game.proc().WaitForOutput("RefreshLoginImeiInfo error");  // a background job
       }},
      {"one's own session with another login uuid", "sessionData not match",
       [&] {
         auto s = session();
         GameServer::WriteSession(s);
         s.LoginUuid = LoginUuidOf(counter + 1000);
         auto c = Open(game);
         c->Send(LoginReq(1, s));
         ExpectRefused(*c, 1, kE1012 * 2 + 1, "sessionData not match");
       }},
      {"an unknown special task", "GetSpecialTaskItem not found",
       [&] {
         auto c = signedIn();
         c->SendReq(2, [](net_proto::CSMsgBody& b) { b.mutable_mcs_finish_task_special_req()->set_config_id(987654); });
         EXPECT_TRUE(c->ReadUntil(Case::kMscFinishTaskSpecialRsp));
       }},
      {"a long address to get a nonce for", "HandleGetNonce address not valid",
       [&] {
         auto c = signedIn();
         c->SendReq(2, [](net_proto::CSMsgBody& b) { b.mutable_mcs_get_nonce_req()->set_wallet_addr(std::string(100'000, 'a')); });
         EXPECT_TRUE(c->Read());
       }},
      {"a long address to bind", "CSBindWalletReq error: address not valid",
       [&] {
         auto c = signedIn();
         c->SendReq(2, [](net_proto::CSMsgBody& b) {
           b.mutable_mcs_bind_wallet_req()->set_walletaddress(std::string(100'000, 'a'));
         });
         EXPECT_TRUE(c->Read());
       }},
      {"a long nonce to bind with", "Nonce not match address",
       [&] {
         auto c = signedIn();
         c->SendReq(2, [](net_proto::CSMsgBody& b) {
           auto* r = b.mutable_mcs_bind_wallet_req();
           r->set_walletaddress("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
           r->set_nonce(std::string(100'000, 'n'));
           r->set_signature("0x00");
         });
         EXPECT_TRUE(c->Read()) << "refused once the accounts were looked up";
       }},
      {"a repeated sequence", "try ban",
       [&] {
         auto c = signedIn();
         for (int i = 0; i < 2; ++i) c->SendReq(2, [](net_proto::CSMsgBody& b) { b.mutable_mcs_ping(); });
         EXPECT_TRUE(c->ReadUntil(Case::kMscPong));
         EXPECT_FALSE(c->Read(std::chrono::milliseconds(300))) << "the repeat is not answered";
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    for (int i = 0; i < 3; ++i) r.cause();
  }
  ASSERT_EQ(game.Stop(), 0) << game.proc().Output();

  // The console and the log file: one line each.
  for (const auto* source : {"output", "log"}) {
    const std::string text = std::string(source) == "output" ? game.proc().Output() : game.proc().Log();
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
      const size_t end = std::min(text.find('\n', pos), text.size());
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    for (const auto& r : rows) {
      int seen = 0;
      for (const auto& l : lines) {
        if (l.find(r.text) == std::string::npos) continue;
        ++seen;
        EXPECT_NE(l.find("\tWARN\t"), std::string::npos) << source << ": " << l.substr(0, 300);
        EXPECT_LT(l.size(), 4096u) << source << ": client text is cut: " << l.substr(0, 300);
      }
      EXPECT_EQ(seen, 1) << source << ": " << r.what << " caused 3 times";
    }
  }
}

TEST(GameLogin, RegistrationStopsAtTheLimitButKnownPlayersStillSignIn) {
  GameServer::Settings st;
  st.userMaxCountLimit = 1;
  GameServer game(st);
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto a = GameServer::SessionFor(21, "s-a");
  const auto b = GameServer::SessionFor(22, "s-b");
  GameServer::WriteSession(a);
  GameServer::WriteSession(b);
  auto ca = Open(game);
  ca->Send(LoginReq(1, a));
  ExpectSignedIn(*ca, 1, a, true);
  auto cb = Open(game);
  cb->Send(LoginReq(1, b));
  ExpectRefused(*cb, 1, kE1017 * 2 + 1, "the second registration");
  auto again = Open(game);
  again->Send(LoginReq(1, a));
  ExpectSignedIn(*again, 1, a, false);
  EXPECT_EQ(game.Stop(), 0);
}

TEST(GameLogin, MaintenanceAdmitsOnlyTheWhiteList) {
  struct Row {
    const char* what;
    int32_t status;
    std::vector<std::string> whiteList;
    bool admitted;
  };
  const Row rows[] = {
      {"maintenance, address not listed", 8, {"192.0.2.1"}, false},
      {"maintenance, address listed", 8, {"127.0.0.1"}, true},
      {"maintenance with another bit: no check", 8 + 2, {}, true},
  };
  uint64_t counter = 30;
  for (const auto& r : rows) {
    GameServer::Settings st;
    st.serverStatus = r.status;
    st.whiteList = r.whiteList;
    GameServer game(st);
    ASSERT_TRUE(game.Start()) << r.what << game.proc().Output();
    const auto s = GameServer::SessionFor(++counter, "s-maint");
    GameServer::WriteSession(s);
    auto c = Open(game);
    c->Send(LoginReq(1, s));
    if (r.admitted) {
      ExpectSignedIn(*c, 1, s, true);
    } else {
      ExpectRefused(*c, 1, kE1062 * 2, r.what);
    }
    EXPECT_EQ(game.Stop(), 0) << r.what;
  }
}

}  // namespace
}  // namespace gametest

namespace gametest {
namespace {

constexpr int32_t kE1060 = 9001060;

TEST(GameLogin, OutsideDevelopmentAnOlderClientIsWarned) {
  GameServer::Settings st;
  st.isDev = false;
  st.appVersion = 100;
  GameServer game(st);
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto s = GameServer::SessionFor(41, "s-version");
  GameServer::WriteSession(s);
  auto c = Open(game);
  auto old = LoginReq(1, s);
  old.mutable_body()->mutable_mcs_login_game_server_req()->set_temp_client_app_version(99);
  c->Send(old);
  ExpectRefused(*c, 1, kE1060 * 2, "a client below the area's version");
  c->Send(LoginReq(2, s));  // version 100
  ExpectSignedIn(*c, 2, s, true);
  EXPECT_EQ(game.Stop(), 0);
}

TEST(GameLogin, ARestartKeepsThePlayer) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto s = GameServer::SessionFor(51, "s-restart");
  GameServer::WriteSession(s);
  std::string name;
  {
    auto c = Open(game);
    c->Send(LoginReq(1, s));
    ASSERT_TRUE(c->ReadUntil(Case::kMscLoginGameServerRsp));
    auto base = c->ReadUntil(Case::kMscInitBaseInfo);
    ASSERT_TRUE(base);
    name = base->body().msc_init_base_info().name();
    ASSERT_TRUE(c->ReadUntil(Case::kMscInitPakEnd));
  }
  ASSERT_EQ(game.Stop(), 0) << "the stop saves every cached player";

  ASSERT_TRUE(game.Start()) << game.proc().Output();
  auto c = Open(game);
  c->Send(LoginReq(1, s));
  ASSERT_TRUE(c->ReadUntil(Case::kMscLoginGameServerRsp));
  auto base = c->ReadUntil(Case::kMscInitBaseInfo);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->body().msc_init_base_info().name(), name);
  auto end = c->ReadUntil(Case::kMscInitPakEnd);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->body().msc_init_pak_end().is_first_login()) << "the player was stored";
  EXPECT_EQ(game.Stop(), 0);
}

}  // namespace
}  // namespace gametest
