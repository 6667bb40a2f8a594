// The dispatcher and the reply helpers in-process, with a fake connection
// and a program context whose clock and settings the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "cfg/error_code.h"
#include "server_game/logic/module/dispatch.h"
#include "inner_proto.pb.h"
#include "server_game/logic/module/user_life.h"
#include "server_game/msg_mgr/agents.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_names.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/time_util.h"

namespace game {
namespace {

// A connection in memory: what the code under test writes is kept in `sent` for the test to read,
// and closing or destroying it just sets a flag.
class FakeAgent : public ostrel::gate::Agent {
 public:
  std::uint64_t Id() const override { return id_; }
  bool IsClosed() const override { return destroyed; }
  void Close() override { destroyed = true; }
  void Destroy() override { destroyed = true; }
  ostrel::gate::AgentContext& GetAgentContext() override { return ctx_; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RealRemoteAddr() const override { return "192.0.2.7:5000"; }
  std::string RealRemoteIp() const override { return "192.0.2.7"; }
  std::string RemoteAddr() const override { return "192.0.2.7:5000"; }
  std::string RemoteIp() const override { return "192.0.2.7"; }
  void SetUserData(std::any) override {}
  std::any UserData() const override { return {}; }
  ostrel::gate::WriteSizes WriteBytes(bool, std::uint32_t, std::span<const std::uint8_t>) override {
    return {0, 0};
  }
  ostrel::gate::WriteSizes WriteMsg(const google::protobuf::Message& msg) override {
    // CopyFrom through the base class needs the same message type on both sides, so whatever is
    // written here has to be a CSMsg.
    sent.emplace_back().CopyFrom(msg);
    return {20, 20};
  }

  std::vector<net_proto::CSMsg> sent;
  bool destroyed = false;

 private:
  // One counter for all fakes, so no two in a run share an id.
  static inline std::atomic<std::uint64_t> next_{1};
  std::uint64_t id_ = next_++;
  ostrel::gate::AgentContext ctx_;
};

// Swaps the program context for one built from the fixture's members and puts the former back
// afterwards. The clock and development lambdas read the members at each call, so a test can
// change now_, steady_ or dev_ halfway through. The handler and agent tables are global and are
// emptied at the end, or one test's connections would show up in the next.
class DispatchUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.ServerLoginId = 1;
    server_.ServerGameID = 65536;
    // Together with the count below this gives the 30 s of silence that the heartbeat tests
    // measure against.
    logic_.HeartBeatIntervalSecond = 10;
    logic_.HeartBeatCount = 3;
    logic_.FrequentReqTotalPerSecond = 1;
    logic_.FrequentReqTotalCountLimit = 1000;
    GameContext c;
    c.nowMs = [this] { return now_; };
    c.steadyMs = [this] { return steady_; };
    c.isDev = [this] { return dev_; };
    c.server = &server_;
    c.logic = &logic_;
    c.getSession = [](uint64_t) { return xkit::Result<std::optional<common_struct_data::SessionData>>{}; };
    c.sendToRobot = [this](const std::string&, const std::string& msg) { alerts_.push_back(msg); };
    c.notifyServerManager = [](const std::string&) {};
    c.broadcastToLogin = [](const inner_proto::InnerMsg&) { return std::string(); };
    c.limits = &limits_;
    c.appVersion = [] { return 0; };
    c.serverOpenMilliTime = [] { return int64_t{0}; };
    c.runningSeconds = [] { return int64_t{0}; };
    // Saved before SetCtx: the other way round TearDown would restore this test's own context,
    // whose lambdas and pointers refer to a fixture that is gone.
    saved_ = Ctx();
    SetCtx(c);
    // Ping is then the one registered handler, so any other request with a body ends in E_551.
    Handlers().Clear();
    // DoRegisterProtocol is not run here, so the limit HandleMsg checks is defined by hand, wide
    // enough that just the rate test, which narrows it, meets it.
    limits_.SetPakFrequencyLimit("ReqTotal", 1000, 1000, 2);
    Handlers().Register<net_proto::CSPing>(HandlePing);
    agent_ = std::make_shared<FakeAgent>();
    // The last ping is the current steady second, so the connection starts with no silence behind
    // it.
    AgentMap()[agent_.get()] = AgentInfo{steady_ / 1000, agent_, nullptr};
  }
  void TearDown() override {
    AgentMap().clear();
    Handlers().Clear();
    SetCtx(saved_);
  }

