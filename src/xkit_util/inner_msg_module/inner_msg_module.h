// The bus receive module ("InnerMsgModule") of the game, login and
// controller programs: it takes the program's bus messages off the inbound
// queue on its own thread and posts each to the logic module as
// "OnInnerServerMsg", where `handler` (the program's cross-server sender)
// runs it on the logic thread. A program only registers it, first, with a
// 100 ms start pause:
//
//   auto inner = std::make_shared<inner_msg_module::InnerMsgModule>(
//       *message_queue3::MsgQueueIns(), logic->Skeleton(),
//       [&sender](const InnerMsg& m) { sender.HandlerServerMsg(m); });
//   ostrel::Run({ostrel::NewModuleStruct("InnerMsgModule", inner, 100ms), ...});
//
// It registers "OnInnerServerMsg" on the logic skeleton itself (the logic
// module must not). When the logic module stops, its loop (a close hook)
// stops and joins the receive loop, runs what was already posted, then
// hands every message the bus still holds to `handler`, once each and in
// arrival order, before the logic module's final saves (its final hooks):
// no message is lost to a stopping module, and a full logic queue cannot
// deadlock the stop. A request that comes after that gets no reply. The
// drain waits at most kStopDrainBudget, and not at all while the bus is
// not connected, so the final saves never wait long behind it.
// The bus connection stays open for sending until this module stops last.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/module.h"
#include "ostrel/skeleton.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace inner_msg_module {

using message_queue3::InnerMsg;
using Handler = std::function<void(const InnerMsg&)>;

inline constexpr const char* kOnInnerServerMsg = "OnInnerServerMsg";

class InnerMsgModule : public ostrel::Module {
 public:
  // `channel_len_text` starts the debug line written every 500th message
  // ("channel len:"; the controller writes "inner msg channel len:").
  InnerMsgModule(message_queue3::MessageQueue3& queue, ostrel::Skeleton& logic, Handler handler,
                 std::string channel_len_text = "channel len:");

  // Registers "OnInnerServerMsg" and the stop hook on the logic skeleton,
  // installs the receive function and subscribes the queue's subjects.
  void OnInit() override;
  // The receive loop until the close signal; then closes the connection.
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override {}

  // The receive function: posts one message to the logic module, waiting
  // while its queue is full. True when it was taken (or kept back for the
  // stop's drain); false when the logic module has no "OnInnerServerMsg".
  bool OnReceiveMsg(std::unique_ptr<InnerMsg> msg);

  // Runs on the logic thread when the logic module stops; see above.
  void StopAndDrain();

 private:
  void Handle(const InnerMsg& m);

  message_queue3::MessageQueue3& queue_;
  ostrel::Skeleton& logic_;
  Handler handler_;
  std::string channel_len_text_;
  // Messages the receive loop could not post because the logic module was
  // stopping; handed over by the drain.
  std::mutex held_mu_;
  std::vector<std::shared_ptr<InnerMsg>> held_;
};

}  // namespace inner_msg_module
