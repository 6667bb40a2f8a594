/*
 * Tests the routes over real HTTP on the loopback address, and the bus side between two nodes on a
 * test NATS server. SetUp fills the global configuration, the log hook and the server registry;
 * Serve then builds the router with a forward function that records each change and either answers
 * from another thread or keeps the callback for the test. BusNode queues what arrives, so that the
 * test thread does the dispatching, and has a clock moved by hand for time-outs. What the server's
 * threads also touch is guarded by fwdMu_ and logMu_.
 */
#include "server_login/internal/login_http/login_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "server_config/server_config.h"
#include "server_http_initial/test_http_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/server_list/server_list.h"
#include "tests/support/test_services.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/http_server/http_server.h"
#include "xkit_util/xkit/redact.h"

namespace login_http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using cross_server_msg_sender::CrossServerMsgSender;
using message_queue3::InnerMsg;
using message_queue3::MessageQueue3;

constexpr int32_t kArea = 5;
// The area sits in the high 16 bits and the index in the low 16, so this is 327683.
constexpr int32_t kGameId = kArea * 65536 + 3;
const std::string kPointToken = "a1b2c3d4e5f6g7h8i9j0k";
// An address in its checksummed form, and the same address in lower case.
const std::string kWallet = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
// Lower case loses the checksum that the letter case carries, so the point route has to refuse it.
const std::string kWalletLower = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

