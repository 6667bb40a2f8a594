/*
 * Runs jobs on a set of workers, with the worker chosen by the job's key. AddJob puts a job on
 * that worker's queue, either waiting for room or refusing when it is full, and Handle later runs
 * it, times it and calls its success or failure method. Jobs that send alerts get special care:
 * their faults are logged as warnings, since an error record can itself raise an alert.
 */
#include "xkit_util/worker/worker_mgr.h"

#include <chrono>

#include "server_kit/xlog.h"

namespace worker {

// Mixes the id, adds its decimal digits and takes the remainder; unsigned overflow wraps and is
// harmless. The same id and count give the same index, so changing the formula moves keys to other
// workers. With 3 workers, id 1 gives a = 1104749812, and h including the digit sum 1 leaves
// remainder 2.
size_t GetWorkerIdx(uint64_t id, size_t worker_count) {
  if (worker_count == 0) return 0;
  const uint64_t a = id * 1103515245ull + 1234567ull;
  uint64_t h = (a << 16) | ((a >> 16) & 0xFFFFull);
  for (uint64_t rest = id; rest != 0; rest /= 10) h += rest % 10;
  return static_cast<size_t>(h % worker_count);
}

SimpleJob::SimpleJob(std::string job_name, bool print_failure_error,
                     std::function<std::string()> fn)
    : job_name_(std::move(job_name)), print_failure_error_(print_failure_error), fn_(std::move(fn)) {}

// Alert jobs are added with the flag off, so their failure stays a warning and raises no new
// alert.
void SimpleJob::OnAsyncFailure(const std::string& error) {
  if (print_failure_error_) {
    xlog::Error("SimpleJob OnAsyncFailure", error);
  } else {
    xlog::Warn("SimpleJob OnAsyncFailure", error);
  }
}

// Compares the whole name, including the prefix, so a renamed job loses its warning-only
// treatment.
bool IsAlertJob(const IJob& job) {
  return job.GetName() == std::string("SimpleJob:") + kSendWechatJobName;
}

WorkerMgr::WorkerMgr(int32_t pending_size, int32_t worker_count)
    : workers_(pending_size, worker_count, &WorkerMgr::Handle) {}

WorkerMgr::~WorkerMgr() { OnDestroy(); }

// True means queued, not run. A null job is refused without a log line.
bool WorkerMgr::AddJob(uint64_t id, std::unique_ptr<IJob> job) {
  if (!job) return false;
  auto& w = workers_.ForKey(id);
  const int32_t pending_size = workers_.capacity();
  const bool force = add_job_force_;
  const size_t pending = w.queue.size();
  // Warnings only: this pool carries the operator alerts, and an error
  // record here would queue yet another alert.
  if (!force && pending >= static_cast<size_t>(pending_size * 2 / 3)) {
    xlog::WarnF("WorkerMgr AddPendingSaveData 1 pending save data too much {}/{}", pending,
                pending_size);
    workers_.LogDetail();
  }
  using Room = WorkerSet<std::unique_ptr<IJob>>::Room;
  if (workers_.Put(w, job, force ? Room::Wait : Room::Try)) return true;
  // Tells a stopped pool from a full queue. The job's name is read after the refusal, so Put must
  // leave a refused job in place.
  if (w.queue.closed() || workers_.Stopping()) {
    xlog::Warn("WorkerMgr AddJob after OnDestroy, job refused:", job->GetName());
    return false;
  }
  xlog::WarnF("WorkerMgr AddPendingSaveData 2 pending save data too much {}/{}", w.queue.size(),
              pending_size);
  workers_.LogDetail();
  return false;
}

bool WorkerMgr::AddSimpleJob(uint64_t id, std::string job_name, bool print_failure_error,
                             std::function<std::string()> fn) {
  return AddJob(id, std::make_unique<SimpleJob>(std::move(job_name), print_failure_error,
                                                std::move(fn)));
}

// Runs on a worker. Exceptions, also those from the success and failure methods, are caught here
// so that they do not escape into the worker's loop; a job whose Run throws gets neither method
// called.
void WorkerMgr::Handle(std::unique_ptr<IJob>& job) {
  IJob& j = *job;
  const bool alert = IsAlertJob(j);
  const auto level = alert ? xlog::Level::Warn : xlog::Level::Error;
  try {
    const auto start = std::chrono::steady_clock::now();
    const std::string err = j.Run();
    const int64_t cost = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    // Measured after the run, so a slow job is reported, not interrupted, and its result still
    // counts. A cost equal to the limit passes.
    if (j.GetTimeLimit() < cost) {
      xlog::Write(level, fmt::format("Job({}) cost too many time; {} ms", j.GetName(), cost),
                  std::source_location::current());
    }
    if (err.empty()) {
      j.OnAsyncSuccess();
    } else {
      j.OnAsyncFailure(err);
    }
  } catch (const std::exception& e) {
    xlog::Write(level, fmt::format("{} DBSaveWorker Run error {}", j.GetName(), e.what()),
                std::source_location::current());
  } catch (...) {
    xlog::Write(level, fmt::format("{} DBSaveWorker Run error unknown fault", j.GetName()),
                std::source_location::current());
  }
}

void WorkerMgr::OnDestroy() { workers_.Stop(); }

}  // namespace worker
