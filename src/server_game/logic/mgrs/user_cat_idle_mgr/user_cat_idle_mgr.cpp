/*
 * Accrues idle gold per player through a chain of timing tasks, where one tick adds gold and
 * registers the next. A tick enters at RunnableForCatIdle::Run, which finds the record and calls
 * RunTicks; AddIdleReward books the minutes and IsIdleTimeFull ends the chain. CollectIdleReward
 * empties the count, restarts the accrual and grants the gold. Chains begin through
 * TryStartIdleSchedule, reached from hooks that the cat manager calls for a first cat and at
 * server start. LastGotTime measures the limit, LastAddTime the next minute.
 */
#include "server_game/logic/mgrs/user_cat_idle_mgr/user_cat_idle_mgr.h"

#include <algorithm>

#include "cfg/cfg_data.h"
#include "cfg/error_code.h"
#include "cs_proto.pb.h"
#include "ostrel/skeleton.h"
#include "server_common_data/reward_data.h"
#include "server_common_data/reward_util.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/user_cat_mgr/user_cat_mgr.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"

namespace game::mgrs {

namespace {

using user_cat_idle_mgr::idleRecoverIntervalMS;
using user_cat_idle_mgr::Ins;
using user_cat_idle_mgr::RunnableForCatIdle;

int64_t NowMs() { return Ctx().NowMs(); }

// Creates missing state with both times at now, so callers may use the result at once. It refers
// into the record: a later ResetIdleInfo changes what the caller sees through it.
struct_data::CatIdleInfo& IdleOf(UserData& rec) {
  if (!rec.Cat) user_cat_mgr::Ins.UpgradeUserData(rec);
  if (!rec.Cat->IdleInfo) rec.Cat->IdleInfo = struct_data::CatIdleInfo{NowMs(), NowMs(), 0};
  return *rec.Cat->IdleInfo;
}

std::string Clock(int64_t ms) { return time_util::GetYMD_HMSsss(ms).substr(11); }

// Registers the tick at `at` once: a collection between two ticks leaves the
// old chain's tick behind, and both chains then name the same minute.
void RegisterTick(uint64_t uuid, int64_t at) {
  if (!bridge::Skeleton) return;
  RunnableForCatIdle task(uuid);
  // Tasks compare by UserUuid, so a freshly built task finds one that another chain registered for
  // the same player and time.
  if (bridge::Skeleton->IsTimingTaskExist(task, at)) {
    xlog::DebugF("idle tick already registered, GameUUID: {}  {}", uuid, at);
    return;
  }
  bridge::Skeleton->RegisterTimingTask(std::move(task), at);
}

}  // namespace

void Plug_user_cat_idle_mgr(Plugs& plugs) {
  plugs.AddClientHandlers([](HandlerTable& t) {
    t.RegisterUser<net_proto::CSCatGetIdleRewardReq>(
        [](User& u, const net_proto::CSCatGetIdleRewardReq&) {
          int64_t count = 0;
          const int32_t code = Ins.CollectIdleReward(*u.MyUserData, count);
          if (code != 0) {
            SendErrorMsg(u.CurrentOptSequence, u.Agent, code);
            return false;
          }
          auto msg = CreateMsg(0, u.CurrentOptSequence);
          reward_util::AddAnyToRewardWithCheckRepeat(
              *msg->mutable_body()->mutable_msc_cat_get_idle_reward_rsp()->mutable_display_reward(),
              common_struct_data::PropTypeItem, ItemID_Gold, count, 0);
          SendMsg(u.Agent, *msg);
          return true;
        });
  });
  // The cat manager knows the idle manager just through these two hooks. With them unset, choosing
  // a first cat or loading a player starts no chain.
  user_cat_mgr::OnInitCatSelected = [](UserData& rec) { Ins.TryStartIdleSchedule(rec); };
  user_cat_mgr::OnUserLoadedAtStart = [](UserData& rec) {
    Ins.OnUserLoadedFromDBWhenGameStart(rec);
  };
}

namespace attribute_util {

// Without tables the design part is 0, and an unset bridge adds nothing. A limit of 0 counts as
// full at once, so no chain starts.
int64_t GetIdleRecoverTimeLimitMS(UserData& rec) {
  auto t = cfg::CsvData();
  int64_t ms = t ? t->Property.Property1301_MS : 0;
  if (bridge::GetManualIdleRecoverTimeLimitMS) ms += bridge::GetManualIdleRecoverTimeLimitMS(rec);
  return ms;
}

}  // namespace attribute_util

namespace user_cat_idle_mgr {

// The tick works with its due time, not with the clock, so a tick that fires late still books
// whole minutes from the last one.
void RunnableForCatIdle::Run(int64_t expiration) {
  std::shared_ptr<UserData> rec;
  if (FindUserData) {
    rec = FindUserData(UserUuid);
  } else {
    rec = struct_data::GetUserDataByUuid(UserUuid).value;
  }
  if (!rec) {
    xlog::ErrorF("userData is nil, GameUUID: {}", UserUuid);
    return;
  }
  Ins.RunTicks(*rec, expiration);
}

bool UserCatIdleMgr::IsIdleTimeFull(int64_t t, UserData& rec) {
  return t - IdleOf(rec).LastGotTime >= attribute_util::GetIdleRecoverTimeLimitMS(rec);
}

// Pending gold is lost here, so a caller that wants to grant it must read GoldCount first.
void UserCatIdleMgr::ResetIdleInfo(int64_t t, UserData& rec, bool push) {
  IdleOf(rec) = struct_data::CatIdleInfo{t, t, 0};
  if (push) user_cat_mgr::Ins.SyncCatIdleInfo(rec);
}

bool UserCatIdleMgr::AddIdleReward(int64_t t, UserData& rec, bool push) {
  auto& idle = IdleOf(rec);
  const int64_t limit = attribute_util::GetIdleRecoverTimeLimitMS(rec);
  constexpr auto kText =
      "TryAddIdleReward recover time error, GameUUID: {}  currentTime:{}({}) "
      "LastGotRewardTime:{}({})";
  // Twice the limit uncollected (the limit shrank): start over.
  if (t - idle.LastGotTime >= 2 * limit) {
    xlog::ErrorF(kText, rec.GameUUID, t, Clock(t), idle.LastGotTime, Clock(idle.LastGotTime));
    ResetIdleInfo(t, rec, true);
    return false;
  }
  // The drop above measures from the last collection, this span from the last booking. A tick 30 s
  // after a collection gives 30000 / 60000 = 0 minutes and leaves the state as it is.
  int64_t span = t - idle.LastAddTime;
  if (span > limit) {
    xlog::DErrorF(kText, rec.GameUUID, t, Clock(t), idle.LastGotTime, Clock(idle.LastGotTime));
    span = limit;
  }
  const int64_t minutes = span / idleRecoverIntervalMS;
  if (minutes <= 0) return false;
  if (minutes > 1) {
    xlog::ErrorF(kText, rec.GameUUID, t, Clock(t), idle.LastGotTime, Clock(idle.LastGotTime));
  }
  // The rate is that of the cats owned now, applied to all minutes of the span.
  idle.GoldCount += minutes * user_cat_mgr::Ins.AttrGetAllCatIdleGold(rec);
  idle.LastAddTime = t;
  if (push) user_cat_mgr::Ins.SyncCatIdleInfo(rec);
  return true;
}

void UserCatIdleMgr::RunTicks(UserData& rec, int64_t x) {
  const int64_t now = NowMs();
  while (true) {
    AddIdleReward(x, rec, true);
    // Tested after adding, so the minute that crosses the limit is still paid: with a limit of 90
    // s the ticks at 60 s and 120 s both add gold, and the second ends the chain.
    if (IsIdleTimeFull(x, rec)) return;
    const int64_t next = IdleOf(rec).LastAddTime + idleRecoverIntervalMS;
    if (next > now) {
      RegisterTick(rec.GameUUID, next);
      return;
    }
    // Already due: registering it would run it at once inside this call,
    // one nested call per missed minute. Each pass moves x forward.
    x = next;
  }
}

void UserCatIdleMgr::TryStartIdleSchedule(UserData& rec) {
  const int64_t now = NowMs();
  if (IsIdleTimeFull(now, rec)) {
    xlog::ErrorF("TryStartIdleSchedule is already full, GameUUID: {}", rec.GameUUID);
    return;
  }
  const int64_t next = IdleOf(rec).LastAddTime + idleRecoverIntervalMS;
  if (bridge::Skeleton && bridge::Skeleton->IsTimingTaskExist(RunnableForCatIdle(rec.GameUUID), next)) {
    xlog::ErrorF("TryStartIdleSchedule is already exist, GameUUID: {}  {}", rec.GameUUID, next);
    return;
  }
  // After 5.5 minutes down with nothing booked, next is minute 1: RunTicks books minutes 1 to 5
  // and registers minute 6.
  if (next <= now) {
    RunTicks(rec, next);  // the minutes missed while the server was down
    return;
  }
  RegisterTick(rec.GameUUID, next);
}

void UserCatIdleMgr::OnUserLoadedFromDBWhenGameStart(UserData& rec) {
  if (!rec.Cat || rec.Cat->CatList.empty()) return;
  const int64_t lastAdd = IdleOf(rec).LastAddTime;
  // Without this test a player who stopped at 10 of 10 minutes would get an eleventh, because
  // RunTicks adds before it looks at the limit.
  if (IsIdleTimeFull(lastAdd, rec)) return;  // counted up to the limit before the stop
  if (IsIdleTimeFull(NowMs(), rec)) {
    // The limit passed while the server was down: the minutes up to it are
    // still owed. The ticks stop at the limit, so nothing is registered.
    RunTicks(rec, lastAdd + idleRecoverIntervalMS);
    return;
  }
  TryStartIdleSchedule(rec);
}

int32_t UserCatIdleMgr::CollectIdleReward(UserData& rec, int64_t& count) {
  auto& idle = IdleOf(rec);
  if (idle.GoldCount <= 0) {
    // Asked for by the client with nothing to collect: not an operator matter.
    xlog::WarnF("GameUUID: {}, CSCatGetIdleRewardReq err: {}", rec.GameUUID,
                std::to_string(cfg::E_1356) + " " + cfg::GetErrorCodeStrById(cfg::E_1356));
    return cfg::E_1356;
  }
  // Copied before the reset, since idle refers to the state that the reset sets to zero.
  count = idle.GoldCount;
  const int64_t now = NowMs();
  ResetIdleInfo(now, rec, true);
  // The tick of the old chain stays registered; when it fires it finds less than a minute since
  // the reset and adds nothing.
  TryStartIdleSchedule(rec);
  user_item_mgr::Ins.addItem(rec, cfg::FromType_Cat_Idle, ItemID_Gold, count, now, true);
  return 0;
}

}  // namespace user_cat_idle_mgr
}  // namespace game::mgrs