// For area 5 the accepted ids run from 327680 (index 0) to 336680 (index 9000). The last case adds
// 2^32 to a good id: cut to 32 bits before the range check, it would turn into 327681 again.
TEST(PaymentIds, GameServerIdIsStrictAndOfThisArea) {
  const struct {
    std::string text;
    std::optional<int32_t> want;
  } cases[] = {
      {std::to_string(kArea * 65536 + 1), kArea * 65536 + 1},
      {std::to_string(kArea * 65536), kArea * 65536},            // index 0
      {std::to_string(kArea * 65536 + 9000), kArea * 65536 + 9000},
      {std::to_string(kArea * 65536 + 9001), std::nullopt},      // past the registration limit
      {std::to_string(6 * 65536 + 1), std::nullopt},             // another area
      {"1", std::nullopt},                                       // area 0
      {"+" + std::to_string(kArea * 65536 + 1), std::nullopt},
      {"-" + std::to_string(kArea * 65536 + 1), std::nullopt},
      {" " + std::to_string(kArea * 65536 + 1), std::nullopt},
      {std::to_string(kArea * 65536 + 1) + "x", std::nullopt},
      {"0x50001", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {std::to_string(int64_t{kArea * 65536 + 1} + (int64_t{1} << 32)), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGameServerId(c.text, kArea), c.want) << c.text;

  EXPECT_TRUE(IsOwnArea("5", kArea));
  // Signs, spaces, fractions and trailing characters are refused even where the number in the text
  // is 5.
  for (const char* bad : {"6", "05x", " 5", "+5", "-5", "", "5.0"}) EXPECT_FALSE(IsOwnArea(bad, kArea)) << bad;
}

TEST(PaymentIds, LogTextEscapesControlCharactersAndCutsLongText) {
  EXPECT_EQ(xkit::EscapeForLog("pay-1 ok", 256), "pay-1 ok");
  // The backslash is escaped too, so text that already contains something like \x0a cannot pass
  // for an escaped control byte.
  EXPECT_EQ(xkit::EscapeForLog("a\nb\r\x1b[31m\\", 256), "a\\x0ab\\x0d\\x1b[31m\\x5c");
  // The explicit length is needed because the text starts with a zero byte, which would otherwise
  // end it at once.
  EXPECT_EQ(xkit::EscapeForLog(std::string("\0\x7f\xff", 3), 256), "\\x00\\x7f\\xff");
  // The note gives the length before the cut: four bytes are kept of six.
  EXPECT_EQ(xkit::EscapeForLog("abcdef", 4), "abcd...(6 bytes)");
}

// One program on the bus: its queue and sender; the test thread plays its
// logic thread.
struct BusNode {
  std::unique_ptr<MessageQueue3> q;
  std::unique_ptr<CrossServerMsgSender> sender;
  // The sender's time in milliseconds. It moves only when a test adds to it, so time-outs do not
  // depend on how fast the test runs.
  int64_t clock = 1'000'000;
  // Guards inbox, which the queue's handler fills and DispatchOne empties.
  std::mutex mu;
  std::deque<InnerMsg> inbox;

  BusNode(int32_t type, int32_t id, std::vector<std::string> subjects) {
    const auto& nats = testsvc::Nats();
    auto r = MessageQueue3::New(nats.Url(), nats.token, std::move(subjects), kArea);
    EXPECT_TRUE(r.error.empty()) << r.error;
    q = std::move(r.queue);
    // The handler just stores the message. Message handlers and reply callbacks run later, when
    // the test thread calls DispatchOne.
    q->SetInitData(q->OnReceiveInnerMsg([this](std::unique_ptr<InnerMsg> m) {
      std::lock_guard lk(mu);
      inbox.push_back(std::move(*m));
      return true;
    }));
    EXPECT_EQ(q->SubscribeBaseSubjs(), "");
    auto env = cross_server_msg_sender::SenderEnv::Default();
    // Replaces the clock of the default environment; it has to be in place before env is handed to
    // the sender.
    env.real_ms = [this] { return clock; };
    sender = std::make_unique<CrossServerMsgSender>(type, id, "", q.get(), 1000, nullptr, env);
    sender->Update(0);
  }
  // The bus stops delivering before the inbox goes.
  ~BusNode() {
    // Members are destroyed in reverse order of declaration, so inbox and mu would go before q,
    // whose handler uses both.
    if (q) q->Close();
  }
  // Waits for one message and handles it; false means that none came within max. ReceiveOne is
  // given short turns of 20 ms so that inbox and the deadline are looked at again in between.
  bool DispatchOne(std::chrono::milliseconds max = 5s) {
    const auto until = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < until) {
      q->ReceiveOne(20ms);
      std::unique_lock lk(mu);
      if (inbox.empty()) continue;
      InnerMsg m = std::move(inbox.front());
      inbox.pop_front();
      // Released before handling, because the queue's handler needs mu to store the next message
      // and should not wait for this one to be worked through.
      lk.unlock();
      sender->HandlerServerMsg(m);
      return true;
    }
    return false;
  }
};

struct Logged {
  xlog::Level level;
  std::string text;
};

// Sets process-wide state before each test and puts the log options, clock and registry back
// afterwards. The HTTP server is not started here: each test calls Serve once its own settings are
// made.
class LoginHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two tokens are read when the router is built, so a test that needs another value changes
    // it before calling Serve.
    server_config::LoginServer.ServerLoginId = kArea;
    server_config::LoginServer.AuthToken = "inner-token";
    server_config::LoginServer.PointQueryToken = kPointToken;
    // The hook also runs on the server's threads, so it copies level and text under logMu_.
    xlog::SetOptions({xlog::AddHook([this](const xlog::Entry& e) {
      std::lock_guard lk(logMu_);
      logs_.push_back({e.level, std::string(e.message)});
    })});
    // The game server of the payments, just heard from.
    mgr_server::SetGameServerListForTest({Listed(kGameId)});
  }
  // The hook goes first, as it captures this fixture. Clearing answers_ joins its threads, so no
  // answer is still being given when the members are destroyed.
  void TearDown() override {
    xlog::testing::ResetOptions();
    if (http_) http_->Stop(1s);
    answers_.clear();
    mgr_server::SetOnlineClockForTest(nullptr);
    mgr_server::SetGameServerListForTest({});
  }
  // Makes a registry entry with the other fields at their defaults. Tests make a server fall
  // silent by moving the clock, not by changing its entry.
  static mgr_server::GameServerPtr Listed(int32_t id, bool removed = false) {
    auto s = std::make_shared<mgr_server::CollectionGameServer>();
    s->ServerGameId = id;
    s->IsRemoved = removed;
    return s;
  }

  // Returns the port the server really listens on, known once it has started. A test of the bound
  // passes a small maxWaiting, to reach it with a few requests.
  uint16_t Serve(std::size_t maxWaiting = kMaxWaitingPayments) {
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    http_ = std::make_unique<xhttp::HttpServer>(o);
    // Stands in for the logic thread. One lock covers both lists, so with held answers forwarded_
    // and held_ keep the same order.
    BuildRouter(*http_, [this](PaymentChange c, PaymentDone done) {
      std::lock_guard lk(fwdMu_);
      forwarded_.push_back(std::move(c));
      if (holdAnswers_) {
        held_.push_back(std::move(done));
        return;
      }
      // The game's answer comes from another thread, as the bus's does.
      answers_.emplace_back([done = std::move(done), o = outcome_] { done(o); });
    }, maxWaiting);
    std::string err;
    EXPECT_TRUE(http_->Start(&err)) << err;
    return http_->Port();
  }
  // Returns a copy made under the lock, so a test can look at it while requests are still coming
  // in.
  std::vector<PaymentChange> Forwarded() {
    std::lock_guard lk(fwdMu_);
    return forwarded_;
  }
  // Records containing every part, at the level given.
  int CountLogs(xlog::Level level, std::initializer_list<std::string_view> parts) {
    std::lock_guard lk(logMu_);
    int n = 0;
    for (const auto& l : logs_) {
      if (l.level != level) continue;
      bool all = true;
      for (auto p : parts) all = all && l.text.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  std::vector<Logged> Logs() {
    std::lock_guard lk(logMu_);
    return logs_;
  }

  std::unique_ptr<xhttp::HttpServer> http_;
  std::mutex fwdMu_;
  std::vector<PaymentChange> forwarded_;
  // What the answer threads report; the value is taken at the time of the forward.
  PaymentOutcome outcome_ = PaymentOutcome::kHandled;
  bool holdAnswers_ = false;  // keep the answers for the test to give
  // While a callback stays here its request remains open, until the test calls it or the route's
  // deadline passes.
  std::vector<PaymentDone> held_;
  std::vector<std::jthread> answers_;
  std::mutex logMu_;
  std::vector<Logged> logs_;
};

std::string PaymentPath(const std::string& loginId, const std::string& gameId) {
  return "/line/payment/statusChanged/" + loginId + "/" + gameId;
}

TEST_F(LoginHttpTest, InfoReportsRunningTimeAndBuildNote) {
  auto r = http_test::Get(Serve(), "/info");
  EXPECT_EQ(r.status, 200);
  // Searching from position 0 with rfind tests for a prefix. The time changes from run to run, so
  // just the fixed text is compared.
  EXPECT_EQ(r.body.rfind("Running Time: [", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("]\nVersion: ["), std::string::npos) << r.body;
}

TEST_F(LoginHttpTest, PaymentCallbackStatusesAndBodies) {
  const uint16_t port = Serve();
  const std::string area = std::to_string(kArea);
  const std::string game = std::to_string(kGameId);
  const std::string good = R"({"paymentId":"P-1","status":"COMPLETED"})";
  // Index 8999 is valid as an id but not listed, so it gets 504, while 9001 already fails the id
  // check with 400. The oversized body is 4112 bytes: 4096 of filler and 16 of JSON around it.
  const struct {
    std::string path, body;
    int status;
    nlohmann::json want;
  } cases[] = {
      {PaymentPath(area, game), good, 200, {{"message", "Payment status changed successfully"}}},
      // A server the registry does not list is answered at once, not after
      // the whole wait for a game that is not there.
      {PaymentPath(area, std::to_string(kArea * 65536 + 8999)), good, 504,
       {{"error", "game server is not available"}}},
      {PaymentPath(area, game), "not json", 400, {{"error", "json.Unmarshal error"}}},
      {PaymentPath(area, game), R"({"paymentId":17,"status":"X"})", 400, {{"error", "json.Unmarshal error"}}},
      {PaymentPath(area, game), R"(["P-1"])", 400, {{"error", "json.Unmarshal error"}}},
      {PaymentPath("6", game), good, 400, {{"error", "serverLoginID or serverGameID is invalid"}}},
      {PaymentPath(area, std::to_string(6 * 65536 + 3)), good, 400,
       {{"error", "serverLoginID or serverGameID is invalid"}}},
      {PaymentPath(area, std::to_string(kArea * 65536 + 9001)), good, 400,
       {{"error", "serverLoginID or serverGameID is invalid"}}},
      {PaymentPath(area, "game1"), good, 400, {{"error", "serverLoginID or serverGameID is invalid"}}},
      {PaymentPath(area, game), R"({"paymentId":")" + std::string(kMaxPaymentBody, 'x') + R"("})", 413,
       {{"error", "body too large"}}},
  };
  for (const auto& c : cases) {
    // The body is shortened because one case is over 4096 bytes long.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
    auto r = http_test::Post(port, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // Parsing without exceptions makes a reply that is not JSON a plain mismatch with its text
    // shown, where a throw would end the test.
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), c.want) << r.body;
  }
  auto fwd = Forwarded();
  // The first case alone passes the checks, so one change has been forwarded and the refused ones
  // left no trace here.
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].gameServerId, kGameId);
  EXPECT_EQ(fwd[0].paymentId, "P-1");
  EXPECT_EQ(fwd[0].status, "COMPLETED");
}

