#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "server_kit/xlog.h"
#include "tests/support/test_services.h"

namespace {
using namespace std::chrono_literals;
using cross_server_msg_sender::CrossServerMsgSender;
using cross_server_msg_sender::SenderEnv;
using message_queue3::InnerMsg;
using message_queue3::MessageQueue3;

constexpr int32_t kArea = 3;
constexpr int32_t kGameId = kArea * 65536 + 5;
constexpr int64_t kTimeout = 1000;

// One program: a bus queue, its sender, a fake real clock, and an inbox the
// receive function fills (the test thread plays the logic thread).
struct Node {
  // Before the queue: its close hands what it still holds to the inbox.
  std::mutex mu;
  std::deque<InnerMsg> inbox;
  int64_t clock = 1'000'000;
  std::unique_ptr<MessageQueue3> q;
  std::unique_ptr<CrossServerMsgSender> sender;

  Node(int32_t type, int32_t id, std::vector<std::string> subjects,
       cross_server_msg_sender::LostOfServerFunc lost = nullptr) {
    const auto& nats = testsvc::Nats();
    auto r = MessageQueue3::New(nats.Url(), nats.token, std::move(subjects), kArea);
    EXPECT_TRUE(r.error.empty()) << r.error;
    q = std::move(r.queue);
    q->SetInitData(q->OnReceiveInnerMsg([this](std::unique_ptr<InnerMsg> m) {
      std::lock_guard lk(mu);
      inbox.push_back(std::move(*m));
      return true;
    }));
    EXPECT_EQ(q->SubscribeBaseSubjs(), "");
    SenderEnv env = SenderEnv::Default();
    env.real_ms = [this] { return clock; };
    sender = std::make_unique<CrossServerMsgSender>(type, id, "", q.get(), kTimeout,
                                                    std::move(lost), env);
    sender->Update(0);
  }
  // Receives one message and dispatches it as the logic thread would.
  bool DispatchOne(std::chrono::milliseconds max = 5s) {
    auto until = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < until) {
      q->ReceiveOne(20ms);
      std::unique_lock lk(mu);
      if (inbox.empty()) continue;
      InnerMsg m = std::move(inbox.front());
      inbox.pop_front();
      lk.unlock();
      sender->HandlerServerMsg(m);
      return true;
    }
    return false;
  }
};

std::unique_ptr<InnerMsg> TestReq(CrossServerMsgSender& s, int a) {
  auto m = s.CreateReqMsg();
  m->mutable_body()->mutable_req_test_proto()->set_a(a);
  return m;
}

// Each run of a program numbers its requests from its own random start,
// one by one, never 0.
TEST(CrossServerMsgSender, SequenceStartsAtRandomAndWrapsPastZero) {
  Node n(inner_proto::GameServer, kGameId, {});
  const uint32_t first = n.sender->CreateReqMsg()->head().req_sequence();
  EXPECT_NE(first, 0u);
  const uint32_t second = n.sender->CreateReqMsg()->head().req_sequence();
  EXPECT_EQ(second, first == 4294967295u ? 1u : first + 1);
  Node restarted(inner_proto::GameServer, kGameId, {});
  EXPECT_NE(restarted.sender->CreateReqMsg()->head().req_sequence(), second + 1);
  n.sender->SetSequence(4294967294u);
  EXPECT_EQ(n.sender->CreateReqMsg()->head().req_sequence(), 4294967295u);
  EXPECT_EQ(n.sender->CreateReqMsg()->head().req_sequence(), 1u);
  auto rsp = n.sender->CreateRspMsg(5, 77);
  EXPECT_EQ(rsp->head().req_sequence(), 0u);
  EXPECT_EQ(rsp->head().rsp_sequence(), 77u);
  EXPECT_EQ(rsp->head().error_code(), 5);
  auto sync = n.sender->CreateSyncMsg();
  EXPECT_EQ(sync->head().req_sequence() + sync->head().rsp_sequence(), 0u);
  EXPECT_EQ(sync->head().sender_id(), 4 + kGameId * 100);
}

