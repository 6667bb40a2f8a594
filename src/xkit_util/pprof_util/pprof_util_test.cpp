/*
 * Checks the status report and size texts directly, and the profile pages through real HTTP
 * requests to a server on the loopback address. The fixture replaces the wait and the rate setting
 * with hooks that record their arguments, so a 180-second profile is tested without that time
 * passing. The hooks run while the test blocks in its request, so what they share with it is
 * guarded by one mutex.
 */
#include "xkit_util/pprof_util/pprof_util.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <future>
#include <mutex>

#include "xkit_util/http_server/http_server.h"
#include "xkit_util/tool/tool.h"

namespace {
using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace asio = boost::asio;

struct Got {
  int status;
  std::string body;
  http::response<http::string_body> raw;
};

// Sends one blocking HTTP/1.1 request on a new connection. These Asio and Beast calls take no
// error code, so a failed connect or read throws and fails the test.
Got Get(uint16_t port, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "x");
  http::write(s, req);
  boost::beast::flat_buffer b;
  Got g;
  http::read(s, b, g.raw);
  g.status = static_cast<int>(g.raw.result_int());
  g.body = g.raw.body();
  return g;
}

TEST(ProcessStatus, ReportsWhatTheProcessCanMeasure) {
  // The uptime text can tick over between two calls, so it is taken on both sides of the report
  // and either may match.
  const std::string before = tool::TimeSincePro(tool::StartTime());
  auto st = pprof_util::GetServerProcessStatus();
  const std::string after = tool::TimeSincePro(tool::StartTime());
  EXPECT_GE(st.numgoroutine(), 1);
  // The one running-time text of the process, from the one start time.
  EXPECT_TRUE(st.uptime() == before || st.uptime() == after) << st.uptime();
  EXPECT_NE(st.memsys(), "0 B");
  EXPECT_EQ(st.gcsys(), "0 B");
  EXPECT_EQ(st.pausens(), "0.000s");
  EXPECT_EQ(st.numgc(), 0u);
}

TEST(ProcessStatus, SizeTexts) {
  struct Case {
    uint64_t n;
    std::string want;
  };
  // The rows sit on the edges of the format: 1023 stays in bytes, 1024 gets one decimal, 10 * 1024
  // none. The 5ull keeps the shift in 64 bits, as 5 << 30 does not fit an int.
  for (const auto& c : {Case{0, "0 B"}, Case{9, "9 B"}, Case{10, "10 B"}, Case{1023, "1023 B"},
                        Case{1024, "1.0 KB"}, Case{1536, "1.5 KB"}, Case{10 * 1024, "10 KB"},
                        Case{5ull << 30, "5.0 GB"}})
    EXPECT_EQ(tool::HumanateBytes(c.n), c.want) << c.n;
}

