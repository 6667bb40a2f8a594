// A program's end of the bus for handler tests: a queue on the test NATS
// server, its own cross-server sender, and an inbox filled by the receive
// function. The test thread plays the logic thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_services.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace inner_msg::testing {

using namespace std::chrono_literals;

struct BusNode {
  std::unique_ptr<message_queue3::MessageQueue3> q;
  std::unique_ptr<cross_server_msg_sender::CrossServerMsgSender> sender;
  std::mutex mu;
  std::deque<message_queue3::InnerMsg> inbox;

  // `realMs`: the sender's clock for time-outs; the real clock when unset.
  BusNode(int32_t area, int32_t type, int32_t idInType, std::vector<std::string> subjects,
          std::function<int64_t()> realMs = nullptr) {
    const auto& nats = testsvc::Nats();
    auto r = message_queue3::MessageQueue3::New(nats.Url(), nats.token, std::move(subjects), area);
    EXPECT_TRUE(r.error.empty()) << r.error;
    q = std::move(r.queue);
    q->SetInitData(q->OnReceiveInnerMsg([this](std::unique_ptr<message_queue3::InnerMsg> m) {
      std::lock_guard lk(mu);
      inbox.push_back(std::move(*m));
      return true;
    }));
    EXPECT_EQ(q->SubscribeBaseSubjs(), "");
    auto env = cross_server_msg_sender::SenderEnv::Default();
    if (realMs) env.real_ms = std::move(realMs);
    sender = std::make_unique<cross_server_msg_sender::CrossServerMsgSender>(type, idInType, "", q.get(), 2000,
                                                                             nullptr, std::move(env));
    sender->Update(0);
  }
  // The bus stops delivering before the inbox goes.
  ~BusNode() {
    if (q) q->Close();
  }

  // The next message received, or none within max.
  std::optional<message_queue3::InnerMsg> Receive(std::chrono::milliseconds max = 5s) {
    const auto until = std::chrono::steady_clock::now() + max;
    do {
      {
        std::lock_guard lk(mu);
        if (!inbox.empty()) {
          auto m = std::move(inbox.front());
          inbox.pop_front();
          return m;
        }
      }
      q->ReceiveOne(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // Receives one message and hands it to the sender's dispatch.
  bool DispatchOne(std::chrono::milliseconds max = 5s) {
    auto m = Receive(max);
    if (!m) return false;
    sender->HandlerServerMsg(*m);
    return true;
  }

  // Everything received until nothing more arrives for `quiet`.
  std::vector<message_queue3::InnerMsg> Drain(std::chrono::milliseconds quiet = 150ms) {
    std::vector<message_queue3::InnerMsg> out;
    while (auto m = Receive(quiet)) out.push_back(std::move(*m));
    return out;
  }
};

}  // namespace inner_msg::testing