// As the registry's clock this runs 60000 ms ahead of the steady clock, so a count heard just now
// looks a minute old.
int64_t MinuteAheadMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         60'000;
}

// Only a game server login lists and has heard from lately gets the notice;
// for any other the service is answered 504 at once, to send it again.
TEST_F(LoginHttpTest, PaymentForAServerNotListedOrNotHeardFromIsAnswered504AtOnce) {
  const uint16_t port = Serve();
  const std::string body = R"({"paymentId":"P-1","status":"CONFIRMED"})";
  const int32_t removedButRunning = kArea * 65536 + 4;
  const int32_t other = kArea * 65536 + 5;
  const struct {
    const char* name;
    int32_t id;
    bool heardLately;
    int status;
  } cases[] = {
      {"listed, heard", kGameId, true, 200},
      {"removed, still reporting", removedButRunning, true, 200},
      {"not listed", other, true, 504},
      {"listed, silent for a minute", kGameId, false, 504},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock and list are set anew for each case, so the cases do not depend on their order.
    mgr_server::SetOnlineClockForTest(nullptr);
    mgr_server::SetGameServerListForTest({Listed(kGameId), Listed(removedButRunning, true)});
    if (!c.heardLately) mgr_server::SetOnlineClockForTest(&MinuteAheadMs);
    // forwarded_ grows over the whole test, so each case is judged by the difference and not by
    // the total.
    const size_t before = Forwarded().size();
    auto r = http_test::Post(port, PaymentPath(std::to_string(kArea), std::to_string(c.id)), body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Forwarded().size() - before, c.status == 200 ? 1u : 0u);
  }
  // Refusals are logged as warnings; none of them may reach the error level.
  EXPECT_EQ(CountLogs(xlog::Level::Error, {"HandlePaymentStatusChanged"}), 0);
}

