/*
 * Feeds bus messages to the logic module: OnInit installs the handler and subscribes, then Run
 * drains the queue until the close signal arrives.
 */
#include "server_login/internal/inner_mq/inner_mq.h"

#include <memory>
#include <thread>

#include "server_kit/xlog.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace login_inner_mq {

void InnerMsgModule::OnInit() {
  auto* q = message_queue3::MsgQueueIns();
  q->SetInitData(q->OnReceiveInnerMsg([this](std::unique_ptr<message_queue3::InnerMsg> m) {
    logic_->Go("OnInnerServerMsg", std::shared_ptr<message_queue3::InnerMsg>(std::move(m)));
    return true;
  }));
  if (auto err = q->SubscribeBaseSubjs(); !err.empty()) xlog::Fatal("SubscribeBaseSubjs", err);
}

void InnerMsgModule::Run(ostrel::CloseSig& closeSig) {
  auto* q = message_queue3::MsgQueueIns();
  // ReceiveLoop occupies this thread, so a helper waits for the close signal and stops the loop.
  std::thread stopper([&] {
    closeSig.Pop();
    q->StopReceiveLoop();
  });
  q->ReceiveLoop();
  stopper.join();
  xlog::Info("MessageQueue Listen End to close");
}

}  // namespace login_inner_mq
