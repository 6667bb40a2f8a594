#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"

#include "server_kit/xlog.h"

namespace game::mgrs::bridge {

void BanAndDestroyAgent(std::string_view reason, std::string_view detail, uint64_t gameUuid,
                        const AgentPtr&) {
  xlog::Error("try ban ", gameUuid, reason, detail);
}

}  // namespace game::mgrs::bridge
