#include "xkit_util/message_queue3/message_queue3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "server_kit/xlog.h"
#include "tests/support/test_services.h"

namespace {
using namespace std::chrono_literals;
using message_queue3::InnerMsg;
using message_queue3::MessageQueue3;

TEST(InnerMsgUtil, SubjectsOfEveryProgram) {
  using namespace message_queue3;
  EXPECT_EQ(GetStreamNameOfLogin(3, 1), "msg.login_3:1");
  EXPECT_EQ(GetStreamNameOfGame(3, 196613), "msg.game_3:196613");
  EXPECT_EQ(GetStreamNameOfGameBroadcast(3), "msg.broadcast.game:3");
  EXPECT_EQ(GetStreamNameOfLoginBroadcast(3), "msg.broadcast.login:3");
  EXPECT_EQ(GetStreamNameOfAllBroadcast(3), "msg.broadcast.all:3");
  EXPECT_EQ(GetStreamNameOfController(3), "msg.controller.3");
  EXPECT_EQ(GetStreamNameOfGameMiddleware(3), "msg.gameMiddleware.3");
  EXPECT_EQ(GetStreamNameOfOps(3), "opsmsg.ops.3");
  EXPECT_EQ(GetStreamNameOfWebChain(3), "opsmsg.ops:3");
  EXPECT_EQ(GameSubjects(3, 196613), (std::vector<std::string>{"msg.game_3:196613",
                                                               "msg.broadcast.game:3",
                                                               "msg.broadcast.all:3"}));
  EXPECT_EQ(LoginSubjects(3, 1), (std::vector<std::string>{"msg.login_3:1", "msg.broadcast.login:3",
                                                           "msg.broadcast.all:3"}));
  EXPECT_EQ(ControllerSubjects(3), (std::vector<std::string>{"msg.controller.3"}));
}

TEST(InnerMsgUtil, HeadRulesAndPayloadNames) {
  using namespace message_queue3;
  struct Case {
    int32_t type, id;
    bool ok;
    int32_t sender_id;
  };
  const Case cases[] = {{2, 0, true, 2},     {5, 0, true, 5},         {4, 0, false, 0},
                        {3, 0, false, 0},    {4, 196613, true, 19661304}, {3, 1, true, 103},
                        {4, 30000000, true, static_cast<int32_t>(4u + 30000000u * 100u)}};
  for (const auto& c : cases) {
    auto m = CreateInnerMsg("", c.type, c.id, 0, 1, 2);
    ASSERT_EQ(m != nullptr, c.ok) << c.type << "/" << c.id;
    if (!m) continue;
    EXPECT_EQ(m->head().sender_id(), c.sender_id);
    EXPECT_EQ(m->head().req_sequence(), 1u);
    EXPECT_EQ(m->head().rsp_sequence(), 2u);
    EXPECT_TRUE(m->has_body());
    EXPECT_EQ(GetInnerProtoName(m.get()).name, "bodyIsNil");
    EXPECT_FALSE(GetInnerProtoName(m.get()).ok());
    m->mutable_body()->mutable_req_test_proto()->set_a(1);
    EXPECT_EQ(GetInnerProtoName(m.get()).name, "ReqTestProto");
    EXPECT_TRUE(GetInnerProtoName(m.get()).ok());
  }
  EXPECT_EQ(GetInnerProtoName(nullptr).name, "bodyIsNil");
  EXPECT_EQ(GetSenderServerId(19661304), 196613);
}

TEST(InnerMsgUtil, LogTextRedactsSecrets) {
  using namespace message_queue3;
  InnerMsg m;
  m.mutable_head()->set_token("head-secret");
  auto* cfg = m.mutable_body()->mutable_rsp_login_get_server_controller_config()->mutable_server_config();
  cfg->set_db_url("mongodb://root:pw-secret@db:27017");
  cfg->set_redis_password("redis-secret");
  cfg->set_nats_token("nats-secret");
  cfg->set_nats_url("nats://user:url-secret@bus:4222");
  cfg->set_db_name("area3");
  auto text = Stringify(m);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("area3"), std::string::npos) << text;
  EXPECT_NE(text.find("nats://***@bus:4222"), std::string::npos) << text;
  EXPECT_EQ(Stringify(nullptr), "nil");
}

// A queue with a receive function that collects decoded messages.
struct Peer {
  std::unique_ptr<MessageQueue3> q;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<InnerMsg> got;
  std::function<void(const InnerMsg&)> on_msg;

