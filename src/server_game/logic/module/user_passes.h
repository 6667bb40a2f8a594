// The start-up passes over every stored player of this server: the upgrade
// pass, the loaded-at-start pass and the forced repair. Main thread, during
// the logic module's start.
#pragma once

#include <cstdint>
#include <vector>

namespace game {

void RunUpgradeUserData(const std::vector<uint64_t>& uuids);
void RunOnUserLoadedFromDBWhenGameStart(const std::vector<uint64_t>& uuids);
// Only with "-forceRepair": every stored player of this server that is not
// removed and has its Basic part passes through each ForceRepairUserData
// hook and is saved, without entering the cache.
void TryForceRepair();

}  // namespace game
