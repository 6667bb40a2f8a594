/*
 * Copies the game server's settings into the network gate and binds it to the logic module's call
 * server. The constructor prepares the message processor, OnInit fills in the gate, and Run then
 * hands the gate the close signal.
 */
#include "server_game/gate/gate_module.h"

#include "cs_proto.pb.h"
#include "ostrel/log.h"
#include "server_config/server_config.h"

namespace game {

GateModule::GateModule(ostrel::chanrpc::Server* logic) : logic_(logic) {
  processor_.SetByteOrder(server_config::LittleEndian);
  processor_.Register<net_proto::CSMsg>();
  processor_.SetRouter<net_proto::CSMsg>(logic_);
}

void GateModule::OnInit() {
  const auto& c = server_config::GameServer;
  ostrel::LogDebugF("TCPAddr:  WSAddr:{}", c.WSBindAddr);
  gate_.MaxConnNum = c.MaxConnNum;
  gate_.PendingWriteNum = server_config::PendingWriteNum;
  gate_.MaxMsgLen = server_config::MaxMsgLen;
  gate_.HTTPTimeout = server_config::HTTPTimeout;
  gate_.WSAddr = c.WSBindAddr;
  gate_.CertFile = c.CertFile;
  gate_.KeyFile = c.KeyFile;
  gate_.LenMsgLen = static_cast<int>(server_config::LenMsgLen);
  // Same setting the constructor gave the processor, so the gate and the processor work in one
  // byte order.
  gate_.LittleEndian = server_config::LittleEndian;
  gate_.Processor = &processor_;
  gate_.AgentChanRPC = logic_;
}

void GateModule::Run(ostrel::CloseSig& closeSig) { gate_.Run(closeSig); }

void GateModule::OnDestroy() { gate_.OnDestroy(); }

}  // namespace game
