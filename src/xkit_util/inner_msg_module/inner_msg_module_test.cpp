#include "xkit_util/inner_msg_module/inner_msg_module.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ostrel/log.h"
#include "server_kit/xlog.h"
#include "tests/support/test_services.h"

namespace {
using namespace std::chrono_literals;
using inner_msg_module::InnerMsgModule;
using message_queue3::InnerMsg;
using message_queue3::MessageQueue3;

constexpr int32_t kArea = 3;
const std::string kSubject = "msg.game_3:196613";

std::unique_ptr<MessageQueue3> Connect(std::vector<std::string> subjects) {
  const auto& nats = testsvc::Nats();
  auto r = MessageQueue3::New(nats.Url(), nats.token, std::move(subjects), kArea);
  EXPECT_TRUE(r.error.empty()) << r.error;
  return std::move(r.queue);
}

std::string Notice(int a) {
  auto m = message_queue3::CreateInnerMsg("", inner_proto::LoginServer, 1, 0, 0, 0);
  m->mutable_body()->mutable_m_test_1()->set_a(a);
  return m->SerializeAsString();
}

// A logic module (its skeleton on a thread, as the framework runs it) and
// the receive module in front of it, each with its own close signal.
struct Program {
  std::unique_ptr<MessageQueue3> queue = Connect({kSubject});
  std::unique_ptr<ostrel::Skeleton> logic;
  std::shared_ptr<InnerMsgModule> inner;
  ostrel::CloseSig logicClose{1}, innerClose{1};
  std::thread logicThread, innerThread;
  std::thread::id logicId;
  std::vector<int> handled;  // logic thread only
  std::vector<std::thread::id> handledOn;
  std::function<void(int)> onHandle;

