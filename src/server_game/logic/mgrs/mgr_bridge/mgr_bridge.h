// The bridge: late-bound hooks through which managers and the record layer
// reach what they may not depend on directly (the module, other managers).
// Filled on the main thread during the logic module's start (InitMgrBridge
// and each manager's Plug function), read afterwards on the logic thread.
//
// Hooks whose types belong to a later manager (the item store's grants, the
// cat manager's cat creation) are declared in that manager's own folder, in
// a header of the same kind, and bound by its Plug function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server_game/logic/mgrs/mgr_bridge/mgr.h"

namespace ostrel {
class Skeleton;
namespace gate {
class Agent;
}
}  // namespace ostrel

namespace game::mgrs::bridge {

using AgentPtr = std::shared_ptr<ostrel::gate::Agent>;
using JobFn = std::function<std::string()>;  // failure text, empty on success

// The logic module's skeleton (timing tasks, background work).
inline ostrel::Skeleton* Skeleton = nullptr;
// Log out, close and forget a connection.
inline std::function<void(const AgentPtr&)> DestroyAgent;
// Queue a job on the job pool under a key; false when dropped.
inline std::function<bool(uint64_t key, std::string jobName, bool printFailure, JobFn fn)> AddSimpleJob;
// The online-count notice to the login servers.
inline std::function<void()> SyncGameOnlineUsersCount;
// Action log of a player (bound by the action-log manager).
inline std::function<void(UserData&, int64_t createAt, uint32_t actionId, std::vector<std::string> params)>
    AddActionLog;
// Collection bonuses (bound by the cat manager); 0 while unbound.
inline std::function<int64_t(UserData&)> GetManualIdleRecoverTimeLimitMS;
inline std::function<int64_t(UserData&)> GetManualDiceRecoverIntervalMSReduce;

// Logs "try ban " with the player, the reason and the detail at error
// level; it neither bans nor closes.
void BanAndDestroyAgent(std::string_view reason, std::string_view detail, uint64_t gameUuid,
                        const AgentPtr& agent);

}  // namespace game::mgrs::bridge
