#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/ops_gm/ops_msgs.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_kit/env.h"

namespace game::mgrs {

// No manager slot: bus handlers, the GM table and the client GM request.
void Plug_ops_gm(Plugs& plugs) {
  plugs.AddClientHandlers([](HandlerTable& t) {
    if (env::IsDev()) t.Register<net_proto::CSGMReq>(ops_gm::HandleGM);
  });
  plugs.AddInnerHandlers([](cross_server_msg_sender::CrossServerMsgSender& sender) {
    ops_gm::DoInit(sender, env::IsDev());
  });
}

}  // namespace game::mgrs
