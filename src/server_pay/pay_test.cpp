/*
 * Tests the pay service at two levels. The first test builds the routes into a server inside the
 * test process and runs a table of requests against it. The others start the real program in a
 * work directory of its own, with a port setting written for the case, and judge it from outside
 * by launch status, log, output, HTTP answers and exit code.
 */
#include <gtest/gtest.h>

#include "server_http_initial/test_http_util.h"
#include "server_pay/pay_routes.h"
#include "tests/support/test_services.h"

namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

TEST(PayRoutes, StatusPagePaymentRouteAndUnknownMethods) {
  xhttp::ServerOptions o;
  o.address = "127.0.0.1";
  xhttp::HttpServer http(o);
  server_pay::BuildRouter(http);
  std::string err;
  ASSERT_TRUE(http.Start(&err)) << err;

  const struct {
    bhttp::verb verb;
    std::string path;
    std::string body;
    int status;
    std::string wantBodyPrefix;  // the whole body when wantWhole
    bool wantWhole;
  } cases[] = {
      {bhttp::verb::post, "/pc_pay", R"({"order":"A-1","amount":300})", 200, "", true},
      {bhttp::verb::post, "/pc_pay", "not even json", 200, "", true},
      {bhttp::verb::post, "/pc_pay", "", 200, "", true},
      {bhttp::verb::get, "/pc_pay", "", 404, "", false},
      {bhttp::verb::get, "/info", "", 200, "Running Time: [", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.verb)) + " " + c.path + " " + c.body);
    // Each case gets a new client, so none depends on the connection left by the one before.
    auto r = http_test::Client(http.Port()).Do(c.verb, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.wantWhole) {
      EXPECT_EQ(r.body, c.wantBodyPrefix);
      EXPECT_EQ(r.contentType.rfind("text/plain", 0), 0u) << r.contentType;
    } else {
      // rfind from position 0 is a prefix test. An empty prefix matches any body, so the GET on
      // /pc_pay is judged by its status alone.
      EXPECT_EQ(r.body.rfind(c.wantBodyPrefix, 0), 0u) << r.body;
    }
  }
  const std::string info = http_test::Client(http.Port()).Get("/info").body;
  // The running time varies, so the check looks for the text that joins the two lines instead of a
  // fixed body.
  EXPECT_NE(info.find("]\nVersion: ["), std::string::npos) << info;
  EXPECT_EQ(info.back(), '\n');
  http.Stop(1s);
}

TEST(PayProcess, StartsServesRefusesHugeBodiesAndStopsOnInterruptWithinItsDeadline) {
  http_test::WorkDir dir(XK_SOURCE_DIR);
  // The port is chosen before the start because the configuration file and the clients both need
  // to know it.
  const int port = testsvc::FreeLoopbackPort();
  http_test::WriteFile(dir.Conf() / "server_pay_local.yaml",
                       "Port: " + std::to_string(port) + "\n");
  auto pay = http_test::StartProgram(XK_PAY_BIN, dir, "pay");
  // main reports success only after Start has returned true, so the requests below cannot come too
  // early.
  ASSERT_TRUE(pay->WaitLaunchStatus("success")) << pay->Output() << pay->Log();
  EXPECT_NE(pay->Log().find("Addr: http://127.0.0.1:" + std::to_string(port) + "/info"),
            std::string::npos);

  // A keep-alive client stays connected while the program stops.
  http_test::Client idle(static_cast<uint16_t>(port));
  auto r = idle.Post("/pc_pay", R"({"order":"B-7"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  http_test::ExpectHugePostRefused(static_cast<uint16_t>(port), pay->pid(), "/pc_pay");
  http_test::ExpectHugeHeadersRefused(static_cast<uint16_t>(port), "/info", [&] { return pay->Log(); });

  // The stop gives running requests 5 s; an idle connection must not hold it.
  ::kill(pay->pid(), SIGINT);
  // One second more than the five that main gives to Stop, which leaves room for the exit itself.
  EXPECT_EQ(pay->Wait(6s), 0);
  const std::string log = pay->Log();
  EXPECT_NE(log.find("Shutting down server..."), std::string::npos);
  EXPECT_NE(log.find("Server exiting"), std::string::npos);
  EXPECT_NE(log.find(R"({"order":"B-7"})"), std::string::npos) << "the body logger wrote no line";
}

}  // namespace

namespace {

// A port that is no number once became 0: the program served on a random
// port and said success.
TEST(PayProcess, APortThatIsNoNumberOrOutsideTheRangeStopsTheStart) {
  // The first value is a number but above 65535, the largest port; the second fails as a number.
  // Each has its own error text.
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"Port: 70000\n", "server_pay_local.yaml: Port: 70000 is outside 1 to 65535"},
      {"Port: abc\n", "server_pay_local.yaml: Port: \"abc\" is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    http_test::WorkDir dir(XK_SOURCE_DIR);
    http_test::WriteFile(dir.Conf() / "server_pay_local.yaml", c.line);
    auto pay = http_test::StartProgram(XK_PAY_BIN, dir, "pay");
    EXPECT_NE(pay->Wait(10s), 0);
    // A failed start must show in both places, the exit code and the launch status, and not leave
    // the status at wait.
    EXPECT_EQ(pay->LaunchStatus(), "fail");
    EXPECT_NE((pay->Output() + pay->Log()).find(c.error), std::string::npos) << pay->Output() << pay->Log();
  }
}

}  // namespace