// Waiting notices are bounded: past the bound the service is answered 503
// at once; a place is free again once a waiting notice is answered.
TEST_F(LoginHttpTest, WaitingPaymentNoticesAreBounded) {
  constexpr size_t kMax = 3;
  const uint16_t port = Serve(kMax);
  // Set before the first request, so that no notice is answered early and frees its place.
  holdAnswers_ = true;
  const std::string path = PaymentPath(std::to_string(kArea), std::to_string(kGameId));
  // A request blocks until it is answered, so each one runs on a thread of its own and leaves a
  // future for its reply.
  const auto post = [&](int i) {
    return std::async(std::launch::async, [&, i] {
      return http_test::Post(port, path, R"({"paymentId":"P-)" + std::to_string(i) + R"(","status":"CONFIRMED"})");
    });
  };
  const auto heldCount = [&] {
    std::lock_guard lk(fwdMu_);
    return held_.size();
  };
  std::vector<std::future<http_test::Reply>> waiting;
  for (size_t i = 0; i < kMax; ++i) waiting.push_back(post(static_cast<int>(i)));
  // Polls for up to 20 seconds (2000 times 10 ms) until all three notices have been forwarded.
  // Before that a place could still be free and the next request would not be refused.
  for (int i = 0; i < 2000 && heldCount() < kMax; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(heldCount(), kMax);

  // Can be sent from the test thread, since a refusal needs nobody to answer it.
  auto refused = http_test::Post(port, path, R"({"paymentId":"P-x","status":"CONFIRMED"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false),
            (nlohmann::json{{"error", "too many payment notices waiting"}}));
  // Still three: the refused notice was not forwarded.
  EXPECT_EQ(Forwarded().size(), kMax);

  // One answered: its place is taken by the next notice.
  PaymentDone first;
  size_t firstIndex = 0;
  {
    std::lock_guard lk(fwdMu_);
    first = std::move(held_.front());
    held_.erase(held_.begin());
    // The three requests race, so any of them may have been forwarded first. The digit that ends
    // its payment id is also its position in waiting.
    firstIndex = static_cast<size_t>(forwarded_.front().paymentId.back() - '0');  // "P-<i>"
  }
  first(PaymentOutcome::kHandled);
  ASSERT_LT(firstIndex, waiting.size());
  // The answered request alone is finished now; the other two are still held.
  EXPECT_EQ(waiting[firstIndex].get().status, 200);
  auto next = post(9);
  for (int i = 0; i < 2000 && heldCount() < kMax; ++i) std::this_thread::sleep_for(10ms);
  // held_ went from three to two and is back at three, which with a bound of three shows that the
  // freed place was given out again.
  EXPECT_EQ(heldCount(), kMax);

  std::vector<PaymentDone> rest;
  {
    std::lock_guard lk(fwdMu_);
    // The callbacks are moved out under the lock and called after it, so no answer runs while
    // fwdMu_ is held.
    rest = std::move(held_);
    held_.clear();
  }
  // A failure gives 502, which tells these replies apart from the 200 of the first.
  for (auto& d : rest) d(PaymentOutcome::kFailed);
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (i == firstIndex) continue;
    EXPECT_EQ(waiting[i].get().status, 502);
  }
  EXPECT_EQ(next.get().status, 502);
}

