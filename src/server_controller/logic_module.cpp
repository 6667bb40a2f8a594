#include "server_controller/logic_module.h"

#include <chrono>

#include "inner_proto.pb.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace controller {
namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LogicModule::LogicModule(HandlerEnv env)
    : env_(std::move(env)),
      skeleton_(ostrel::Skeleton::New(server_config::ChanRPCLen, server_config::GoLen,
                                      server_config::TimerDispatcherLen,
                                      server_config::AsyncCallLen)) {}

LogicModule::~LogicModule() = default;

void LogicModule::OnInit() {
  sender_ = std::make_unique<cross_server_msg_sender::CrossServerMsgSender>(
      inner_proto::ControllerServer, 0, "", message_queue3::MsgQueueIns(),
      server_config::LogicConfig.DefaultCrossMsgTimeoutMillisecondShort,
      [](int32_t type, int32_t id) { xlog::Info("lostOfServerFunc", type, id); });
  RegisterHandlers(*sender_, env_);

  skeleton_->StartSystemTimer();
  scheduleMgr_.AddSchedule([this](int64_t elapsed) { UpdatePerSecond(elapsed); }, 1000, 0);
  sender_->Update(0);
  scheduleMgr_.AddSchedule([this](int64_t elapsed) { sender_->Update(elapsed); }, 100, 0);
  skeleton_->RegisterLoop([this] {
    scheduleMgr_.Update(time_util::Now());
    time_util::Update();
  });
}

void LogicModule::Run(ostrel::CloseSig& closeSig) { skeleton_->Run(closeSig); }

void LogicModule::UpdatePerSecond(int64_t elapsed) {
  const bool dev = env::IsDev();
  const int64_t start = SteadyMs();
  if (elapsed > (dev ? 4000 : 2000))
    xlog::Error("from pre UpdatePerSecond too long error ", elapsed);
  // The controller has no managers to run here.
  const int64_t total = SteadyMs() - start;
  if (total > 2000) xlog::WarnF("single loop too long UpdatePerSecond error {}", total);
}

}  // namespace controller
