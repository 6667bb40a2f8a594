/*
 * Drives the request logger, the body logger and the token guard through a real server on
 * loopback, and checks the colour and layout functions without one. A fixture test registers
 * middleware and routes on server_, calls Start, sends requests with Send, then compares the
 * replies and the lines gathered in log_. The port is read after Start, because the options name
 * none. The last test opens its sockets by hand, since it needs many requests waiting at once.
 */
#include "server_common_data/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <mutex>

#include "xkit_util/http_server/http_server_test_util.h"

namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 0;
  std::string body;
};

// Runs one blocking HTTP/1.1 exchange on a connection of its own. The Boost calls get no
// error_code, so a refused or broken connection throws and fails the test.
Reply Send(uint16_t port, http::verb verb, const std::string& target, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

// Lines written by the loggers under test.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned writer keeps a pointer to this object, which must therefore outlive the server's
  // use of it. The lock covers writes from the server's side while the test thread takes the
  // lines.
  self_logger::LogWriter Writer() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

class MiddlewareTest : public ::testing::Test {
 protected:
  MiddlewareTest() : server_(Options()) {}
  static xhttp::ServerOptions Options() {
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    return o;
  }
  void Start() {
    std::string err;
    ASSERT_TRUE(server_.Start(&err)) << err;
  }
  // Stops the server before the members go: log_ is declared after server_ and so is destroyed
  // first, while a handler still running could write to it.
  ~MiddlewareTest() override { server_.Stop(std::chrono::seconds(2)); }
  xhttp::HttpServer server_;
  Captured log_;
};

TEST(SelfLoggerTest, ColourTables) {
  using namespace self_logger;
  // In these samples 2xx is green, 3xx white and 4xx cyan; 500, 101 and the unset status 0 share
  // red.
  const std::pair<int, const std::string*> statuses[] = {
      {200, &green}, {204, &green}, {302, &white}, {404, &cyan}, {499, &cyan},
      {500, &red},   {101, &red},   {0, &red}};
  for (auto [code, colour] : statuses) EXPECT_EQ(colorForStatus(code), *colour) << code;
  const std::pair<const char*, const std::string*> methods[] = {
      {"GET", &blue},   {"POST", &cyan},     {"PUT", &yellow},  {"DELETE", &red},
      {"PATCH", &green}, {"HEAD", &magenta}, {"OPTIONS", &white}, {"BREW", &reset}};
  for (auto [method, colour] : methods) EXPECT_EQ(colorForMethod(method), *colour) << method;
}

TEST(SelfLoggerTest, LineLayout) {
  // The times are 4250 us apart, shown as 4 ms and again in full. The address is right-aligned in
  // 15 columns, the longest dotted IPv4 form, and the method left-aligned in 7, the length of
  // OPTIONS.
  self_logger::LogLine l{"/version?v=3", 200, "127.0.0.1", "GET", 1'000'000, 1'004'250};
  EXPECT_EQ(self_logger::FormatLogLine(l, false),
            "/version?v=3 | 200 |      4 ms|       127.0.0.1 | GET     | 4250 us 1000000=>1004250");
  EXPECT_EQ(self_logger::FormatLogLine(l, true),
            "/version?v=3 |\x1b[97;42m 200 \x1b[0m|      4 ms|       127.0.0.1 |\x1b[97;44m GET "
            "    \x1b[0m| 4250 us 1000000=>1004250");
}

TEST_F(MiddlewareTest, RequestLoggerLinesQueryStatusAndSkippedPaths) {
  server_.Use(self_logger::LoggerWithWriter(log_.Writer(), {"/health"}));
  server_.GET("/version", [](xhttp::Context& c) { c.String(200, "ok"); });
  server_.GET("/health", [](xhttp::Context& c) { c.String(200, "ok"); });
  server_.POST("/boom", [](xhttp::Context& c) { c.String(500, "no"); });
  Start();

  Send(server_.Port(), http::verb::get, "/version?channel=a&v=3");
  Send(server_.Port(), http::verb::get, "/health");
  Send(server_.Port(), http::verb::get, "/missing");
  Send(server_.Port(), http::verb::post, "/boom");
  // Four requests give three lines, as /health is on the skip list, while /missing is logged
  // though it has no route. Nothing waits here, so the test relies on a line being written before
  // the client has the reply.
  auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("/version?channel=a&v=3 |" + self_logger::green + " 200 " +
                                  self_logger::reset + "|"));
  EXPECT_THAT(lines[0], HasSubstr("|       127.0.0.1 |" + self_logger::blue + " GET     " +
                                  self_logger::reset + "|"));
  EXPECT_THAT(lines[1], HasSubstr("/missing |" + self_logger::cyan + " 404 "));
  EXPECT_THAT(lines[2], HasSubstr("/boom |" + self_logger::red + " 500 "));
  EXPECT_THAT(lines[2], HasSubstr(self_logger::cyan + " POST    "));
}

