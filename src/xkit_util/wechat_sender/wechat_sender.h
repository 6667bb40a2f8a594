// Operator alerts: every error-level record becomes a short text sent to
// the office alert service for the area's chat robot. Sending never runs on
// the logging thread: alerts go to the job pool under key 1 when the program
// gave one, otherwise to one bounded queue with a single sender thread. A
// flood drops (and counts) alerts; failures are reported at warning level
// only, so a failed alert never raises another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server_kit/log_limit.h"

namespace worker {
class WorkerMgr;
}

namespace wechat_sender {

inline constexpr std::chrono::milliseconds kDefaultTimeout{3000};
inline constexpr std::size_t kMaxMsgBytes = 2000;
inline constexpr std::size_t kQueueCapacity = 256;

using LogWarningFunc = std::function<void(const std::vector<std::string>&)>;
using JobFunction = std::function<std::string()>;  // failure text or empty
using AddSimpleJobFunc =
    std::function<bool(uint64_t id, std::string job_name, bool print_failure_error, JobFunction)>;

// Process-wide values; safe to set while other threads log.
void SetWechatRobotId(std::string id);
std::string WechatRobotId();
void SetServerIdentifyInfo(std::string info);
void SetLogWarningFunc(LogWarningFunc f);  // default: blanks-joined line on stdout
// Clearing (nullptr) waits until no alert is being handed to the old hook.
void SetAddSimpleJob(AddSimpleJobFunc f);
// Address of the alert service ("http://host:port/general/SendByCheckCount");
// empty drops every alert.
void SetAlertEndpointUrl(std::string url);
// Text of the time the process has run, for the alert head; by default
// tool::TimeSincePro(tool::StartTime()).
void SetRunningTimeFunc(std::function<std::string()> f);

// "RunningTime:[..]\nServerLoginId: N Server: name (identity)\nMsg: msg\n"
std::string BuildAlertText(const std::string& msg);
// {"wechatRobotId", "title": "警报", "msg"} with msg cut to 2,000 bytes.
std::string BuildRequestBody(const std::string& robot_id, const std::string& msg);

void NotifyServerManager(const std::string& msg);
void SendToDruxWeChatRobot(const std::string& robot_id, const std::string& msg);

// At most one alert per call site an interval: what a site raises meanwhile
// is held back and counted, and its next alert carries the count. A client
// that repeats a fault can then page the operators once a minute, not once
// per fault.
using AlertSites = xlog::SiteLimiter;

// Sends msg unless its site sent one within the interval (the process's
// AlertSites); a held-back count is appended to the text.
void SendFromSite(std::string_view site, const std::string& robot_id, const std::string& msg);
// NotifyServerManager through the same per-site limit. Programs raise
// alerts only through these two and the error hook, never directly.
void NotifyFromSite(std::string_view site, const std::string& msg);

// The hook installed on the process logger: error records and above, at most
// one alert per logging call site a minute.
void OnErrorRecord(const std::string& msg, const std::string& stack, std::string_view site = {});

// Wires alerts into the process in one call, right after the log set-up:
// every record of level Error and above becomes an alert of its message
// and its stack, headed by the running time since the process start.
// Later calls change nothing.
void InstallAlertHook();

// While it lives, alerts are queued on a job pool (key 1, "send-wechat")
// instead of on the own sender thread. Destroying it clears the hand-off
// and waits for alerts being handed over, so destroy it before the pool.
class [[nodiscard]] JobPoolHandoff {
 public:
  explicit JobPoolHandoff(worker::WorkerMgr& pool);
  ~JobPoolHandoff();
  JobPoolHandoff(const JobPoolHandoff&) = delete;
  JobPoolHandoff& operator=(const JobPoolHandoff&) = delete;
};

uint64_t DroppedAlerts();
// Test support: waits until the own queue is empty and its sender idle.
bool WaitIdle(std::chrono::milliseconds max);
// Test support: forget the process name and area taken at the first alert.
void ResetIdentityForTest();
// Test support: forget which sites have sent, so a test's first alert of a
// site goes out whatever ran before it in the process.
void ResetAlertSitesForTest();

}  // namespace wechat_sender
