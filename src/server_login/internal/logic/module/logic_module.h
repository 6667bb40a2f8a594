// The login server's LogicModule: owns the logic thread (connection records,
// bus messages, timers), the client-handler pool, the invite pool, the job
// pool, the cross-server sender and the managers' start and stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/module.h"
#include "ostrel/skeleton.h"
#include "server_login/internal/logic/signin/signin.h"
#include "xkit_util/message_queue3/inner_msg_util.h"

namespace cross_server_msg_sender {
class CrossServerMsgSender;
}

namespace login_logic {

class LogicModule : public ostrel::Module {
 public:
  LogicModule();
  ~LogicModule() override;
  void OnInit() override;
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override;

  // The call server the gate posts to.
  ostrel::chanrpc::Server* ChanRPC();
  ostrel::Skeleton& Skeleton();
  // The program's bus sender; logic thread only, after OnInit.
  cross_server_msg_sender::CrossServerMsgSender& Sender();
  // A bus message, on the logic thread: reply callbacks and bus handlers
  // run with RWMutexForAllLogic held exclusively.
  void HandleInnerMsg(const message_queue3::InnerMsg& msg);

 private:
  struct State;
  std::unique_ptr<State> s_;
};


// The sign-in road's hand-overs to the logic thread: the invite notice and
// an agent error. Workers call them under the shared lock while the logic
// thread may wait for the exclusive one, so they post without waiting (a
// full queue drops the notice with a warning); on the logic thread they run
// sendInvitee and addAgentError.
using InviteeSend = std::function<void(int32_t gameServerId, uint64_t inviterGameUuid, uint64_t invitee)>;
using AgentErrorAdd = std::function<void(const login_data::AgentPtr& agent, const std::string& error)>;
void SetLogicHandOvers(signin::Hooks& hooks, ostrel::chanrpc::Server& rpc, InviteeSend sendInvitee,
                       AgentErrorAdd addAgentError);

}  // namespace login_logic
