/*
 * Queues records for background saving and carries each through writing, retries and the failure
 * callback. AddPendingSaveData picks a worker by key and counts the record as unsaved; that worker
 * runs Handle, which drops the count once the record is done with. Counters, the last error and
 * retry pauses share stats_mu_ and stats_cv_, so Abandon can wake sleeping retries and WaitIdle
 * can see the count reach zero. For a stop, SetReadyToClose comes before the final saves, and
 * OnDestroy closes the pool.
 */
#include "xkit_util/db_save_mgr/db_save_mgr.h"

#include <algorithm>
#include <thread>

#include "server_kit/xlog.h"
#include "xkit_util/worker/worker_mgr.h"

namespace db_save_mgr {

bool SaveFailure::Retry() {
  // Only records the wish; Handle does the waiting and the next try after the callback returns.
  if (!CanRetry()) return false;
  retry_ = true;
  return true;
}

std::unique_ptr<DatabaseData> SaveFailure::TakeRecord() {
  if (taken_) return nullptr;
  taken_ = true;
  // Taking the record cancels a retry already asked for, since Handle no longer has anything to
  // save.
  retry_ = false;
  return std::move(record_);
}

DBSaveMgr::DBSaveMgr(int32_t cache_size, int32_t worker_count, RetryPolicy retry)
    : retry_(retry), workers_(cache_size, worker_count, [this](Item& item) { Handle(item); }) {}

DBSaveMgr::~DBSaveMgr() { OnDestroy(); }

// The queues are read one after another, so the sum is not a single moment's state.
size_t DBSaveMgr::WaitingCallers() const {
  size_t n = 0;
  for (size_t i = 0; i < workers_.size(); ++i) n += workers_.at(i).queue.blocked_producers();
  return n;
}

bool DBSaveMgr::AddPendingSaveData(const std::string& type_name, uint64_t id,
                                   std::unique_ptr<DatabaseData> data) {
  if (!data) return false;
  auto& w = workers_.ForKey(id);
  const int32_t cache_size = workers_.capacity();
  if (!add_job_force_) {
    const size_t pending = w.queue.size();
    // With a cache size of 90 this warns from 60 pending records on; at 90 the second warning
    // follows as well, and the call below waits for room.
    if (pending >= static_cast<size_t>(cache_size * 2 / 3)) {
      xlog::WarnF("DBSaveMgr AddPendingSaveData 1 pending save data too much {}/{} type: {}",
                  pending, cache_size, type_name);
      workers_.LogDetail();
    }
    if (pending >= static_cast<size_t>(cache_size)) {
      xlog::WarnF("DBSaveMgr AddPendingSaveData 2 pending save data too much {}/{} type: {}",
                  pending, cache_size, type_name);
      workers_.LogDetail();
    }
  }
  Item item{type_name, std::move(data)};
  {
    std::lock_guard lk(stats_mu_);
    // Counted before queuing, because a worker may finish the record before Put returns; Finished
    // would then find zero and the later increment would never be undone.
    ++unsaved_[type_name];
    ++unsavedTotal_;
  }
  if (!workers_.Put(w, item, worker::WorkerSet<Item>::Room::Wait)) {
    Finished(type_name);
    if (add_job_force_.load()) {
      std::lock_guard lk(stats_mu_);
      ++lostAtStop_[type_name];
    }
    // After Abandon a refusal is expected and logged at debug level; otherwise a record arriving
    // at a closed pool is an error.
    if (abandoned_.load()) {
      xlog::DebugF("DBSaveMgr AddPendingSaveData after the stop gave up, record not saved, type: {} id: {}",
                   type_name, id);
    } else {
      xlog::ErrorF("DBSaveMgr AddPendingSaveData after OnDestroy, record not saved, type: {} id: {}",
                   type_name, id);
    }
    return false;
  }
  return true;
}

void DBSaveMgr::Finished(const std::string& type_name) const {
  std::lock_guard lk(stats_mu_);
  if (auto it = unsaved_.find(type_name); it != unsaved_.end() && it->second > 0) --it->second;
  // Waiters are woken only on the step from one to zero.
  if (unsavedTotal_ > 0 && --unsavedTotal_ == 0) stats_cv_.notify_all();
}

DBSaveMgr::Unsaved DBSaveMgr::UnsavedNow(const std::string& type_name) const {
  std::lock_guard lk(stats_mu_);
  Unsaved u;
  u.total = unsavedTotal_;
  if (auto it = unsaved_.find(type_name); it != unsaved_.end()) u.ofType = it->second;
  u.lastError = lastError_;
  return u;
}

bool DBSaveMgr::WaitIdle(std::chrono::milliseconds max) const {
  std::unique_lock lk(stats_mu_);
  return stats_cv_.wait_for(lk, max, [&] { return unsavedTotal_ == 0; });
}

std::map<std::string, size_t> DBSaveMgr::UnsavedByType() const {
  std::lock_guard lk(stats_mu_);
  std::map<std::string, size_t> out = lostAtStop_;
  for (const auto& [type, n] : unsaved_) {
    // Finished leaves entries at zero, and these are kept out of the report.
    if (n > 0) out[type] += n;
  }
  return out;
}

void DBSaveMgr::Abandon() {
  {
    std::lock_guard lk(stats_mu_);
    // Set under the lock although it is atomic: otherwise a retry could check it, miss the
    // notification and sleep through its whole pause.
    abandoned_ = true;
  }
  stats_cv_.notify_all();
  // A caller waiting for room behind a write that does not return would
  // wait as long; what it could not queue stays unsaved.
  workers_.CloseQueues();
}

void DBSaveMgr::Handle(Item& item) const {
  // Runs Finished on every way out of Handle, so a record stays counted through all its retries
  // and pauses.
  struct Done {
    const DBSaveMgr& mgr;
    const std::string& type;
    ~Done() { mgr.Finished(type); }
  } done{*this, item.type_name};
  auto backoff = retry_.first_backoff;
  // Queued before the stop was given up: not written (the owner hears).
  bool given_up = abandoned_.load();
  for (int attempt = 1;; ++attempt) {
    DatabaseData& d = *item.data;
    // A save that throws has not saved: its owner must hear of the failure
    // (it keeps the record dirty and saves it again).
    std::string error;
    if (given_up) {
      error = "final saves given up";
    } else {
      try {
        error = d.SaveToDatabase();
        if (error.empty()) {
          d.OnAsyncSaveSuccess();
          return;
        }
      } catch (const std::exception& e) {
        xlog::ErrorF("{} DBSaveWorker Run error {}", item.type_name, e.what());
        error = e.what();
      } catch (...) {
        xlog::ErrorF("{} DBSaveWorker Run error unknown fault", item.type_name);
        error = "unknown fault";
      }
    }
    // Read after the write, so a save that began before the stop but failed during it already gets
    // unbounded retries.
    const bool final = add_job_force_.load() && !abandoned_.load();
    if (!given_up) {
      std::lock_guard lk(stats_mu_);
      lastError_ = error;
    }
    // Takes item.data by reference, so TakeRecord empties the item itself; the check after the
    // callback sees that.
    SaveFailure failure(error, attempt, retry_.max_attempts, final, given_up, item.data);
    try {
      d.OnAsyncSaveFailure(failure);
    } catch (const std::exception& e) {
      xlog::ErrorF("{} DBSaveWorker Run error {}", item.type_name, e.what());
    } catch (...) {
      xlog::ErrorF("{} DBSaveWorker Run error unknown fault", item.type_name);
    }
    if (!failure.retry_ || !item.data || given_up) {
      // A record taken back is its owner's to count.
      if (item.data && add_job_force_.load()) {
        std::lock_guard lk(stats_mu_);
        ++lostAtStop_[item.type_name];
      }
      return;
    }
    xlog::WarnF("DBSaveMgr retry save type: {} attempt {} after {} ms, last error: {}",
                item.type_name, attempt + 1, backoff.count(), error);
    {
      // Abandon cuts a pause short; the record then hears that its save
      // was given up instead of waiting on one more write.
      std::unique_lock lk(stats_mu_);
      // True only when the pool was abandoned. The loop then runs once more without writing, just
      // to tell the record.
      given_up = stats_cv_.wait_for(lk, backoff, [&] { return abandoned_.load(); });
    }
    const auto cap = final ? std::max(retry_.max_backoff, kFinalMaxBackoff) : retry_.max_backoff;
    // With the default policy the pauses are 200, 400 and 800 ms before the fourth and last try.
    // Final saves go on doubling to 3200 ms and then stay at 5000 ms. The 1 ms floor keeps a zero
    // first pause from staying zero.
    backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(1)), cap);
  }
}

void DBSaveMgr::OnDestroy() { workers_.Stop(); }

}  // namespace db_save_mgr
