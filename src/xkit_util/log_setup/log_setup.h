// Start-up of every program: its log file, the launch status file that
// deploy tooling watches ("wait", "success", "fail" once a fatal record has
// ended the process), the build note and the process uptime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xkit {

// Adds a file core writing each record at once (rotated at 100 MB, rotated
// files kept 7 days and at most 10 of them) and the fatal hook that writes
// launch status "fail". An empty name installs the hook alone.
void DoInitLog(const std::string& log_file_name);
// The same through a 19,264-byte buffer flushed every 3 s.
void DoInitBufferedLog(const std::string& log_file_name);

inline constexpr const char* kLaunchStatusWait = "wait";
inline constexpr const char* kLaunchStatusSuccess = "success";
inline constexpr const char* kLaunchStatusFail = "fail";

// Writes the status as the whole content of "launch_status/" + ProcessName
// (relative to the working directory). A file that cannot be written ends
// the process (status 1, after 2 s so the record reaches the log).
void SetLaunchStatus(const std::string& status);

// The first line of "./update.md" without carriage returns; "not found"
// without the file, the failure's text when it cannot be read.
std::string ReadBuildNote();
// The build note read at process start.
const std::string& ServerUpdateMDInfo();
// The build note read again at each load of the design tables.
void RefreshServerCsvCfgInfo(const std::vector<std::string>& name_list = {});
std::string ServerCsvCfgInfo();

// Whole seconds since the process started (tool::StartTime).
int64_t GetRunningTimeSecond();

}  // namespace xkit
