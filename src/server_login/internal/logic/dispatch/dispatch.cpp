#include "server_login/internal/logic/dispatch/dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "cfg/error_code.h"
#include "proto_data/body_cases.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/log_limit.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/msg_mgr/msg_mgr.h"
#include "xkit_util/log_redact/log_redact.h"
#include "xkit_util/wechat_sender/wechat_sender.h"

namespace dispatch {

void RegisterRunOnLogic(ostrel::chanrpc::Server& server) {
  server.Register(kRunOnLogic, [](ostrel::chanrpc::Values& a) {
    std::any_cast<std::function<void()>&>(a.at(0))();
  });
}

bool PostToLogic(ostrel::chanrpc::Server& server, std::string_view what, std::function<void()> f) {
  ostrel::chanrpc::Values args;
  args.emplace_back(std::move(f));
  const auto r = server.TryGoValues(kRunOnLogic, args, std::chrono::milliseconds(0));
  if (r == ostrel::chanrpc::Server::Post::kTaken) return true;
  xlog::Warn("logic queue full or closed, not posted:", what);
  return false;
}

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
                                     logName, msg_mgr::ClientLogText(*msg)));
    return;
  }
  ctx.SetSequence(seq);
  const auto begin = std::chrono::steady_clock::now();
  ctx.SetLastMsgProtoName(logName);

  const proto_data::BodyCase* c = proto_data::ChosenCase(msg->body());
  if (c == nullptr) {
    // A client's message without a body: its fault, not the operators'.
    xlog::WarnLimitedF("handleMsg error {} {}", msg_mgr::ClientLogText(*msg),
                       msg_mgr::GetAgentDesc(agent.get(), true));
    msg_mgr::SendErrorMsg("handleMsg", seq, agent.get(), cfg::E_550);
    return;
  }
  const bool logged = !msg_mgr::IsIgnoredLogName(logName);
  if (logged) {
    const int64_t now = time_util::Now();
    xlog::Debug("[HandleBegin]", c->type_name, msg_mgr::GetAgentDesc(agent.get(), true), "Seq:", seq,
                "Timestamp:", msg->head().timestamp(), "lag:", now - msg->head().timestamp(),
                dataLen <= log_redact::kMaxClientLogText ? msg_mgr::RedactedText(msg->body())
                                : fmt::format("Body(hide): {}", dataLen));
  }
  const ClientHandler* h = table_.Find(*msg);
  if (h == nullptr) {
    // Any client can send these, as large and as often as it likes.
    xlog::WarnLimitedF("handleMsg not handle {} {}", c->type_name, msg_mgr::ClientLogText(*msg));
    return;
  }
  Submit(seq, logName, agent, [h, msg, agent, logName, logged, begin] {
    (*h)(*msg, agent);
    if (logged) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
      xlog::DebugF("[HandleEnd]:{} uuid:{} IP:{} ms:{} us:{}", logName,
                   msg_mgr::GetAgentDesc(agent.get(), false), agent->RealRemoteAddr(), us / 1000, us);
    }
  });
}

void Dispatcher::Submit(uint32_t seq, const std::string& logName, const AgentPtr& agent,
                        std::function<void()> handler) {
  const bool taken = pool_.TrySubmit([handler = std::move(handler)] {
    std::shared_lock lk(server_login_mutex::RWMutexForAllLogic());
    handler();
  });
  if (!taken) {
    xlog::Warn("client handler pool full, request refused", logName,
               msg_mgr::GetAgentDesc(agent.get(), true));
    msg_mgr::SendErrorMsg(logName, seq, agent.get(), cfg::E_500);
  }
}

bool Dispatcher::TakePausePlace(const AgentPtr& agent, const std::string& ip) {
  if (agent->IsClosed()) return false;
  const uint64_t id = agent->Id();
  {
    std::lock_guard lk(pause_mu_);
    ConnPaused& conn = paused_by_conn_[id];
    int& addr = paused_by_addr_[ip];
    if (conn.paused < hooks_.maxPausedPerConnection && addr < hooks_.maxPausedPerAddress) {
      ++conn.paused;
      ++addr;
      return true;
    }
    if (addr == 0) paused_by_addr_.erase(ip);
    // The entry stays until the close has run, so that the close is asked once.
    if (std::exchange(conn.closing, true)) return false;
  }
  // Closed on the logic thread, which owns the connection's bookkeeping.
  auto close = [this, agent, id] {
    if (hooks_.destroyAgent) hooks_.destroyAgent(agent);
    ForgetClosed(id);
  };
  if (!hooks_.after || !hooks_.after(std::chrono::milliseconds(0), std::move(close))) ForgetClosed(id);
  return false;
}

