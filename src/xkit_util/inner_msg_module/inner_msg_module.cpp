#include "xkit_util/inner_msg_module/inner_msg_module.h"

#include <chrono>

#include "server_kit/xlog.h"

namespace inner_msg_module {

namespace {
// How long one post waits for room before it looks at the stop flag again.
constexpr std::chrono::milliseconds kPostSlice{50};
constexpr uint64_t kChannelLenEvery = 500;
}  // namespace

InnerMsgModule::InnerMsgModule(message_queue3::MessageQueue3& queue, ostrel::Skeleton& logic, Handler handler,
                               std::string channel_len_text)
    : queue_(queue), logic_(logic), handler_(std::move(handler)), channel_len_text_(std::move(channel_len_text)) {}

void InnerMsgModule::OnInit() {
  logic_.RegisterChanRPC(kOnInnerServerMsg, [this](const std::shared_ptr<InnerMsg>& m) { handler_(*m); });
  logic_.AddCloseHook([this] { StopAndDrain(); });
  queue_.SetInitData(queue_.OnReceiveInnerMsg([this](std::unique_ptr<InnerMsg> m) { return OnReceiveMsg(std::move(m)); }));
  auto err = queue_.SubscribeBaseSubjs();
  if (!err.empty()) xlog::Fatal("InnerMsgModule subscribe error", err);
}

bool InnerMsgModule::OnReceiveMsg(std::unique_ptr<InnerMsg> msg) {
  std::shared_ptr<InnerMsg> m(std::move(msg));
  ostrel::chanrpc::Values args{m};
  for (;;) {
    switch (logic_.Server().TryGoValues(kOnInnerServerMsg, args, kPostSlice)) {
      case ostrel::chanrpc::Server::Post::kTaken:
        return true;
      case ostrel::chanrpc::Server::Post::kNotRegistered:
        return false;
      case ostrel::chanrpc::Server::Post::kFull:
        if (!queue_.Stopping()) continue;
        [[fallthrough]];
      case ostrel::chanrpc::Server::Post::kClosed: {
        std::lock_guard lk(held_mu_);
        held_.push_back(std::move(m));
        return true;
      }
    }
  }
}

void InnerMsgModule::Run(ostrel::CloseSig& closeSig) {
  ostrel::RunBlockingLoop(
      closeSig,
      [this] {
        queue_.ReceiveLoop([this](uint64_t handled) {
          if (handled % kChannelLenEvery == 0)
            xlog::Debug(channel_len_text_, queue_.InboundLen(), "tempIdx:", handled);
        });
      },
      [this] { queue_.StopReceiveLoop(); });
  // Normally the logic module's stop has drained everything already; a
  // message left now has nobody to run it.
  queue_.Close([](std::unique_ptr<InnerMsg> m) {
    xlog::Warn("InnerMsgModule: message after the logic module stopped, dropped:",
               message_queue3::GetInnerProtoName(m.get()).name);
    return true;
  });
  std::vector<std::shared_ptr<InnerMsg>> held;
  {
    std::lock_guard lk(held_mu_);
    held.swap(held_);
  }
  if (!held.empty()) xlog::Warn("InnerMsgModule: messages after the logic module stopped, dropped:", held.size());
  xlog::Info("MessageQueue Listen End to close");
}

void InnerMsgModule::Handle(const InnerMsg& m) {
  try {
    handler_(m);
  } catch (const std::exception& e) {
    xlog::Error("OnInnerServerMsg error", e.what());
  } catch (...) {
    xlog::Error("OnInnerServerMsg error", "unknown");
  }
}

void InnerMsgModule::StopAndDrain() {
  // A post waiting for room gives up and keeps its message; then nothing
  // else takes messages off the bus.
  queue_.StopReceiveLoop();
  // In arrival order: what was posted already, what the loop kept back,
  // then what the bus still holds.
  auto& server = logic_.Server();
  while (auto ci = server.ChanCall().TryPop()) server.Exec(*ci);
  std::vector<std::shared_ptr<InnerMsg>> held;
  {
    std::lock_guard lk(held_mu_);
    held.swap(held_);
  }
  for (const auto& m : held) Handle(*m);
  queue_.StopAndDrain([this](std::unique_ptr<InnerMsg> m) {
    Handle(*m);
    return true;
  });
}

}  // namespace inner_msg_module
