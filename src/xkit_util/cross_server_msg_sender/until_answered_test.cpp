// Requests sent until answered, between two senders on a real nats-server
// with a real 300 ms time-out: answers, time-outs, E_500 and refusals, a
// send that fails at once, replacement by key, the cap and an unlisted
// server.
#include "xkit_util/cross_server_msg_sender/until_answered.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/test_services.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

namespace until_answered_test {
using namespace std::chrono_literals;
using cross_server_msg_sender::CrossServerMsgSender;
using cross_server_msg_sender::UntilAnswered;
using cross_server_msg_sender::UntilAnsweredOptions;
using message_queue3::InnerMsg;
using message_queue3::MessageQueue3;

constexpr int32_t kArea = 4;
constexpr int32_t kGameId = kArea * 65536 + 9;
constexpr int64_t kTimeout = 300;
constexpr int32_t kE550 = 9000550;

// One program on the bus with the real clock; the test thread plays its
// logic thread.
struct Peer {
  std::mutex mu;
  std::deque<InnerMsg> inbox;
  std::unique_ptr<MessageQueue3> q;
  std::unique_ptr<CrossServerMsgSender> sender;

  Peer(int32_t type, int32_t id, std::vector<std::string> subjects, const testsvc::NatsInfo& nats) {
    auto r = MessageQueue3::New(nats.Url(), nats.token, std::move(subjects), kArea);
    EXPECT_TRUE(r.error.empty()) << r.error;
    q = std::move(r.queue);
    q->SetInitData(q->OnReceiveInnerMsg([this](std::unique_ptr<InnerMsg> m) {
      std::lock_guard lk(mu);
      inbox.push_back(std::move(*m));
      return true;
    }));
    EXPECT_EQ(q->SubscribeBaseSubjs(), "");
    sender = std::make_unique<CrossServerMsgSender>(type, id, "", q.get(), kTimeout);
    sender->Update(0);
  }
  std::optional<InnerMsg> Take() {
    q->ReceiveOne(10ms);
    std::lock_guard lk(mu);
    if (inbox.empty()) return std::nullopt;
    InnerMsg m = std::move(inbox.front());
    inbox.pop_front();
    return m;
  }
};

// Login sends to a game server; the test answers for the game by hand.
struct UntilAnsweredTest : ::testing::Test {
  const testsvc::NatsInfo* nats = &testsvc::Nats();
  std::unique_ptr<Peer> login, game;
  UntilAnswered* q = nullptr;
  std::vector<std::pair<uint64_t, int32_t>> settled;  // key, reply code
  bool listed = true;

  void Make(std::size_t cap = 100) {
    login = std::make_unique<Peer>(inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1), *nats);
    game = std::make_unique<Peer>(inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId),
                                  *nats);
    q = &login->sender->AddUntilAnswered(
        {.what = "test event",
         .target_type = inner_proto::GameServer,
         .cap = cap,
         .target_listed = [this](int32_t) { return listed; },
         .settled = [this](uint64_t key, const InnerMsg& rsp) { settled.emplace_back(key, rsp.head().error_code()); }});
  }
  static inner_proto::InnerMsgBody Body(int a) {
    inner_proto::InnerMsgBody b;
    b.mutable_req_test_proto()->set_a(a);
    return b;
  }
  // Runs login's logic thread (replies, sweep) until the game receives a
  // request; none within max.
  std::optional<InnerMsg> NextRequest(std::chrono::milliseconds max = 5s) {
    const auto until = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < until) {
      while (auto m = login->Take()) login->sender->HandlerServerMsg(*m);
      login->sender->CheckTimeoutCallback();
      if (auto m = game->Take()) return m;
    }
    return std::nullopt;
  }
  void Answer(const InnerMsg& req, int32_t code) {
    ASSERT_EQ(game->sender->SendRspErrorCode(code, req).error, "");
  }
};

