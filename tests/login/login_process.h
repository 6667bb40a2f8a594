// A login process for tests: a working folder with the sample tables and a
// configuration of its own (free ports, the test services), started as a
// child process and watched through its launch status; and a TCP client that
// speaks the client frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include "cs_proto.pb.h"
#include "ostrel/network/net_test_util.h"
#include "tests/support/program_process.h"
#include "tests/support/test_services.h"

namespace login_test {

// The area every login test runs in.
inline constexpr int32_t kArea = 5;

struct LoginOptions {
  int32_t area = kArea;
  bool dev = true;
  std::string db_name;
  std::string auth_token = "test-inner-token-0123456789abcdef0123";
  // A command the program runs under ({"taskset", "-c", "0"}); empty: none.
  std::vector<std::string> wrapper;
  // Extra or replaced keys of server_login.yaml.
  std::map<std::string, std::string> login_yaml;
  // Keys of logic_config.yaml replaced through its local file.
  std::map<std::string, std::string> logic_local_yaml;
};

class LoginProcess {
 public:
  explicit LoginProcess(LoginOptions opt);
  ~LoginProcess();

  // Starts and waits for the launch status; the status read ("success",
  // "fail", or "" on time-out).
  std::string Start(std::chrono::milliseconds wait = std::chrono::seconds(60));
  // SIGTERM; the exit status.
  int Stop();
  // The bound addresses of the default game server (a free port).
  const std::string& game_ws_addr() const { return game_ws_addr_; }
  const std::string& game_ws_bind() const { return game_ws_bind_; }
  std::string Log() const;
  const std::string& dir() const { return dir_; }
  int pid() const { return proc_ ? proc_->pid() : -1; }
  int http_port() const { return http_port_; }
  int tcp_port() const { return tcp_port_; }
  const LoginOptions& options() const { return opt_; }

 private:
  LoginOptions opt_;
  std::string dir_;
  int http_port_ = 0, tcp_port_ = 0, ws_port_ = 0;
  std::string game_ws_addr_, game_ws_bind_;
  std::unique_ptr<testsvc::ProgramProcess> proc_;
};

// Plays a running game server's online-count report on the area's bus: the
// login server sends no player to a game server it has not heard from
// lately. False when it could not be published.
bool ReportOnline(int32_t area, int32_t serverGameId, int32_t count = 0);

// Runs a selection (its client code; see LoginClient) again while it is
// refused as unavailable (E_1062) because the login server has not handled
// the report yet, re-sending the report, for up to 10 s.
template <class Select>
int32_t SelectOnceHeard(int32_t area, int32_t serverGameId, Select select) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    ReportOnline(area, serverGameId);
    const int32_t code = select();
    if (code != 9001062 || std::chrono::steady_clock::now() > until) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct HttpReply {
  long status = 0;
  std::string body;
};
HttpReply PostJson(int port, const std::string& path, const std::string& body,
                   const std::optional<std::string>& token);

class LoginClient {
 public:
  explicit LoginClient(int port);
  // From a loopback address of its own (127.0.0.2 ...): another client address.
  LoginClient(int port, const std::string& from);
  // Sends with the next sequence (or the given one); returns the sequence used.
  uint32_t Send(net_proto::CSMsg msg, std::optional<uint32_t> seq = std::nullopt);
  // Sends `count` copies with the next sequences in one write, as a client
  // pipelining them does.
  void SendPipelined(const net_proto::CSMsg& msg, int count);
  // The next message that is not a pong (or any, pongs included); none on
  // time-out or close.
  std::optional<net_proto::CSMsg> Recv(std::chrono::milliseconds wait = std::chrono::seconds(10),
                                       bool skipPongs = true);
  // Send and wait for the reply.
  std::optional<net_proto::CSMsg> Call(net_proto::CSMsg msg);
  bool Closed(std::chrono::milliseconds wait);

 private:
  ostrel::network::testing::Client c_;
  uint32_t seq_ = 0;
};

}  // namespace login_test