  Peer(std::vector<std::string> subjects, int32_t area = 3) {
    const auto& nats = testsvc::Nats();
    auto r = MessageQueue3::New(nats.Url(), nats.token, std::move(subjects), area);
    EXPECT_TRUE(r.error.empty()) << r.error;
    q = std::move(r.queue);
    q->SetInitData(q->OnReceiveInnerMsg([this](std::unique_ptr<InnerMsg> m) {
      if (on_msg) on_msg(*m);
      std::lock_guard lk(mu);
      got.push_back(*m);
      cv.notify_all();
      return true;
    }));
    EXPECT_EQ(q->SubscribeBaseSubjs(), "");
  }
  // Runs the receive side until n messages were handled.
  bool WaitFor(std::size_t n, std::chrono::milliseconds max = 5s) {
    auto until = std::chrono::steady_clock::now() + max;
    while (true) {
      {
        std::lock_guard lk(mu);
        if (got.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      q->ReceiveOne(20ms);
    }
  }
};

std::string Bytes(const InnerMsg& m) { return m.SerializeAsString(); }

// A queue's receive loop on its own thread, stopped and joined when it goes
// (also when a failed assertion leaves the test early, which would
// otherwise wait for the loop forever).
struct LoopThread {
  MessageQueue3& q;
  std::thread t{[this] { q.ReceiveLoop(); }};
  ~LoopThread() {
    q.StopReceiveLoop();
    t.join();
  }
};

InnerMsg Req(uint32_t seq, int a) {
  auto m = message_queue3::CreateInnerMsg("", 3, 1, 0, seq, 0);
  m->mutable_body()->mutable_req_test_proto()->set_a(a);
  return *m;
}

TEST(MessageQueue3, BroadcastReachesEveryReceiverAndGarbageIsSkipped) {
  Peer a({"msg.broadcast.all:3"}), b({"msg.broadcast.all:3"});
  Peer sender({});
  EXPECT_EQ(sender.q->SendMsg("msg.broadcast.all:3", "\xff\xff not an InnerMsg"), "");
  EXPECT_EQ(sender.q->SendMsg("msg.broadcast.all:3", Bytes(Req(0, 41))), "");
  ASSERT_TRUE(a.WaitFor(1));
  ASSERT_TRUE(b.WaitFor(1));
  EXPECT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0].body().req_test_proto().a(), 41);
  EXPECT_EQ(b.got[0].body().req_test_proto().a(), 41);
}

TEST(MessageQueue3, SubscriptionRules) {
  const auto& nats = testsvc::Nats();
  auto r = MessageQueue3::New(nats.Url(), nats.token, {"msg.controller.3"}, 3);
  ASSERT_TRUE(r.error.empty());
  EXPECT_EQ(r.queue->SubscribeBaseSubjs(), "not init");
  EXPECT_EQ(r.queue->Subscribe("x.y"), "");
  EXPECT_EQ(r.queue->Subscribe("x.y"), "x.y has been subscribed");

  auto bad = MessageQueue3::New(nats.Url(), "wrong-token", {}, 3);
  EXPECT_EQ(bad.queue, nullptr);
  EXPECT_FALSE(bad.error.empty());
}

TEST(MessageQueue3DeathTest, AreaZeroIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(MessageQueue3::New("nats://127.0.0.1:1", "", {}, 0), testing::ExitedWithCode(1), "");
}

