// LogicModule: the one module that owns all player and server state. Its
// OnInit (main thread, before its thread starts) loads and prepares
// everything; its thread then serves client requests, bus messages, the
// loop tick with the schedule list, timers and background-work callbacks.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/module.h"
#include "ostrel/skeleton.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "xkit_util/schedule_mgr/schedule_mgr.h"

namespace cross_server_msg_sender {
class CrossServerMsgSender;
}

namespace game {

class LogicModule : public ostrel::Module {
 public:
  LogicModule();
  ~LogicModule() override;
  void OnInit() override;
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override;

  ostrel::chanrpc::Server* ChanRPC() { return skeleton_->ChanRPCServer.get(); }
  ostrel::Skeleton& skeleton() { return *skeleton_; }

  // The per-second pass (elapsed: game-clock ms since its previous run).
  void UpdatePerSecond(int64_t elapsed);

 private:
  void RegisterCalls();
  void InitMgrsAndBridge();
  // The final saves and the managers' OnDestroy, once.
  void Close();

  std::unique_ptr<ostrel::Skeleton> skeleton_;
  schedule_mgr::ScheduleMgr scheduleMgr_;
  mgrs::Plugs plugs_;
  bool closed_ = false;
};

// The program's cross-server sender (made by LogicModule.OnInit).
cross_server_msg_sender::CrossServerMsgSender* Sender();

}  // namespace game
