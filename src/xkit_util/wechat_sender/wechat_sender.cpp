/*
 * Turns messages into alert texts and posts them as JSON to the configured endpoint, away from the
 * calling thread. An alert passes the per-site limit when it comes through a site function or the
 * log hook, gets its head in BuildAlertText, and is then handed to the job hook if one is set,
 * else to the process's single own sender. Both ways end in Send, which reads the endpoint at that
 * moment and reports trouble through the warning function. The settings are process-wide and
 * guarded by two locks: one for plain values, one for the job hook.
 */
#include "xkit_util/wechat_sender/wechat_sender.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "server_kit/env.h"
#include "server_kit/xlog.h"
#include "xkit_util/http_client/http_client_util.h"
#include "xkit_util/tool/tool.h"
#include "xkit_util/worker/worker_mgr.h"

namespace wechat_sender {
namespace {

// mu guards all fields but add_job, which has job_mu. Callbacks other than add_job are copied out
// under mu and called after it is released.
struct Settings {
  std::mutex mu;
  std::string robot_id;
  std::string identify;
  std::string endpoint;
  LogWarningFunc warn = [](const std::vector<std::string>& v) {
    std::string line;
    for (const auto& s : v) line += (line.empty() ? "" : " ") + s;
    std::fprintf(stdout, "%s\n", line.c_str());
  };
  // Called under its own shared lock, so that clearing it waits for calls
  // in flight (the pool behind it may be destroyed right after).
  std::shared_mutex job_mu;
  AddSimpleJobFunc add_job;
  std::function<std::string()> running_time;
  // Taken once, at the first alert.
  bool identity_taken = false;
  std::string server_name;
  int32_t server_login_id = 0;
};

// Built on first use, so setters may run during static initialisation of other files.
Settings& S() {
  static Settings s;
  return s;
}

std::string DefaultRunningTime() { return tool::TimeSincePro(tool::StartTime()); }

// The function is called without the lock, so it may use the setters of this file itself. An empty
// function discards the warning.
void Warn(std::vector<std::string> values) {
  LogWarningFunc f;
  {
    std::lock_guard lk(S().mu);
    f = S().warn;
  }
  if (f) f(values);
}

// The job: post the alert; every failure is a warning, never an error.
std::string Send(const std::string& robot_id, const std::string& msg) {
  std::string body;
  try {
    body = BuildRequestBody(robot_id, msg);
    std::string url;
    {
      std::lock_guard lk(S().mu);
      url = S().endpoint;
    }
    // The endpoint is read per alert, not when it was queued, so a new address also applies to
    // alerts already waiting. An empty one drops the alert without a warning.
    if (url.empty()) return {};
    auto r = http_client_util::PostJsonText(url, body, nullptr, kDefaultTimeout);
    if (!r.ok()) Warn({"SendErrorMsgToWeChatRobot Error", r.error, body});
  } catch (const std::exception& e) {
    Warn({"SendErrorMsgToWeChatRobot error", e.what()});
  }
  // Empty means success to a job pool. The failure was already reported through Warn, so the pool
  // does not report it a second time.
  return {};
}

// One bounded queue, one sender thread: a flood drops alerts, it never
// starts threads.
class OwnSender {
 public:
  // The thread starts with the first alert, so a process that hands its alerts to a pool has no
  // sender thread. Run needs mu_ too and so waits until this push is done. False means the queue
  // was full and the alert is gone.
  bool Push(std::string robot, std::string msg) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    // The alert being sent has already left q_, so up to kQueueCapacity + 1 alerts, 257, can be
    // outstanding.
    if (q_.size() >= kQueueCapacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    q_.emplace_back(std::move(robot), std::move(msg));
    cv_.notify_one();
    return true;
  }
  bool WaitIdle(std::chrono::milliseconds max) {
    std::unique_lock lk(mu_);
    // An empty queue is not enough: the last alert is popped before it is sent, and busy_ covers
    // that gap.
    return idle_cv_.wait_for(lk, max, [&] { return q_.empty() && !busy_; });
  }
  ~OwnSender() {
    // A stop does not discard waiting alerts: Run goes on until q_ is empty, so shutdown can take
    // as long as sending what is left.
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
    }
  }
  std::atomic<uint64_t> dropped_{0};

 private:
  void Run(std::stop_token st) {
    while (true) {
      std::pair<std::string, std::string> item;
      {
        std::unique_lock lk(mu_);
        // After a stop request this returns at once, whether or not there is an item; the check
        // below tells the two cases apart.
        cv_.wait(lk, st, [&] { return !q_.empty(); });
        if (q_.empty()) return;  // stop requested
        item = std::move(q_.front());
        q_.pop_front();
        busy_ = true;
      }
      // Sent without the lock, so a slow service does not hold up threads that push.
      Send(item.first, item.second);
      std::lock_guard lk(mu_);
      busy_ = false;
      idle_cv_.notify_all();
    }
  }
  std::mutex mu_;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::deque<std::pair<std::string, std::string>> q_;
  bool busy_ = false;
  // Must stay the last member: it is destroyed first, and its destructor joins Run while the
  // mutex, conditions and queue still exist.
  std::jthread thread_;
};

OwnSender& Own() {
  static OwnSender s;
  return s;
}

}  // namespace

