// The game program as a process: start and stop, the first message of a
// connection, and the dispatch rules every request passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/game/game_fixture.h"

namespace gametest {
namespace {

using Case = net_proto::CSMsgBody::BodyOneofCase;
// Base error numbers. The tests expect a code n on the wire as 2n + 1, so 9000550 arrives as
// 18001101.
constexpr int32_t kE550 = 9000550, kE551 = 9000551, kE510 = 9000510, kE1004 = 9001004;

// Touching the mutable accessor is enough to select the ping case of the oneof; no field has to be
// set.
void Ping(net_proto::CSMsgBody& b) { b.mutable_mcs_ping(); }

TEST(GameProgram, StartsServesAndStopsCleanly) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  EXPECT_EQ(game.env().calls(), 1) << "the environment is fetched once at start";

  auto c = game.Connect();
  ASSERT_TRUE(c->connected());
  auto first = c->Read();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->body().body_oneof_case(), Case::kMscSyncConfig) << "nothing is asked before it";
  EXPECT_EQ(first->body().msc_sync_config().heart_beat_interval_second(), 10);
  EXPECT_EQ(first->body().msc_sync_config().heart_beat_count(), 3);
  // Messages the server sends unasked carry sequence 0 in these tests, while replies echo the
  // sequence of their request.
  EXPECT_EQ(first->head().sequence(), 0u);

  EXPECT_EQ(game.Stop(), 0) << game.proc().Output();
  const std::string out = game.proc().Output() + game.proc().Log();
  EXPECT_NE(out.find("Server Closed"), std::string::npos);
  EXPECT_NE(out.find("finished OnDestroy"), std::string::npos);
  // This order check relies on both texts having been found: a missing "Server Closed" would give
  // npos, the largest size_t, and pass here.
  EXPECT_LT(out.find("finished OnDestroy"), out.find("Server Closed"));
}

// One game serves the dispatch cases; each case uses its own connection.
class Dispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GameServer::Settings s;
    // A window of one second with 20 requests. The limit test below fills it; the other cases send
    // far fewer on a connection.
    s.reqPerSecond = 1;
    s.reqCountLimit = 20;
    game_ = new GameServer(s);
    ASSERT_TRUE(game_->Start()) << game_->proc().Output();
  }
  static void TearDownTestSuite() {
    delete game_;
    game_ = nullptr;
  }
  // Takes the settings push off the connection, so that a case's next Read returns what its own
  // request caused. The checks are EXPECT because gtest's ASSERT macros can't be used in a
  // function that returns a value.
  std::unique_ptr<GameClient> Fresh() {
    auto c = game_->Connect();
    EXPECT_TRUE(c->connected());
    auto sync = c->Read();
    EXPECT_TRUE(sync && sync->body().has_msc_sync_config());
    return c;
  }
  static GameServer* game_;
};
GameServer* Dispatch::game_ = nullptr;

// Sends a ping with `seq`: the pong when it is accepted, none when refused.
bool Accepted(GameClient& c, uint32_t seq) {
  c.SendReq(seq, Ping);
  // Exactly one message is read, so anything other than a pong counts as a refusal, and so does
  // silence, which costs the full 600 ms.
  auto m = c.Read(std::chrono::milliseconds(600));
  return m && m->body().has_msc_pong();
}

TEST_F(Dispatch, SequencesMustRiseAndOneRestartsTheCount) {
  struct Step {
    uint32_t seq;
    bool accepted;
  };
  // A sequence must be above the last accepted one, but gaps are allowed: 3 to 5 passes, then 3 is
  // refused because 5 came before it. 1 is accepted at any point and restarts the count, so 2
  // passes again. 0 is refused even as the first.
  const Step steps[] = {{0, false}, {1, true}, {2, true}, {3, true}, {5, true},
                        {3, false}, {1, true}, {2, true}};
  auto c = Fresh();
  for (const auto& s : steps) EXPECT_EQ(Accepted(*c, s.seq), s.accepted) << "seq " << s.seq;
  EXPECT_FALSE(c->closed()) << "two errors leave the connection open";
}

TEST_F(Dispatch, TheFourthAgentErrorClosesTheConnection) {
  auto c = Fresh();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Accepted(*c, 0));
  EXPECT_FALSE(c->closed());
  // Sent directly instead of through Accepted, since the expected result is the close itself; the
  // short read afterwards shows that no message came with it.
  c->SendReq(0, Ping);
  EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(3)));
  EXPECT_FALSE(c->Read(std::chrono::milliseconds(10)));
}

