// Test helpers of the HTTP programs: a plain keep-alive client, and a
// program started as a child process in a working folder of its own with
// a copy of the sample settings and a "_local.yaml" overlay.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_services.h"

namespace http_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
};

class Client {
 public:
  explicit Client(uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  Reply Do(bhttp::verb verb, const std::string& target, std::string body = {},
           const Headers& headers = {}) {
    bhttp::request<bhttp::string_body> req{verb, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    bhttp::write(sock_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock_, buf_, res);
    return {static_cast<int>(res.result_int()), res.body(),
            std::string(res[bhttp::field::content_type])};
  }
  Reply Get(const std::string& target, const Headers& headers = {}) {
    return Do(bhttp::verb::get, target, {}, headers);
  }
  Reply Post(const std::string& target, std::string body, const Headers& headers = {}) {
    return Do(bhttp::verb::post, target, std::move(body), headers);
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// One request on a fresh connection (the server may have closed an old one).
inline Reply Get(uint16_t port, const std::string& target, const Headers& headers = {}) {
  return Client(port).Get(target, headers);
}
inline Reply Post(uint16_t port, const std::string& target, std::string body,
                  const Headers& headers = {}) {
  return Client(port).Post(target, std::move(body), headers);
}

inline bool PollUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A working folder holding resources/conf with copies of the sample files.
class WorkDir {
 public:
  explicit WorkDir(const std::string& sourceDir) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "xk-prog-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    fs::create_directories(Conf());
    for (const auto& e : fs::directory_iterator(fs::path(sourceDir) / "resources" / "conf")) {
      if (e.path().filename().string().find("_local.yaml") != std::string::npos) continue;
      fs::copy_file(e.path(), Conf() / e.path().filename());
    }
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::filesystem::path& Path() const { return dir_; }
  std::filesystem::path Conf() const { return dir_ / "resources" / "conf"; }

 private:
  std::filesystem::path dir_;
};

// A program run in a working folder; Stop-style helpers keep its exit status.
class Program {
 public:
  Program(const std::string& binary, const std::filesystem::path& workDir, std::string processName)
      : work_(workDir), name_(std::move(processName)) {
    // exec keeps the pid, so signals reach the program itself.
    child_ = testsvc::ChildProcess(
        {"/bin/sh", "-c", "cd '" + workDir.string() + "' && exec '" + binary + "'"},
        (workDir / "stdout.txt").string());
  }

  std::string LaunchStatus() const { return ReadFile(work_ / "launch_status" / name_); }
  bool WaitLaunchStatus(const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return PollUntil([&] { return LaunchStatus() == want; }, limit);
  }
  std::string Log(const std::string& file) const { return ReadFile(work_ / "log_info" / file); }
  std::string Output() const { return ReadFile(work_ / "stdout.txt"); }
  bool Running() const { return exit_status_ == kRunning && child_.Running(); }

  // Sends the signal and waits for the exit; the exit status, or -1 when it
  // was still running at the limit (it is then killed).
  int SignalAndWait(int sig, std::chrono::milliseconds limit) {
    ::kill(child_.pid(), sig);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(child_.pid(), &status, WNOHANG) == child_.pid()) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        child_ = testsvc::ChildProcess();
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child_.Stop(0);
    return -1;
  }

 private:
  static constexpr int kRunning = -1000;
  std::filesystem::path work_;
  std::string name_;
  testsvc::ChildProcess child_;
  int exit_status_ = kRunning;
};

}  // namespace http_test
