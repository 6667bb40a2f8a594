#include "xkit_util/http_client/http_client_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "xkit_util/http_server/http_server.h"

namespace {
using namespace std::chrono_literals;
using http_client_util::PostJson;

struct Seen {
  std::mutex mu;
  std::string content_type, token_header, body, path;
  int count = 0;
};

class LocalServer {
 public:
  LocalServer() : server_(Options()) {}
  static xhttp::ServerOptions Options() {
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    return o;
  }
  xhttp::HttpServer& s() { return server_; }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  void Start() {
    std::string err;
    ASSERT_TRUE(server_.Start(&err)) << err;
  }
  ~LocalServer() { server_.Stop(2s); }

 private:
  xhttp::HttpServer server_;
};

TEST(PostJson, SendsJsonBodyAndCanonicalHeadersAndReturnsAnyStatus) {
  LocalServer ls;
  Seen seen;
  ls.s().POST("/echo", [&](xhttp::Context& c) {
    std::lock_guard lk(seen.mu);
    seen.content_type = c.Header("Content-Type");
    seen.token_header = c.Req().base().find("Token") != c.Req().base().end()
                            ? std::string(c.Req().base().find("Token")->name_string())
                            : "";
    seen.body = c.Body();
    c.String(503, "down");
  });
  ls.Start();

  nlohmann::json body{{"GameServerIdx", 7}};
  http_client_util::Headers headers{{"token", "abc"}};
  auto r = PostJson(ls.Base() + "/echo", &body, &headers, 5s);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.reply->status_code, 503);
  EXPECT_EQ(r.reply->status, "503 Service Unavailable");
  EXPECT_EQ(r.reply->body, "down");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.token_header, "Token");
  EXPECT_EQ(seen.body, R"({"GameServerIdx":7})");

  auto empty = PostJson(ls.Base() + "/echo", nullptr, nullptr, 5s);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.content_type, "application/json");
}

TEST(PostJson, OneDeadlineCoversTheWholeExchange) {
  LocalServer ls;
  ls.s().POST("/hang", [](xhttp::Context& c) { c.WaitClientGone(std::chrono::minutes(1)); });
  ls.Start();
  auto r = PostJson(ls.Base() + "/hang", nullptr, nullptr, 200ms);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());

  auto refused = PostJson("http://127.0.0.1:1/none", nullptr, nullptr, 2s);
  EXPECT_FALSE(refused.ok());
}

TEST(GetJson, SendsNoBodyWithTheQueryAndHeadersAndReturnsAnyStatus) {
  LocalServer ls;
  Seen seen;
  ls.s().GET("/status", [&](xhttp::Context& c) {
    std::lock_guard lk(seen.mu);
    seen.content_type = c.Header("Content-Type");
    seen.token_header = c.Header("X-Client-Id");
    seen.body = c.Body();
    seen.path = std::string(c.Path()) + "?" + std::string(c.RawQuery());
    ++seen.count;
    c.String(404, "none");
  });
  ls.Start();
  http_client_util::Headers headers{{"x-client-id", "cid"}};
  auto r = http_client_util::GetJson(ls.Base() + "/status?id=a%2Fb", &headers, 5s);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.reply->status_code, 404);
  EXPECT_EQ(r.reply->body, "none");
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.path, "/status?id=a%2Fb");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.token_header, "cid");
  EXPECT_EQ(seen.body, "");

  EXPECT_FALSE(http_client_util::GetJson("http://127.0.0.1:1/none", nullptr, 2s).ok());
}

