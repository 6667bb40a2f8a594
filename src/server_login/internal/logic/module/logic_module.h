// The login server's LogicModule: owns the logic thread (connection records,
// bus messages, timers), the client-handler pool, the invite pool, the job
// pool, the cross-server sender and the managers' start and stop.
#pragma once

#include <memory>

#include "ostrel/module.h"
#include "ostrel/skeleton.h"
#include "xkit_util/message_queue3/inner_msg_util.h"

namespace cross_server_msg_sender {
class CrossServerMsgSender;
}

namespace login_logic {

class LogicModule : public ostrel::Module {
 public:
  LogicModule();
  ~LogicModule() override;
  void OnInit() override;
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override;

  // The call server the gate posts to.
  ostrel::chanrpc::Server* ChanRPC();
  ostrel::Skeleton& Skeleton();
  // The program's bus sender; logic thread only, after OnInit.
  cross_server_msg_sender::CrossServerMsgSender& Sender();
  // A bus message, on the logic thread: reply callbacks and bus handlers
  // run with RWMutexForAllLogic held exclusively.
  void HandleInnerMsg(const message_queue3::InnerMsg& msg);

 private:
  struct State;
  std::unique_ptr<State> s_;
};


}  // namespace login_logic