TEST_F(Dispatch, BodiesWithoutACaseOrWithoutAHandlerAreRefused) {
  struct Row {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*fill)(net_proto::CSMsgBody&);
    int32_t wire;
    const char* text;
  };
  const Row rows[] = {
      {"empty body", [](net_proto::CSMsgBody&) {}, kE550 * 2 + 1, "proto not match"},
      {"a reply sent by the client", [](net_proto::CSMsgBody& b) { b.mutable_msc_pong(); }, kE551 * 2 + 1, ""},
      {"a login-server request", [](net_proto::CSMsgBody& b) { b.mutable_mcs_first_pkg_req(); },
       kE551 * 2 + 1, ""},
  };
  auto c = Fresh();
  uint32_t seq = 1;
  for (const auto& r : rows) {
    c->SendReq(seq, r.fill);
    auto m = c->Read();
    ASSERT_TRUE(m) << r.what;
    EXPECT_EQ(m->head().error_code(), r.wire) << r.what;
    // Unlike a bad sequence, these refusals are answered, and they echo the request's sequence.
    // The same connection serves all rows, so each refusal must also leave it usable for the next.
    EXPECT_EQ(m->head().sequence(), seq) << r.what;
    EXPECT_EQ(m->head().msg(), r.text) << r.what;
    EXPECT_EQ(m->body().body_oneof_case(), Case::BODY_ONEOF_NOT_SET) << r.what;
    ++seq;
  }
}

TEST_F(Dispatch, APlayersRequestBeforeSignInIsRefusedWithE1004) {
  auto c = Fresh();
  void (*fills[])(net_proto::CSMsgBody&) = {
      [](net_proto::CSMsgBody& b) { b.mutable_mcs_cat_view_req(); },
      [](net_proto::CSMsgBody& b) { b.mutable_mcs_draw_req()->set_draw_times(1); },
  };
  uint32_t seq = 1;
  for (auto fill : fills) {
    c->SendReq(seq, fill);
    auto m = c->Read();
    ASSERT_TRUE(m) << seq;
    // 9001004 arrives as 18002009. Two different requests are tried to show that the refusal
    // doesn't depend on one of them.
    EXPECT_EQ(m->head().error_code(), kE1004 * 2 + 1) << seq;
    EXPECT_EQ(m->head().sequence(), seq);
    EXPECT_EQ(m->body().body_oneof_case(), Case::BODY_ONEOF_NOT_SET);
    ++seq;
  }
}

TEST_F(Dispatch, AClientClockAheadGetsSyncTimeFirst) {
  auto c = Fresh();
  // 500 ms ahead brings two messages in a fixed order: the time push, then the pong for the
  // request, which is still handled.
  c->SendReq(1, Ping, GameClient::NowMs() + 500);
  auto first = c->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body().body_oneof_case(), Case::kMscSyncTime);
  EXPECT_EQ(first->head().sequence(), 0u);
  auto second = c->Read();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->body().has_msc_pong());

  c->SendReq(2, Ping, GameClient::NowMs() - 50);
  // A time push would come before the pong, so finding the pong in the first read proves there was
  // none.
  auto only = c->Read();
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->body().has_msc_pong()) << "a client clock behind gets no resync";
}

TEST_F(Dispatch, TheRequestLimitRefusesThe21stOfAWindowAndANewWindowPasses) {
  auto c = Fresh();
  // Taken before the first send, so the server's window can't have opened earlier than this.
  const auto windowStart = std::chrono::steady_clock::now();
  // Sent back to back, so that a slow machine still fits them in the window.
  for (uint32_t seq = 1; seq <= 20; ++seq) c->SendReq(seq, Ping);
  for (uint32_t seq = 1; seq <= 20; ++seq) {
    auto m = c->Read(std::chrono::milliseconds(600));
    ASSERT_TRUE(m && m->body().has_msc_pong()) << seq;
  }
  // Under 900 ms the one-second window is still open when the 21st request goes out. A slower run
  // stops here, as that request might fall into a new window and be accepted.
  ASSERT_LT(std::chrono::steady_clock::now() - windowStart, std::chrono::milliseconds(900))
      << "the machine is too slow for this window";
  c->SendReq(21, Ping);
  auto refused = c->Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->head().error_code(), kE510 * 2 + 1);
  EXPECT_EQ(refused->head().sequence(), 0u) << "the refusal carries no sequence";
  EXPECT_FALSE(c->Read(std::chrono::milliseconds(300))) << "the refused request is not handled";

  // The server's window opens slightly after windowStart, so the wait is 100 ms longer than the
  // window.
  std::this_thread::sleep_until(windowStart + std::chrono::milliseconds(1100));
  EXPECT_TRUE(Accepted(*c, 22)) << "the first request after the window opens a new one";
}

