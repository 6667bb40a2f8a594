#include "xkit_util/log_setup/log_setup.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "server_kit/env.h"
#include "server_kit/file_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/tool/tool.h"

namespace xkit {
namespace {

constexpr size_t kLogBufferBytes = 19264;
constexpr std::chrono::seconds kLogFlushInterval{3};
constexpr const char* kBuildNoteFile = "./update.md";

[[noreturn]] void EndAfterPause() {
  xlog::Sync();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::_Exit(1);
}

xlog::Option FatalHook() {
  return xlog::WithFatalHook(xlog::NewCustomFatalHook([] { SetLaunchStatus(kLaunchStatusFail); }));
}

std::mutex g_csv_mu;
std::string g_csv_info;

// Read at start so the note reflects the build that was launched.
[[maybe_unused]] const bool kNoteReadAtStart = (ServerUpdateMDInfo(), true);

}  // namespace

void DoInitLog(const std::string& log_file_name) {
  if (log_file_name.empty()) {
    xlog::SetOptions({FatalHook()});
    return;
  }
  xlog::SetOptions(
      {xlog::AddCore(xlog::NewFileCoreWithOption(log_file_name, false, xlog::Level::Debug, {})),
       FatalHook()});
}

void DoInitBufferedLog(const std::string& log_file_name) {
  if (log_file_name.empty()) {
    xlog::SetOptions({FatalHook()});
    return;
  }
  xlog::SetOptions({xlog::AddCore(xlog::NewBufferedFileCoreWithOption(
                        log_file_name, false, kLogBufferBytes,
                        std::chrono::duration_cast<std::chrono::milliseconds>(kLogFlushInterval),
                        xlog::Level::Debug, {})),
                    FatalHook()});
}

void SetLaunchStatus(const std::string& status) {
  xlog::Info("SetLaunchStatus", status);
  std::string name = env::GetProcessName();
  if (name.empty()) {
    xlog::Error("process name not set");
    name = "unset";
  }
  if (status != kLaunchStatusWait && status != kLaunchStatusSuccess &&
      status != kLaunchStatusFail) {
    xlog::Error("SetLaunchStatus status error", status);
  }
  const std::string path = "launch_status/" + name;
  if (!file_util::IsExists(path)) {
    if (auto e = file_util::TryCreateFile(path); !e.empty()) {
      xlog::Error("SetLaunchStatus create", path, e);
      EndAfterPause();
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << status;
  out.close();
  if (!out) {
    xlog::Error("SetLaunchStatus write failed", path);
    EndAfterPause();
  }
}

std::string ReadBuildNote() {
  std::string note;
  if (!file_util::IsExists(kBuildNoteFile)) {
    note = "not found";
  } else {
    auto [text, err] = file_util::ReadStringFromRelativeFile(kBuildNoteFile);
    note = err.empty() ? text.substr(0, text.find('\n')) : err;
  }
  std::erase(note, '\r');
  return note;
}

const std::string& ServerUpdateMDInfo() {
  static const std::string note = ReadBuildNote();
  return note;
}

void RefreshServerCsvCfgInfo(const std::vector<std::string>& /*name_list*/) {
  std::string note = ReadBuildNote();
  std::lock_guard lk(g_csv_mu);
  g_csv_info = std::move(note);
}

std::string ServerCsvCfgInfo() {
  std::lock_guard lk(g_csv_mu);
  return g_csv_info;
}

int64_t GetRunningTimeSecond() { return tool::GetRunningTimeSecond(); }

}  // namespace xkit