  // Passes a ping straight to HandleMsg. As now_ stands still, the lag is exactly now_ minus
  // `timestamp`.
  void Send(uint32_t seq, int64_t timestamp) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(seq);
    m.mutable_head()->set_timestamp(timestamp);
    m.mutable_body()->mutable_mcs_ping();
    HandleMsg(m.ByteSizeLong(), m, agent_);
  }

  // The game clock and the steady clock start far apart, so code that took one for the other would
  // get a huge difference instead of passing by luck.
  int64_t now_ = 1'800'000'000'000;
  int64_t steady_ = 7'000'000;
  bool dev_ = false;
  server_config::GameServerStc server_;
  server_config::LogicConfigStc logic_;
  circuit_breaker_mgr::FrequencyLimits limits_;
  std::vector<std::string> alerts_;
  GameContext saved_;
  std::shared_ptr<FakeAgent> agent_;
};

// A timestamp n ms ahead gives a lag of -n, so the rows 14 and 15 sit on either side of the
// threshold.
TEST_F(DispatchUnit, SyncTimeStartsWhenTheClientClockIsFifteenMsAhead) {
  struct Row {
    int64_t ahead;
    bool sync;
  };
  const Row rows[] = {{0, false}, {14, false}, {15, true}, {20, true}};
  uint32_t seq = 1;
  for (const auto& r : rows) {
    agent_->sent.clear();
    // The sequence grows with each row; a repeated one would be refused before the clock is looked
    // at.
    Send(seq++, now_ + r.ahead);
    ASSERT_FALSE(agent_->sent.empty());
    // The time push precedes the pong. Without a push, the first and last message are the same
    // pong.
    EXPECT_EQ(agent_->sent.front().body().has_msc_sync_time(), r.sync) << r.ahead << " ms ahead";
    EXPECT_TRUE(agent_->sent.back().body().has_msc_pong());
  }
}

// SendMsg treats the two kinds differently: a pong counts as a push and must carry sequence 0,
// while a reply lacking its sequence is still delivered.
TEST_F(DispatchUnit, RepliesNeedTheRequestSequenceAndPushesNone) {
  auto push = CreateMsg(0, 7);
  push->mutable_body()->mutable_msc_pong();
  SendMsg(agent_, *push);
  EXPECT_TRUE(agent_->sent.empty()) << "a push with a sequence is dropped";

  auto rsp = CreateMsg(0, 0);
  rsp->mutable_body()->mutable_msc_login_game_server_rsp();
  SendMsg(agent_, *rsp);
  EXPECT_EQ(agent_->sent.size(), 1u) << "a reply without a sequence is still sent (and logged)";
  // The outgoing timestamp comes from the context's game clock.
  EXPECT_EQ(agent_->sent.back().head().timestamp(), now_);
}

TEST_F(DispatchUnit, Error505GoesOutOnlyInDevelopment) {
  SendErrorMsg(3, agent_, cfg::E_505);
  EXPECT_TRUE(agent_->sent.empty());
  dev_ = true;
  SendErrorMsg(3, agent_, cfg::E_505);
  ASSERT_EQ(agent_->sent.size(), 1u);
  // The sent number is twice the code, plus one for an error, so the lowest bit tells errors from
  // warnings: a code of 551 would go out as 1103 or, as a warning, 1102.
  EXPECT_EQ(agent_->sent[0].head().error_code(), cfg::E_505 * 2 + 1);
  SendWarningMsg(4, agent_, cfg::E_551);
  EXPECT_EQ(agent_->sent.back().head().error_code(), cfg::E_551 * 2);
  EXPECT_EQ(agent_->sent.back().head().sequence(), 4u);
}

TEST_F(DispatchUnit, RepeatedSequencesRaiseTheCheatAlert) {
  Send(1, now_);
  // The exception that lets a client restart at 1 does not apply when the last sequence was 1 as
  // well.
  Send(1, now_);
  EXPECT_EQ(agent_->GetAgentContext().ErrorCount(), 1);
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_NE(alerts_[0].find("有玩家尝试作弊"), std::string::npos) << alerts_[0];
  // The alert names the message by its lowercase body case without underscores: mcs_ping becomes
  // mcsping.
  EXPECT_NE(alerts_[0].find("发送协议: csmsgbody_mcsping"), std::string::npos) << alerts_[0];
}

