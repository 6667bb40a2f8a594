/*
 * Wires the login server together and runs its logic thread: OnInit builds the pools, the bus
 * sender, the client dispatcher and the sign-in hooks, and Run then drives the skeleton. Client
 * messages arrive as calls on the logic thread and go to the dispatcher, whose table names the
 * handler; work that belongs to the logic thread comes back from the workers through PostToLogic.
 * The sender, the pools and the dispatcher exist only after OnInit, so Sender and HandleInnerMsg
 * need it first. OnDestroy stops the pools in the order in which they feed each other.
 */
#include "server_login/internal/logic/module/logic_module.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "cfg/error_code.h"
#include "ostrel/network/frame.h"
#include "server_common_data/login_records.h"
#include "server_common_data/records_bson.h"
#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/area_ops/area_ops.h"
#include "server_login/internal/logic/dispatch/client_basics.h"
#include "server_login/internal/logic/dispatch/dispatch.h"
#include "server_login/internal/logic/inner_handlers/inner_handlers.h"
#include "server_login/internal/logic/inner_msg/inner_msg.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "server_login/internal/logic/server_list/server_list.h"
#include "server_login/internal/logic/signin/signin.h"
#include "server_login/internal/logic/struct_data/struct_data.h"
#include "server_login/internal/msg_mgr/msg_mgr.h"
#include "server_login/internal/server_login_mutex/server_login_mutex.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/message_queue3/message_queue3.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/worker/worker_mgr.h"

namespace login_logic {

using login_data::AgentPtr;

namespace {

}  // namespace

// Members are destroyed from the bottom up, so a member may use those declared above it: the
// dispatcher is built on pkgHandlerPool, and the skeleton, whose call server the hooks post to,
// goes last.
struct LogicModule::State {
  std::unique_ptr<ostrel::Skeleton> skeleton = ostrel::Skeleton::New(
      server_config::ChanRPCLen, server_config::GoLen, server_config::TimerDispatcherLen,
      server_config::AsyncCallLen);
  std::unique_ptr<server_login_mutex::WorkerPool> pkgHandlerPool;
  std::unique_ptr<worker::WorkerMgr> redisOpPool;
  std::unique_ptr<worker::WorkerMgr> jobPool;
  std::unique_ptr<cross_server_msg_sender::CrossServerMsgSender> sender;
  std::unique_ptr<storage_mgr::RedisClient> inviteRedis;
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
  // Password hashes, off the client workers; declared after the dispatcher,
  // which its tasks hand their rest to, so that it stops first.
  std::unique_ptr<server_login_mutex::WorkerPool> hashPool;
  std::chrono::steady_clock::time_point lastSecond{}, lastSenderUpdate{};
  // Real-clock reading of the last sender tick; 0 means there is no earlier reading to take a
  // difference from.
  int64_t lastSenderMs = 0;

  // The description is logged before the logout changes the connection's user. Because the last
  // step deletes from AgentMap, this must not be called from inside a walk over that map.
  void DestroyAgent(const AgentPtr& agent) {
    xlog::Info("DestroyAgent", msg_mgr::GetAgentDesc(agent.get(), true));
    signin::UserLogout(*agent);
    agent->Destroy();
    login_data::AgentMap().Del(agent->Id());
  }

