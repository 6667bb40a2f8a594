#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"

#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"

namespace game::mgrs::bridge {

void BanAndDestroyAgent(std::string_view reason, std::string_view detail, uint64_t gameUuid,
                        const AgentPtr&) {
  // Called for what a client does (repeated sequences, 505 errors).
  xlog::WarnLimitedF("try ban  {} {} {}", gameUuid, reason, detail);
}

}  // namespace game::mgrs::bridge
