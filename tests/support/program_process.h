// One of the system's programs started as a child process for a test: its own
// working directory (with a "resources" folder laid out by the test), its
// arguments and environment; the test waits for the launch status the program
// writes, talks to it over its ports, then stops it with SIGTERM and reads its
// exit status and its log.
//
//   testsvc::ProgramProcess game({.binary = GAME_BIN, .work_dir = dir, .process_name = "game"});
//   ASSERT_TRUE(game.WaitLaunchStatus("success")) << game.Output();
//   ...
//   EXPECT_EQ(game.Stop(), 0);
//   EXPECT_TRUE(game.LogContains("Server Closed"));
//
// Header-only so that every test executable linking test_support can use it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsvc {

struct ProgramOptions {
  std::string binary;                              // path of the executable
  std::vector<std::string> args;                   // after the program name
  std::map<std::string, std::string> env;          // added to the test's environment
  std::filesystem::path work_dir;                  // created when missing
  std::string process_name;                        // names launch_status/<name> and log_info/<name>.log
};

// Polls until ready() or the limit; one last look at the end.
inline bool PollUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(step);
  }
  return ready();
}

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder under the system's temporary folder.
inline std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return tmpl;
}

// Lays out <work_dir>/resources for a program: every entry of the source
// resources folder is linked, except the configuration folder, which is made
// anew with links to each sample file so that a test can add "_local.yaml"
// overlays without touching the source tree.
inline void LinkResources(const std::filesystem::path& source_resources,
                          const std::filesystem::path& work_dir) {
  namespace fs = std::filesystem;
  const fs::path res = work_dir / "resources";
  fs::create_directories(res / "conf");
  for (const auto& e : fs::directory_iterator(source_resources)) {
    const auto name = e.path().filename();
    if (name == "conf") continue;
    fs::create_symlink(fs::absolute(e.path()), res / name);
  }
  for (const auto& e : fs::directory_iterator(source_resources / "conf")) {
    if (e.path().filename().string().ends_with("_local.yaml")) continue;  // a developer's own
    fs::create_symlink(fs::absolute(e.path()), res / "conf" / e.path().filename());
  }
}

class ProgramProcess {
 public:
  ProgramProcess() = default;
  explicit ProgramProcess(ProgramOptions opt) : opt_(std::move(opt)) { Start(); }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;
  ~ProgramProcess() {
    if (pid_ > 0) Stop(std::chrono::milliseconds(5000));
  }

  const ProgramOptions& options() const { return opt_; }
  int pid() const { return pid_; }
  std::filesystem::path OutputPath() const { return opt_.work_dir / "program_output.log"; }
  std::filesystem::path LaunchStatusPath() const {
    return opt_.work_dir / "launch_status" / opt_.process_name;
  }
  std::filesystem::path LogPath() const {
    return opt_.work_dir / "log_info" / (opt_.process_name + ".log");
  }

  // What the program wrote to its standard output and error.
  std::string Output() const { return ReadWholeFile(OutputPath()); }
  // Its log file (buffered programs flush it at exit, so read it after Stop).
  std::string Log() const { return ReadWholeFile(LogPath()); }
  std::string LaunchStatus() const { return ReadWholeFile(LaunchStatusPath()); }
  // The standard output and the log file together.
  bool LogContains(const std::string& text) const {
    return Output().find(text) != std::string::npos || Log().find(text) != std::string::npos;
  }
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return PollUntil([&] { return Output().find(text) != std::string::npos; }, limit);
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      Reap(status);
      return false;
    }
    return r == 0;
  }

  // True once the launch status reads `want`; false when it reads "fail",
  // the process ended first, or the limit passed.
  bool WaitLaunchStatus(const std::string& want = "success",
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    bool ok = false;
    PollUntil(
        [&] {
          const std::string s = LaunchStatus();
          if (s == want) return ok = true;
          if (s == "fail") return true;
          return !Running();
        },
        limit);
    return ok;
  }

  // SIGTERM, then SIGKILL after `grace`. The exit status, or -1 when the
  // process had to be killed or ended on a signal. Any end but 0 is told on
  // the test's standard error with an excerpt of the program's output, so
  // that a failure seen once in a loaded run still shows its cause.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(20)) {
    if (pid_ <= 0) return exit_code_;
    ::kill(pid_, SIGTERM);
    const int code = Wait(grace, true);
    if (code != 0) {
      std::cerr << "[" << opt_.process_name << "] stopped badly: " << how_ended_ << "\n"
                << Excerpt(Output()) << "\n";
    }
    return code;
  }

  // Waits for the process to end by itself (a failed start, for example).
  int Wait(std::chrono::milliseconds limit, bool kill_after = true) {
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    const bool ended = PollUntil(
        [&] {
          const pid_t r = ::waitpid(pid_, &status, WNOHANG);
          return r == pid_ || r < 0;
        },
        limit, std::chrono::milliseconds(10));
    if (!ended) {
      if (!kill_after) return -2;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_code_ = -1;
      how_ended_ = "killed after " + std::to_string(limit.count()) + " ms";
      return exit_code_;
    }
    Reap(status);
    return exit_code_;
  }

  int exit_code() const { return exit_code_; }

 private:
  // From the first sanitizer or abort report of `out` when there is one,
  // else its tail.
  static std::string Excerpt(const std::string& out) {
    constexpr size_t kMax = 8000;
    size_t at = std::string::npos;
    for (const char* mark : {"==ERROR", "runtime error:", "terminate called", "Assertion", "SUMMARY:"}) {
      at = std::min(at, out.find(mark));
    }
    if (at != std::string::npos) {
      at = out.rfind('\n', at);
      at = at == std::string::npos ? 0 : at + 1;
      return out.substr(at, kMax);
    }
    return out.size() > kMax ? out.substr(out.size() - kMax) : out;
  }

  void Reap(int status) {
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    how_ended_ = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                 : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                       : "unknown status " + std::to_string(status);
  }

  void Start() {
    namespace fs = std::filesystem;
    fs::create_directories(opt_.work_dir);
    // A status left by an earlier run of the same folder must not count.
    std::error_code ec;
    fs::remove(LaunchStatusPath(), ec);
    std::vector<std::string> argv{opt_.binary};
    argv.insert(argv.end(), opt_.args.begin(), opt_.args.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = OutputPath().string();
    const std::string dir = opt_.work_dir.string();
    const pid_t parent = ::getpid();
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + out);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      for (const auto& [k, v] : opt_.env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fd);
    pid_ = pid;
  }

  ProgramOptions opt_;
  int pid_ = -1;
  int exit_code_ = -1;
  std::string how_ended_ = "not started";  // in words, for the report of a bad stop
};

}  // namespace testsvc
