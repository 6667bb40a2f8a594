// A stand-in for the login server's environment route: a small HTTP server
// on a free loopback port that answers POST "/inner/getEnvConfig" with the
// given JSON when the "token" header matches, and counts the calls. It can
// fail the next calls (a login server that is away) or hold its answers
// (a reply under way while other news arrives).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace gametest {

class EnvDouble {
 public:
  EnvDouble(std::string token, std::string replyJson) : token_(std::move(token)), reply_(std::move(replyJson)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EnvDouble() {
    Release();
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  EnvDouble(const EnvDouble&) = delete;
  EnvDouble& operator=(const EnvDouble&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int calls() const { return calls_.load(); }
  void SetReply(std::string json) {
    std::lock_guard lk(mu_);
    reply_ = std::move(json);
  }
  // The next n calls get "503 Service Unavailable".
  void FailNext(int n) { failNext_ = n; }
  // From now on each answer, taken when its call arrives, is sent only
  // after Release.
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    released_.notify_all();
  }
  // Calls whose answer is held now.
  int held() const { return held_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      Handle(c);
      ::close(c);
    }
  }

  void Handle(int c) {
    std::string req;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    while (true) {
      const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = req.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        const std::string lower = Lower(req.substr(0, headerEnd));
        const auto cl = lower.find("content-length:");
        want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
      }
      if (req.size() >= headerEnd + 4 + want) break;
    }
    ++calls_;
    const std::string head = req.substr(0, headerEnd);
    const bool routeOk = head.rfind("POST /inner/getEnvConfig ", 0) == 0;
    const bool tokenOk = Lower(head).find("\r\ntoken: " + Lower(token_) + "\r\n") != std::string::npos ||
                         Lower(head + "\r\n").find("\r\ntoken: " + Lower(token_) + "\r\n") != std::string::npos;
    std::string body;
    std::string status = "200 OK";
    if (failNext_.load() > 0) {
      --failNext_;
      status = "503 Service Unavailable";
      body = "{}";
    } else if (!routeOk) {
      status = "404 Not Found";
      body = "{}";
    } else if (!tokenOk) {
      status = "200 OK";
      body = R"({"msg":"token error"})";
    } else {
      std::unique_lock lk(mu_);
      body = reply_;
      ++held_;
      released_.wait(lk, [this] { return !hold_; });
      --held_;
    }
    const std::string rsp = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, rsp.data(), rsp.size(), MSG_NOSIGNAL);
  }

  static std::string Lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  std::string token_;
  std::mutex mu_;
  std::string reply_;
  bool hold_ = false;
  std::condition_variable released_;
  std::atomic<int> held_{0};
  std::atomic<int> failNext_{0};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

}  // namespace gametest