// The payment service sends a notice again only when not told "done", so
// the route answers after the game server, with what became of the change.
TEST_F(LoginHttpTest, PaymentCallbackIsAnsweredWithWhatTheGameServerDid) {
  const uint16_t port = Serve();
  const std::string path = PaymentPath(std::to_string(kArea), std::to_string(kGameId));
  const std::string body = R"({"paymentId":"P-1","status":"CONFIRMED"})";
  const struct {
    PaymentOutcome outcome;
    int status;
    nlohmann::json want;
  } cases[] = {
      {PaymentOutcome::kHandled, 200, {{"message", "Payment status changed successfully"}}},
      {PaymentOutcome::kFailed, 502, {{"error", "game server failed to handle the payment"}}},
      {PaymentOutcome::kNoAnswer, 504, {{"error", "game server did not answer"}}},
  };
  holdAnswers_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    // Posted from another thread, because the reply does not come until this thread has called
    // done.
    auto reply = std::async(std::launch::async, [&] { return http_test::Post(port, path, body); });
    // No answer while the game server is still at work.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(fwdMu_);
        if (!held_.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The wait above ends once the change is forwarded. Another 100 ms without a reply shows that
    // the route waits for the outcome and not just for the forward.
    EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout);
    PaymentDone done;
    {
      std::lock_guard lk(fwdMu_);
      ASSERT_EQ(held_.size(), 1u);
      done = std::move(held_.back());
      // Emptied so that the next round's polling does not stop at a callback left from this one.
      held_.clear();
    }
    done(c.outcome);
    auto r = reply.get();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), c.want) << r.body;
  }
}

