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
    skeleton_->RegisterChanRPC("NewAgent", [](ostrel::chanrpc::Values&) {});
    skeleton_->RegisterChanRPC("CloseAgent", [](ostrel::chanrpc::Values&) {});
    skeleton_->RegisterChanRPC(ostrel::chanrpc::TypeId<net_proto::CSMsg>(),
                               [](ostrel::chanrpc::Values& a) {
                                 auto msg = std::any_cast<std::shared_ptr<net_proto::CSMsg>>(a[1]);
                                 std::any_cast<AgentPtr>(a[2])->WriteMsg(*msg);
                               });
  }
  void Run(ostrel::CloseSig& closeSig) override { skeleton_->Run(closeSig); }
  void OnDestroy() override {}
  ostrel::chanrpc::Server* server() { return skeleton_->ChanRPCServer.get(); }

 private:
  std::unique_ptr<ostrel::Skeleton> skeleton_;
};

class GateModule : public ostrel::Module {
 public:
  GateModule(std::string ws, std::string tcp, ostrel::chanrpc::Server* logic) {
    processor_.Register<net_proto::CSMsg>();
    processor_.SetRouter<net_proto::CSMsg>(logic);
    gate_.MaxConnNum = 100000;
    gate_.PendingWriteNum = 2000;
    gate_.MaxMsgLen = ostrel::network::kMaxMsgLen;
    gate_.HTTPTimeout = std::chrono::seconds(10);
    gate_.WSAddr = std::move(ws);
    gate_.TCPAddr = std::move(tcp);
    gate_.LenMsgLen = 4;
    gate_.LittleEndian = true;
    gate_.Processor = &processor_;
    gate_.AgentChanRPC = logic;
  }
  void OnInit() override {}
  void Run(ostrel::CloseSig& closeSig) override { gate_.Run(closeSig); }
  void OnDestroy() override { gate_.OnDestroy(); }

 private:
  ostrel::network::protobuf::Processor processor_;
  ostrel::gate::Gate gate_;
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
  auto gate = std::make_shared<GateModule>(argv[1], argc > 2 ? argv[2] : "", logic->server());
  ostrel::Run({ostrel::NewModuleStruct("LogicModule", logic),
               ostrel::NewModuleStruct("GateModule", gate)});
  return 0;
}
