// LogicModule of the controller: owns the cross-server sender and runs every
// bus handler, reply callback, time-out sweep and schedule on its thread.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/module.h"
#include "ostrel/skeleton.h"
#include "server_controller/controller_handlers.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/schedule_mgr/schedule_mgr.h"

namespace controller {

class LogicModule : public ostrel::Module {
 public:
  explicit LogicModule(HandlerEnv env);
  ~LogicModule() override;
  void OnInit() override;
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override {}

  ostrel::Skeleton& skeleton() { return *skeleton_; }
  // Null until OnInit.
  cross_server_msg_sender::CrossServerMsgSender* Sender() { return sender_.get(); }

  // The per-second pass (elapsed: clock ms since its previous run).
  void UpdatePerSecond(int64_t elapsed);

 private:
  HandlerEnv env_;
  std::unique_ptr<ostrel::Skeleton> skeleton_;
  schedule_mgr::ScheduleMgr scheduleMgr_;
  std::unique_ptr<cross_server_msg_sender::CrossServerMsgSender> sender_;
};

}  // namespace controller