  explicit Program(size_t logicQueueLen) {
    ostrel::RegisterXlogFuncs();
    logic = ostrel::Skeleton::New(logicQueueLen);
    inner = std::make_shared<InnerMsgModule>(*queue, *logic, [this](const InnerMsg& m) {
      int a = m.body().m_test_1().a();
      if (onHandle) onHandle(a);
      handled.push_back(a);
      handledOn.push_back(std::this_thread::get_id());
    });
    inner->OnInit();
    innerThread = std::thread([this] { inner->Run(innerClose); });
    logicThread = std::thread([this] { logic->Run(logicClose); });
    logicId = logicThread.get_id();
  }
  // Reverse order of start, as the framework stops modules.
  void Stop() {
    logicClose.Push(true);
    logicThread.join();
    innerClose.Push(true);
    innerThread.join();
  }
};

TEST(InnerMsgModule, PostsEachMessageToTheLogicThreadInOrder) {
  std::string console;
  std::mutex consoleMu;
  xlog::testing::SetConsoleWriter([&](std::string_view v) {
    std::lock_guard lk(consoleMu);
    console += v;
  });
  Program p(ostrel::kDefaultQueueLen);
  auto sender = Connect({});
  constexpr int kCount = 1000;
  std::promise<void> all;
  p.onHandle = [&](int a) {
    if (a == kCount - 1) all.set_value();
  };
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(sender->SendMsg(kSubject, Notice(i)), "");
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  p.Stop();
  xlog::testing::SetConsoleWriter(nullptr);
  ASSERT_EQ(p.handled.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(p.handled[i], i);
  for (auto id : p.handledOn) EXPECT_EQ(id, p.logicId);
  // The queue-length line every 500th message.
  EXPECT_NE(console.find("tempIdx: 500"), std::string::npos);
  EXPECT_NE(console.find("tempIdx: 1000"), std::string::npos);
  EXPECT_NE(console.find("channel len:"), std::string::npos);
  EXPECT_NE(console.find("MessageQueue Listen End to close"), std::string::npos);
}

// The logic module stops while its queue is full, the receive loop waits to
// post, and more messages wait on the bus: every message is still handled,
// once, in arrival order, on the logic thread, and nothing deadlocks.
TEST(InnerMsgModule, StopWithAFullLogicQueueHandsEveryMessageOverOnce) {
  Program p(2);
  auto sender = Connect({});
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseF = release.get_future().share();
  p.onHandle = [&](int a) {
    if (a == 0) {
      entered.set_value();
      releaseF.wait();  // a busy logic thread
    }
  };
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(sender->SendMsg(kSubject, Notice(i)), "");
  entered.get_future().wait();
  // Message 0 runs, two wait in the logic queue, the next waits to be
  // posted, and the rest wait in the inbound queue or the bus client.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (p.logic->Server().ChanCall().Size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(p.logic->Server().ChanCall().Size(), 2u);
  std::this_thread::sleep_for(50ms);  // let the rest arrive (the outcome must not depend on it)
  p.logicClose.Push(true);
  release.set_value();
  p.logicThread.join();
  p.innerClose.Push(true);
  p.innerThread.join();

  ASSERT_EQ(p.handled.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(p.handled[i], i);
  for (auto id : p.handledOn) EXPECT_EQ(id, p.logicId);
  // The connection stayed open for sends until the receive module stopped.
  EXPECT_EQ(p.queue->InboundLen(), 0u);
}

// The bus server gone at the stop: the stop does not wait on drains that
// cannot finish (the subscriptions and the connection are closed at once),
// and what was already taken off the bus is still handled, in order.
TEST(InnerMsgModule, AStopWithTheBusGoneHandlesWhatItHoldsWithoutDraining) {
  std::string console;
  std::mutex consoleMu;
  xlog::testing::SetConsoleWriter([&](std::string_view v) {
    std::lock_guard lk(consoleMu);
    console += v;
  });
  const int port = testsvc::FreeLoopbackPort();
  const std::string token = "bus-gone-token";
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  testsvc::ChildProcess nats({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port), "--auth", token});
  auto connect = [&](std::vector<std::string> subjects) {
    for (int i = 0; i < 100; ++i) {
      auto r = MessageQueue3::New(url, token, subjects, kArea);
      if (r.error.empty()) return std::move(r.queue);
      std::this_thread::sleep_for(100ms);
    }
    return std::unique_ptr<MessageQueue3>();
  };
  auto queue = connect({kSubject});
  auto sender = connect({});
  ASSERT_TRUE(queue && sender);

  ostrel::RegisterXlogFuncs();
  auto logic = ostrel::Skeleton::New();
  std::vector<int> handled;
  auto inner = std::make_shared<InnerMsgModule>(*queue, *logic,
                                                [&](const InnerMsg& m) { handled.push_back(m.body().m_test_1().a()); });
  std::promise<void> release, entered;
  auto releaseF = release.get_future().share();
  logic->RegisterChanRPC("hold", [releaseF, &entered] {
    entered.set_value();
    releaseF.wait();
  });
  inner->OnInit();
  ostrel::CloseSig logicClose{1}, innerClose{1};
  std::thread innerThread([&] { inner->Run(innerClose); });
  std::thread logicThread([&] { logic->Run(logicClose); });
  logic->ChanRPCServer->Go("hold");
  entered.get_future().wait();

  constexpr int kCount = 5;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(sender->SendMsg(kSubject, Notice(i)), "");
  for (auto until = std::chrono::steady_clock::now() + 10s;
       logic->Server().ChanCall().Size() < kCount && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(logic->Server().ChanCall().Size(), static_cast<size_t>(kCount));
  nats.Stop();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       queue->Connected() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(queue->Connected());

  logicClose.Push(true);
  release.set_value();
  logicThread.join();
  innerClose.Push(true);
  innerThread.join();
  xlog::testing::SetConsoleWriter(nullptr);

  EXPECT_EQ(handled, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(console.find("stop while the bus is not connected: subscriptions closed undrained"), std::string::npos);
  EXPECT_NE(console.find("closed while the bus is not connected"), std::string::npos);
  EXPECT_EQ(console.find("drain error"), std::string::npos);
}

}  // namespace
