// ActionLogMgr: turns player actions (item gains and spends, through the
// bridge hook AddActionLog) into records, batches them process-wide and
// uploads each batch to the action-log collector.
//
// Records are made and batched on the logic thread; a batch is handed to a
// background job that posts it. A batch waits in the outbox until its job
// starts, so that shutdown can take back every batch whose upload has not
// begun: the last batch (those and what is pending) is posted once, on the
// calling thread within its time-out, and shutdown never waits for a queue
// of uploads to a collector that is down. Upload jobs run on the process's
// job pool, not on the logic module's background work, which the stop runs
// to its end before the final saves: an upload changes no player and must
// not hold them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server_game/logic/mgrs/mgr_bridge/mgr.h"

namespace game::mgrs::action_log_mgr {

inline constexpr int64_t kFlushIntervalMs = 60000;
inline constexpr std::chrono::milliseconds kUploadTimeout{10000};

struct UserActionLog {
  int32_t ServerGameID = 0;
  uint64_t GameUuid = 0;
  std::string ChannelId;
  uint32_t ActionId = 0;
  std::vector<std::string> ParamList;
  int64_t ActionTime = 0;
  int64_t ReceivedTime = 0;
};

// The upload body: {"token": token, "data": [records in order]}, keys in
// this order.
std::string EncodeUploadBody(const std::string& token, const std::vector<UserActionLog>& list);

// Posts one batch to address (nothing is sent when the address is empty);
// a failure or an error status is logged at error level and the batch is
// dropped. Neither the body nor the token is ever logged.
void UploadBatch(const std::string& address, const std::string& token,
                 const std::vector<UserActionLog>& list,
                 std::chrono::milliseconds timeout = kUploadTimeout);

class ActionLogMgr final : public IMgr {
 public:
  using Job = std::function<void()>;

  // Starts the flush clock at the game clock's now.
  void OnInit() override;
  void UpdatePerSecond() override { CheckAndSaveUserLogAction(); }
  void OnDestroy() override { TrySaveLogUserActionSync(); }

  void AddActionLog(UserData& rec, int64_t actionTime, uint32_t actionId,
                    std::vector<std::string> params);
  // Hands the pending records to an upload when there are some and either
  // the batch size is reached or force is set.
  void TrySaveLogUserActionAsync(bool force);
  // The timed flush: every 60 s of game clock, forced.
  void CheckAndSaveUserLogAction();
  // The final upload, on the calling thread: the batches whose upload has not
  // started, then what is pending, in one request; then it waits for the
  // uploads already under way (each ends within its time-out).
  void TrySaveLogUserActionSync();

  size_t PendingCount() const { return pending_.size(); }
  int64_t LastSaveUserActionLogTime() const { return lastSaveTime_; }

  // Where upload jobs run; unset, on the process's job pool.
  std::function<void(Job)> runInBackground;

 private:
  int64_t MinSyncCount() const;
  std::vector<UserActionLog> TakePending();

  // Batches handed to upload jobs that have not started, by hand-over order.
  struct Outbox {
    std::mutex mu;
    std::condition_variable idle;
    std::map<uint64_t, std::vector<UserActionLog>> waiting;
    uint64_t next = 0;
    int running = 0;  // uploads under way
  };

  std::vector<UserActionLog> pending_;  // UserActionLogList
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  int64_t lastSaveTime_ = 0;            // LastSaveUserActionLogTime
};

inline ActionLogMgr Ins;

}  // namespace game::mgrs::action_log_mgr