TEST_F(MiddlewareTest, BodyLoggerLogsTheHeadAndLeavesTheBody) {
  server_.Use(body_logger::RequestBodyLoggerWithWriter(log_.Writer()));
  server_.POST("/echo", [](xhttp::Context& c) { c.String(200, c.Body()); });
  Start();

  const std::string json = R"({"appVersion":3,"url":"https://cdn.test/app"})";
  // The handler echoes what it receives, so an equal reply shows that logging neither used up nor
  // cut the body.
  EXPECT_EQ(Send(server_.Port(), http::verb::post, "/echo", json).body, json);
  EXPECT_EQ(Send(server_.Port(), http::verb::post, "/echo").body, "");
  const std::string big(5000, 'x');
  EXPECT_EQ(Send(server_.Port(), http::verb::post, "/echo", big).body, big);

  auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 2u) << "an empty body is not logged";
  EXPECT_EQ(lines[0], json);
  EXPECT_EQ(lines[1], std::string(body_logger::kMaxLoggedBody, 'x') + "...(5000 bytes)");
}

// A client's text cannot break a log line or reach a terminal, and a long
// path is cut.
TEST_F(MiddlewareTest, LoggersEscapeAndCutClientText) {
  server_.Use(body_logger::RequestBodyLoggerWithWriter(log_.Writer()));
  server_.Use(self_logger::LoggerWithWriter(log_.Writer()));
  server_.POST("/*any", [](xhttp::Context& c) { c.String(200, "ok"); });
  Start();

  // The path is logged decoded, so %0A turns into a newline and is escaped as \x0a, while the
  // query stays raw and keeps %0a as typed. A backslash is escaped too, so client text cannot
  // imitate an escape.
  Send(server_.Port(), http::verb::post, "/a%0Afake%1B[31m?q=%0a\\", "line1\nline2\x1b[2J\\");
  Send(server_.Port(), http::verb::post, "/" + std::string(1000, 'p'), "x");
  auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "line1\\x0aline2\\x1b[2J\\x5c");
  EXPECT_THAT(lines[1], HasSubstr("/a\\x0afake\\x1b[31m?q=%0a\\x5c |"));
  // The leading slash counts towards the 256 bytes, leaving room for 255 of the 1000 letters.
  EXPECT_THAT(lines[3], HasSubstr("/" + std::string(self_logger::kMaxLoggedPath - 1, 'p') +
                                  "...(1001 bytes) |"));
}

