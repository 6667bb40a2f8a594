// Echo program on the full gate path: frames are decoded and checked, each
// CSMsg goes through the logic module's queue and thread, and the logic module
// answers with the same message.
//
//   gate_echo <ws host:port> [tcp host:port]     (stop with Ctrl-C)
#include <cstdio>
#include <memory>
#include <string>

#include "cs_proto.pb.h"
#include "ostrel/log.h"
#include "ostrel/module.h"
#include "ostrel/network/gate.h"
#include "ostrel/skeleton.h"

namespace {

using AgentPtr = std::shared_ptr<ostrel::gate::Agent>;

class EchoLogic : public ostrel::Module {
 public:
  EchoLogic() : skeleton_(ostrel::Skeleton::New()) {}
  void OnInit() override {
    auto& s = skeleton_->Server();
    ostrel::gate::RegisterNewAgent(s, [](AgentPtr) {});
    ostrel::gate::RegisterCloseAgent(s, [](AgentPtr) {});
    ostrel::gate::RegisterMsgHandler<net_proto::CSMsg>(
        s, [](std::size_t, std::shared_ptr<net_proto::CSMsg> msg, AgentPtr agent) {
          agent->WriteMsg(*msg);
        });
  }
  void Run(ostrel::CloseSig& closeSig) override { skeleton_->Run(closeSig); }
  void OnDestroy() override {}
  ostrel::chanrpc::Server* server() { return skeleton_->ChanRPCServer.get(); }

 private:
  std::unique_ptr<ostrel::Skeleton> skeleton_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ws host:port> [tcp host:port]\n", argv[0]);
    return 2;
  }
  ostrel::BlockStopSignals();
  ostrel::RegisterXlogFuncs();
  auto logic = std::make_shared<EchoLogic>();
  // The gate runs as a module of its own, as the programs run it.
  ostrel::network::protobuf::Processor processor;
  processor.Register<net_proto::CSMsg>();
  processor.SetRouter<net_proto::CSMsg>(logic->server());
  auto gate = std::make_shared<ostrel::gate::Gate>();
  gate->MaxConnNum = 100000;
  gate->PendingWriteNum = 2000;
  gate->MaxMsgLen = ostrel::network::kMaxMsgLen;
  gate->HTTPTimeout = std::chrono::seconds(10);
  gate->WSAddr = argv[1];
  gate->TCPAddr = argc > 2 ? argv[2] : "";
  gate->LenMsgLen = 4;
  gate->LittleEndian = true;
  gate->Processor = &processor;
  gate->AgentChanRPC = logic->server();
  ostrel::Run({ostrel::NewModuleStruct("LogicModule", logic),
               ostrel::NewModuleStruct("GateModule", gate)});
  return 0;
}
