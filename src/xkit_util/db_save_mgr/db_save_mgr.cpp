#include "xkit_util/db_save_mgr/db_save_mgr.h"

#include "server_kit/xlog.h"
#include "xkit_util/worker/worker_mgr.h"

namespace db_save_mgr {

DBSaveMgr::DBSaveMgr(int32_t cache_size, int32_t worker_count)
    : cache_size_(cache_size > 0 ? cache_size : 1) {
  const int32_t n = worker_count > 0 ? worker_count : 1;
  workers_.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<Worker>(static_cast<size_t>(cache_size_)));
  }
  for (auto& w : workers_) w->thread = std::thread([this, &w = *w] { Loop(w); });
}

DBSaveMgr::~DBSaveMgr() { OnDestroy(); }

size_t DBSaveMgr::GetWorkerIdx(uint64_t id) const {
  return worker::GetWorkerIdx(id, workers_.size());
}

size_t DBSaveMgr::WaitingCallers() const {
  size_t n = 0;
  for (const auto& w : workers_) n += w->queue.blocked_producers();
  return n;
}

void DBSaveMgr::LogDetail() const {
  for (size_t i = 0; i < workers_.size(); ++i) {
    xlog::InfoF("detail list idx:{} --- {}/{}", i, workers_[i]->queue.size(), cache_size_);
  }
}

bool DBSaveMgr::AddPendingSaveData(const std::string& type_name, uint64_t id,
                                   std::unique_ptr<DatabaseData> data) {
  if (!data) return false;
  Worker& w = *workers_[GetWorkerIdx(id)];
  if (!add_job_force_) {
    const size_t pending = w.queue.size();
    if (pending >= static_cast<size_t>(cache_size_ * 2 / 3)) {
      xlog::WarnF("DBSaveMgr AddPendingSaveData 1 pending save data too much {}/{} type: {}",
                  pending, cache_size_, type_name);
      LogDetail();
    }
    if (pending >= static_cast<size_t>(cache_size_)) {
      xlog::WarnF("DBSaveMgr AddPendingSaveData 2 pending save data too much {}/{} type: {}",
                  pending, cache_size_, type_name);
      LogDetail();
    }
  }
  if (!w.queue.Push(Item{type_name, std::move(data)})) {
    xlog::ErrorF("DBSaveMgr AddPendingSaveData after OnDestroy, record not saved, type: {} id: {}",
                 type_name, id);
    return false;
  }
  return true;
}

void DBSaveMgr::Loop(Worker& w) {
  while (auto item = w.queue.Pop()) {
    ++w.processed_count;
    DatabaseData& d = *item->data;
    // A save that throws has not saved: its owner must hear of the failure
    // (it keeps the record dirty and saves it again).
    bool saved = false;
    try {
      saved = d.SaveToDatabase().empty();
    } catch (const std::exception& e) {
      xlog::ErrorF("{} DBSaveWorker Run error {}", item->type_name, e.what());
    } catch (...) {
      xlog::ErrorF("{} DBSaveWorker Run error unknown fault", item->type_name);
    }
    try {
      if (saved) {
        d.OnAsyncSaveSuccess();
      } else {
        d.OnAsyncSaveFailure();
      }
    } catch (const std::exception& e) {
      xlog::ErrorF("{} DBSaveWorker Run error {}", item->type_name, e.what());
    } catch (...) {
      xlog::ErrorF("{} DBSaveWorker Run error unknown fault", item->type_name);
    }
  }
}

void DBSaveMgr::OnDestroy() {
  std::call_once(destroyed_, [&] {
    for (auto& w : workers_) w->queue.Close();
    for (auto& w : workers_) {
      if (w->thread.joinable()) w->thread.join();
    }
  });
}

}  // namespace db_save_mgr
