// Test helper: one program on the test bus (a queue, its sender and an
// inbox); the test thread plays the logic thread and dispatches by hand.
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

namespace game::testbus {

inline constexpr int32_t kArea = 1;
inline constexpr int32_t kGameId = kArea * 65536 + 7;

struct Node {
  // The inbox outlives the queue, whose close drains into it.
  std::mutex mu;
  std::deque<message_queue3::InnerMsg> inbox;
  std::unique_ptr<message_queue3::MessageQueue3> q;
  std::unique_ptr<cross_server_msg_sender::CrossServerMsgSender> sender;

  Node(int32_t type, int32_t id, std::vector<std::string> subjects) {
    const auto& nats = testsvc::Nats();
    auto r = message_queue3::MessageQueue3::New(nats.Url(), nats.token, std::move(subjects), kArea);
    EXPECT_TRUE(r.error.empty()) << r.error;
    q = std::move(r.queue);
    q->SetInitData(q->OnReceiveInnerMsg([this](std::unique_ptr<message_queue3::InnerMsg> m) {
      std::lock_guard lk(mu);
      inbox.push_back(std::move(*m));
      return true;
    }));
    EXPECT_EQ(q->SubscribeBaseSubjs(), "");
    sender = std::make_unique<cross_server_msg_sender::CrossServerMsgSender>(type, id, "", q.get(), 1000);
    sender->Update(0);
  }

  // Takes the next message off the bus, or none within max.
  std::unique_ptr<message_queue3::InnerMsg> Next(
      std::chrono::milliseconds max = std::chrono::milliseconds(3000)) {
    const auto until = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < until) {
      q->ReceiveOne(std::chrono::milliseconds(20));
      std::lock_guard lk(mu);
      if (inbox.empty()) continue;
      auto m = std::make_unique<message_queue3::InnerMsg>(std::move(inbox.front()));
      inbox.pop_front();
      return m;
    }
    return nullptr;
  }
  // Receives one message and dispatches it as the logic thread would.
  bool DispatchOne(std::chrono::milliseconds max = std::chrono::milliseconds(3000)) {
    auto m = Next(max);
    if (!m) return false;
    sender->HandlerServerMsg(*m);
    return true;
  }
};

inline std::vector<std::string> GameSubjects() { return message_queue3::GameSubjects(kArea, kGameId); }
inline std::vector<std::string> LoginSubjects() { return message_queue3::LoginSubjects(kArea, 1); }
inline std::vector<std::string> ControllerSubjects() { return message_queue3::ControllerSubjects(kArea); }

}  // namespace game::testbus
