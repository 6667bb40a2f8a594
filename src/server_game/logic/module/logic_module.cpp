/*
 * Builds the logic thread's world, runs it and closes it. The constructor makes the skeleton and
 * registers the calls that connections, messages and worker threads come in by. OnInit then goes
 * in a fixed order: record layer, plugs and protocol, bus sender, managers, players, and last the
 * loop callback. That callback advances the schedule list, which drives the sender's update and
 * the per-second pass. Close can be entered from the skeleton's final hook or from OnDestroy and
 * does its work once.
 */
#include "server_game/logic/module/logic_module.h"

#include <fmt/format.h>

#include <chrono>

#include "cs_proto.pb.h"
#include "server_common_data/flag_data.h"
#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_game/logic/mgrs/global/global_mgr.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/user_extras_mgr/user_extras_mgr.h"
#include "server_game/logic/module/dispatch.h"
#include "server_game/logic/module/user_life.h"
#include "server_game/logic/module/user_passes.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/agents.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "ostrel/network/gate.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/wechat_sender/wechat_sender.h"
#include "xkit_util/worker/worker_mgr.h"

namespace game {
namespace {

using server_config::GameServer;
using server_config::LogicConfig;

// Empty until OnInit fills it, so Sender() gives null to anything that runs earlier, such as the
// constructor.
std::unique_ptr<cross_server_msg_sender::CrossServerMsgSender>& SenderSlot() {
  static std::unique_ptr<cross_server_msg_sender::CrossServerMsgSender> s;
  return s;
}


// For measuring durations: a change of the game clock cannot stretch or shrink them. The value has
// no calendar meaning, so log stamps come from time_util::Now() instead.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Zero prints as a bare 0 instead of being formatted as a date.
std::string StartAtText(int64_t ms) { return ms == 0 ? "0" : time_util::GetYMD_HMSsss(ms); }

// The map key is the raw agent pointer, and the entry holds the AgentPtr beside it. The time is
// kept in whole seconds: a steady clock of 12345 ms is stored as 12. The entry exists before the
// heartbeat settings are sent to the client.
void RpcNewAgent(const AgentPtr& agent) {
  const auto& ctx = Ctx();
  AgentMap()[agent.get()] = AgentInfo{ctx.SteadyMs() / 1000, agent, nullptr};
  auto msg = CreateMsg(0, 0);
  auto* cfg = msg->mutable_body()->mutable_msc_sync_config();
  cfg->set_heart_beat_interval_second(ctx.logic->HeartBeatIntervalSecond);
  cfg->set_heart_beat_count(ctx.logic->HeartBeatCount);
  SendMsg(agent, *msg);
  xlog::Debug("rpcNewAgent total Agent Count", AgentMap().size(), GetAgentDesc(agent, true),
              "RemoteAddr: " + agent->RemoteAddr());
}

// The logout comes first, while the agent's map entry is still there.
void RpcCloseAgent(const AgentPtr& agent) {
  // The connection may already be gone (destroyed by the heartbeat, a kick
  // or the error count): its logout has run then.
  if (FindAgentInfo(agent) != nullptr) UserLogout(agent);
  // Outside the condition on purpose: the connection's place in the limits is given back even when
  // its map entry went earlier.
  Ctx().limits->RemoveConnection(ConnIdOf(agent));
  AgentMap().erase(agent.get());
  xlog::Debug("rpcCloseAgent current agent count", AgentMap().size(), "UserMap Count:",
              struct_data::OnlineUsersMap.size(), GetAgentDesc(agent, true),
              "RemoteAddr: " + agent->RemoteAddr());
}

}  // namespace

cross_server_msg_sender::CrossServerMsgSender* Sender() { return SenderSlot().get(); }

// Registration happens here, so the calls are known to the server before OnInit or Run can lead to
// one. The final hook captures this module, which owns the skeleton.
LogicModule::LogicModule()
    : skeleton_(ostrel::Skeleton::New(server_config::ChanRPCLen, server_config::GoLen,
                                      server_config::TimerDispatcherLen,
                                      server_config::AsyncCallLen)) {
  RegisterCalls();
  // After the close hooks (the bus's last messages) and every background
  // callback (payment grants, wallet bindings) have run: a change made after
  // the final saves would never be stored.
  skeleton_->AddFinalHook([this] { Close(); });
}

LogicModule::~LogicModule() = default;

void LogicModule::RegisterCalls() {
  auto& server = *skeleton_->ChanRPCServer;
  ostrel::gate::RegisterNewAgent(server, [](AgentPtr agent) { RpcNewAgent(agent); });
  ostrel::gate::RegisterCloseAgent(server, [](AgentPtr agent) { RpcCloseAgent(agent); });
  // Carries a closure as its argument. The record layer's hook in OnInit calls it by this same
  // string, so the two must be changed together.
  server.Register("RunOnLogicThread", [](std::function<void()> fn) { fn(); });
  ostrel::gate::RegisterMsgHandler<net_proto::CSMsg>(
      server, [](std::size_t size, std::shared_ptr<net_proto::CSMsg> msg, AgentPtr agent) {
        // A reply and the pushes it brings leave in one write.
        ostrel::gate::HeldWrites held(agent.get());
        // Runs while the held writes above are in scope; they end after it returns, when the
        // lambda does.
        HandleMsg(size, *msg, agent);
      });
}

void LogicModule::OnInit() {
  // Record layer: counters, player cache, save and job pools; its work
  // handed back from worker threads runs here on the logic thread.
  struct_data::DoInit();
  // Keeps its own copy of the server handle and not this module. The closure is queued for the
  // logic thread, so a worker must not expect its effect to be visible when the hook returns.
  struct_data::Hooks().RunOnLogicThread = [server = skeleton_->ChanRPCServer](std::function<void()> fn) {
    server->Go("RunOnLogicThread", std::move(fn));
  };

  // Fills plugs_, which the protocol registration, the bus registrars and the manager lists below
  // all read.
  mgrs::PlugAll(plugs_);
  DoRegisterProtocol(plugs_);

  auto* queue = message_queue3::MsgQueueIns();
  SenderSlot() = std::make_unique<cross_server_msg_sender::CrossServerMsgSender>(
      common_struct_data::E_ServerType::Game, GameServer.ServerGameID, "", queue,
      LogicConfig.DefaultCrossMsgTimeoutMillisecondShort);
  // The bus handlers are attached before the sender's first update.
  for (const auto& r : plugs_.InnerRegistrars()) r(*Sender());
  Ctx().broadcastToLogin = [](const inner_proto::InnerMsg& m) { return Sender()->BroadcastToLogin(m); };
  // One update by hand, because the schedule list does not move until the loop runs.
  Sender()->Update(0);
  scheduleMgr_.AddSchedule([](int64_t elapsed) { Sender()->Update(elapsed); }, 100, 0);

  // Managers are ready before players are loaded, since the per-player steps below come after
  // their OnInit and AfterInit.
  InitMgrsAndBridge();

  if (flag_data::FlagForceRepair) TryForceRepair();
  // The loaded ids feed three steps in turn: the data upgrade first, so the game-start step and
  // the stored bindings work on upgraded players.
  const auto uuids = struct_data::LoadAllUserDataIntoCache();
  RunUpgradeUserData(uuids);
  RunOnUserLoadedFromDBWhenGameStart(uuids);
  mgrs::user_extras_mgr::SendStoredBindings(uuids);

  // The schedule list runs on the game clock, so moving that clock changes the elapsed time its
  // entries are given. The online report stays outside the list for that reason.
  skeleton_->RegisterLoop([this] {
    scheduleMgr_.Update(time_util::Now());
    time_util::Update();
    ReportOnlineCountWhenDue();
  });
  xkit::SetLaunchStatus(xkit::kLaunchStatusSuccess);
  skeleton_->StartSystemTimer();
  scheduleMgr_.AddSchedule([this](int64_t elapsed) { UpdatePerSecond(elapsed); }, 1000, 0);
  // The login servers hear of this server at once (an empty restart too),
  // then every few seconds (the loop, on the steady clock): one that falls
  // silent gets no more players.
  ReportOnlineCountWhenDue();

  redis_ops_util::Create(GameServer.OpsRedisAddress, GameServer.OpsRedisPassword);
}

// The bridge and the lists are filled before the first manager's OnInit, so a manager can use them
// from there on.
void LogicModule::InitMgrsAndBridge() {
  mgrs::bridge::Skeleton = skeleton_.get();
  auto& lists = mgrs::Lists();
  lists.BaseMgrList = plugs_.BaseMgrList();
  lists.UserMgrList = plugs_.UserMgrList();
  mgrs::bridge::DestroyAgent = [](const AgentPtr& agent) { DestroyAgent(agent); };
  mgrs::bridge::AddSimpleJob = [](uint64_t key, std::string name, bool printFailure, mgrs::bridge::JobFn fn) {
    return struct_data::WorkerMgr().AddSimpleJob(key, std::move(name), printFailure, std::move(fn));
  };
  mgrs::bridge::SyncGameOnlineUsersCount = [] { SyncGameOnlineUsersCount(); };
  auto& ctx = Ctx();
  // Both getters ask the global manager at each call, so they follow later changes.
  ctx.appVersion = [] { return mgrs::global_mgr::Ins.GetVersionInfo().AppVersion; };
  ctx.serverOpenMilliTime = [] { return mgrs::global_mgr::Ins.GetServerOpenMilliTime(); };
  // Must stay after AddSimpleJob is assigned above, or an empty function would be passed.
  wechat_sender::SetAddSimpleJob(mgrs::bridge::AddSimpleJob);
  xlog::Debug("m_mgrs.len", lists.BaseMgrList.size());
  for (const auto& m : lists.BaseMgrList) m.mgr->OnInit();
  xlog::Debug("m_mgrs OnInit finished");
  xlog::Debug("m_mgrs.len", lists.BaseMgrList.size());
  // A second pass over the list, so any AfterInit can rely on every manager's OnInit having
  // finished.
  for (const auto& m : lists.BaseMgrList) m.mgr->AfterInit();
  xlog::Debug("m_mgrs AfterInit finished");
}

void LogicModule::Run(ostrel::CloseSig& closeSig) { skeleton_->Run(closeSig); }

// Durations are taken on the steady clock and log stamps on the game clock. Limits are looser in
// dev: a manager that takes 300 ms is logged as an error elsewhere (over 250) but not in dev
// (under 750).
void LogicModule::UpdatePerSecond(int64_t elapsed) {
  const bool dev = env::IsDev();
  const int64_t limit = dev ? 4000 : 2000;
  const int64_t mgrLimit = dev ? 750 : 250;
  const int64_t passStart = SteadyMs();
  const int64_t passStartAt = time_util::Now();
  if (!dev && elapsed > 2000) {
    // In the first 30 seconds, or while the clock offset has not reached its final value, a long
    // gap can come from startup or a moving clock, so it is a warning and not an error.
    const bool young = xkit::GetRunningTimeSecond() <= 30 ||
                       time_util::CurrentOffsetNanoSecond.load() != time_util::FinalOffsetNanoSecond.load();
    if (young) {
      xlog::Warn("from pre UpdatePerSecond too long error ", elapsed);
    } else {
      xlog::Error("from pre UpdatePerSecond too long error ", elapsed);
    }
  }
  // Goes before the managers, so connections it drops are already gone when they run.
  CheckHeartBeat();
  const auto& list = mgrs::Lists().BaseMgrList;
  for (size_t i = 0; i < list.size(); ++i) {
    const int64_t start = SteadyMs();
    const int64_t startAt = time_util::Now();
    list[i].mgr->UpdatePerSecond();
    const int64_t took = SteadyMs() - start;
    if (took > mgrLimit) {
      xlog::ErrorF("mgr UpdatePerSecond too long error {}, idx {}, system: {} startAt: {}", took, i,
                   list[i].name, StartAtText(startAt));
    }
  }
  {
    const int64_t start = SteadyMs();
    const int64_t startAt = time_util::Now();
    struct_data::UpdatePerSecond();
    const int64_t took = SteadyMs() - start;
    if (!dev && took > 250) {
      xlog::Error("struct data update per second too long error [_UpdateMgrList]", took, "startAt:",
                  StartAtText(startAt));
    }
  }
  // Covers the whole pass, heartbeat check included, so many managers each under their own limit
  // can still exceed this one.
  const int64_t total = SteadyMs() - passStart;
  if (total > limit) {
    xlog::WarnF("single loop too long UpdatePerSecond error {} startAt: {}", total, StartAtText(passStartAt));
  }
}

// Does nothing when the final hook has already closed the module.
void LogicModule::OnDestroy() { Close(); }

// The flag is set before the work, so a repeated call returns at once. It is a plain bool: the two
// callers must not overlap.
void LogicModule::Close() {
  if (closed_) return;
  closed_ = true;
  xlog::Info("start OnDestroy");
  // Players first: their saves are under way before any manager's last work,
  // which may wait on another service (the action log's last upload).
  struct_data::BeginFinalSaves();
  for (const auto& m : mgrs::Lists().BaseMgrList) {
    xlog::InfoF("{} OnDestroy", m.name);
    // Each manager has its own try block, so one that throws keeps neither the later managers nor
    // the record layer from closing.
    try {
      m.mgr->OnDestroy();
    } catch (const std::exception& e) {
      xlog::ErrorF("{} OnDestroy error {}", m.name, e.what());
    } catch (...) {
      xlog::ErrorF("{} OnDestroy error {}", m.name, "unknown");
    }
  }
  // After the managers, whose last work may still need the record layer.
  struct_data::OnDestroy();
  redis_ops_util::Close();
  xlog::Info("finished OnDestroy");
}

}  // namespace game
