/*
 * Carries bus messages to the logic thread: OnInit installs the callback and then subscribes, and
 * Run keeps the receive loop on a helper thread until the close signal comes.
 */
#include "server_game/inner_mq/inner_msg_module.h"

#include <memory>
#include <thread>

#include "server_kit/xlog.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace game {

void InnerMsgModule::OnInit() {
  auto* q = message_queue3::MsgQueueIns();
  q->SetInitData(q->OnReceiveInnerMsg([logic = logic_](std::unique_ptr<message_queue3::InnerMsg> m) {
    logic->Go("OnInnerServerMsg", std::shared_ptr<message_queue3::InnerMsg>(std::move(m)));
    return true;
  }));
  if (auto err = q->SubscribeBaseSubjs(); !err.empty()) xlog::Fatal("SubscribeBaseSubjs", err);
}

void InnerMsgModule::Run(ostrel::CloseSig& closeSig) {
  auto* q = message_queue3::MsgQueueIns();
  std::thread loop([q] { q->ReceiveLoop(); });
  closeSig.Pop();
  // Must precede the join, which waits for ReceiveLoop to return.
  q->StopReceiveLoop();
  loop.join();
  xlog::Info("MessageQueue Listen End to close");
}

}  // namespace game
