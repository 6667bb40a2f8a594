// InnerMsgModule: empties the bus connection's inbound queue on its own thread
// and posts every message that is not a reply to a blocking request to the
// logic module ("OnInnerServerMsg"), without waiting.
#pragma once

#include "ostrel/chanrpc.h"
#include "ostrel/module.h"

namespace login_inner_mq {

class InnerMsgModule : public ostrel::Module {
 public:
  explicit InnerMsgModule(ostrel::chanrpc::Server* logic) : logic_(logic) {}
  void OnInit() override;
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override {}

 private:
  ostrel::chanrpc::Server* logic_;
};

}  // namespace login_inner_mq
