#include "server_common_data/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <mutex>

namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 0;
  std::string body;
};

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
  ~MiddlewareTest() override { server_.Stop(std::chrono::seconds(2)); }
  xhttp::HttpServer server_;
  Captured log_;
};

TEST(SelfLoggerTest, ColourTables) {
  using namespace self_logger;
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
  EXPECT_EQ(Send(server_.Port(), http::verb::post, "/echo", json).body, json);
  EXPECT_EQ(Send(server_.Port(), http::verb::post, "/echo").body, "");
  const std::string big(5000, 'x');
  EXPECT_EQ(Send(server_.Port(), http::verb::post, "/echo", big).body, big);

  auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 2u) << "an empty body is not logged";
  EXPECT_EQ(lines[0], json);
  EXPECT_EQ(lines[1], std::string(body_logger::kMaxLoggedBody, 'x'));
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
  EXPECT_GE(okTime, std::chrono::milliseconds(450));
  EXPECT_LT(okTime, std::chrono::milliseconds(1400));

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
  Start();

  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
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
}

}  // namespace