  void HeartbeatSweep() {
    const int64_t now = dispatch::HeartbeatNowSecond();
    // An interval of 10 seconds and a count of 3 give a limit of 30 seconds. The cast makes the
    // product 64 bits wide.
    const int64_t limit = static_cast<int64_t>(server_config::LogicConfig.HeartBeatIntervalSecond) *
                          server_config::LogicConfig.HeartBeatCount;
    // The walk holds the map's read lock, and DestroyAgent deletes from the same map, so expired
    // connections are collected first and destroyed once the lock is released.
    std::vector<AgentPtr> expired;
    login_data::AgentMap().RLockRange([&](const auto&, const login_data::AgentInfo& info) {
      if (dispatch::IsHeartbeatExpired(now, info.LastPingSecond->load(), limit)) {
        xlog::Info("User Timeout", info.agent->RealRemoteAddr());
        expired.push_back(info.agent);
      }
    });
    for (const auto& a : expired) DestroyAgent(a);
  }
};

LogicModule::LogicModule() : s_(std::make_unique<State>()) {}
LogicModule::~LogicModule() = default;

// The skeleton is made with State in the constructor, so this pointer is valid before OnInit. The
// module keeps ownership.
ostrel::chanrpc::Server* LogicModule::ChanRPC() { return s_->skeleton->ChanRPCServer.get(); }
ostrel::Skeleton& LogicModule::Skeleton() { return *s_->skeleton; }
cross_server_msg_sender::CrossServerMsgSender& LogicModule::Sender() { return *s_->sender; }

void LogicModule::HandleInnerMsg(const message_queue3::InnerMsg& msg) {
  // Bus handlers replace shared state: no client handler may run meanwhile.
  std::unique_lock lk(server_login_mutex::RWMutexForAllLogic());
  s_->sender->HandlerServerMsg(msg);
}

void SetLogicHandOvers(signin::Hooks& hooks, ostrel::chanrpc::Server& rpc, InviteeSend sendInvitee,
                       AgentErrorAdd addAgentError) {
  // The hook keeps a reference to rpc, so the call server must outlive it. The posted task takes
  // its own copies of send and the arguments, because the worker may have returned by the time it
  // runs.
  hooks.notifyNewInvitee = [&rpc, send = std::move(sendInvitee)](int32_t gameServerId, uint64_t inviterGameUuid,
                                                                 uint64_t invitee) {
    const bool posted = dispatch::PostToLogic(rpc, "SyncOnNewInviteeEvent",
                                              [send, gameServerId, inviterGameUuid, invitee] {
                                                send(gameServerId, inviterGameUuid, invitee);
                                              });
    if (!posted) xlog::Warn("SyncOnNewInviteeEvent not sent", gameServerId, inviterGameUuid, invitee);
  };
  // The task holds its own AgentPtr and text, so both are still there when the logic thread gets
  // to it.
  hooks.addAgentError = [&rpc, add = std::move(addAgentError)](const AgentPtr& a, const std::string& e) {
    dispatch::PostToLogic(rpc, "AddAgentError", [add, a, e] { add(a, e); });
  };
}

void LogicModule::OnInit() {
  State& s = *s_;
  // Made before the dispatcher, which receives a reference to it further down.
  s.pkgHandlerPool = std::make_unique<server_login_mutex::WorkerPool>(
      "PkgHandlerPool", server_login_mutex::kPkgHandlerWorkers, server_login_mutex::kPkgHandlerQueue);
  s.redisOpPool = std::make_unique<worker::WorkerMgr>(1000, server_login_mutex::kRedisOpWorkers);
  s.redisOpPool->SetAddJobForce(true);

  // Maps message names to handlers. Registration has to be complete before the table is moved into
  // the dispatcher.
  dispatch::HandlerTable table;
  table.Register("CSPing", dispatch::HandlePing);
  table.Register("CSTestReq", dispatch::HandleTestReq);
  table.Register("CSFirstPkgReq", dispatch::HandleFirstPak);
  table.Register("CSRegistByAccountReq", signin::HandleRegister);
  table.Register("CSGetNonceReq", signin::HandleGetNonce);
  table.Register("CSLoginReq", signin::HandleLogin);
  table.Register("CSSelectServerReq", mgr_server::HandleSelectServer);
  table.Register("CSGetLoginAnnouncementsReq", mgr_server::HandleGetLoginAnnouncements);
  dispatch::Hooks dh;
  // These lambdas capture this and look up s_ when they are called, so they may use parts that
  // OnInit creates later.
  dh.destroyAgent = [this](const AgentPtr& a) { s_->DestroyAgent(a); };
  // Pauses run on the logic thread's real-clock timers; the hand-over never
  // waits, since it is made from workers under the shared lock.
  dh.after = [this](std::chrono::milliseconds d, std::function<void()> f) {
    return dispatch::PostToLogic(*s_->skeleton->ChanRPCServer, "request pause",
                                 [this, d, f = std::move(f)]() mutable { s_->skeleton->AfterFunc(d, std::move(f)); });
  };
  s.hashPool = std::make_unique<server_login_mutex::WorkerPool>(
      "PasswordHashPool", server_login_mutex::PasswordHashWorkers(), server_login_mutex::kPasswordHashQueue);
  // The result of TrySubmit goes back to the dispatcher, which thereby learns whether the pool
  // took the hash.
  dh.runHash = [this](std::function<void()> f) { return s_->hashPool->TrySubmit(std::move(f)); };
  s.dispatcher = std::make_unique<dispatch::Dispatcher>(std::move(table), *s.pkgHandlerPool, std::move(dh));

  s.jobPool = std::make_unique<worker::WorkerMgr>(100, 3);

  const auto& logic = server_config::LogicConfig;
  // A timeout setting of zero or below falls back to 5000 ms: 0 gives 5000, while 3000 stays 3000.
  s.sender = std::make_unique<cross_server_msg_sender::CrossServerMsgSender>(
      common_struct_data::E_ServerType::Login, server_config::LoginServer.LoginIdx, "",
      message_queue3::MsgQueueIns(),
      logic.DefaultCrossMsgTimeoutMillisecondShort > 0 ? logic.DefaultCrossMsgTimeoutMillisecondShort : 5000);
  {
    // Bus handlers, each under its row of the sender table; the registrar
    // lives only for the start.
    inner_msg::Hooks innerHooks;
    innerHooks.destroyAgent = [this](const AgentPtr& a) { s_->DestroyAgent(a); };
    inner_msg::Registrar reg(*s.sender, std::move(innerHooks));
    inner_handlers::RegisterHandlers(reg);
    area_ops::RegisterHandlers(reg);
    // The registrar holds the registration error, so one check after both calls covers the two
    // sets of handlers.
    if (!reg.Error().empty()) xlog::Fatal("register bus handlers: ", reg.Error());
  }

  auto& sk = *s.skeleton;
  ostrel::gate::RegisterNewAgent(*sk.ChanRPCServer, [](AgentPtr agent) {
    // The ping time starts at the present second; starting at 0 would let the next sweep take a
    // new connection for an expired one. The atomic is shared, so copies of the AgentInfo see the
    // same value.
    login_data::AgentInfo info{agent, std::make_shared<std::atomic<int64_t>>(dispatch::HeartbeatNowSecond())};
    login_data::AgentMap().Set(agent->Id(), info);
    xlog::Debug("rpcNewAgent total Agent Count", login_data::AgentMap().Len(),
                msg_mgr::GetAgentDesc(agent.get(), true), "RemoteAddr: ", agent->RemoteAddr());
  });
  // The same logout and removal as in DestroyAgent, without Destroy, for a connection that the
  // gate reports as closed.
  ostrel::gate::RegisterCloseAgent(*sk.ChanRPCServer, [](AgentPtr agent) {
    signin::UserLogout(*agent);
    login_data::AgentMap().Del(agent->Id());
    xlog::Debug("rpcCloseAgent total Agent Count", login_data::AgentMap().Len(), "UserMap Count:",
                login_data::OnlineUsersMap().Len(), msg_mgr::GetAgentDesc(agent.get(), true),
                agent->RemoteAddr());
  });
  dispatch::RegisterRunOnLogic(*sk.ChanRPCServer);
  ostrel::gate::RegisterMsgHandler<net_proto::CSMsg>(
      *sk.ChanRPCServer, [this](std::size_t len, std::shared_ptr<net_proto::CSMsg> msg, AgentPtr agent) {
        s_->dispatcher->HandleMsg(len, msg, agent);
      });
  sk.RegisterCommand("echo", "echo user inputs", [](const std::vector<std::string>& args) {
    return fmt::format("{}", fmt::join(args, " "));
  });

  // Managers in order: GlobalMgr (its version record is read by main before the
  // start is reported), ServerMgr (registry), UserMgr.
  if (auto err = mgr_server::RefreshFromDB(); !err.empty()) xlog::Fatal("Server Cache ", err);
  const auto& login = server_config::LoginServer;
  s.inviteRedis = storage_mgr::CreateRedisClient(login.RedisAddress, login.RedisPassword, 3, true);

  signin::Hooks hooks;
  ostrel::chanrpc::Server* rpc = sk.ChanRPCServer.get();
  // Workers call these under the shared lock: they hand over to the logic
  // thread without waiting (see PostToLogic).
  SetLogicHandOvers(
      hooks, *rpc,
      [this](int32_t gameServerId, uint64_t inviterGameUuid, uint64_t invitee) {
        inner_handlers::SendNewInviteeUntilAnswered(*s_->sender, gameServerId, inviterGameUuid, invitee);
      },
      [this](const AgentPtr& a, const std::string& e) { s_->dispatcher->AddAgentError(a, e); });
  // The pool's jobs return a string, so the void task is wrapped in one that returns an empty
  // string.
  hooks.runInviteTask = [this](uint64_t key, std::function<void()> task) {
    s_->redisOpPool->AddSimpleJob(key, "OnUserInviteAsync", true, [task = std::move(task)] {
      task();
      return std::string();
    });
  };
  // A borrowed pointer: State owns the client, which must live as long as sign-in code uses the
  // hooks.
  hooks.inviteRedis = s.inviteRedis.get();
  hooks.continueAfter = [this](std::chrono::milliseconds pause, uint32_t seq, std::string logName,
                               const AgentPtr& a, std::function<void()> rest) {
    s_->dispatcher->ContinueAfter(pause, seq, std::move(logName), a, std::move(rest));
  };
  hooks.hashThen = [this](uint32_t seq, std::string logName, const AgentPtr& a, std::function<void()> work,
                          std::function<void()> rest) {
    s_->dispatcher->HashThen(seq, std::move(logName), a, std::move(work), std::move(rest));
  };
  // The hooks are moved away here, so each field has to be filled before this line.
  signin::SetHooks(std::move(hooks));
  inner_handlers::SendStoredInviteeEvents(*s.sender);

  // Changes published while this server was cut off from the bus are gone:
  // the registry is read again from the database (as a registry notice does).
  message_queue3::MsgQueueIns()->SetReconnectedHook([rpc] {
    dispatch::PostToLogic(*rpc, "registry reload after reconnection", [] {
      // The exclusive lock keeps client handlers out while the list is replaced. RefreshFromDB
      // publishes the new list as its last step, so after an error the servers known before stay
      // in use.
      std::unique_lock lk(server_login_mutex::RWMutexForAllLogic());
      if (auto err = mgr_server::RefreshFromDB(); !err.empty()) {
        xlog::Error("bus reconnected: registry reload error", err);
      } else {
        xlog::Warn("bus reconnected: registry read again");
      }
    });
  });

  sk.RegisterLoop([this] {
    State& st = *s_;
    const auto now = std::chrono::steady_clock::now();
    time_util::Update();
    // The steady clock decides when a tick is due, and the real clock measures how much time the
    // sender is told has passed. The first tick passes 0; a reading of 5000 followed by one of
    // 5100 passes 100.
    if (now - st.lastSenderUpdate >= std::chrono::milliseconds(100)) {
      const int64_t ms = time_util::GetRealMilliSecond();
      st.sender->Update(st.lastSenderMs == 0 ? 0 : ms - st.lastSenderMs);
      st.lastSenderMs = ms;
      st.lastSenderUpdate = now;
    }
    if (now - st.lastSecond >= std::chrono::seconds(1)) {
      // Taking the present time, not the old time plus one second, means a long pause is followed
      // by one sweep and not by a burst of them.
      st.lastSecond = now;
      st.HeartbeatSweep();
      mgr_server::LogOnlineCountChanges();
    }
  });
  s.sender->Update(0);
  if (auto err = redis_ops_util::Create(login.OpsRedisAddress, login.OpsRedisPassword); !err.empty()) {
    xlog::Fatal("ops redis", err);
  }
}

void LogicModule::Run(ostrel::CloseSig& closeSig) { s_->skeleton->Run(closeSig); }

void LogicModule::OnDestroy() {
  // Needs a completed OnInit, since the pool pointers are used below without a test.
  State& s = *s_;
  // Hashes first: each hands its rest to the client workers.
  if (!s.hashPool->Release(std::chrono::seconds(10))) xlog::Error("password hash pool release timeout");
  xlog::Info(fmt::format("ReleaseAntsPool pkgHandlerPool: {}", s.pkgHandlerPool->Running()));
  // The client workers must have ended before the invite pool stops, because sign-in code adds
  // invite tasks to it through runInviteTask. If the 10 seconds run out, the invite pool is not
  // stopped here.
  if (!s.pkgHandlerPool->Release(std::chrono::seconds(10))) {
    xlog::Error("goPoll release timeout");
  } else {
    xlog::Info("ReleaseAntsPool RedisOpPool: 0");
    s.redisOpPool->OnDestroy();
  }
  xlog::Info("UserMgr OnDestroy", login_data::OnlineUsersMap().Len());
  s.jobPool->OnDestroy();
  redis_ops_util::Close();
}

}  // namespace login_logic
