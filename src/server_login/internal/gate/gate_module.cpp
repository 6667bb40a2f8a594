#include "server_login/internal/gate/gate_module.h"

#include <fmt/format.h>

#include "cs_proto.pb.h"
#include "server_config/server_config.h"
#include "server_kit/xlog.h"

namespace login_gate {

GateModule::GateModule(ostrel::chanrpc::Server* logic) {
  processor_.SetByteOrder(server_config::LittleEndian);
  processor_.Register<net_proto::CSMsg>();
  processor_.SetRouter<net_proto::CSMsg>(logic);
  const auto& c = server_config::LoginServer;
  gate_.MaxConnNum = c.MaxConnNum;
  gate_.PendingWriteNum = server_config::PendingWriteNum;
  gate_.MaxMsgLen = server_config::MaxMsgLen;
  gate_.Processor = &processor_;
  gate_.AgentChanRPC = logic;
  if (c.ServerLoginWSPort != 0) gate_.WSAddr = fmt::format("0.0.0.0:{}", c.ServerLoginWSPort);
  if (c.ServerLoginTcpPort != 0) gate_.TCPAddr = fmt::format("0.0.0.0:{}", c.ServerLoginTcpPort);
  gate_.HTTPTimeout = server_config::HTTPTimeout;
  gate_.CertFile = c.CertFile;
  gate_.KeyFile = c.KeyFile;
  gate_.LenMsgLen = static_cast<int>(server_config::LenMsgLen);
  gate_.LittleEndian = server_config::LittleEndian;
  gate_.TrustedProxies = server_config::LogicConfig.TrustedProxies;
}

void GateModule::Run(ostrel::CloseSig& closeSig) {
  xlog::Debug("conf.Server.TCPAddr: ", gate_.TCPAddr, "wsAddr:", gate_.WSAddr);
  gate_.Run(closeSig);
}

}  // namespace login_gate