TEST(PostJson, CanonicalHeaderKeys) {
  EXPECT_EQ(http_client_util::CanonicalHeaderKey("token"), "Token");
  EXPECT_EQ(http_client_util::CanonicalHeaderKey("x-real-ip"), "X-Real-Ip");
  EXPECT_EQ(http_client_util::CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
}

TEST(EnvFetch, UrlTakesHttpPrefixOnlyWhenMissing) {
  EXPECT_EQ(http_client_util::EnvConfigUrl("10.0.0.1:8080"),
            "http://10.0.0.1:8080/inner/getEnvConfig");
  EXPECT_EQ(http_client_util::EnvConfigUrl("https://login.example"),
            "https://login.example/inner/getEnvConfig");
  EXPECT_EQ(http_client_util::EnvConfigUrl("http://a:1"), "http://a:1/inner/getEnvConfig");
}

struct Answer {
  int status;
  std::string body;
};

// Serves the given answers in turn (the last one repeats) and records pauses.
struct EnvFixture {
  LocalServer ls;
  std::vector<Answer> answers;
  std::atomic<int> calls{0};
  std::vector<std::chrono::milliseconds> pauses;
  std::string token_seen, body_seen;

  explicit EnvFixture(std::vector<Answer> a) : answers(std::move(a)) {
    ls.s().POST("/inner/getEnvConfig", [this](xhttp::Context& c) {
      int i = calls++;
      token_seen = c.Header("token");
      body_seen = c.Body();
      const auto& a = answers[std::min<std::size_t>(i, answers.size() - 1)];
      c.Data(a.status, "application/json", a.body);
    });
    ls.Start();
  }
  http_client_util::EnvFetchTimings Timings() {
    http_client_util::EnvFetchTimings t;
    t.try_timeout = 5s;
    t.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    return t;
  }
};

TEST(EnvFetch, AcceptsOnlyA2xxRecordOfAValidAreaAndRetriesOtherwise) {
  const std::string good =
      R"({"ServerLoginId":2,"NatsToken":"s3cret-nats","RedisPassword":"s3cret-redis",)"
      R"("GameServerEnv":{"WSBindAddr":"0.0.0.0:9001","ServerStatus":1,)"
      R"("DisplayName":{"Type":1,"Value":"k","Params":null}},"Unknown":1})";
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    bool ok;
    int calls;
  };
  const Case cases[] = {
      {"first try", {{200, good}}, true, 1},
      {"500 with a valid body", {{500, good}}, false, 3},
      {"area 0", {{200, R"({"ServerLoginId":0})"}}, false, 3},
      {"area 64", {{200, R"({"ServerLoginId":64})"}}, false, 3},
      {"not json", {{200, "<html>s3cret-html</html>"}}, false, 3},
      {"third try", {{502, "bad gateway"}, {200, "{"}, {201, good}}, true, 3},
  };
  for (const auto& c : cases) {
    EnvFixture f(c.answers);
    testing::internal::CaptureStdout();
    auto rsp = http_client_util::FetchEnvConfig("127.0.0.1:" + std::to_string(f.ls.s().Port()),
                                                "tok", {.GameServerIdx = 5}, f.Timings());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rsp.has_value(), c.ok) << c.name;
    EXPECT_EQ(f.calls.load(), c.calls) << c.name;
    EXPECT_EQ(f.pauses.size(), static_cast<std::size_t>(c.ok ? c.calls - 1 : c.calls)) << c.name;
    for (auto p : f.pauses) EXPECT_EQ(p, 3000ms);
    EXPECT_EQ(f.token_seen, "tok");
    EXPECT_EQ(f.body_seen, R"({"GameServerIdx":5})");
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << c.name << ": reply body reached the log";
    if (rsp) {
      EXPECT_EQ(rsp->ServerLoginId, 2);
      EXPECT_EQ(rsp->NatsToken, "s3cret-nats");
      ASSERT_TRUE(rsp->GameServerEnv.has_value());
      EXPECT_EQ(rsp->GameServerEnv->WSBindAddr, "0.0.0.0:9001");
      EXPECT_EQ(rsp->GameServerEnv->DisplayName.Value, "k");
    }
  }
}

TEST(EnvFetch, CredentialsInTheAddressNeverReachTheLog) {
  EnvFixture f({{200, "not a record"}});
  const std::string port = std::to_string(f.ls.s().Port());
  const struct {
    std::string name, address;
  } cases[] = {
      {"answering server", "http://ops:s3cret-pw@127.0.0.1:" + port},
      {"no scheme", "ops:s3cret-pw@127.0.0.1:" + port},
      {"unreachable", "http://ops:s3cret-pw@127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    http_client_util::EnvFetchTimings t = f.Timings();
    t.tries = 1;
    t.try_timeout = 2s;
    testing::internal::CaptureStdout();
    auto rsp = http_client_util::FetchEnvConfig(c.address, "tok", {.GameServerIdx = 1}, t);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(rsp.has_value()) << c.name;
    EXPECT_NE(out.find("TryGetEnvConfig"), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("://******@127.0.0.1:"), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << c.name << ": " << out;
  }
}

TEST(EnvFetchDeathTest, UnreachableLoginServerEndsTheProcessAfterThreeTries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    http_client_util::EnvFetchTimings t;
    t.try_timeout = 300ms;
    t.sleep = [](std::chrono::milliseconds) {};
    http_client_util::TryGetEnvConfig("127.0.0.1:1", "tok", {.GameServerIdx = -1}, t);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1), "");
}

}  // namespace