// Every message costs the connection its rate: one without a body or
// without a handler as much as a handled one.
TEST_F(DispatchUnit, EveryMessageCountsAgainstTheRate) {
  // Three messages a minute, and now_ does not move, so the window never slides on during the
  // test.
  limits_.SetPakFrequencyLimit("ReqTotal", 60'000, 3, 2);
  using Fill = void (*)(net_proto::CSMsgBody&);
  // `code` is the error expected while the rate lasts; 0 stands for a normal reply.
  const struct {
    const char* what;
    Fill fill;
    int32_t code;
  } kinds[] = {
      {"no body", [](net_proto::CSMsgBody&) {}, cfg::E_550},
      {"no handler", [](net_proto::CSMsgBody& b) { b.mutable_mcs_first_pkg_req(); }, cfg::E_551},
      {"handled", [](net_proto::CSMsgBody& b) { b.mutable_mcs_ping(); }, 0},
  };
  // Each kind in turn uses up the three allowed messages, then one of every kind follows as the
  // fourth to sixth, which shows that no kind is free of charge or exempt from refusal.
  for (const auto& first : kinds) {
    SCOPED_TRACE(first.what);
    agent_ = std::make_shared<FakeAgent>();  // a connection of its own: a window of its own
    AgentMap()[agent_.get()] = AgentInfo{steady_ / 1000, agent_, nullptr};
    uint32_t seq = 1;
    for (int i = 0; i < 3; ++i) {
      net_proto::CSMsg m;
      m.mutable_head()->set_sequence(seq++);
      m.mutable_head()->set_timestamp(now_);
      // mutable_body() alone creates a body with no field chosen, which is what the "no body" kind
      // sends.
      first.fill(*m.mutable_body());
      // Emptied so that the size check counts this message's answer alone. A timestamp of now_
      // means a lag of 0, hence no time push beside it.
      agent_->sent.clear();
      HandleMsg(m.ByteSizeLong(), m, agent_);
      ASSERT_EQ(agent_->sent.size(), 1u);
      EXPECT_EQ(agent_->sent[0].head().error_code(), first.code == 0 ? 0 : first.code * 2 + 1);
    }
    for (const auto& next : kinds) {
      net_proto::CSMsg m;
      m.mutable_head()->set_sequence(seq++);
      m.mutable_head()->set_timestamp(now_);
      next.fill(*m.mutable_body());
      agent_->sent.clear();
      HandleMsg(m.ByteSizeLong(), m, agent_);
      ASSERT_EQ(agent_->sent.size(), 1u) << next.what;
      // The same code for all three kinds, because the rate is checked before the body and the
      // handler.
      EXPECT_EQ(agent_->sent[0].head().error_code(), cfg::E_510 * 2 + 1) << next.what << " is over the rate";
    }
  }
}

TEST_F(DispatchUnit, HeartbeatClosesOnlySilentConnections) {
  auto quiet = std::make_shared<FakeAgent>();
  // 31 s of silence here, 30 s for `edge` and none for agent_, against a limit of 30 s.
  AgentMap()[quiet.get()] = AgentInfo{steady_ / 1000 - 31, quiet, nullptr};
  auto edge = std::make_shared<FakeAgent>();
  AgentMap()[edge.get()] = AgentInfo{steady_ / 1000 - 30, edge, nullptr};
  // Erases from the table as it destroys, which would break CheckHeartBeat's loop over the table
  // if it destroyed connections inside it.
  mgrs::bridge::DestroyAgent = [](const AgentPtr& a) {
    a->Destroy();
    AgentMap().erase(a.get());
  };
  CheckHeartBeat();
  // The hook is a global, so it is unset before the checks and cannot leak into another test.
  mgrs::bridge::DestroyAgent = nullptr;
  EXPECT_TRUE(quiet->destroyed) << "31 s of silence exceeds 10 s x 3";
  EXPECT_FALSE(edge->destroyed) << "exactly 30 s is still allowed";
  EXPECT_FALSE(agent_->destroyed);
  // `edge` and agent_ remain.
  EXPECT_EQ(AgentMap().size(), 2u);
}

// "add_time_offset 60" runs the game clock 20 s per tick until it is a
// minute ahead; the connections that keep pinging must all stay.
TEST_F(DispatchUnit, HeartbeatIgnoresAGameClockOffsetCatchingUp) {
  time_util::ResetForTest();
  // Replaces the fixture's fixed clock by the real game clock, the one SpeedUp acts on.
  Ctx().nowMs = [] { return time_util::Now(); };
  mgrs::bridge::DestroyAgent = [](const AgentPtr& a) {
    a->Destroy();
    AgentMap().erase(a.get());
  };
  steady_ += 5'000;
  Send(1, time_util::Now());
  // The ping has to be stamped with steady second 7005, not with a game-clock second.
  EXPECT_EQ(AgentMap()[agent_.get()].LastPingSecond, steady_ / 1000);
  time_util::SpeedUp(60'000);
  // The game clock gains about a minute here while the steady clock moves 30 ms; a heartbeat on
  // the game clock would see some 60 s of silence and close the connection.
  for (int tick = 0; tick < 3; ++tick) {
    time_util::Update();
    steady_ += 10;
    CheckHeartBeat();
  }
  EXPECT_GE(time_util::Now() - time_util::GetRealMilliSecond(), 59'000) << "the offset has arrived";
  EXPECT_FALSE(agent_->destroyed);
  // The steady clock now reads 7,036,030 ms, second 7036, which is 31 s after the ping at 7005 and
  // past the limit of 30.
  steady_ += 31'000;  // then a real half-minute of silence
  CheckHeartBeat();
  mgrs::bridge::DestroyAgent = nullptr;
  time_util::ResetForTest();
  EXPECT_TRUE(agent_->destroyed);
}

// The timed online-count report follows the steady clock: while the game
// clock catches up ten minutes (many seconds per tick) it is not sent on
// every tick, and it comes again once 5 s of the steady clock have passed.
// Each report carries this run's number and the next report number.
TEST_F(DispatchUnit, TheOnlineCountReportRunsOnTheSteadyClock) {
  time_util::ResetForTest();
  Ctx().nowMs = [] { return time_util::Now(); };
  std::vector<inner_proto::SyncGameOnlineUsersCount> reports;
  Ctx().broadcastToLogin = [&reports](const inner_proto::InnerMsg& m) {
    reports.push_back(m.body().sync_game_online_users_count());
    return std::string();
  };
  // Forgets earlier reports, so that the first call below is due at once.
  ResetOnlineCountReportForTest();
  ReportOnlineCountWhenDue();
  ASSERT_EQ(reports.size(), 1u) << "reported at once";
  time_util::SpeedUp(600'000);
  // A hundred ticks of 10 ms bring the steady clock 1,000 ms past the first report, well short of
  // the next one.
  for (int tick = 0; tick < 100; ++tick) {
    time_util::Update();
    steady_ += 10;
    ReportOnlineCountWhenDue();
  }
  EXPECT_GE(time_util::Now() - time_util::GetRealMilliSecond(), 590'000) << "the offset has arrived";
  EXPECT_EQ(reports.size(), 1u) << "not on every tick of the catch-up";
  // The loop already used 1,000 ms, so this stops 1 ms before the interval is full: 1,000 + 3,999
  // = 4,999 of 5,000. The single millisecond added next makes the report due.
  steady_ += kOnlineCountReportMs - 1'000 - 1;
  ReportOnlineCountWhenDue();
  EXPECT_EQ(reports.size(), 1u);
  steady_ += 1;
  ReportOnlineCountWhenDue();
  ASSERT_EQ(reports.size(), 2u) << "5 s of the steady clock";
  EXPECT_NE(reports[0].run_number(), 0u);
  // The run number stays the same within a run while the report number grows by one.
  EXPECT_EQ(reports[1].run_number(), reports[0].run_number());
  EXPECT_EQ(reports[1].report_seq(), reports[0].report_seq() + 1);
  time_util::ResetForTest();
  ResetOnlineCountReportForTest();
}

// An underscore survives just where a digit follows: in map_event_1_finished the one before 1
// stays and the one after it goes.
TEST(MsgNames, RequestNamesKeepOnlyUnderscoresBeforeDigits) {
  struct Row {
    const char* caseName;
    const char* name;
  };
  const Row rows[] = {
      {"mcs_get_book_info_req", "csmsgbody_mcsgetbookinforeq"},
      {"mcs_map_event_1_finished_req", "csmsgbody_mcsmapevent_1finishedreq"},
      {"msc_login_game_server_rsp", "csmsgbody_msclogingameserverrsp"},
  };
  for (const auto& r : rows) EXPECT_EQ(RequestNameOfCase(r.caseName), r.name);
}

TEST(MsgNames, LogTextHidesSessionsAndTokens) {
  net_proto::CSMsg m;
  auto* r = m.mutable_body()->mutable_mcs_login_game_server_req();
  r->set_session("the-session-secret");
  r->set_game_user_uuid(42);
  const std::string text = MsgLogText(m);
  EXPECT_EQ(text.find("the-session-secret"), std::string::npos) << text;
  // The user id must still be readable; otherwise a log text that hid everything would pass too.
  EXPECT_NE(text.find("42"), std::string::npos) << text;
}

}  // namespace
}  // namespace game
