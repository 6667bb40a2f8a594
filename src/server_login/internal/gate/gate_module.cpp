#include "server_login/internal/gate/gate_module.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>

#include "cs_proto.pb.h"
#include "ostrel/network/io_pool.h"
#include "server_config/server_config.h"
#include "server_kit/xlog.h"

namespace login_gate {

namespace {

// One I/O thread per CPU the program may run on, at most four. The process
// pool counts the machine's CPUs instead: on fewer CPUs the extra threads
// only hand handlers to one another, each hand-over a futex wake-up.
std::size_t GateIoThreadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;  // the pool's own choice
  return std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&set)), 1, 4);
}

ostrel::network::IoPool& GateIoPool() {
  // Never destroyed, as the process pool: the program's maps may still hold
  // agents, and with them sockets of this pool, while statics are torn down.
  static ostrel::network::IoPool& pool = *new ostrel::network::IoPool(GateIoThreadCount());
  return pool;
}

}  // namespace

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
  gate_.Pool = &GateIoPool();
}

void GateModule::Run(ostrel::CloseSig& closeSig) {
  xlog::Debug("conf.Server.TCPAddr: ", gate_.TCPAddr, "wsAddr:", gate_.WSAddr);
  gate_.Run(closeSig);
}

}  // namespace login_gate
