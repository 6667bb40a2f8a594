// The login server's LogicModule: owns the logic thread (connection records,
// bus messages, timers), the client-handler pool, the invite pool, the job
// pool, the cross-server sender and the managers' start and stop.
#pragma once

#include <memory>

#include "ostrel/module.h"
#include "ostrel/skeleton.h"

namespace login_logic {

class LogicModule : public ostrel::Module {
 public:
  LogicModule();
  ~LogicModule() override;
  void OnInit() override;
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override;

  // The call server the gate and the bus receive module post to.
  ostrel::chanrpc::Server* ChanRPC();

 private:
  struct State;
  std::unique_ptr<State> s_;
};


}  // namespace login_logic
