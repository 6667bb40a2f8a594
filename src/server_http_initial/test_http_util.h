// Test helpers of the HTTP programs: a plain keep-alive client, and a
// working folder with copies of the sample settings (copies, not links,
// because tests rewrite them) for the program or the reload under test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/program_process.h"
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

using testsvc::PollUntil;

// Resident memory of a process in KiB (0 when unknown).
inline long ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// POSTs a body of the given size as fast as the server takes it and returns
// the status line of the answer ("" when none came before the close).
inline std::string PostHuge(uint16_t port, const std::string& target, std::size_t size) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(size) + "\r\n\r\n";
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(head), ec);
  const std::string chunk(1 << 16, 'z');
  for (std::size_t sent = 0; !ec && sent < size; sent += chunk.size()) {
    asio::write(sock, asio::buffer(chunk.data(), std::min(chunk.size(), size - sent)), ec);
  }
  std::string got;
  char buf[4096];
  while (true) {
    const std::size_t n = sock.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  return got.substr(0, got.find("\r\n"));
}

// A 20 MB POST from anyone is refused with 413 while the program's resident
// memory grows by no more than a few MB.
inline void ExpectHugePostRefused(uint16_t port, pid_t pid, const std::string& target) {
  const long before = ResidentKiB(pid);
  EXPECT_EQ(PostHuge(port, target, 20u << 20), "HTTP/1.1 413 Payload Too Large");
  const long after = ResidentKiB(pid);
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 4 * 1024) << before << " KiB before, " << after << " KiB after";
}

// Sends raw bytes and returns the status line of the answer ("" when the
// connection ends without one).
inline std::string SendRaw(uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(bytes), ec);  // a refused request may be cut short
  std::string got;
  char buf[4096];
  while (true) {
    const std::size_t n = sock.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  return got.substr(0, got.find("\r\n"));
}

// Error-level lines of a program's text log.
inline std::size_t ErrorLines(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("\tERROR\t"); at != std::string::npos; at = log.find("\tERROR\t", at + 1)) ++n;
  return n;
}

// A header block over 64 KiB, as one long value or as 70 fields of 1 KB, is
// answered 431 and the connection closed, with no error-level line (error
// lines page the operators).
inline void ExpectHugeHeadersRefused(uint16_t port, const std::string& target,
                                     const std::function<std::string()>& log) {
  const std::size_t errorsBefore = ErrorLines(log());
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
  std::string many;
  for (int i = 0; i < 70; ++i) many += "X-Pad-" + std::to_string(i) + ": " + std::string(1024, 'h') + "\r\n";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"one 70 KiB value", head + "X-Long: " + std::string(70 << 10, 'v') + "\r\n\r\n"},
      {"70 fields of 1 KB", head + many + "\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SendRaw(port, c.bytes), "HTTP/1.1 431 Request Header Fields Too Large") << c.what;
  }
  EXPECT_EQ(ErrorLines(log()), errorsBefore) << log();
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

// A program of this tree started in the folder, with its launch status
// and logs under it.
inline std::unique_ptr<testsvc::ProgramProcess> StartProgram(const std::string& binary,
                                                             const WorkDir& dir,
                                                             const std::string& processName) {
  testsvc::ProgramOptions opt;
  opt.binary = binary;
  opt.work_dir = dir.Path();
  opt.process_name = processName;
  return std::make_unique<testsvc::ProgramProcess>(std::move(opt));
}

}  // namespace http_test
