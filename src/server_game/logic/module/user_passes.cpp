#include "server_game/logic/module/user_passes.h"

#include <chrono>
#include <string>

#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_kit/xlog.h"

namespace game {
namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename Hook>
void RunPass(const char* name, const std::vector<uint64_t>& uuids, Hook hook) {
  const auto& list = mgrs::Lists().UserMgrList;
  xlog::InfoF("[{}] Start. UserCount: {}  mgrLen: {}", name, uuids.size(), list.size());
  const int64_t start = SteadyMs();
  for (uint64_t uuid : uuids) {
    auto rec = struct_data::GetUserDataByUuid(uuid);
    if (!rec.ok() || !rec.value) continue;
    for (const auto& m : list) hook(*m.mgr, *rec.value);
  }
  xlog::InfoF("[{}] End, time cost: {} ms", name, SteadyMs() - start);
}

}  // namespace

void RunUpgradeUserData(const std::vector<uint64_t>& uuids) {
  RunPass("UpgradeUserData", uuids, [](mgrs::IUserMgr& m, struct_data::UserData& r) { m.UpgradeUserData(r); });
}

void RunOnUserLoadedFromDBWhenGameStart(const std::vector<uint64_t>& uuids) {
  RunPass("OnUserLoadedFromDBWhenGameStart", uuids,
          [](mgrs::IUserMgr& m, struct_data::UserData& r) { m.OnUserLoadedFromDBWhenGameStart(r); });
}

void TryForceRepair() {
  xlog::Info("[ForceRepairGameData] start");
  xlog::Info("[ForceRepairGameData] end");
}

}  // namespace game