// game -> login request/reply paths.
struct Pair : ::testing::Test {
  Node game{inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId)};
  Node login{inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1)};
  int game_rsp_handler_calls = 0;
  void SetUp() override {
    game.sender->RegisterServerMsgHandle("RspTestProto", [this](const InnerMsg&) {
      ++game_rsp_handler_calls;
      return true;
    });
  }
};

TEST_F(Pair, CallbackBeatsHandlerAndLateReplyGoesToHandler) {
  std::vector<InnerMsg> held;
  login.sender->RegisterServerMsgHandle("ReqTestProto", [&](const InnerMsg& req) {
    held.push_back(req);
    return true;
  });
  auto answer = [&](const InnerMsg& req) {
    auto rsp = login.sender->CreateRspMsg(0, req.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_test_proto()->set_a(req.body().req_test_proto().a() + 1);
    ASSERT_TRUE(login.sender->SendRsp(*rsp, req).error.empty());
  };

  int got = 0, timeouts = 0;
  auto req = TestReq(*game.sender, 10);
  auto sent = game.sender->SendToLoginServer(
      1, *req, [&](const InnerMsg& m) { got = m.body().rsp_test_proto().a(); },
      [&] { ++timeouts; });
  ASSERT_TRUE(sent.error.empty());
  ASSERT_NE(sent.pending, nullptr);
  ASSERT_TRUE(login.DispatchOne());
  answer(held.back());
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(got, 11);
  EXPECT_EQ(game_rsp_handler_calls, 0);
  EXPECT_EQ(game.sender->PendingCount(), 0u);

  // The reply arrives after the time-out: the sweep at dispatch runs the
  // action once, and the reply falls through to the handler.
  got = 0;
  req = TestReq(*game.sender, 20);
  game.sender->SendToLoginServer(
      1, *req, [&](const InnerMsg& m) { got = m.body().rsp_test_proto().a(); },
      [&] { ++timeouts; });
  ASSERT_TRUE(login.DispatchOne());
  game.clock += kTimeout + 1;
  answer(held.back());
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(game_rsp_handler_calls, 1);
  game.sender->CheckTimeoutCallback();
  EXPECT_EQ(timeouts, 1);
}

TEST_F(Pair, ErrorReplyGoesToTheCallbackOnlyAndEmptyBodyIsAnswered551) {
  login.sender->RegisterServerMsgHandle("ReqTestProto", [&](const InnerMsg& req) {
    login.sender->SendRspErrorCode(9000550, req);
    return true;
  });
  int32_t code = 0;
  auto req = TestReq(*game.sender, 1);
  game.sender->SendToLoginServer(1, *req, [&](const InnerMsg& m) { code = m.head().error_code(); },
                                 [] {});
  ASSERT_TRUE(login.DispatchOne());
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(code, 9000550);

  // An error reply without a waiting callback reaches no handler and is not answered.
  auto stray = login.sender->CreateRspMsg(9000550, 999);
  stray->mutable_body()->mutable_rsp_test_proto();
  login.sender->SendToGameServerWithoutCallback(kGameId, *stray);
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(game_rsp_handler_calls, 0);

  // A request with no payload: the receiver answers E_551 to the callback.
  code = 0;
  auto empty = game.sender->CreateReqMsg();
  game.sender->SendToLoginServer(1, *empty, [&](const InnerMsg& m) { code = m.head().error_code(); },
                                 [] {});
  ASSERT_TRUE(login.DispatchOne());
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(code, cross_server_msg_sender::kE551);
}

TEST(CrossServerMsgSender, TimeoutActionRunsOnceAndLostServerHookAtMostEvery180s) {
  std::vector<std::pair<int32_t, int32_t>> lost;
  Node ctl(inner_proto::ControllerServer, 0, message_queue3::ControllerSubjects(kArea),
           [&](int32_t t, int32_t id) { lost.emplace_back(t, id); });
  int timeouts = 0, callbacks = 0;
  auto send = [&] {
    auto req = TestReq(*ctl.sender, 1);
    // Nobody listens on this game server.
    ctl.sender->SendToGameServer(kGameId + 1, *req, [&](const InnerMsg&) { ++callbacks; },
                                 [&] { ++timeouts; });
  };
  struct Step {
    int64_t advance;
    bool send;  // after advancing, before the sweep
    int timeouts;
    std::size_t lost_calls;
  };
  // L is the time of the first hook call (start + kTimeout + 1).
  const Step steps[] = {
      {0, true, 0, 0},
      {kTimeout, false, 0, 0},             // exactly the time-out: not yet
      {1, false, 1, 1},                    // the first time-out of a target calls the hook
      {1, false, 1, 1},                    // the action runs once only
      {8998, true, 1, 1},                  // sent at L + 8999 ...
      {kTimeout + 1, false, 2, 1},         // ... expires at L + 10 000: no call
      {168999, true, 2, 1},                // sent at L + 178 999 ...
      {kTimeout + 1, false, 3, 1},         // ... expires at L + 180 000: not more than 180 s
      {0, true, 3, 1},
      {kTimeout + 1, false, 4, 2},         // L + 181 001: called again
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    ctl.clock += s.advance;
    if (s.send) send();
    ctl.sender->CheckTimeoutCallback();
    EXPECT_EQ(timeouts, s.timeouts) << "step " << i;
    EXPECT_EQ(lost.size(), s.lost_calls) << "step " << i;
  }
  EXPECT_EQ(callbacks, 0);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0], (std::pair<int32_t, int32_t>{inner_proto::GameServer, kGameId + 1}));
}