TEST(MessageQueue3, BlockingRequestAnsweredTimedOutAndLateReply) {
  Peer requester({"msg.controller.3"});
  Peer responder({"msg.login_3:1"});
  std::atomic<bool> answer{true};
  std::promise<void> arrived;
  std::atomic<bool> arrived_set{false};
  responder.on_msg = [&](const InnerMsg& m) {
    if (!arrived_set.exchange(true)) arrived.set_value();
    if (!answer) return;
    auto rsp = message_queue3::CreateInnerMsg("", 3, 1, 0, 0, m.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_test_proto()->set_a(m.body().req_test_proto().a() + 1);
    responder.q->SendMsg("msg.controller.3", Bytes(*rsp));
  };
  LoopThread req_loop{*requester.q};
  std::jthread rsp_loop([&](std::stop_token st) {
    while (!st.stop_requested()) responder.q->ReceiveOne(20ms);
  });

  auto r = requester.q->BlockSendMsg(std::chrono::steady_clock::now() + 5s, "msg.login_3:1", Req(7, 10));
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_NE(r.reply, nullptr);
  EXPECT_EQ(r.reply->body().rsp_test_proto().a(), 11);
  EXPECT_EQ(r.reply->head().rsp_sequence(), 7u);
  {
    std::lock_guard lk(requester.mu);
    EXPECT_TRUE(requester.got.empty());  // the reply went to the waiter only
  }

  // No answer: the deadline passes; the late answer then reaches the receive function.
  answer = false;
  r = requester.q->BlockSendMsg(std::chrono::steady_clock::now() + 100ms, "msg.login_3:1",
                                Req(8, 20));
  EXPECT_EQ(r.error, "timeout");
  EXPECT_EQ(r.reply, nullptr);
  auto late = message_queue3::CreateInnerMsg("", 3, 1, 0, 0, 8);
  late->mutable_body()->mutable_rsp_test_proto()->set_a(21);
  responder.q->SendMsg("msg.controller.3", Bytes(*late));
  {
    std::unique_lock lk(requester.mu);
    ASSERT_TRUE(requester.cv.wait_for(lk, 5s, [&] { return !requester.got.empty(); }));
    EXPECT_EQ(requester.got[0].head().rsp_sequence(), 8u);
  }

  // A request without a number is refused; a number already waiting is refused at once.
  r = requester.q->BlockSendMsg(std::nullopt, "msg.login_3:1", Req(0, 1));
  EXPECT_EQ(r.reply, nullptr);
  EXPECT_TRUE(r.error.empty());

  // Armed before the request leaves, so its arrival cannot be missed.
  arrived = std::promise<void>();
  auto fut = arrived.get_future();
  arrived_set = false;
  auto first = std::async(std::launch::async, [&] {
    return requester.q->BlockSendMsg(std::chrono::steady_clock::now() + 10s, "msg.login_3:1",
                                     Req(9, 30));
  });
  // Wait until the first request reached the responder, so its number is registered.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto dup = requester.q->BlockSendMsg(std::chrono::steady_clock::now() + 10s, "msg.login_3:1",
                                       Req(9, 40));
  EXPECT_EQ(dup.error, "repeat reqId");
  auto reply9 = message_queue3::CreateInnerMsg("", 3, 1, 0, 0, 9);
  reply9->mutable_body()->mutable_rsp_test_proto()->set_a(31);
  responder.q->SendMsg("msg.controller.3", Bytes(*reply9));
  auto fr = first.get();
  ASSERT_NE(fr.reply, nullptr) << fr.error;
  EXPECT_EQ(fr.reply->body().rsp_test_proto().a(), 31);

  rsp_loop.request_stop();
}

// Receive loops on both sides (messages are handled on the delivery
// threads, their frees put off while more are pending): a burst of replies
// reaches the receive function complete and in order, while blocking
// callers on other threads each get the reply with their own number.
TEST(MessageQueue3, PipelinedRepliesInOrderAndBlockingCallersGetTheirOwn) {
  Peer requester({"msg.controller.3"});
  Peer responder({"msg.login_3:1"});
  responder.on_msg = [&](const InnerMsg& m) {
    auto rsp = message_queue3::CreateInnerMsg("", 3, 1, 0, 0, m.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_test_proto()->set_a(m.body().req_test_proto().a());
    responder.q->SendMsg("msg.controller.3", Bytes(*rsp));
  };
  LoopThread rsp_loop{*responder.q};
  LoopThread req_loop{*requester.q};

  constexpr uint32_t kBurst = 2000;
  constexpr uint32_t kCallers = 4, kCalls = 25;
  std::vector<std::jthread> callers;
  std::atomic<int> wrong{0};
  for (uint32_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (uint32_t i = 0; i < kCalls; ++i) {
        const uint32_t seq = kBurst + 1 + c * kCalls + i;
        auto r = requester.q->BlockSendMsg(std::chrono::steady_clock::now() + 10s, "msg.login_3:1",
                                           Req(seq, static_cast<int>(seq)));
        if (!r.reply || r.reply->head().rsp_sequence() != seq ||
            r.reply->body().rsp_test_proto().a() != static_cast<int>(seq))
          ++wrong;
      }
    });
  }
  for (uint32_t seq = 1; seq <= kBurst; ++seq)
    ASSERT_EQ(requester.q->SendMsg("msg.login_3:1", Bytes(Req(seq, static_cast<int>(seq)))), "");
  callers.clear();
  EXPECT_EQ(wrong.load(), 0);
  {
    std::unique_lock lk(requester.mu);
    ASSERT_TRUE(requester.cv.wait_for(lk, 20s, [&] { return requester.got.size() >= kBurst; }));
    ASSERT_EQ(requester.got.size(), kBurst);  // no blocking reply went astray
    for (uint32_t i = 0; i < kBurst; ++i) {
      EXPECT_EQ(requester.got[i].head().rsp_sequence(), i + 1);
      EXPECT_EQ(requester.got[i].body().rsp_test_proto().a(), static_cast<int>(i + 1));
    }
  }
}