// Large messages without a handler: each costs the client its request rate,
// so the connection is refused and then closed as a flood of handled ones
// is, and the log keeps one cut line for them all.
TEST(GameProgram, LargeUnhandledMessagesCountAgainstTheRateAndBarelyGrowTheLog) {
  GameServer::Settings s;
  s.reqPerSecond = 600;  // one window for the whole test, however slow the machine
  s.reqCountLimit = 20;
  GameServer game(s);
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  auto c = game.Connect();
  ASSERT_TRUE(c->Read()) << "the settings push";
  const std::string big(120 * 1024, 'A');
  auto unhandled = [&big](net_proto::CSMsgBody& b) { b.mutable_mcs_first_pkg_req()->mutable_client_info()->set_imei(big); };
  // 24 is the limit of 20 plus four: the first 20 are answered as unhandled, 21 to 24 are over the
  // rate, and the fourth of those closes the connection.
  for (uint32_t seq = 1; seq <= 24; ++seq) ASSERT_TRUE(c->SendReq(seq, unhandled)) << seq;
  for (uint32_t seq = 1; seq <= 20; ++seq) {
    auto m = c->Read(std::chrono::seconds(10));
    ASSERT_TRUE(m) << seq;
    EXPECT_EQ(m->head().error_code(), kE551 * 2 + 1) << seq;
    EXPECT_EQ(m->head().sequence(), seq);
  }
  auto refused = c->Read(std::chrono::seconds(10));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->head().error_code(), kE510 * 2 + 1) << "the 21st is over the rate";
  EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(10))) << "the fourth refusal closes the connection";
  ASSERT_EQ(game.Stop(), 0) << game.proc().Output();

  const std::string out = game.proc().Output() + game.proc().Log();
  size_t lines = 0, at = 0, longest = 0;
  for (size_t pos = 0; pos < out.size();) {
    // A last line without a newline makes find return npos; min turns that into the end of the
    // text, and pos then passes the size and ends the loop.
    const size_t end = std::min(out.find('\n', pos), out.size());
    longest = std::max(longest, end - pos);
    pos = end + 1;
  }
  while ((at = out.find("handleMsg not handle", at)) != std::string::npos) ++lines, ++at;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << "the console and the file: one line each for 20 messages";
  EXPECT_LT(longest, 8u * 1024) << "client text is cut";
  // Logging the 20 texts whole would take 20 x 122880 = 2457600 bytes, well over this bound.
  EXPECT_LT(out.size(), 1024u * 1024) << "20 x 120 KB sent";
}

TEST(GameHeartbeat, ASilentConnectionIsClosedAndPingsKeepOneOpen) {
  GameServer::Settings s;
  s.heartBeatIntervalSecond = 1;
  s.heartBeatCount = 2;
  GameServer game(s);
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  auto silent = game.Connect();
  auto pinging = game.Connect();
  // Both settings pushes must be read first, because Accepted would take a waiting push for a
  // refusal.
  ASSERT_TRUE(silent->Read() && pinging->Read());
  uint32_t seq = 1;
  const auto start = std::chrono::steady_clock::now();
  // The limit is 1 s x 2 = 2 s of silence. 4.5 s is more than twice that, so the pinging
  // connection survives only if its pings, about 500 ms apart, renew it.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(4500)) {
    ASSERT_TRUE(Accepted(*pinging, seq++)) << "pings keep the connection alive";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(silent->WaitClosed(std::chrono::seconds(2)))
      << "more than 2 s without a ping closes the connection";
  EXPECT_EQ(game.Stop(), 0);
}

// A second process for a game server index that a running process holds
// stops at start and names the holder; once the first has stopped (and
// freed its lease), the second starts.
TEST(GameProgram, ASecondProcessForAHeldIndexIsRefused) {
  GameServer first({});
  ASSERT_TRUE(first.Start()) << first.proc().Output();
  GameServer second({});
  EXPECT_FALSE(second.Start()) << "the second process stops at start";
  const std::string out = second.proc().Output() + second.proc().Log();
  // The spaces around the number keep a pid such as 123 from matching inside 1234.
  EXPECT_NE(out.find(" pid " + std::to_string(first.proc().pid()) + " start "), std::string::npos)
      << out;
  EXPECT_EQ(first.Stop(), 0);
  // The same object is started again after its failed start, with unchanged settings, so only the
  // first process's stop makes the difference.
  ASSERT_TRUE(second.Start()) << second.proc().Output();
  EXPECT_EQ(second.Stop(), 0);
}

}  // namespace
}  // namespace gametest