TEST_F(MiddlewareTest, GuardPassesAfterAboutHalfASecondAndRefusesAfterAboutOneAndAHalf) {
  std::atomic<int> ran{0};
  auto inner = server_.Group("/inner", {auth_required::AuthRequired("0123456789abcdef0123456789abcdef")});
  inner.POST("/getEnvConfig", [&](xhttp::Context& c) {
    ++ran;
    c.String(200, "env");
  });
  Start();

  auto timed = [&](std::vector<std::pair<std::string, std::string>> headers) {
    const auto t0 = Clock::now();
    Reply r = Send(server_.Port(), http::verb::post, "/inner/getEnvConfig", "{}", headers);
    return std::pair{r, Clock::now() - t0};
  };
  auto [ok, okTime] = timed({{"token", "0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "env");
  // The default wait is 500 ms, less 50 ms of slack. The upper bound lies under the 1500 ms of a
  // refusal, so the two outcomes cannot be confused.
  EXPECT_GE(okTime, std::chrono::milliseconds(450));
  EXPECT_LT(okTime, std::chrono::milliseconds(1400));

  // Differs from the right token in its last character alone, so comparing lengths or a prefix
  // would let it through.
  auto [bad, badTime] = timed({{"token", "0123456789abcdef0123456789abcdeX"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "");
  EXPECT_GE(badTime, std::chrono::milliseconds(1400));
  EXPECT_EQ(ran, 1);
}

TEST_F(MiddlewareTest, GuardRefusesMissingWrongAndEmptyTokens) {
  std::atomic<int> ran{0};
  auto count = [&](xhttp::Context& c) {
    ++ran;
    c.String(200, "ran");
  };
  const auth_required::Delays none{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  server_.Group("/a", {auth_required::AuthRequiredWithDelays("secret", none)}).GET("/x", count);
  server_.Group("/b", {auth_required::AuthRequiredWithDelays("", none)}).GET("/x", count);
  // Registered after the guarded groups, yet it logs their requests too, refusals included.
  server_.Use(self_logger::LoggerWithWriter(log_.Writer()));
  Start();

  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The last case sends an empty token to a guard whose required token is empty: the two are equal
  // and the request must still be refused.
  const Case cases[] = {
      {"/a/x", {{"token", "secret"}}, 200},
      {"/a/x", {}, 401},
      {"/a/x", {{"token", "Secret"}}, 401},
      {"/a/x", {{"token", "secretX"}}, 401},
      {"/b/x", {}, 401},  // an unset token guards everything
      {"/b/x", {{"token", ""}}, 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Send(server_.Port(), http::verb::get, c.target, {}, c.headers).status, c.status)
        << c.target;
  }
  EXPECT_EQ(ran, 1);
  // The request logger sees each guarded request end with its final status.
  auto lines = log_.Take();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr(" " + std::to_string(cases[i].status) + " ")) << lines[i];
  }
}

TEST_F(MiddlewareTest, WrongTokenFloodDoesNotStallOtherRoutes) {
  constexpr int kWrong = 1100;
  // Both ends of a connection live in this process, so it takes two descriptors: 2 * 1100 + 1024 =
  // 3224.
  if (!xhttp::testing::RaiseFdLimit(2 * kWrong + 1024)) {
    GTEST_SKIP() << "the descriptor limit cannot hold " << kWrong << " connections";
  }
  std::atomic<int> ran{0};
  server_.GET("/info", [](xhttp::Context& c) { c.String(200, "info"); });
  server_.Group("/inner", {auth_required::AuthRequired("right-token")})
      .POST("/getEnvConfig", [&](xhttp::Context& c) {
        ++ran;
        c.String(200, "env");
      });
  Start();

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> wrong;
  wrong.reserve(kWrong);
  const std::string req =
      "POST /inner/getEnvConfig HTTP/1.1\r\nHost: x\r\ntoken: guess\r\nContent-Length: 2\r\n\r\n{}";
  // Sends without reading, so that the refusals sit in their delay together.
  for (int i = 0; i < kWrong; ++i) {
    wrong.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), server_.Port()});
    asio::write(wrong.back(), asio::buffer(req));
  }
  // Every refusal is still waiting out its delay, and other requests are
  // answered meanwhile: an open route at once, the guarded route with the
  // right token after its own delay.
  Reply info = Send(server_.Port(), http::verb::get, "/info");
  EXPECT_EQ(info.status, 200);
  int unanswered = 0;
  for (auto& s : wrong) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++unanswered;
  }
  // More than 550 must still be waiting. Asking for half leaves room for a slow machine, where the
  // earliest 1500 ms delays may have run out.
  EXPECT_GT(unanswered, kWrong / 2) << "the refusals came back without their delay";
  Reply env = Send(server_.Port(), http::verb::post, "/inner/getEnvConfig", "{}",
                   {{"token", "right-token"}});
  EXPECT_EQ(env.status, 200);
  EXPECT_EQ(env.body, "env");

  int refused = 0;
  // Waits up to 10 seconds for a reply on this socket. With an error_code, a broken connection
  // lowers the count instead of throwing.
  for (auto& s : wrong) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) continue;  // never answered
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(s, buf, res, ec);
    if (!ec && res.result_int() == 401) ++refused;
  }
  EXPECT_EQ(refused, kWrong);
  EXPECT_EQ(ran, 1);
}

}  // namespace