// Several callbacks pending, sent at different times, the oldest answered
// early: each of the others expires at its own time-out, not earlier, not
// later, once.
TEST(CrossServerMsgSender, PendingCallbacksExpireEachAtItsOwnTime) {
  Node n(inner_proto::GameServer, kGameId, {});
  std::vector<int> answered, expired;
  std::map<int, uint32_t> seq;
  auto send = [&](int tag) {
    auto req = TestReq(*n.sender, tag);
    seq[tag] = req->head().req_sequence();
    n.sender->SendToLoginServer(1, *req, [&answered, tag](const InnerMsg&) { answered.push_back(tag); },
                                [&expired, tag] { expired.push_back(tag); });
  };
  auto answer = [&](int tag) {
    auto rsp = n.sender->CreateRspMsg(0, seq[tag]);
    rsp->mutable_head()->set_sender_id(inner_proto::LoginServer + 1 * 100);  // the server asked
    rsp->mutable_body()->mutable_rsp_test_proto()->set_a(tag);
    n.sender->HandlerServerMsg(*rsp);
  };
  struct Step {
    int64_t advance;
    int send = 0, answer = 0;  // tags, 0 for none
    std::vector<int> expired;  // all expired so far, in order
  };
  const Step steps[] = {
      {0, 1, 0, {}},
      {400, 2, 0, {}},
      {400, 3, 0, {}},
      {100, 0, 1, {}},                 // 1 answered at 900
      {101, 0, 0, {}},                 // 1001: 1 would have expired, 2 and 3 not yet
      {399, 0, 0, {}},                 // 1400: 2 exactly at its time-out
      {1, 0, 0, {2}},                  // 1401
      {399, 0, 0, {2}},                // 1800
      {1, 0, 0, {2, 3}},               // 1801
      {kTimeout * 5, 0, 0, {2, 3}},    // once only
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    n.clock += s.advance;
    if (s.send != 0) send(s.send);
    if (s.answer != 0) answer(s.answer);
    n.sender->CheckTimeoutCallback();
    EXPECT_EQ(expired, s.expired) << "step " << i;
  }
  EXPECT_EQ(answered, std::vector<int>{1});
  EXPECT_EQ(n.sender->PendingCount(), 0u);
}

