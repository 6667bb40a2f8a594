// Login's payment route with many notices waiting for their game server,
// against the same server with none waiting, measured in the same run:
//   - the process's CPU time per wall second while the notices wait (the
//     client is idle then, so it is the server's): a waiting notice must
//     cost nothing until its answer or deadline comes;
//   - the GET "/info" round trip beside them, as a ratio to the round trip
//     with none waiting (goal: >= 0.8).
// The game server never answers during the run; the notices are answered at
// the end of each run. Console logging is discarded.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_config/server_config.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/server_list/server_list.h"
#include "server_login/internal/login_http/login_http.h"
#include "xkit_util/http_server/http_server.h"
#include "xkit_util/http_server/http_server_test_util.h"

namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr int32_t kArea = 7;
constexpr int32_t kGameId = kArea * 65536 + 1;
constexpr auto kIdleWindow = std::chrono::seconds(2);

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The login's HTTP server with the payment route; the forward keeps every
// notice's completion until Answer.
class Login {
 public:
  Login() {
    server_config::LoginServer.ServerLoginId = kArea;
    // Heard from at time 1 on a clock standing at 1: never stale.
    mgr_server::SetOnlineClockForTest([]() -> int64_t { return 1; });
    auto game = std::make_shared<mgr_server::CollectionGameServer>();
    game->ServerGameId = kGameId;
    game->OnlineHeardAtMs = 1;
    mgr_server::SetGameServerListForTest({game});
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    server_ = std::make_unique<xhttp::HttpServer>(o);
    login_http::BuildRouter(
        *server_,
        [this](login_http::PaymentChange, login_http::PaymentDone done) {
          std::lock_guard lk(mu_);
          held_.push_back(std::move(done));
        },
        1'000'000);
    std::string err;
    if (!server_->Start(&err)) std::fprintf(stderr, "listen: %s\n", err.c_str());
  }
  ~Login() {
    Answer();
    server_->Stop(std::chrono::seconds(5));
  }
  uint16_t Port() const { return server_->Port(); }
  size_t Held() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  void Answer() {
    std::vector<login_http::PaymentDone> done;
    {
      std::lock_guard lk(mu_);
      done.swap(held_);
    }
    for (auto& d : done) d(login_http::PaymentOutcome::kHandled);
  }

 private:
  std::unique_ptr<xhttp::HttpServer> server_;
  std::mutex mu_;
  std::vector<login_http::PaymentDone> held_;
};

// n notices sent on their own connections, left waiting.
struct Waiting {
  asio::io_context io;
  std::vector<tcp::socket> socks;
  Waiting(Login& login, int n) {
    const std::string body = R"({"paymentId":"P-1","status":"CONFIRMED"})";
    const std::string req = "POST /line/payment/statusChanged/" + std::to_string(kArea) + "/" +
                            std::to_string(kGameId) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < n; ++i) {
      socks.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), login.Port()});
      asio::write(socks.back(), asio::buffer(req));
    }
    while (login.Held() < static_cast<size_t>(n)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

std::map<int, double> g_infoUs;  // by waiting count

void BM_InfoBesideWaitingPayments(benchmark::State& state) {
  const int waitingCount = static_cast<int>(state.range(0));
  xhttp::testing::RaiseFdLimit(4 * static_cast<rlim_t>(waitingCount) + 1024);
  Login login;
  Waiting waiting(login, waitingCount);

  // CPU while the notices wait and nothing else happens.
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kIdleWindow);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpuPerSecond = (CpuSeconds() - cpu0) / wall;

  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), login.Port()});
  boost::beast::flat_buffer buf;
  http::request<http::empty_body> req{http::verb::get, "/info", 11};
  req.set(http::field::host, "x");
  const auto loop0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    benchmark::DoNotOptimize(res.body().size());
  }
  const double loopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loop0).count();
  login.Answer();
  const double infoUs = 1e6 * loopSeconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["cpu_s_per_s_waiting"] = cpuPerSecond;
  state.counters["cpu_us_per_s_per_notice"] = waitingCount > 0 ? cpuPerSecond * 1e6 / waitingCount : 0.0;
  state.counters["info_us"] = infoUs;
  g_infoUs[waitingCount] = infoUs;
}
BENCHMARK(BM_InfoBesideWaitingPayments)->Arg(0)->Arg(2000)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  xlog::testing::SetConsoleWriter([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_infoUs.count(0) != 0 && g_infoUs.count(2000) != 0 && g_infoUs[2000] > 0) {
    std::printf("GET /info: %.1f us with none waiting, %.1f us beside 2000 waiting notices, ratio %.2f (goal >= 0.8)\n",
                g_infoUs[0], g_infoUs[2000], g_infoUs[0] / g_infoUs[2000]);
  }
  return 0;
}
