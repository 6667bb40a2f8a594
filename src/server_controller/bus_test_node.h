// A program on the bus for controller tests: its queue, its sender with a
// fake real clock, and an inbox the receive function fills; the test thread
// plays its logic thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_services.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/message_queue3/inner_msg_util.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace controllertest {

using namespace std::chrono_literals;
using cross_server_msg_sender::CrossServerMsgSender;
using cross_server_msg_sender::SenderEnv;
using message_queue3::InnerMsg;
using message_queue3::MessageQueue3;

inline constexpr int32_t kArea = 1;
inline constexpr int64_t kTimeout = 1000;

struct Node {
  std::unique_ptr<MessageQueue3> q;
  std::unique_ptr<CrossServerMsgSender> sender;
  int64_t clock = 1'000'000;
  std::mutex mu;
  std::deque<InnerMsg> inbox;

  Node(int32_t type, int32_t id, std::vector<std::string> subjects) {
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
    sender = std::make_unique<CrossServerMsgSender>(type, id, "", q.get(), kTimeout, nullptr, env);
    sender->Update(0);
  }
  // The bus stops delivering before the inbox goes.
  ~Node() {
    if (q) q->Close();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Takes one message off the bus and dispatches it.
  bool DispatchOne(std::chrono::milliseconds max = 5s) {
    const auto until = std::chrono::steady_clock::now() + max;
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

}  // namespace controllertest
