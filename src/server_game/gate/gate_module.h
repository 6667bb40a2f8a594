// GateModule: the client gate of the game server, WebSocket only. Decoded
// CSMsg requests and the NewAgent / CloseAgent calls go to the logic
// module's call server.
#pragma once

#include <memory>

#include "ostrel/chanrpc.h"
#include "ostrel/module.h"
#include "ostrel/network/gate.h"
#include "ostrel/network/processor.h"

namespace game {

class GateModule : public ostrel::Module {
 public:
  explicit GateModule(ostrel::chanrpc::Server* logic);
  void OnInit() override;
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override;

  ostrel::gate::Gate& gate() { return gate_; }

 private:
  ostrel::chanrpc::Server* logic_;
  ostrel::network::protobuf::Processor processor_;
  ostrel::gate::Gate gate_;
};

}  // namespace game
