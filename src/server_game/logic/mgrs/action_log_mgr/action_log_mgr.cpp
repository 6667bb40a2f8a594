/*
 * Collects action records in pending_ and moves them out in batches, by size, by time or at
 * shutdown. An asynchronous batch passes through the shared outbox under an id, and its job later
 * claims it there by that id. The outbox mutex guards only the hand-over between the logic thread
 * and the jobs, while pending_ is touched without a lock. The shutdown path empties the outbox and
 * pending_ itself, then waits for the jobs that had already claimed a batch.
 */
#include "server_game/logic/mgrs/action_log_mgr/action_log_mgr.h"

#include <nlohmann/json.hpp>

#include "ostrel/go.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_kit/xlog.h"
#include "xkit_util/http_client/http_client_util.h"

namespace game::mgrs {

void Plug_action_log_mgr(Plugs& plugs) {
  plugs.AddMgr(Slot::ActionLogMgr, "action_log_mgr.ActionLogMgr", &action_log_mgr::Ins, nullptr);
  bridge::AddActionLog = [](UserData& rec, int64_t at, uint32_t actionId,
                            std::vector<std::string> params) {
    action_log_mgr::Ins.AddActionLog(rec, at, actionId, std::move(params));
  };
}

namespace action_log_mgr {

std::string EncodeUploadBody(const std::string& token, const std::vector<UserActionLog>& list) {
  // Starts as an array and not as null, so an empty list still encodes as "data":[].
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& r : list) {
    data.push_back(nlohmann::ordered_json{
        {"ServerGameID", r.ServerGameID},
        {"GameUuid", r.GameUuid},
        {"ChannelId", r.ChannelId},
        {"ActionId", r.ActionId},
        {"ParamList", r.ParamList},
        {"ActionTime", r.ActionTime},
        {"CaravanTaskReceivedTime", r.ReceivedTime},
    });
  }
  nlohmann::ordered_json body{{"token", token}, {"data", std::move(data)}};
  // Texts come from players (channel) and tables: never fail on bad UTF-8.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void UploadBatch(const std::string& address, const std::string& token,
                 const std::vector<UserActionLog>& list, std::chrono::milliseconds timeout) {
  if (address.empty()) return;
  auto res = http_client_util::PostJsonText(address, EncodeUploadBody(token, list), nullptr, timeout);
  if (!res.ok()) {
    xlog::Error("action log upload failed, records lost:", list.size(), "err:", res.error);
    return;
  }
  const int status = res.reply->status_code;
  // Only 2xx counts as delivered: 204 passes, while 302 or 500 is logged and the batch is not
  // retried.
  if (status < 200 || status >= 300) {
    xlog::Error("action log upload refused, records lost:", list.size(), "status:", status);
  }
}

// Without a logic configuration the size is 0, and then each record is uploaded as soon as it is
// added.
int64_t ActionLogMgr::MinSyncCount() const { return Ctx().logic ? Ctx().logic->MinUserActionLogSyncCount : 0; }

// Left at 0, the clock would make the first UpdatePerSecond look overdue and force a flush.
void ActionLogMgr::OnInit() { lastSaveTime_ = Ctx().nowMs(); }

void ActionLogMgr::AddActionLog(UserData& rec, int64_t actionTime, uint32_t actionId,
                                std::vector<std::string> params) {
  UserActionLog r;
  r.ServerGameID = Ctx().server ? Ctx().server->ServerGameID : 0;
  r.GameUuid = rec.GameUUID;
  r.ChannelId = rec.ChannelId;
  r.ActionId = actionId;
  r.ParamList = std::move(params);
  r.ActionTime = actionTime;
  r.ReceivedTime = actionTime;
  pending_.push_back(std::move(r));
  TrySaveLogUserActionAsync(false);
}

std::vector<UserActionLog> ActionLogMgr::TakePending() {
  std::vector<UserActionLog> fresh;
  // Sizes the next batch's buffer in advance; the n > 0 test keeps a negative setting from
  // becoming a huge size_t.
  if (const int64_t n = MinSyncCount(); n > 0) fresh.reserve(static_cast<size_t>(n));
  fresh.swap(pending_);
  return fresh;
}

void ActionLogMgr::TrySaveLogUserActionAsync(bool force) {
  const auto n = static_cast<int64_t>(pending_.size());
  // With a size of 100, 99 records stay and the hundredth sends all 100; force sends even one, but
  // nothing sends an empty batch.
  if (n == 0 || (n < MinSyncCount() && !force)) return;
  xlog::InfoF("TrySaveLogUserActionAsync Count: {}", n);
  uint64_t id = 0;
  {
    std::lock_guard lk(outbox_->mu);
    // Ids only grow, so walking the map at shutdown yields the batches oldest first.
    id = outbox_->next++;
    outbox_->waiting.emplace(id, TakePending());
  }
  // Address and token are copied here, on the calling thread, so the job never reads the game
  // context, and its share of the outbox keeps that alive.
  auto job = [outbox = outbox_, id, address = Ctx().server ? Ctx().server->ActionLogAddress : "",
              token = Ctx().server ? Ctx().server->ActionLogToken : ""] {
    std::vector<UserActionLog> batch;
    {
      std::lock_guard lk(outbox->mu);
      auto it = outbox->waiting.find(id);
      if (it == outbox->waiting.end()) return;  // taken back by the shutdown upload
      batch = std::move(it->second);
      outbox->waiting.erase(it);
      // Counted under the same lock as the erase: shutdown sees a batch either as waiting or as
      // running, never as neither, so it can't miss one.
      ++outbox->running;
    }
    // Posted without the lock, or AddActionLog could block on a slow collector.
    UploadBatch(address, token, batch);
    std::lock_guard lk(outbox->mu);
    if (--outbox->running == 0) outbox->idle.notify_all();
  };
  if (runInBackground) {
    runInBackground(std::move(job));
  } else {
    ostrel::PostToPool(std::move(job));
  }
}

void ActionLogMgr::CheckAndSaveUserLogAction() {
  const int64_t now = Ctx().nowMs();
  if (now - lastSaveTime_ < kFlushIntervalMs) return;
  // Moves even when nothing is pending, so the next interval is measured from this check.
  lastSaveTime_ = now;
  TrySaveLogUserActionAsync(true);
}

void ActionLogMgr::TrySaveLogUserActionSync() {
  std::vector<UserActionLog> batch;
  {
    std::lock_guard lk(outbox_->mu);
    for (auto& [id, waiting] : outbox_->waiting) {
      batch.insert(batch.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
    }
    outbox_->waiting.clear();
  }
  // Pending records are newer than any waiting batch, so appending them last keeps the order in
  // which they were made.
  batch.insert(batch.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  if (!batch.empty()) {
    xlog::Info("TrySaveLogUserActionSync", batch.size());
    if (Ctx().server != nullptr) UploadBatch(Ctx().server->ActionLogAddress, Ctx().server->ActionLogToken, batch);
  }
  std::unique_lock lk(outbox_->mu);
  outbox_->idle.wait(lk, [&] { return outbox_->running == 0; });
}

}  // namespace action_log_mgr
}  // namespace game::mgrs
