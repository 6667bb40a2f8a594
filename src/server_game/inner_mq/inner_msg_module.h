// InnerMsgModule: receives the server bus messages of this game server's
// subjects on its own thread and posts each decoded message to the logic
// module ("OnInnerServerMsg"). It touches no game state.
#pragma once

#include "ostrel/chanrpc.h"
#include "ostrel/module.h"

namespace game {

class InnerMsgModule : public ostrel::Module {
 public:
  explicit InnerMsgModule(ostrel::chanrpc::Server* logic) : logic_(logic) {}
  void OnInit() override;
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override {}

 private:
  ostrel::chanrpc::Server* logic_;
};

}  // namespace game
