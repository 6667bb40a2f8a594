// Idle gold: once a minute every owned cat adds its idle gold per minute to a
// pending count, until the time limit since the last collection has passed;
// one request collects it and restarts the accrual. The accrual of a player
// is a chain of one-minute timing tasks that runs whether the player is
// online or not. State lives in the cat sub-record's idle state. Logic
// thread only (and the main thread during the start-up pass).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "server_game/logic/mgrs/mgr_bridge/mgr.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_kit/runnable.h"

namespace game::mgrs {

namespace attribute_util {
// The design limit plus the collection's idle-time bonus.
int64_t GetIdleRecoverTimeLimitMS(UserData& rec);
}  // namespace attribute_util

namespace user_cat_idle_mgr {

inline constexpr int64_t idleRecoverIntervalMS = 60000;

// One tick of one player's accrual.
struct RunnableForCatIdle : server_kit::RunnableOf<RunnableForCatIdle> {
  uint64_t UserUuid = 0;
  explicit RunnableForCatIdle(uint64_t uuid) : UserUuid(uuid) {}
  void Run(int64_t expiration) override;
  auto operator<=>(const RunnableForCatIdle&) const = default;
};

// Where a tick finds the record; unset, the record cache (offline players
// included). Tests replace it.
inline std::function<std::shared_ptr<UserData>(uint64_t uuid)> FindUserData;

class UserCatIdleMgr {
 public:
  // True when the limit has passed at t since the last collection.
  bool IsIdleTimeFull(int64_t t, UserData& rec);
  // Restarts the accrual at t with no gold.
  void ResetIdleInfo(int64_t t, UserData& rec, bool push);
  // True when gold was added.
  bool AddIdleReward(int64_t t, UserData& rec, bool push);
  // Registers the next tick (at once for a tick already due, see RunTicks).
  void TryStartIdleSchedule(UserData& rec);
  // At server start: a player with a cat whose limit has not passed.
  void OnUserLoadedFromDBWhenGameStart(UserData& rec);
  // The ticks from x on: those already due run here, one after another, and
  // only the first future tick is registered.
  void RunTicks(UserData& rec, int64_t x);

  // The collection request: 0 with the gold granted in `count`, or the
  // error code (nothing changed).
  int32_t CollectIdleReward(UserData& rec, int64_t& count);
};

inline UserCatIdleMgr Ins;

}  // namespace user_cat_idle_mgr
}  // namespace game::mgrs