void Dispatcher::ForgetClosed(uint64_t agentId) {
  std::lock_guard lk(pause_mu_);
  if (auto it = paused_by_conn_.find(agentId); it != paused_by_conn_.end() && it->second.paused <= 0) {
    paused_by_conn_.erase(it);
  }
}

void Dispatcher::FreePausePlace(uint64_t agentId, const std::string& ip) {
  std::lock_guard lk(pause_mu_);
  if (auto it = paused_by_conn_.find(agentId); it != paused_by_conn_.end() && --it->second.paused <= 0) {
    paused_by_conn_.erase(it);
  }
  if (auto it = paused_by_addr_.find(ip); it != paused_by_addr_.end() && --it->second <= 0) {
    paused_by_addr_.erase(it);
  }
}

void Dispatcher::ContinueAfter(std::chrono::milliseconds pause, uint32_t seq, std::string logName,
                               const AgentPtr& agent, std::function<void()> rest) {
  if (!hooks_.after) {
    rest();
    return;
  }
  std::string ip = agent->RealRemoteIp();
  if (!TakePausePlace(agent, ip)) {
    // A flooder comes back as fast as it sends: one line a minute.
    xlog::WarnLimitedF("too many paused requests of one connection or address, request refused {} {}", logName,
                       msg_mgr::GetAgentDesc(agent.get(), true));
    msg_mgr::SendErrorMsg(logName, seq, agent.get(), cfg::E_510);
    return;
  }
  if (paused_.fetch_add(1) >= hooks_.maxPaused) {
    paused_.fetch_sub(1);
    FreePausePlace(agent->Id(), ip);
    xlog::WarnLimitedF("too many paused requests, request refused {} {}", logName,
                       msg_mgr::GetAgentDesc(agent.get(), true));
    msg_mgr::SendErrorMsg(logName, seq, agent.get(), cfg::E_500);
    return;
  }
  auto resume = [this, seq, logName, agent, ip, rest = std::move(rest)]() mutable {
    paused_.fetch_sub(1);
    FreePausePlace(agent->Id(), ip);
    Submit(seq, logName, agent, std::move(rest));
  };
  if (!hooks_.after(pause, std::move(resume))) {
    paused_.fetch_sub(1);
    FreePausePlace(agent->Id(), ip);
    xlog::WarnLimitedF("pause not scheduled, request refused {} {}", logName, msg_mgr::GetAgentDesc(agent.get(), true));
    msg_mgr::SendErrorMsg(logName, seq, agent.get(), cfg::E_500);
  }
}

void Dispatcher::HashThen(uint32_t seq, std::string logName, const AgentPtr& agent, std::function<void()> work,
                          std::function<void()> rest) {
  if (!hooks_.runHash) {
    work();
    rest();
    return;
  }
  auto job = [this, seq, logName, agent, work = std::move(work), rest = std::move(rest)]() mutable {
    work();
    Submit(seq, logName, agent, std::move(rest));
  };
  if (!hooks_.runHash(std::move(job))) {
    xlog::Warn("hashing workers full, request refused", logName, msg_mgr::GetAgentDesc(agent.get(), true));
    msg_mgr::SendErrorMsg(logName, seq, agent.get(), cfg::E_500);
  }
}

void Dispatcher::AddAgentError(const AgentPtr& agent, const std::string& error) {
  auto& ctx = agent->GetAgentContext();
  const int32_t count = ctx.ErrorCount() + 1;
  ctx.SetErrorCount(count);
  // Client-caused: a warning, not an operator alert.
  if (count > 3) {
    xlog::WarnLimitedF("agent error & Destroy Agent {} {}", error, msg_mgr::GetAgentDesc(agent.get(), true));
    if (hooks_.destroyAgent) hooks_.destroyAgent(agent);
  } else {
    xlog::WarnLimitedF("Agent error {} {}", error, msg_mgr::GetAgentDesc(agent.get(), true));
  }
  if (error.find("seq repeat!") != std::string::npos && !env::IsDev()) {
    const std::string robot =
        server_config::LogicConfig.GetWechatRobotIdByServerLoginId(env::GetServerLoginId());
    // A client repeats sequences at will: one alert a minute at most.
    wechat_sender::SendFromSite(
        "login.seqRepeat", robot, fmt::format("大区: {} 有玩家尝试作弊\n{}\n", env::GetServerLoginId(),
                           msg_mgr::GetAgentDesc(agent.get(), true)) +
                   fmt::format("发送协议: {}", ctx.CurrentMsgProtoName()));
  }
}

}  // namespace dispatch