TEST(CrossServerMsgSender, SendWithoutCallbackRunsNoTimeoutAndCallbackWithoutActionStillExpires) {
  Node n(inner_proto::GameServer, kGameId, {});
  int timeouts = 0;
  auto req = TestReq(*n.sender, 1);
  auto r = n.sender->SendToLoginServer(1, *req, nullptr, [&] { ++timeouts; });
  EXPECT_EQ(r.pending, nullptr);
  req = TestReq(*n.sender, 2);
  r = n.sender->SendToLoginServer(1, *req, [](const InnerMsg&) {}, nullptr);
  EXPECT_NE(r.pending, nullptr);
  n.clock += kTimeout + 1;
  n.sender->Update(100);
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(n.sender->PendingCount(), 0u);
}

TEST(CrossServerMsgSender, SendRspRoutesBySenderType) {
  struct Target {
    std::string subject;
    int32_t sender_id;  // of the request
  };
  const Target targets[] = {
      {"msg.login_3:1", 103},        {"msg.controller.3", 5},
      {"msg.game_3:196613", 4 + 196613 * 100},
      {"msg.gameMiddleware.3", 6},   {"opsmsg.ops.3", 20},
      {"opsmsg.ops:3", 21},
  };
  Node sender(inner_proto::GameServer, kGameId, {});
  std::vector<std::unique_ptr<Node>> listeners;
  for (const auto& t : targets)
    listeners.push_back(std::make_unique<Node>(inner_proto::LoginServer, 9,
                                               std::vector<std::string>{t.subject}));
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    InnerMsg req;
    req.mutable_head()->set_sender_id(targets[i].sender_id);
    req.mutable_head()->set_req_sequence(40 + static_cast<uint32_t>(i));
    auto rsp = sender.sender->CreateRspMsg(0, req.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_test_proto()->set_a(static_cast<int>(i));
    EXPECT_TRUE(sender.sender->SendRsp(*rsp, req).error.empty());
  }
  // initial (type 2) is not routable: nothing is sent.
  InnerMsg from_initial;
  from_initial.mutable_head()->set_sender_id(2);
  auto r = sender.sender->SendRsp(*sender.sender->CreateRspMsg(0, 1), from_initial);
  EXPECT_EQ(r.pending, nullptr);
  EXPECT_TRUE(r.error.empty());

  for (std::size_t i = 0; i < std::size(targets); ++i) {
    auto& l = *listeners[i];
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      l.q->ReceiveOne(20ms);
      std::lock_guard lk(l.mu);
      if (!l.inbox.empty()) break;
    }
    std::lock_guard lk(l.mu);
    ASSERT_EQ(l.inbox.size(), 1u) << targets[i].subject;
    EXPECT_EQ(l.inbox[0].body().rsp_test_proto().a(), static_cast<int>(i)) << targets[i].subject;
    EXPECT_EQ(l.inbox[0].head().rsp_sequence(), 40 + i);
  }
}

TEST(CrossServerMsgSender, RegisteringANameTwiceKeepsTheSecondHandler) {
  Node n(inner_proto::GameServer, kGameId, {});
  int which = 0;
  n.sender->RegisterServerMsgHandle("ReqTestProto", [&](const InnerMsg&) { return which = 1; });
  n.sender->RegisterServerMsgHandle("ReqTestProto", [&](const InnerMsg&) { return which = 2; });
  InnerMsg m;
  m.mutable_body()->mutable_req_test_proto();
  n.sender->HandlerServerMsg(m);
  EXPECT_EQ(which, 2);
}

TEST(CrossServerMsgSenderDeathTest, MissingQueueOrZeroTimeoutIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CrossServerMsgSender(4, 1, "", nullptr, 100), testing::ExitedWithCode(1), "");
  Node n(inner_proto::GameServer, kGameId, {});
  EXPECT_EXIT(CrossServerMsgSender(4, 1, "", n.q.get(), 0), testing::ExitedWithCode(1), "");
}

