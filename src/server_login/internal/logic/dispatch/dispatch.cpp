#include "server_login/internal/logic/dispatch/dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "proto_data/body_cases.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/msg_mgr/msg_mgr.h"
#include "xkit_util/wechat_sender/wechat_sender.h"

namespace dispatch {

bool AcceptSequence(uint32_t last, uint32_t seq) {
  if (seq == last) return false;
  if (seq < last && seq != 1) return false;
  return true;
}

void HandlerTable::Register(std::string_view typeName, ClientHandler h) {
  const proto_data::BodyCase* c = proto_data::ClientBodyCases().ByTypeName(typeName);
  if (typeName.substr(0, 2) != "CS" || c == nullptr) {
    xlog::Fatal("RegisterHandle error, need CS msg", typeName);
  }
  by_case_[c->number] = std::move(h);
}

const ClientHandler* HandlerTable::Find(const net_proto::CSMsg& msg) const {
  const proto_data::BodyCase* c = proto_data::ChosenCase(msg.body());
  if (c == nullptr) return nullptr;
  auto it = by_case_.find(c->number);
  return it == by_case_.end() ? nullptr : &it->second;
}

void Dispatcher::HandleMsg(std::size_t dataLen, const std::shared_ptr<net_proto::CSMsg>& msg,
                           const AgentPtr& agent) {
  auto& ctx = agent->GetAgentContext();
  const uint32_t last = ctx.Sequence();
  const uint32_t seq = msg->head().sequence();
  const std::string logName = msg_mgr::LogNameOf(*msg);
  ctx.SetCurrentMsgProtoName(logName);
  if (!AcceptSequence(last, seq)) {
    AddAgentError(agent, fmt::format("seq repeat! seq: {}=>{} lastProtoName:{} , msg:{}", last, seq,
                                     logName, msg_mgr::RedactedText(*msg)));
    return;
  }
  ctx.SetSequence(seq);
  const auto begin = std::chrono::steady_clock::now();
  ctx.SetLastMsgProtoName(logName);

  const proto_data::BodyCase* c = proto_data::ChosenCase(msg->body());
  if (c == nullptr) {
    xlog::Error("handleMsg error", msg_mgr::RedactedText(*msg), msg_mgr::GetAgentDesc(agent.get(), true));
    msg_mgr::SendErrorMsg("handleMsg", seq, agent.get(), 9000550);
    return;
  }
  const bool logged = !msg_mgr::IsIgnoredLogName(logName);
  if (logged) {
    const int64_t now = time_util::Now();
    xlog::Debug("[HandleBegin]", c->type_name, msg_mgr::GetAgentDesc(agent.get(), true), "Seq:", seq,
                "Timestamp:", msg->head().timestamp(), "lag:", now - msg->head().timestamp(),
                dataLen <= 2048 ? msg_mgr::RedactedText(msg->body())
                                : fmt::format("Body(hide): {}", dataLen));
  }
  const ClientHandler* h = table_.Find(*msg);
  if (h == nullptr) {
    xlog::WarnF("handleMsg not handle {} {}", c->type_name, msg_mgr::RedactedText(*msg));
    return;
  }
  const bool pause = hooks_.pausesBeforeLock && hooks_.pausesBeforeLock(*msg);
  pool_.Submit([h, msg, agent, logName, logged, begin, pause, wait = hooks_.pause] {
    // The request's own pause comes before the lock: holding it shared while
    // sleeping would stall every bus message behind a writer-preferring lock.
    if (pause) std::this_thread::sleep_for(wait);
    {
      std::shared_lock lk(server_login_mutex::RWMutexForAllLogic());
      (*h)(*msg, agent);
    }
    if (logged) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
      xlog::DebugF("[HandleEnd]:{} uuid:{} IP:{} ms:{} us:{}", logName,
                   msg_mgr::GetAgentDesc(agent.get(), false), agent->RealRemoteAddr(), us / 1000, us);
    }
  });
}

void Dispatcher::AddAgentError(const AgentPtr& agent, const std::string& error) {
  auto& ctx = agent->GetAgentContext();
  const int32_t count = ctx.ErrorCount() + 1;
  ctx.SetErrorCount(count);
  // Client-caused: a warning, not an operator alert.
  if (count > 3) {
    xlog::Warn("agent error & Destroy Agent", error, msg_mgr::GetAgentDesc(agent.get(), true));
    if (hooks_.destroyAgent) hooks_.destroyAgent(agent);
  } else {
    xlog::Warn("Agent error", error, msg_mgr::GetAgentDesc(agent.get(), true));
  }
  if (error.find("seq repeat!") != std::string::npos && !env::IsDev()) {
    const std::string robot =
        server_config::LogicConfig.GetWechatRobotIdByServerLoginId(env::GetServerLoginId());
    wechat_sender::SendToDruxWeChatRobot(
        robot, fmt::format("大区: {} 有玩家尝试作弊\n{}\n", env::GetServerLoginId(),
                           msg_mgr::GetAgentDesc(agent.get(), true)) +
                   fmt::format("发送协议: {}", ctx.CurrentMsgProtoName()));
  }
}

}  // namespace dispatch