TEST_F(LoginHttpTest, PaymentBodyIsLoggedWithControlCharactersEscaped) {
  // Inside the object the \n is two characters, a backslash and an n; after it come a raw newline
  // and a raw escape byte. The body is logged before it is parsed, so it appears in the log
  // although the request is refused.
  const std::string body = "{\"paymentId\":\"P-2\\n\",\"status\":\"OK\"}\n\x1b[2Jforged line";
  const uint16_t port = Serve();
  auto r = http_test::Post(port, PaymentPath(std::to_string(kArea), std::to_string(kGameId)), body);
  EXPECT_EQ(r.status, 400);  // trailing bytes after the object
  EXPECT_EQ(CountLogs(xlog::Level::Info, {"bodyStr: ", "\\x0a\\x1b[2Jforged line"}), 1);
  // The path's ids are cut as well: a long one cannot flood the line.
  const std::string longId(5000, '7');
  // With 5000 digits the id is refused as well, after it has been logged.
  r = http_test::Post(port, PaymentPath(std::to_string(kArea), longId), "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(CountLogs(xlog::Level::Info, {"serverGameID: " + std::string(256, '7') + "...(5000 bytes), bodyStr: {}"}), 1);
  // Goes over the lines of both requests, warnings included. Other lines are skipped, as they are
  // not the callback's.
  for (const auto& l : Logs()) {
    if (l.text.find("HandlePaymentStatusChanged") == std::string::npos) continue;
    EXPECT_EQ(l.text.find('\n'), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find('\x1b'), std::string::npos) << l.text;
  }
}

// The index picks whose settings (bind address, status) are handed out: only
// a 32-bit signed integer is one; nothing else may read as index 0.
TEST_F(LoginHttpTest, EnvironmentRouteTakesOnlyA32BitIndex) {
  // Replaces the list from SetUp with a server of index 0, the one that a loosely read value would
  // pick.
  auto server = std::make_shared<mgr_server::CollectionGameServer>();
  server->ServerGameId = kArea * 65536;  // index 0
  server->Status = 1;
  server->ServerGameWSAddrBind = "0.0.0.0:7100";
  mgr_server::SetGameServerListForTest({server});
  const uint16_t port = Serve();
  // The cases take both ends of the 32-bit range and the value just past each. The low 32 bits of
  // 4294967296 are zero, so cutting it down would give index 0; 0.0 is refused for its type
  // although its value is whole.
  const struct {
    std::string body;
    bool served;      // false: "param error"
    bool indexZero;   // the reply carries index 0's settings
  } cases[] = {
      {R"({"GameServerIdx": 0})", true, true},
      {R"({"GameServerIdx": -1})", true, false},
      {R"({"GameServerIdx": 2147483647})", true, false},
      {R"({"GameServerIdx": -2147483648})", true, false},
      {R"({"GameServerIdx": 4294967296})", false, false},
      {R"({"GameServerIdx": 2147483648})", false, false},
      {R"({"GameServerIdx": -2147483649})", false, false},
      {R"({"GameServerIdx": 18446744073709551615})", false, false},
      {R"({"GameServerIdx": 0.5})", false, false},
      {R"({"GameServerIdx": 0.0})", false, false},
      {R"({"GameServerIdx": 1e30})", false, false},
      {R"({"GameServerIdx": null})", false, false},
      {R"({"GameServerIdx": "0"})", false, false},
      {R"({"GameServerIdx": false})", false, false},
      {R"({})", false, false},
      {"[]", false, false},
      {"null", false, false},
      {"0", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = http_test::Post(port, "/inner/getEnvConfig", c.body, {{"token", "inner-token"}});
    // Refused requests get 200 too; the body tells them apart.
    ASSERT_EQ(r.status, 200);
    const auto j = nlohmann::json::parse(r.body);
    if (!c.served) {
      EXPECT_EQ(j, nlohmann::json({{"msg", "param error"}}));
      continue;
    }
    EXPECT_EQ(j["ServerLoginId"], kArea);
    if (c.indexZero) {
      EXPECT_EQ(j["GameServerEnv"]["WSBindAddr"], "0.0.0.0:7100");
    } else {
      // A negative index asks for no server, and 2147483647 is more than 16 index bits can hold,
      // so neither finds settings.
      EXPECT_TRUE(j["GameServerEnv"].is_null()) << j["GameServerEnv"];
    }
  }
  mgr_server::SetGameServerListForTest({});
}

TEST_F(LoginHttpTest, PointRouteChecksTheBearerTokenThenTheAddress) {
  const uint16_t port = Serve();
  const std::string format = "Authorization header format must be Bearer <token>";
  const std::string invalid = "Invalid or expired token";
  // The cases follow the handler's order: scheme, token, address. Both bad addresses come with the
  // right token, so their 404 can only be the address check's.
  const struct {
    std::string address;
    std::optional<std::string> auth;
    int status;
    nlohmann::json want;
  } cases[] = {
      {kWallet, std::nullopt, 401, {{"error", format}}},
      {kWallet, "Basic " + kPointToken, 401, {{"error", format}}},
      {kWallet, "bearer " + kPointToken, 401, {{"error", format}}},
      {kWallet, "Bearer wrong", 401, {{"error", invalid}}},
      {kWallet, "Bearer " + kPointToken + "x", 401, {{"error", invalid}}},
      {kWallet, "Bearer " + kPointToken.substr(1), 401, {{"error", invalid}}},
      {kWalletLower, "Bearer " + kPointToken, 404, {{"error", "walletAddress error"}}},
      {"0x1234", "Bearer " + kPointToken, 404, {{"error", "walletAddress error"}}},
      {kWallet, "Bearer " + kPointToken, 200, {{"balance", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.auth.value_or("<none>"));
    http_test::Headers h;
    // Without a value no header is sent at all, which is answered like a wrong scheme.
    if (c.auth) h.emplace_back("Authorization", *c.auth);
    auto r = http_test::Get(port, "/line/point/address/" + c.address, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), c.want) << r.body;
  }
}

TEST_F(LoginHttpTest, PointRouteRefusesEveryCallWithoutAConfiguredToken) {
  // Cleared before Serve, because the router takes its copy of the token when it is built. SetUp
  // sets it again for the next test.
  server_config::LoginServer.PointQueryToken.clear();
  const uint16_t port = Serve();
  // The second value is the one accepted in the test before; with no token configured it is
  // refused as well.
  for (const std::string& auth : {std::string("Bearer x"), "Bearer " + kPointToken}) {
    auto r = http_test::Get(port, "/line/point/address/" + kWallet, {{"Authorization", auth}});
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), (nlohmann::json{{"error", "Invalid or expired token"}}));
  }
}

// The forward as the logic thread runs it, against a fake game server that
// answers with the code each case gives (or not at all).
TEST_F(LoginHttpTest, ForwardedPaymentReachesTheGameServerAndItsOutcomeIsLogged) {
  BusNode login(inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1));
  BusNode game(inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId));
  // Set by each case and read by the handler below. The handler runs inside game.DispatchOne on
  // this same thread, so no lock is needed.
  std::optional<int32_t> answer;
  std::vector<std::pair<std::string, std::string>> seen;
  game.sender->RegisterServerMsgHandle("ReqPaymentChanged", [&](const InnerMsg& req) {
    seen.emplace_back(req.body().req_payment_changed().payment_id(),
                      req.body().req_payment_changed().payment_status());
    // Returning without a reply leaves the login side's request open, as a silent game server
    // would.
    if (!answer) return true;
    // The reply carries the request's sequence number, so that it can be paired with the request
    // that waits for it.
    auto rsp = game.sender->CreateRspMsg(0, req.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_payment_changed()->set_error_code(*answer);
    EXPECT_EQ(game.sender->SendRsp(*rsp, req).error, "");
    return true;
  });

  const struct {
    std::string id;
    std::optional<int32_t> code;  // none: the game server stays silent
    xlog::Level level;
    std::string text;
    PaymentOutcome outcome;
  } cases[] = {
      {"P-ok", 0, xlog::Level::Info, "rspBody errorCode: 0", PaymentOutcome::kHandled},
      {"P-again", 2, xlog::Level::Info, "rspBody errorCode: 2", PaymentOutcome::kHandled},
      // Anyone can call the route: what comes back never pages the operators.
      {"P-missing", 1, xlog::Level::Info, "rspBody errorCode: 1", PaymentOutcome::kFailed},
      {"P-silent", std::nullopt, xlog::Level::Info, "timeout", PaymentOutcome::kNoAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    answer = c.code;
    std::vector<PaymentOutcome> outcomes;
    // The outcome comes later, from DispatchOne or CheckTimeoutCallback below. The callback refers
    // to this round's outcomes, so it has to be used up before the round ends.
    SendPaymentChanged(*login.sender, {kGameId, c.id, "COMPLETED"},
                       [&](PaymentOutcome o) { outcomes.push_back(o); });
    ASSERT_TRUE(game.DispatchOne());
    ASSERT_EQ(seen.back(), std::make_pair(c.id, std::string("COMPLETED")));
    if (c.code) {
      // The reply is handled on the login side here, and this is where done gets called.
      ASSERT_TRUE(login.DispatchOne());
    } else {
      // The game's status query alone may take 10 s: the default wait is too short.
      login.clock += 1001;
      login.sender->CheckTimeoutCallback();
      // At 1001 ms the 1000 ms given to the sender at its creation have passed, and the request is
      // still waiting.
      EXPECT_TRUE(outcomes.empty());
      // Brings the time since the send to 31001 ms, past the 30000 ms of kPaymentReplyTimeoutMs.
      login.clock += kPaymentReplyTimeoutMs;
      login.sender->CheckTimeoutCallback();
    }
    // Matching the whole list also shows that done was called once and not again.
    EXPECT_THAT(outcomes, ElementsAre(c.outcome));
    EXPECT_EQ(CountLogs(c.level, {"paymentId:" + c.id, c.text}), 1);
    EXPECT_EQ(CountLogs(xlog::Level::Error, {"paymentId:" + c.id}), 0);
  }
  // No request is left waiting, whether it was answered or timed out.
  EXPECT_EQ(login.sender->PendingCount(), 0u);
}

}  // namespace
}  // namespace login_http