// An own id the message head would refuse stops the program when the
// sender is made, so no Create*Msg can return null later.
TEST(CrossServerMsgSenderDeathTest, OwnIdTheHeadRefusesIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Node n(inner_proto::GameServer, kGameId, {});
  struct Case {
    int32_t type, id;
    bool fatal;
  } cases[] = {{inner_proto::GameServer, 0, true},        {inner_proto::LoginServer, 0, true},
               {inner_proto::ControllerServer, 0, false}, {inner_proto::HttpInitialServer, 0, false},
               {inner_proto::LoginServer, 1, false}};
  for (const auto& c : cases) {
    if (c.fatal) {
      auto make = [&] {
        xlog::testing::SetConsoleWriter([](std::string_view v) { std::fwrite(v.data(), 1, v.size(), stderr); });
        CrossServerMsgSender(c.type, c.id, "", n.q.get(), 100);
      };
      EXPECT_EXIT(make(), testing::ExitedWithCode(1), "needs an own id other than 0")
          << c.type;
    } else {
      CrossServerMsgSender s(c.type, c.id, "", n.q.get(), 100);
      EXPECT_NE(s.CreateReqMsg(), nullptr);
      EXPECT_NE(s.CreateRspMsg(0, 1), nullptr);
      EXPECT_NE(s.CreateSyncMsg(), nullptr);
    }
  }
}

// Sends without a callback come from any thread (the login program sends
// from its client workers and HTTP threads): two threads, 10,000 distinct
// payloads each, all received intact.
TEST(CrossServerMsgSender, SendsWithoutCallbackAreSafeFromAnyThread) {
  Node login(inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1));
  Node game(inner_proto::GameServer, kGameId, {});
  game.sender->AddIgnoreMsg("ReqTestProto");  // the thinning counters are shared too
  xlog::testing::SetConsoleWriter([](std::string_view) {});
  constexpr int kPerThread = 10000;
  auto send = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      auto m = game.sender->CreateReqMsg();
      auto* body = m->mutable_body()->mutable_req_test_proto();
      int a = t * 1'000'000 + i;
      body->set_a(a);
      body->set_b(int64_t{a} * 7919 + 13);
      body->set_c(i % 2 == 0);
      ASSERT_TRUE(game.sender->SendToLoginServerCallback(1, *m).error.empty());
    }
  };
  std::thread t1(send, 1), t2(send, 2);
  std::set<int> seen;
  std::set<uint32_t> seqs;
  int bad = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (seen.size() + bad < 2u * kPerThread && std::chrono::steady_clock::now() < until) {
    login.q->ReceiveOne(20ms);
    std::lock_guard lk(login.mu);
    while (!login.inbox.empty()) {
      const auto& m = login.inbox.front();
      const auto& b = m.body().req_test_proto();
      if (b.b() != int64_t{b.a()} * 7919 + 13 || b.c() != ((b.a() % 1'000'000) % 2 == 0) ||
          !seen.insert(b.a()).second) {
        ++bad;
      }
      seqs.insert(m.head().req_sequence());
      login.inbox.pop_front();
    }
  }
  t1.join();
  t2.join();
  xlog::testing::SetConsoleWriter(nullptr);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(seen.size(), 2u * kPerThread);
  EXPECT_EQ(seqs.size(), 2u * kPerThread);  // every request got its own number
}

