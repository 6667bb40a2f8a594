#include "xkit_util/db_save_mgr/db_save_mgr.h"

#include "server_kit/xlog.h"
#include "xkit_util/worker/worker_mgr.h"

namespace db_save_mgr {

DBSaveMgr::DBSaveMgr(int32_t cache_size, int32_t worker_count)
    : workers_(cache_size, worker_count, &DBSaveMgr::Handle) {}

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
  if (!w.queue.Push(Item{type_name, std::move(data)})) {
    xlog::ErrorF("DBSaveMgr AddPendingSaveData after OnDestroy, record not saved, type: {} id: {}",
                 type_name, id);
    return false;
  }
  return true;
}

void DBSaveMgr::Handle(Item& item) {
  DatabaseData& d = *item.data;
  // A save that throws has not saved: its owner must hear of the failure
  // (it keeps the record dirty and saves it again).
  bool saved = false;
  try {
    saved = d.SaveToDatabase().empty();
  } catch (const std::exception& e) {
    xlog::ErrorF("{} DBSaveWorker Run error {}", item.type_name, e.what());
  } catch (...) {
    xlog::ErrorF("{} DBSaveWorker Run error unknown fault", item.type_name);
  }
  try {
    if (saved) {
      d.OnAsyncSaveSuccess();
    } else {
      d.OnAsyncSaveFailure();
    }
  } catch (const std::exception& e) {
    xlog::ErrorF("{} DBSaveWorker Run error {}", item.type_name, e.what());
  } catch (...) {
    xlog::ErrorF("{} DBSaveWorker Run error unknown fault", item.type_name);
  }
}

void DBSaveMgr::OnDestroy() { workers_.Stop(); }

}  // namespace db_save_mgr
