// The job pool: a fixed set of worker threads, each with its own bounded
// queue. Jobs with the same key always run on the same worker, in order.
// A full queue drops the job (the caller is told).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xkit_util/worker/worker_set.h"

namespace worker {

class IJob {
 public:
  virtual ~IJob() = default;
  virtual std::string GetName() const = 0;
  // A run longer than this many milliseconds is logged.
  virtual int64_t GetTimeLimit() const = 0;
  virtual void OnAsyncFailure(const std::string& error) = 0;
  virtual void OnAsyncSuccess() = 0;
  // The work itself; the failure text, empty on success.
  virtual std::string Run() = 0;
};

// The job name of the operator-alert sender, whose own trouble is logged at
// warning level so that it raises no further alert.
inline constexpr const char* kSendWechatJobName = "send-wechat";

// A job made of one function.
class SimpleJob : public IJob {
 public:
  SimpleJob(std::string job_name, bool print_failure_error, std::function<std::string()> fn);
  std::string GetName() const override { return "SimpleJob:" + job_name_; }
  int64_t GetTimeLimit() const override { return 3000; }
  void OnAsyncFailure(const std::string& error) override;
  void OnAsyncSuccess() override {}
  std::string Run() override { return fn_ ? fn_() : std::string(); }

 private:
  std::string job_name_;
  bool print_failure_error_;
  std::function<std::string()> fn_;
};

// True for jobs whose complaints are logged at warning level.
bool IsAlertJob(const IJob& job);

class WorkerMgr {
 public:
  // Starts worker_count workers (at least one) with pending_size slots each.
  WorkerMgr(int32_t pending_size, int32_t worker_count);
  ~WorkerMgr();
  WorkerMgr(const WorkerMgr&) = delete;
  WorkerMgr& operator=(const WorkerMgr&) = delete;

  // True when queued; false when dropped (queue full, or the pool stopped).
  bool AddJob(uint64_t id, std::unique_ptr<IJob> job);
  bool AddSimpleJob(uint64_t id, std::string job_name, bool print_failure_error,
                    std::function<std::string()> fn);
  // When set, AddJob waits for room instead of dropping and logs no warnings.
  void SetAddJobForce(bool force) { add_job_force_ = force; }
  // Closes the queues and returns once every queued job has been handled.
  void OnDestroy();
  // For a stop that cannot wait: drops the jobs no worker has begun (none
  // of their callbacks runs); the number dropped.
  size_t DropPending() { return workers_.DropQueued(); }
  // True once no job is queued or running; false after max.
  bool WaitIdle(std::chrono::milliseconds max) { return workers_.WaitIdle(max); }
  // Jobs queued or running (a snapshot).
  size_t Outstanding() { return workers_.Outstanding(); }

  size_t GetWorkerIdx(uint64_t id) const { return workers_.IndexOf(id); }
  size_t WorkerCount() const { return workers_.size(); }
  size_t PendingCount(size_t worker_idx) const { return workers_.at(worker_idx).queue.size(); }
  int32_t PendingSize() const { return workers_.capacity(); }

 private:
  static void Handle(std::unique_ptr<IJob>& job);

  std::atomic<bool> add_job_force_{false};
  WorkerSet<std::unique_ptr<IJob>> workers_;
};

}  // namespace worker