// A request nobody handles is answered at once (E_551; E_500 when its
// handler throws); notices and unnumbered messages are never answered.
TEST_F(Pair, UnhandledRequestsAreAnsweredNoticesAreNot) {
  int32_t code = 0;
  int timeouts = 0;
  auto ask = [&](const InnerMsg& req) {
    code = 0;
    game.sender->SendToLoginServer(1, req, [&](const InnerMsg& m) { code = m.head().error_code(); },
                                   [&] { ++timeouts; });
  };
  // No handler for ReqTestProto on the login side.
  auto req = TestReq(*game.sender, 1);
  ask(*req);
  ASSERT_TRUE(login.DispatchOne());
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(code, cross_server_msg_sender::kE551);

  // A throwing handler: the requester still gets an answer, and the fault
  // goes on to the framework.
  login.sender->RegisterServerMsgHandle("ReqTestProto", [](const InnerMsg& m) -> bool {
    if (m.body().req_test_proto().a() == 2) throw std::runtime_error("bad input");
    return true;
  });
  req = TestReq(*game.sender, 2);
  ask(*req);
  EXPECT_THROW(login.DispatchOne(), std::runtime_error);
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(code, cross_server_msg_sender::kE500);

  // Neither a notice nor a request without a number gets an answer: the
  // next thing the game hears is the marker sent after them.
  auto notice = game.sender->CreateSyncMsg();
  notice->mutable_body()->mutable_m_test_1()->set_a(1);
  game.sender->SendToLoginServerCallback(1, *notice);
  auto unnumbered = game.sender->CreateSyncMsg();
  unnumbered->mutable_body()->mutable_req_test_proto()->set_a(3);
  game.sender->SendToLoginServerCallback(1, *unnumbered);
  ASSERT_TRUE(login.DispatchOne());
  ASSERT_TRUE(login.DispatchOne());
  auto marker = login.sender->CreateSyncMsg();
  marker->mutable_body()->mutable_rsp_test_proto()->set_a(99);
  login.sender->SendToGameServerWithoutCallback(kGameId, *marker);
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(game_rsp_handler_calls, 1);
  EXPECT_EQ(timeouts, 0);
}

// A handler registered for some sender types ignores the others; a request
// from a refused type is still answered, so its sender does not wait.
TEST_F(Pair, SenderTypeOutsideTheAllowListHasNoEffect) {
  int handled = 0;
  login.sender->RegisterServerMsgHandle("ReqTestProto", {inner_proto::ControllerServer},
                                        [&](const InnerMsg& req) {
                                          ++handled;
                                          login.sender->SendRspErrorCode(0, req);
                                          return true;
                                        });
  login.sender->RegisterServerMsgHandle("TestProto1", {inner_proto::HttpInitialServer},
                                        [&](const InnerMsg&) { return ++handled, true; });
  int32_t code = 0;
  auto req = TestReq(*game.sender, 1);
  game.sender->SendToLoginServer(1, *req, [&](const InnerMsg& m) { code = m.head().error_code(); },
                                 [] {});
  ASSERT_TRUE(login.DispatchOne());
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(code, cross_server_msg_sender::kE551);

  auto notice = game.sender->CreateSyncMsg();
  notice->mutable_body()->mutable_m_test_1()->set_a(1);
  game.sender->SendToLoginServerCallback(1, *notice);
  ASSERT_TRUE(login.DispatchOne());
  EXPECT_EQ(handled, 0);

  // The same request from an allowed type runs.
  InnerMsg from_controller = *req;
  from_controller.mutable_head()->set_sender_id(inner_proto::ControllerServer);
  login.sender->HandlerServerMsg(from_controller);
  EXPECT_EQ(handled, 1);
}

// Takes one message off the bus into the inbox (the bus thread's part)
// without dispatching it; false when none came.
bool ReceiveOnly(Node& n) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    n.q->ReceiveOne(20ms);
    std::lock_guard lk(n.mu);
    if (!n.inbox.empty()) return true;
  }
  return false;
}

