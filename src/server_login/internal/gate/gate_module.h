// GateModule: the client gateway (TCP and WebSocket) routing CSMsg frames to
// the logic module's call server.
#pragma once

#include <memory>

#include "ostrel/chanrpc.h"
#include "ostrel/module.h"
#include "ostrel/network/gate.h"
#include "ostrel/network/processor.h"

namespace login_gate {

class GateModule : public ostrel::Module {
 public:
  explicit GateModule(ostrel::chanrpc::Server* logic);
  void OnInit() override {}
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override {}
  ostrel::gate::Gate& Gate() { return gate_; }

 private:
  ostrel::network::protobuf::Processor processor_;
  ostrel::gate::Gate gate_;
};

}  // namespace login_gate
