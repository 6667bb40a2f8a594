// The save pool: records are written to the database by a fixed set of
// worker threads. One key always goes to the same worker, so the saves of
// one player run in order; a full queue makes the caller wait, so no
// record is ever dropped while the pool runs.
//
// A failed save hands its record a SaveFailure: the record may ask for the
// same save again (on the same worker, after a back-off, before the key's
// later records, a bounded number of times) or take itself back. Neither
// waits on a queue, so a worker can never block on itself.
//
// The final saves of a stop (SetReadyToClose) are not bounded: a retry waits
// longer each time, up to kFinalMaxBackoff, until the database answers or
// the owner gives up (Abandon), since nothing would save the record later.
// Once abandoned, no queued record is written any more: each hears that its
// save was given up, and a write under way is left to end on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>

#include "xkit_util/worker/worker_set.h"

namespace db_save_mgr {

class DatabaseData;

// What a failed save may do next; valid only inside OnAsyncSaveFailure.
class SaveFailure {
 public:
  const std::string& Error() const { return error_; }
  // 1 for the first failed try of this record.
  int Attempt() const { return attempt_; }
  bool CanRetry() const { return (final_ || attempt_ < max_attempts_) && !taken_ && !given_up_; }
  // A final save of a stop: Retry is not bounded by the attempt count.
  bool Final() const { return final_; }
  // Saves this same record again after a back-off; false (and nothing
  // happens) once the tries are used up or the record was taken back.
  bool Retry();
  // The record itself, which the pool then forgets: keep it, or queue it
  // again with AddPendingSaveData (which never waits when called from a
  // worker). The caller must not destroy it while its callback still runs.
  std::unique_ptr<DatabaseData> TakeRecord();

 private:
  friend class DBSaveMgr;
  SaveFailure(std::string error, int attempt, int max_attempts, bool final, bool given_up,
              std::unique_ptr<DatabaseData>& record)
      : error_(std::move(error)),
        attempt_(attempt),
        max_attempts_(max_attempts),
        final_(final),
        given_up_(given_up),
        record_(record) {}
  std::string error_;
  int attempt_;
  int max_attempts_;
  bool final_;
  bool given_up_;  // the pool was abandoned: no retry
  std::unique_ptr<DatabaseData>& record_;
  bool retry_ = false;
  bool taken_ = false;
};

// A record that can save itself; owned by the pool until its callbacks ran.
class DatabaseData {
 public:
  virtual ~DatabaseData() = default;
  // Both callbacks run on the worker thread.
  virtual void OnAsyncSaveFailure(SaveFailure& failure) = 0;
  virtual void OnAsyncSaveSuccess() = 0;
  // The failure text, empty on success. A thrown exception is a failure too.
  virtual std::string SaveToDatabase() = 0;
};

// How often and how patiently a failed save is tried again on request.
inline constexpr std::chrono::milliseconds kFinalMaxBackoff{5000};

struct RetryPolicy {
  int max_attempts = 4;  // the first try included
  std::chrono::milliseconds first_backoff{200};
  std::chrono::milliseconds max_backoff{2000};  // the pause doubles up to this
};

class DBSaveMgr {
 public:
  // Starts worker_count workers (at least one) with cache_size slots each.
  DBSaveMgr(int32_t cache_size, int32_t worker_count, RetryPolicy retry = {});
  ~DBSaveMgr();
  DBSaveMgr(const DBSaveMgr&) = delete;
  DBSaveMgr& operator=(const DBSaveMgr&) = delete;

  // Queues a record under its key, waiting while the worker's queue is
  // full (never on a worker thread of this pool, which queues beyond the
  // size instead). False (with an error log) only once OnDestroy has
  // closed the pool.
  bool AddPendingSaveData(const std::string& type_name, uint64_t id,
                          std::unique_ptr<DatabaseData> data);
  // Force mode for the final saves: no queue warnings, and failed saves
  // may be tried again until the database answers.
  void SetReadyToClose() { add_job_force_ = true; }
  // Ends the final saves' waiting: retries stop (a pause under way is cut
  // short), queued records are not written (their owners hear the save was
  // given up), callers waiting for room are refused. Any thread.
  void Abandon();
  bool Abandoned() const { return abandoned_.load(); }
  // Closes the queues and returns once every queued record has been handled.
  void OnDestroy();

  // Records queued or being written, for the stop's progress lines.
  struct Unsaved {
    size_t total = 0;
    size_t ofType = 0;       // of the type asked for
    std::string lastError;   // of the last failed write, empty if none
  };
  Unsaved UnsavedNow(const std::string& type_name) const;
  // Per type, records queued or being written plus those whose save ended
  // failed once the final saves had begun: what a stop leaves unsaved.
  std::map<std::string, size_t> UnsavedByType() const;
  // True once nothing is queued or being written; false after max.
  bool WaitIdle(std::chrono::milliseconds max) const;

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
  void Handle(Item& item) const;
  // Bookkeeping of Unsaved; mutable: Handle is const.
  void Finished(const std::string& type_name) const;

  std::atomic<bool> add_job_force_{false};
  std::atomic<bool> abandoned_{false};
  const RetryPolicy retry_;
  mutable std::mutex stats_mu_;
  mutable std::condition_variable stats_cv_;  // idle, or abandoned
  mutable std::map<std::string, size_t> unsaved_;
  mutable size_t unsavedTotal_ = 0;
  mutable std::map<std::string, size_t> lostAtStop_;
  mutable std::string lastError_;
  worker::WorkerSet<Item> workers_;  // last: its threads use the members above
};

}  // namespace db_save_mgr