// A game server holds a controller's request past its time-out; the
// controller restarts and asks the same server again; the late answer to the
// old request must not complete the new one.
TEST(CrossServerMsgSender, LateReplyAfterARestartMeetsNoNewRequest) {
  Node game(inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId));
  std::vector<InnerMsg> held;
  game.sender->RegisterServerMsgHandle("ReqTestProto", [&](const InnerMsg& req) {
    held.push_back(req);
    return true;
  });
  auto answer = [&](const InnerMsg& req) {
    auto rsp = game.sender->CreateRspMsg(0, req.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_test_proto()->set_a(req.body().req_test_proto().a());
    ASSERT_TRUE(game.sender->SendRsp(*rsp, req).error.empty());
  };
  {
    Node old_ctl(inner_proto::ControllerServer, 0, message_queue3::ControllerSubjects(kArea));
    int timeouts = 0;
    old_ctl.sender->SendToGameServer(kGameId, *TestReq(*old_ctl.sender, 1), [](const InnerMsg&) {},
                                     [&] { ++timeouts; });
    ASSERT_TRUE(game.DispatchOne());
    old_ctl.clock += kTimeout + 1;
    old_ctl.sender->CheckTimeoutCallback();
    ASSERT_EQ(timeouts, 1);
  }
  Node ctl(inner_proto::ControllerServer, 0, message_queue3::ControllerSubjects(kArea));
  int unmatched = 0;
  ctl.sender->RegisterServerMsgHandle("RspTestProto", [&](const InnerMsg&) { return ++unmatched, true; });
  std::vector<int> answers;
  ctl.sender->SendToGameServer(kGameId, *TestReq(*ctl.sender, 2),
                               [&](const InnerMsg& m) { answers.push_back(m.body().rsp_test_proto().a()); },
                               [] {});
  ASSERT_TRUE(game.DispatchOne());
  ASSERT_EQ(held.size(), 2u);
  answer(held[0]);  // the late one first
  answer(held[1]);
  ASSERT_TRUE(ctl.DispatchOne());
  ASSERT_TRUE(ctl.DispatchOne());
  EXPECT_EQ(answers, std::vector<int>{2});
  EXPECT_EQ(unmatched, 1);
  EXPECT_EQ(ctl.sender->PendingCount(), 0u);
}

// Replies carrying the right request number from servers that were not
// asked (another game server, a login server; success or error) reach no
// callback; the answer of the server asked does.
TEST(CrossServerMsgSender, ReplyFromAServerNotAskedMeetsNoCallback) {
  Node ctl(inner_proto::ControllerServer, 0, message_queue3::ControllerSubjects(kArea));
  Node asked(inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId));
  int unmatched = 0;
  ctl.sender->RegisterServerMsgHandle("RspTestProto", [&](const InnerMsg&) { return ++unmatched, true; });
  std::vector<std::pair<int32_t, int>> got;  // error code, payload
  auto req = TestReq(*ctl.sender, 5);
  ctl.sender->SendToGameServer(kGameId, *req, [&](const InnerMsg& m) {
    got.emplace_back(m.head().error_code(), m.body().rsp_test_proto().a());
  }, [] {});
  const uint32_t seq = req->head().req_sequence();
  struct Forger {
    int32_t type, id, error_code;
  };
  const Forger forgers[] = {
      {inner_proto::GameServer, kGameId + 1, 0},
      {inner_proto::GameServer, kGameId + 1, 9000550},
      {inner_proto::LoginServer, 1, 0},
  };
  for (const auto& f : forgers) {
    Node other(f.type, f.id, {});
    auto rsp = other.sender->CreateRspMsg(f.error_code, seq);
    if (f.error_code == 0) rsp->mutable_body()->mutable_rsp_test_proto()->set_a(-1);
    ASSERT_TRUE(other.sender->SendToControllerServerWithoutCallback(*rsp).error.empty());
    ASSERT_TRUE(ctl.DispatchOne());
  }
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(unmatched, 2);  // the success replies fall to the handler; the error one is dropped
  auto rsp = asked.sender->CreateRspMsg(0, seq);
  rsp->mutable_body()->mutable_rsp_test_proto()->set_a(6);
  ASSERT_TRUE(asked.sender->SendToControllerServerWithoutCallback(*rsp).error.empty());
  ASSERT_TRUE(ctl.DispatchOne());
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, int>>{{0, 6}}));
}

// A success reply without a body is an acknowledgement: it reaches its
// callback (and is not answered E_551 as a message without a payload).
TEST_F(Pair, AReplyWithoutABodyAcknowledgesItsRequest) {
  login.sender->RegisterServerMsgHandle("ReqTestProto", [&](const InnerMsg& req) {
    login.sender->SendRspErrorCode(0, req);
    return true;
  });
  int acks = 0, timeouts = 0;
  game.sender->SendToLoginServer(1, *TestReq(*game.sender, 1), [&](const InnerMsg& m) { acks += m.head().error_code() == 0; },
                                 [&] { ++timeouts; });
  ASSERT_TRUE(login.DispatchOne());
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(acks, 1);
  EXPECT_EQ(game.sender->PendingCount(), 0u);
  EXPECT_FALSE(login.DispatchOne(300ms)) << "nothing goes back to the acknowledging side";
  EXPECT_EQ(timeouts, 0);
}

