// System calls and context switches of a watched server over a timed window,
// so a figure can be read per message: what a change bought in hand-offs and
// kernel entries, not only in rate.
//
// Context switches are the sum of every thread's voluntary and involuntary
// switches from /proc/<pid>/task/*/status (threads that end inside the window
// are missed; the servers keep theirs). System calls come from
// `perf stat -e raw_syscalls:sys_enter -p <pid>` run for the window; without
// perf (or the right to trace) they are reported as unknown (-1).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

inline long long ContextSwitches(int pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream st(t.path() / "status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atoll(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return total;
}

class ServerCounters {
 public:
  explicit ServerCounters(int pid) : pid_(pid) {}
  ServerCounters(const ServerCounters&) = delete;
  ServerCounters& operator=(const ServerCounters&) = delete;
  ~ServerCounters() {
    if (perf_ > 0) {
      kill(perf_, SIGKILL);
      waitpid(perf_, nullptr, 0);
    }
  }

  void Start() {
    if (pid_ <= 0) return;
    cs0_ = ContextSwitches(pid_);
    out_ = "/tmp/server_counters." + std::to_string(getpid()) + ".txt";
    std::remove(out_.c_str());
    perf_ = fork();
    if (perf_ == 0) {
      const std::string pid = std::to_string(pid_);
      std::freopen("/dev/null", "w", stderr);
      execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", pid.c_str(), "-o", out_.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    cs_ = ContextSwitches(pid_) - cs0_;
    if (perf_ <= 0) return;
    kill(perf_, SIGINT);
    waitpid(perf_, nullptr, 0);
    perf_ = -1;
    std::ifstream f(out_);
    std::string line;
    while (std::getline(f, line)) {
      if (line.find("raw_syscalls:sys_enter") != std::string::npos && !line.empty() &&
          line[0] >= '0' && line[0] <= '9') {
        syscalls_ = std::atoll(line.c_str());
      }
    }
    std::remove(out_.c_str());
  }

  // " server_syscalls_per_msg=… server_cs_per_msg=…" (-1 when unknown).
  std::string PerMessage(long long messages) const {
    if (pid_ <= 0 || messages <= 0) return {};
    char buf[128];
    std::snprintf(buf, sizeof buf, " server_syscalls_per_msg=%.2f server_cs_per_msg=%.2f",
                  syscalls_ < 0 ? -1.0 : static_cast<double>(syscalls_) / static_cast<double>(messages),
                  static_cast<double>(cs_) / static_cast<double>(messages));
    return buf;
  }

 private:
  int pid_;
  pid_t perf_ = -1;
  std::string out_;
  long long cs0_ = 0, cs_ = 0, syscalls_ = -1;
};

}  // namespace bench