void SetWechatRobotId(std::string id) {
  std::lock_guard lk(S().mu);
  S().robot_id = std::move(id);
}
std::string WechatRobotId() {
  std::lock_guard lk(S().mu);
  return S().robot_id;
}
void SetServerIdentifyInfo(std::string info) {
  std::lock_guard lk(S().mu);
  S().identify = std::move(info);
}
void SetLogWarningFunc(LogWarningFunc f) {
  std::lock_guard lk(S().mu);
  S().warn = std::move(f);
}
// Takes the lock exclusively, while senders hold it shared during the hand-over. The hook must not
// call this itself, as it would wait for its own call to end.
void SetAddSimpleJob(AddSimpleJobFunc f) {
  std::unique_lock lk(S().job_mu);
  S().add_job = std::move(f);
}
void SetAlertEndpointUrl(std::string url) {
  std::lock_guard lk(S().mu);
  S().endpoint = std::move(url);
}
void SetRunningTimeFunc(std::function<std::string()> f) {
  std::lock_guard lk(S().mu);
  S().running_time = std::move(f);
}
void ResetIdentityForTest() {
  std::lock_guard lk(S().mu);
  S().identity_taken = false;
  S().server_name.clear();
  S().server_login_id = 0;
}

// Uses the cached process name and login id, read from env at the first alert. The identity part
// in brackets is left out when it is empty.
std::string BuildAlertText(const std::string& msg) {
  std::string name, identify;
  int32_t area = 0;
  std::function<std::string()> running;
  {
    std::lock_guard lk(S().mu);
    auto& s = S();
    // An empty name is not kept, so alerts raised before the process has its name do not fix an
    // empty one; the next alert reads both values again.
    if (!s.identity_taken || s.server_name.empty()) {
      s.server_name = env::GetProcessName();
      s.server_login_id = env::GetServerLoginId();
      s.identity_taken = !s.server_name.empty();
    }
    name = s.server_name;
    area = s.server_login_id;
    identify = s.identify;
    running = s.running_time;
  }
  // Called outside the lock, since the function is supplied from elsewhere and may itself use the
  // settings.
  std::string rt = running ? running() : DefaultRunningTime();
  if (!identify.empty())
    return "RunningTime:[" + rt + "]\nServerLoginId: " + std::to_string(area) + " Server: " + name +
           " (" + identify + ")\nMsg: " + msg + "\n";
  return "RunningTime:[" + rt + "]\nServerLoginId: " + std::to_string(area) + " Server: " + name +
         "\nMsg: " + msg + "\n";
}

std::string BuildRequestBody(const std::string& robot_id, const std::string& msg) {
  // The ordered variant keeps the keys in the order they are set here; the plain json type would
  // sort them.
  nlohmann::ordered_json j;
  j["wechatRobotId"] = robot_id;
  j["title"] = "警报";
  j["msg"] = msg.size() > kMaxMsgBytes ? msg.substr(0, kMaxMsgBytes) : msg;
  // A cut inside a multi-byte character is sent as U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void NotifyServerManager(const std::string& msg) {
  SendToDruxWeChatRobot(WechatRobotId(), BuildAlertText(msg));
}

void SendToDruxWeChatRobot(const std::string& robot_id, const std::string& msg) {
  if (robot_id.empty()) return;
  {
    // Held during the call to the hook, not just the test. Once a hook is set the alert is left to
    // it, whatever it returns; the own sender is not tried as well.
    std::shared_lock lk(S().job_mu);
    if (S().add_job) {
      // The texts are captured by copy because the job runs after this function has returned.
      S().add_job(1, "send-wechat", false, [robot_id, msg] { return Send(robot_id, msg); });
      return;
    }
  }
  Own().Push(robot_id, msg);
}

namespace {
AlertSites& Sites() {
  static AlertSites s;
  return s;
}

// The note a site's alert carries for those it held back; empty for none.
std::string HeldNote(uint64_t held) {
  return held == 0 ? std::string() : "\n(" + std::to_string(held) + " more from this site held back)";
}
}  // namespace

void ResetAlertSitesForTest() { Sites().Clear(); }

// Admit gives no value for a held-back alert and otherwise the number held since the last one.
// Zero is still an admission, so the optional is tested, not the number: 0 sends the bare text, 2
// adds "(2 more from this site held back)".
void SendFromSite(std::string_view site, const std::string& robot_id, const std::string& msg) {
  if (auto held = Sites().Admit(site, AlertSites::Clock::now())) SendToDruxWeChatRobot(robot_id, msg + HeldNote(*held));
}

void NotifyFromSite(std::string_view site, const std::string& msg) {
  if (auto held = Sites().Admit(site, AlertSites::Clock::now())) NotifyServerManager(msg + HeldNote(*held));
}

void OnErrorRecord(const std::string& msg, const std::string& stack, std::string_view site) {
  // The count goes before the stack, which the alert service may cut.
  if (auto held = Sites().Admit(site, AlertSites::Clock::now())) {
    NotifyServerManager(msg + HeldNote(*held) + "\nStack: " + stack);
  }
}

// Replaces a running-time function set earlier, so callers who want their own must set it
// afterwards. Warnings stay below the hook's threshold, which keeps a failed alert from raising
// another.
void InstallAlertHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetRunningTimeFunc(DefaultRunningTime);
    xlog::SetOptions({xlog::AddHook([](const xlog::Entry& e) {
      if (e.level >= xlog::Level::Error) {
        OnErrorRecord(std::string(e.message), std::string(e.stack), e.caller);
      }
    })});
  });
}

// The hook keeps a reference to the pool, so the pool must outlive this object.
JobPoolHandoff::JobPoolHandoff(worker::WorkerMgr& pool) {
  SetAddSimpleJob([&pool](uint64_t id, std::string name, bool print, JobFunction f) {
    return pool.AddSimpleJob(id, std::move(name), print, std::move(f));
  });
}

JobPoolHandoff::~JobPoolHandoff() { SetAddSimpleJob(nullptr); }

uint64_t DroppedAlerts() { return Own().dropped_.load(); }
bool WaitIdle(std::chrono::milliseconds max) { return Own().WaitIdle(max); }

}  // namespace wechat_sender