// The blocking request takes only the answer of the login server it asked:
// a reply with its number from another login server is dropped first.
TEST(CrossServerMsgSender, BlockingRequestTakesOnlyTheAskedServersReply) {
  Node game(inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId));
  Node login1(inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1));
  Node login2(inner_proto::LoginServer, 2, {});
  std::atomic<uint64_t> game_handled{0};
  std::thread loop([&] { game.q->ReceiveLoop([&](uint64_t n) { game_handled = n; }); });
  std::vector<InnerMsg> held;
  login1.sender->RegisterServerMsgHandle("ReqTestProto", [&](const InnerMsg& m) {
    held.push_back(m);
    return true;
  });
  std::thread other([&] {
    ASSERT_TRUE(login1.DispatchOne());
    ASSERT_EQ(held.size(), 1u);
    const uint32_t seq = held[0].head().req_sequence();
    auto forged = login2.sender->CreateRspMsg(0, seq);
    forged->mutable_body()->mutable_rsp_test_proto()->set_a(-1);
    login2.sender->SendToGameServerWithoutCallback(kGameId, *forged);
    // The forged reply is handled (and dropped) before the real one leaves.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (game_handled.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    auto rsp = login1.sender->CreateRspMsg(0, seq);
    rsp->mutable_body()->mutable_rsp_test_proto()->set_a(8);
    login1.sender->SendRsp(*rsp, held[0]);
  });
  auto r = game.sender->BlockSendMsgToLoginServer(std::nullopt, 1, *TestReq(*game.sender, 7));
  other.join();
  game.q->StopReceiveLoop();
  loop.join();
  ASSERT_NE(r.reply, nullptr) << r.error;
  EXPECT_EQ(r.reply->head().sender_id(), inner_proto::LoginServer + 100);
  EXPECT_EQ(r.reply->body().rsp_test_proto().a(), 8);
}

// A reply that reached the bus within the time-out is delivered to its
// callback even when the logic thread gets to it only after the time-out
// (it was blocked, and the timer's sweep runs first). One that waits
// undelivered a minute past its time-out is given up.
TEST_F(Pair, ReplyReceivedInTimeIsDeliveredAfterABlockedThread) {
  login.sender->RegisterServerMsgHandle("ReqTestProto", [&](const InnerMsg& req) {
    auto rsp = login.sender->CreateRspMsg(0, req.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_test_proto()->set_a(req.body().req_test_proto().a() + 1);
    login.sender->SendRsp(*rsp, req);
    return true;
  });
  int got = 0, timeouts = 0;
  auto ask = [&](int a) {
    game.sender->SendToLoginServer(1, *TestReq(*game.sender, a),
                                   [&](const InnerMsg& m) { got = m.body().rsp_test_proto().a(); },
                                   [&] { ++timeouts; });
    ASSERT_TRUE(login.DispatchOne());
  };
  ask(10);
  game.clock += 450;
  ASSERT_TRUE(ReceiveOnly(game));  // arrived at 0.45 s
  game.clock += 4700;              // the logic thread was held until 5.15 s
  game.sender->Update(100);
  EXPECT_EQ(timeouts, 0);
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_EQ(got, 11);
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(game_rsp_handler_calls, 0);

  // Received in time but never dispatched (lost on the way to the logic
  // module): still pending just within the minute, timed out after it.
  ask(20);
  game.clock += 450;
  ASSERT_TRUE(ReceiveOnly(game));
  {
    std::lock_guard lk(game.mu);
    game.inbox.clear();
  }
  game.clock += kTimeout - 450 + 60000;
  game.sender->Update(100);
  EXPECT_EQ(timeouts, 0);
  game.clock += 1;
  game.sender->Update(100);
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(game.sender->PendingCount(), 0u);
}

}  // namespace