TEST(MessageQueue3, CloseHandsEveryQueuedMessageToTheFinalReceiver) {
  Peer receiver({"msg.game_3:196613"});
  Peer sender({});
  for (int i = 0; i < 3; ++i) sender.q->SendMsg("msg.game_3:196613", Bytes(Req(0, i)));
  // Wait until the client queued all three (without handling them).
  auto until = std::chrono::steady_clock::now() + 5s;
  while (receiver.q->InboundLen() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(receiver.q->InboundLen(), 3u);
  std::vector<int> final_got;
  receiver.q->Close([&](std::unique_ptr<InnerMsg> m) {
    final_got.push_back(m->body().req_test_proto().a());
    return true;
  });
  EXPECT_EQ(final_got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(receiver.got.empty());
  receiver.q->Close();  // once only
}

// The warning about a declined message must not read the message it has
// just handed over (ASan reports the read after free).
TEST(MessageQueue3, DeclinedMessageIsLoggedFromCopies) {
  const auto& nats = testsvc::Nats();
  auto r = MessageQueue3::New(nats.Url(), nats.token, {}, 3);
  ASSERT_TRUE(r.error.empty());
  int calls = 0;
  r.queue->SetInitData(r.queue->OnReceiveInnerMsg([&](std::unique_ptr<InnerMsg>) {
    ++calls;
    return false;
  }));
  r.queue->DoCallback("msg.login_3:1", Bytes(Req(5, 1)));
  EXPECT_EQ(calls, 1);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A full inbound queue writes one error record per overflow episode, with
// the count, instead of one per dropped message.
TEST(MessageQueue3, OverflowIsOneRecordPerEpisodeWithTheCount) {
  const auto& nats = testsvc::Nats();
  auto r = MessageQueue3::New(nats.Url(), nats.token, {"msg.game_3:7"}, 3, 10);
  ASSERT_TRUE(r.error.empty());
  auto& q = *r.queue;
  q.SetInitData(q.OnReceiveInnerMsg([](std::unique_ptr<InnerMsg>) { return true; }));
  ASSERT_EQ(q.SubscribeBaseSubjs(), "");
  Peer sender({});
  std::mutex mu;
  std::string console;
  xlog::testing::SetConsoleWriter([&](std::string_view v) {
    std::lock_guard lk(mu);
    console += v;
  });
  auto text = [&] {
    std::lock_guard lk(mu);
    return console;
  };
  auto flood = [&](int n, uint64_t droppedBefore, uint64_t wantDropped) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(sender.q->SendMsg("msg.game_3:7", Bytes(Req(0, i))), "");
    auto until = std::chrono::steady_clock::now() + 5s;
    while (q.DroppedInbound() - droppedBefore < wantDropped && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(q.DroppedInbound() - droppedBefore, wantDropped);
  };

  flood(25, 0, 15);
  EXPECT_EQ(Count(text(), "inbound queue full"), 1u);
  EXPECT_EQ(Count(text(), "Slow Consumer"), 0u);  // the episode goes on
  // Taking a few does not end it (no record per message at the brim)...
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.ReceiveOne(0ms));
  EXPECT_EQ(Count(text(), "Slow Consumer"), 0u);
  // ...getting back to half does, with one record and the count.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(q.ReceiveOne(0ms));
  EXPECT_EQ(Count(text(), "Slow Consumer"), 1u) << text();
  EXPECT_NE(text().find("msg.game_3:7"), std::string::npos);
  EXPECT_NE(text().find("Slow Consumer, messages dropped: 15\n"), std::string::npos) << text();

  // A second episode gets its own record; an episode still open at the stop
  // is closed there.
  flood(10, 15, 5);
  q.StopAndDrain();
  xlog::testing::SetConsoleWriter(nullptr);
  EXPECT_EQ(Count(text(), "inbound queue full"), 2u);
  EXPECT_EQ(Count(text(), "Slow Consumer"), 2u);
  EXPECT_NE(text().find("Slow Consumer, messages dropped: 5\n"), std::string::npos) << text();
}

// StopAndDrain while the receive loop runs: the loop is stopped and joined
// first, so each message is handled exactly once, in order, by the loop or
// by the final receiver.
TEST(MessageQueue3, StopAndDrainWithARunningLoopHandsEachMessageOnce) {
  std::mutex mu;
  std::vector<int> byLoop, byFinal;
  const auto& nats = testsvc::Nats();
  auto r = MessageQueue3::New(nats.Url(), nats.token, {"msg.game_3:8"}, 3);
  ASSERT_TRUE(r.error.empty());
  auto& q = *r.queue;
  q.SetInitData(q.OnReceiveInnerMsg([&](std::unique_ptr<InnerMsg> m) {
    std::this_thread::sleep_for(1ms);  // a slow receive function
    std::lock_guard lk(mu);
    byLoop.push_back(m->body().req_test_proto().a());
    return true;
  }));
  ASSERT_EQ(q.SubscribeBaseSubjs(), "");
  std::thread loop([&] { q.ReceiveLoop(); });
  Peer sender({});
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(sender.q->SendMsg("msg.game_3:8", Bytes(Req(0, i))), "");
  sender.q->Close();  // everything sent has reached the server
  while (true) {
    {
      std::lock_guard lk(mu);
      if (byLoop.size() >= 10) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  q.StopAndDrain([&](std::unique_ptr<InnerMsg> m) {
    byFinal.push_back(m->body().req_test_proto().a());
    return true;
  });
  loop.join();
  q.StopAndDrain([&](std::unique_ptr<InnerMsg>) {
    ADD_FAILURE() << "drained twice";
    return true;
  });
  std::vector<int> all = byLoop;
  all.insert(all.end(), byFinal.begin(), byFinal.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(all[i], i);
  EXPECT_FALSE(byFinal.empty());
  // Sending still works after the drain; Close ends the connection.
  EXPECT_EQ(q.SendMsg("msg.game_3:8", Bytes(Req(0, 1))), "");
  q.Close();
}

// Cut off from the bus and back: the queue reconnects with its
// subscriptions, runs the reconnection hook (where a program reloads what it
// holds from others) and receives what is published afterwards.
TEST(MessageQueue3, AReconnectionRunsTheHookAndKeepsTheSubscriptions) {
  testsvc::OwnNats nats;
  auto r = MessageQueue3::New(nats.info().Url(), nats.info().token, {"msg.game_3:9"}, 3);
  ASSERT_TRUE(r.error.empty()) << r.error;
  auto q = std::move(r.queue);
  std::mutex mu;
  std::condition_variable cv;
  int reconnects = 0;
  std::vector<int> got;
  q->SetReconnectedHook([&] {
    std::lock_guard lk(mu);
    ++reconnects;
    cv.notify_all();
  });
  q->SetInitData(q->OnReceiveInnerMsg([&](std::unique_ptr<InnerMsg> m) {
    std::lock_guard lk(mu);
    got.push_back(m->body().m_test_1().a());
    return true;
  }));
  ASSERT_EQ(q->SubscribeBaseSubjs(), "");
  nats.Stop();
  nats.Start();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return reconnects > 0; })) << "no reconnection";
    EXPECT_EQ(reconnects, 1);
  }
  InnerMsg m;
  m.mutable_body()->mutable_m_test_1()->set_a(7);
  ASSERT_EQ(q->SendMsg("msg.game_3:9", m.SerializeAsString()), "");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    q->ReceiveOne(20ms);
    std::lock_guard lk(mu);
    if (!got.empty()) break;
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(got, std::vector<int>{7});
}

}  // namespace

// The loop waits, as it ends, for a message a delivery thread is still
// handling (its count is reported), unless that handler is the one stopping
// the loop: neither may then wait for the other.
TEST(MessageQueue3, ReceiveFunctionStoppingTheLoopFromADeliveryThreadReturns) {
  Peer p({"msg.stop.self:3"});
  Peer sender({});
  std::promise<std::thread::id> stopped;
  auto stopped_on = stopped.get_future();
  std::atomic<bool> first{true};
  p.on_msg = [&](const InnerMsg&) {
    if (!first.exchange(false)) return;
    p.q->StopReceiveLoop();
    stopped.set_value(std::this_thread::get_id());
  };
  std::thread::id loop_id;
  std::thread loop([&] { p.q->ReceiveLoop(); });
  loop_id = loop.get_id();
  // With the loop running and nothing queued, the client's delivery thread
  // handles the message itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sender.q->SendMsg("msg.stop.self:3", Bytes(Req(0, 1))), "");
  ASSERT_EQ(stopped_on.wait_for(5s), std::future_status::ready) << "the stop did not return";
  EXPECT_NE(stopped_on.get(), loop_id);
  loop.join();
}