// Each reply in turn (nullopt: none, the time-out runs): the request comes
// again until a reply other than E_500 settles it, and then no more.
TEST_F(UntilAnsweredTest, SentAgainUntilAReplyOtherThanE500) {
  struct Case {
    const char* name;
    std::vector<std::optional<int32_t>> replies;
    int32_t settledWith;
    const char* warning;  // said on the way
  };
  const Case cases[] = {
      {"answered at once", {0}, 0, nullptr},
      {"time-outs, then answered", {std::nullopt, std::nullopt, 0}, 0, "not answered by game server"},
      {"E_500 is not settled", {cross_server_msg_sender::kE500, 0}, 0, "failed on game server"},
      {"a refusal settles it", {kE550}, kE550, "refused by game server"},
  };
  Make();
  uint64_t key = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& logs = testsvc::LogCapture::Get();
    logs.Clear();
    settled.clear();
    ++key;
    q->Send(key, kGameId, Body(static_cast<int>(key)));
    uint32_t lastSeq = 0;
    for (const auto& reply : c.replies) {
      auto req = NextRequest();
      ASSERT_TRUE(req) << "sent";
      EXPECT_EQ(req->body().req_test_proto().a(), static_cast<int>(key));
      EXPECT_NE(req->head().req_sequence(), lastSeq) << "each copy is a request of its own";
      lastSeq = req->head().req_sequence();
      EXPECT_TRUE(settled.empty());
      if (reply) Answer(*req, *reply);
    }
    EXPECT_FALSE(NextRequest(std::chrono::milliseconds(3 * kTimeout))) << "settled: not sent again";
    EXPECT_EQ(settled, (std::vector<std::pair<uint64_t, int32_t>>{{key, c.settledWith}}));
    EXPECT_FALSE(q->Waiting(key));
    if (c.warning) {
      EXPECT_GE(logs.Count(xlog::Level::Warn, c.warning), 1) << c.warning;
    }
  }
}

// A send the bus refuses at once (cut off, its buffer full) is tried again
// one time-out later, until it goes out and is answered.
TEST_F(UntilAnsweredTest, ASendThatFailsAtOnceIsTriedAgain) {
  testsvc::OwnNats own;
  nats = &own.info();
  Make();
  own.Stop();
  // Until the connection's buffer for the cut-off time is full.
  const std::string junk(256 * 1024, 'x');
  bool refused = false;
  for (int i = 0; i < 1024 && !refused; ++i) refused = !login->q->SendMsg("junk.fill", junk).empty();
  ASSERT_TRUE(refused) << "the bus never refused a send";
  auto& logs = testsvc::LogCapture::Get();
  logs.Clear();
  q->Send(5, kGameId, Body(5));
  EXPECT_TRUE(q->Waiting(5));
  EXPECT_EQ(logs.Count(xlog::Level::Warn, "not sent to game server"), 1);
  own.Start();
  std::optional<InnerMsg> req;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!req && std::chrono::steady_clock::now() < until) req = NextRequest(1s);
  ASSERT_TRUE(req) << "sent once the bus takes it";
  EXPECT_EQ(req->body().req_test_proto().a(), 5);
  Answer(*req, 0);
  while (q->Waiting(5) && std::chrono::steady_clock::now() < until) (void)NextRequest(50ms);
  EXPECT_EQ(settled, (std::vector<std::pair<uint64_t, int32_t>>{{5, 0}}));
}

// A newer message under a waiting key replaces it: the older one's reply
// settles nothing, and it is not sent again.
TEST_F(UntilAnsweredTest, ANewerMessageUnderTheKeyReplacesTheWaitingOne) {
  Make();
  q->Send(7, kGameId, Body(1));
  auto older = NextRequest();
  ASSERT_TRUE(older);
  q->Send(7, kGameId, Body(2));
  auto newer = NextRequest();
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->body().req_test_proto().a(), 2);
  Answer(*older, 0);
  auto again = NextRequest();
  ASSERT_TRUE(again) << "the newer one, not answered, is sent again";
  EXPECT_EQ(again->body().req_test_proto().a(), 2);
  EXPECT_TRUE(settled.empty());
  Answer(*again, 0);
  EXPECT_FALSE(NextRequest(std::chrono::milliseconds(3 * kTimeout)));
  EXPECT_EQ(settled, (std::vector<std::pair<uint64_t, int32_t>>{{7, 0}}));
}

// Past the cap the oldest is no longer sent, with a warning; a server no
// longer listed is not sent its message again.
TEST_F(UntilAnsweredTest, TheCapDropsTheOldestAndAnUnlistedServerIsSentNothingMore) {
  Make(2);
  auto& logs = testsvc::LogCapture::Get();
  logs.Clear();
  for (int k = 1; k <= 3; ++k) q->Send(static_cast<uint64_t>(k), kGameId, Body(k));
  EXPECT_EQ(q->Size(), 2u);
  EXPECT_FALSE(q->Waiting(1));
  EXPECT_EQ(logs.Count(xlog::Level::Warn, "too many test events unanswered (at most 2)"), 1);
  std::vector<int> sent;
  for (int i = 0; i < 5; ++i) {  // three first copies, then two resends
    auto req = NextRequest();
    ASSERT_TRUE(req);
    sent.push_back(req->body().req_test_proto().a());
  }
  std::sort(sent.begin() + 3, sent.end());
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 2, 3}));

  listed = false;
  EXPECT_FALSE(NextRequest(std::chrono::milliseconds(3 * kTimeout)));
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(logs.Count(xlog::Level::Warn, "is no longer listed"), 2);
  EXPECT_TRUE(settled.empty());
}

}  // namespace until_answered_test
