#include "xkit_util/db_save_mgr/db_save_mgr.h"

#include <algorithm>
#include <thread>

#include "server_kit/xlog.h"
#include "xkit_util/worker/worker_mgr.h"

namespace db_save_mgr {

bool SaveFailure::Retry() {
  if (!CanRetry()) return false;
  retry_ = true;
  return true;
}

std::unique_ptr<DatabaseData> SaveFailure::TakeRecord() {
  if (taken_) return nullptr;
  taken_ = true;
  retry_ = false;
  return std::move(record_);
}

DBSaveMgr::DBSaveMgr(int32_t cache_size, int32_t worker_count, RetryPolicy retry)
    : retry_(retry), workers_(cache_size, worker_count, [this](Item& item) { Handle(item); }) {}

DBSaveMgr::~DBSaveMgr() { OnDestroy(); }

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
  if (!workers_.Put(w, item, worker::WorkerSet<Item>::Room::Wait)) {
    xlog::ErrorF("DBSaveMgr AddPendingSaveData after OnDestroy, record not saved, type: {} id: {}",
                 type_name, id);
    return false;
  }
  return true;
}

void DBSaveMgr::Handle(Item& item) const {
  auto backoff = retry_.first_backoff;
  for (int attempt = 1;; ++attempt) {
    DatabaseData& d = *item.data;
    // A save that throws has not saved: its owner must hear of the failure
    // (it keeps the record dirty and saves it again).
    std::string error;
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
    SaveFailure failure(error, attempt, retry_.max_attempts, item.data);
    try {
      d.OnAsyncSaveFailure(failure);
    } catch (const std::exception& e) {
      xlog::ErrorF("{} DBSaveWorker Run error {}", item.type_name, e.what());
    } catch (...) {
      xlog::ErrorF("{} DBSaveWorker Run error unknown fault", item.type_name);
    }
    if (!failure.retry_ || !item.data) return;
    xlog::WarnF("DBSaveMgr retry save type: {} attempt {} after {} ms, last error: {}",
                item.type_name, attempt + 1, backoff.count(), error);
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, retry_.max_backoff);
  }
}

void DBSaveMgr::OnDestroy() { workers_.Stop(); }

}  // namespace db_save_mgr
