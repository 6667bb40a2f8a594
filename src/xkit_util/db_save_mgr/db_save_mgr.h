// The save pool: records are written to the database by a fixed set of
// worker threads. One key always goes to the same worker, so the saves of
// one player run in order; a full queue makes the caller wait, so no
// record is ever dropped while the pool runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xkit_util/worker/worker_set.h"

namespace db_save_mgr {

// A record that can save itself; owned by the pool until its callbacks ran.
class DatabaseData {
 public:
  virtual ~DatabaseData() = default;
  // Both callbacks run on the worker thread.
  virtual void OnAsyncSaveFailure() = 0;
  virtual void OnAsyncSaveSuccess() = 0;
  // The failure text, empty on success. A thrown exception is a failure too.
  virtual std::string SaveToDatabase() = 0;
};

class DBSaveMgr {
 public:
  // Starts worker_count workers (at least one) with cache_size slots each.
  DBSaveMgr(int32_t cache_size, int32_t worker_count);
  ~DBSaveMgr();
  DBSaveMgr(const DBSaveMgr&) = delete;
  DBSaveMgr& operator=(const DBSaveMgr&) = delete;

  // Queues a record under its key, waiting while the worker's queue is
  // full. False (with an error log) only once OnDestroy has closed the pool.
  bool AddPendingSaveData(const std::string& type_name, uint64_t id,
                          std::unique_ptr<DatabaseData> data);
  // Force mode for the final saves: no queue warnings.
  void SetReadyToClose() { add_job_force_ = true; }
  // Closes the queues and returns once every queued record has been handled.
  void OnDestroy();

  size_t GetWorkerIdx(uint64_t id) const { return workers_.IndexOf(id); }
  size_t WorkerCount() const { return workers_.size(); }
  size_t PendingCount(size_t worker_idx) const { return workers_.at(worker_idx).queue.size(); }
  // Callers waiting for room in a full queue (a snapshot).
  size_t WaitingCallers() const;
  int32_t CacheSize() const { return workers_.capacity(); }

 private:
  struct Item {
    std::string type_name;
    std::unique_ptr<DatabaseData> data;
  };
  static void Handle(Item& item);

  std::atomic<bool> add_job_force_{false};
  worker::WorkerSet<Item> workers_;
};

}  // namespace db_save_mgr