struct Endpoint : ::testing::Test {
  std::mutex mu;
  std::vector<int64_t> waited, rates;
  std::promise<void> hold_first;
  std::shared_future<void> held = hold_first.get_future().share();
  std::promise<void> first_inside;
  bool hold = false;
  xhttp::HttpServer server{[] {
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    return o;
  }()};
  void SetUp() override {
    pprof_util::ProfileOptions o;
    // Copies hold under the lock but blocks after releasing it; waiting with mu held would keep
    // the test from clearing hold.
    o.wait = [this](xhttp::Context&, std::chrono::seconds d) {
      bool h;
      {
        std::lock_guard lk(mu);
        waited.push_back(d.count());
        h = hold;
      }
      if (h) {
        // A promise can be set only once, so the test clears hold before it sends a second
        // request.
        first_inside.set_value();
        held.wait();
      }
    };
    o.set_rate = [this](int64_t r) {
      std::lock_guard lk(mu);
      rates.push_back(r);
    };
    pprof_util::RegisterRoutes(server, o);
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override { server.Stop(5s); }
};

TEST_F(Endpoint, Profile2ClampsSecondsAndRate) {
  struct Case {
    std::string query;
    int64_t seconds;
    std::optional<int64_t> rate;
  };
  // Missing, zero, negative or unreadable seconds give 30, and 600 is cut to 180. A rate of 20000
  // becomes 10000, while 0 and -1 leave the rate hook uncalled.
  const Case cases[] = {
      {"", 30, std::nullopt},          {"?seconds=0", 30, std::nullopt},
      {"?seconds=-5", 30, std::nullopt}, {"?seconds=abc", 30, std::nullopt},
      {"?seconds=600", 180, std::nullopt}, {"?seconds=7&rate=20000", 7, 10000},
      {"?seconds=1&rate=0", 1, std::nullopt}, {"?seconds=1&rate=-1", 1, std::nullopt},
      {"?seconds=1&rate=250", 1, 250},
  };
  for (const auto& c : cases) {
    {
      // The lock must end with this block, because the hooks take the same mutex during the
      // request below.
      std::lock_guard lk(mu);
      waited.clear();
      rates.clear();
    }
    auto g = Get(server.Port(), "/debug/pprof/profile2" + c.query);
    EXPECT_EQ(g.status, 200) << c.query << " " << g.body;
    EXPECT_EQ(g.raw["Content-Type"], "application/octet-stream");
    EXPECT_EQ(g.raw["Content-Disposition"], "attachment; filename=\"profile\"");
    EXPECT_EQ(g.raw["X-Content-Type-Options"], "nosniff");
    std::lock_guard lk(mu);
    EXPECT_EQ(waited, std::vector<int64_t>{c.seconds}) << c.query;
    EXPECT_EQ(rates, c.rate ? std::vector<int64_t>{*c.rate} : std::vector<int64_t>{}) << c.query;
  }
}

TEST_F(Endpoint, ASecondProfileWhileOneRunsGets500) {
  {
    std::lock_guard lk(mu);
    hold = true;
  }
  auto port = server.Port();
  auto first = std::async(std::launch::async, [port] { return Get(port, "/debug/pprof/profile2?seconds=5"); });
  // Returns once the first profile is inside the wait hook, so the second request surely overlaps
  // it.
  first_inside.get_future().wait();
  {
    std::lock_guard lk(mu);
    hold = false;
  }
  auto second = Get(port, "/debug/pprof/profile2?seconds=5");
  EXPECT_EQ(second.status, 500);
  EXPECT_TRUE(second.body.starts_with("Could not enable CPU profiling: ")) << second.body;
  EXPECT_EQ(second.raw["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(second.raw.count("Content-Disposition"), 0u);
  // Released only after the second request was refused; the 200 below shows the first profile was
  // not disturbed.
  hold_first.set_value();
  EXPECT_EQ(first.get().status, 200);
}

TEST_F(Endpoint, IndexAndCommandLine) {
  auto idx = Get(server.Port(), "/debug/pprof/");
  EXPECT_EQ(idx.status, 200);
  EXPECT_NE(idx.body.find("profile2"), std::string::npos);
  auto cmd = Get(server.Port(), "/debug/pprof/cmdline");
  EXPECT_NE(cmd.body.find("xkit_pprof_util_test"), std::string::npos);
  EXPECT_EQ(Get(server.Port(), "/debug/pprof/heap").status, 200);
}

TEST(EndpointWriteTimeout, LongerProfileThanTheWriteTimeoutIs400) {
  xhttp::ServerOptions o;
  o.address = "127.0.0.1";
  o.write_timeout = 10s;
  xhttp::HttpServer s(o);
  pprof_util::RegisterRoutes(s, {.wait = [](xhttp::Context&, std::chrono::seconds) {},
                                 .set_rate = [](int64_t) {}});
  ASSERT_TRUE(s.Start());
  auto g = Get(s.Port(), "/debug/pprof/profile2?seconds=10");
  // A duration equal to the write timeout is already refused; 9 of 10 seconds passes.
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.body, "profile duration exceeds server's WriteTimeout\n");
  EXPECT_EQ(Get(s.Port(), "/debug/pprof/profile2?seconds=9").status, 200);
  s.Stop(2s);
}

}  // namespace
