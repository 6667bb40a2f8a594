#include "xkit_util/http_server/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <future>
#include <latch>

namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::string body;
  http::response<http::string_body> raw;
};

// A plain keep-alive client, so tests control every header and the socket.
class Client {
 public:
  explicit Client(uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  Reply Do(http::verb verb, std::string target, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(sock_, req);
    Reply r;
    http::read(sock_, buf_, r.raw);
    r.status = static_cast<int>(r.raw.result_int());
    r.body = r.raw.body();
    return r;
  }
  Reply Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Do(http::verb::get, std::move(target), {}, std::move(headers));
  }
  // True when the server closed the connection.
  bool ServerClosed() {
    boost::system::error_code ec;
    char c;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

struct ServerFixture : ::testing::Test {
  void StartServer(xhttp::HttpServer& s) {
    std::string err;
    ASSERT_TRUE(s.Start(&err)) << err;
  }
  xhttp::ServerOptions Local() {
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    return o;
  }
};

TEST_F(ServerFixture, RoutesGroupsParametersAndQueries) {
  xhttp::HttpServer s(Local());
  s.GET("/info", [](xhttp::Context& c) { c.String(200, "info"); });
  auto line = s.Group("/line");
  line.POST("/payment/statusChanged/:server_login_id/:server_game_id", [](xhttp::Context& c) {
    c.String(200, c.Param("server_login_id") + "/" + c.Param("server_game_id") + " " +
                      std::string(c.FullPath()));
  });
  line.GET("/point/address/:walletAddress",
           [](xhttp::Context& c) { c.String(200, "param " + c.Param("walletAddress")); });
  line.GET("/point/address/list", [](xhttp::Context& c) { c.String(200, "static"); });
  s.GET("/debug/pprof/*name", [](xhttp::Context& c) { c.String(200, c.Param("name")); });
  s.GET("/version", [](xhttp::Context& c) {
    auto v = c.QueryNum<int32_t>("v");
    c.String(200, (v ? std::to_string(*v) : "none") + "|" + c.Query("ch") + "|" +
                      c.DefaultQuery("lang", "en") + "|" + std::string(c.RawQuery()));
  });
  StartServer(s);
  Client cl(s.Port());

  struct Case {
    http::verb verb;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {http::verb::get, "/info", 200, "info"},
      {http::verb::post, "/info", 404, "404 page not found"},
      {http::verb::get, "/nothing", 404, "404 page not found"},
      {http::verb::post, "/line/payment/statusChanged/3/196613", 200,
       "3/196613 /line/payment/statusChanged/:server_login_id/:server_game_id"},
      {http::verb::post, "/line/payment/statusChanged/3", 404, "404 page not found"},
      {http::verb::get, "/line/point/address/0xAbC", 200, "param 0xAbC"},
      {http::verb::get, "/line/point/address/list", 200, "static"},
      {http::verb::get, "/debug/pprof/heap", 200, "/heap"},
      {http::verb::get, "/debug/pprof/", 200, "/"},
      {http::verb::get, "/version?v=12&ch=g%20p&x", 200, "12|g p|en|v=12&ch=g%20p&x"},
      {http::verb::get, "/version?v=12abc&lang=ko", 200, "none||ko|v=12abc&lang=ko"},
  };
  for (const auto& c : cases) {
    auto r = cl.Do(c.verb, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  s.Stop(std::chrono::seconds(2));
}

TEST_F(ServerFixture, MiddlewareOrderAbortAndJsonBinding) {
  xhttp::HttpServer s(Local());
  auto trace = std::make_shared<std::vector<std::string>>();
  std::mutex mu;
  auto mark = [&, trace](std::string what) {
    return [&, trace, what](xhttp::Context& c) {
      {
        std::lock_guard lk(mu);
        trace->push_back(what + ">");
      }
      c.Next();
      std::lock_guard lk(mu);
      trace->push_back("<" + what);
    };
  };
  s.Use(mark("global"));
  auto inner = s.Group("/inner", {mark("group")});
  inner.Use([](xhttp::Context& c) {
    if (c.Header("token") != "t0k") c.AbortWithStatus(401);
  });
  struct Body {
    int32_t GameServerIdx = 0;
  };
  inner.POST("/getEnvConfig", [&](xhttp::Context& c) {
    nlohmann::json j;
    std::string err;
    if (!c.BindJSON(j, &err)) {
      c.String(400, "bad json");
      return;
    }
    {
      std::lock_guard lk(mu);
      trace->push_back("handler");
    }
    c.JSON(200, {{"idx", j.value("GameServerIdx", 0)}});
  });
  StartServer(s);
  Client cl(s.Port());

  auto r = cl.Do(http::verb::post, "/inner/getEnvConfig", R"({"GameServerIdx":7})",
                 {{"token", "t0k"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"idx":7})");
  EXPECT_EQ(*trace, (std::vector<std::string>{"global>", "group>", "handler", "<group", "<global"}));

  trace->clear();
  r = cl.Do(http::verb::post, "/inner/getEnvConfig", R"({"GameServerIdx":7})", {{"token", "x"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(*trace, (std::vector<std::string>{"global>", "group>", "<group", "<global"}));

  r = cl.Do(http::verb::post, "/inner/getEnvConfig", "{not json", {{"token", "t0k"}});
  EXPECT_EQ(r.status, 400);

  // The global middleware also wraps requests that match no route.
  trace->clear();
  EXPECT_EQ(cl.Get("/zzz").status, 404);
  EXPECT_EQ(*trace, (std::vector<std::string>{"global>", "<global"}));
  s.Stop(std::chrono::seconds(2));
}

TEST_F(ServerFixture, ThrowingHandlerAnswers500AndServerGoesOn) {
  xhttp::HttpServer s(Local());
  s.GET("/boom", [](xhttp::Context&) { throw std::runtime_error("boom"); });
  s.GET("/ok", [](xhttp::Context& c) { c.String(200, "ok"); });
  auto rec = s.Group("/r", {xhttp::Recovery()});
  rec.GET("/boom", [](xhttp::Context& c) {
    c.String(200, "half written");
    throw 42;
  });
  StartServer(s);
  Client cl(s.Port());
  EXPECT_EQ(cl.Get("/boom").status, 500);
  auto r = cl.Get("/r/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(cl.Get("/ok").body, "ok");
  Client other(s.Port());
  EXPECT_EQ(other.Get("/ok").status, 200);
  s.Stop(std::chrono::seconds(2));
}

TEST_F(ServerFixture, ClientAddressBelievesForwardingOnlyFromTrustedProxies) {
  struct Case {
    std::vector<std::string> trusted;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {{}, {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1"},
      {{}, {{"X-Real-Ip", "1.2.3.4"}}, "127.0.0.1"},
      {{"10.0.0.0/8"}, {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1"},
      {{"127.0.0.1"}, {}, "127.0.0.1"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {{"127.0.0.0/8"}, {{"X-Forwarded-For", "9.9.9.9, 1.2.3.4"}}, "1.2.3.4"},
      {{"127.0.0.1", "10.1.1.1"}, {{"X-Forwarded-For", "9.9.9.9, 1.2.3.4, 10.1.1.1"}}, "1.2.3.4"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "not-an-ip"}}, "127.0.0.1"},
      {{"127.0.0.1"}, {{"X-Real-Ip", "5.6.7.8"}}, "5.6.7.8"},
      {{"::ffff:127.0.0.0/104"}, {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "::ffff:1.2.3.4"}}, "1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto o = Local();
    o.trusted_proxies = ostrel::network::TrustedProxies(c.trusted);
    xhttp::HttpServer s(o);
    s.GET("/ip", [](xhttp::Context& ctx) { ctx.String(200, ctx.ClientIP()); });
    StartServer(s);
    Client cl(s.Port());
    EXPECT_EQ(cl.Get("/ip", c.headers).body, c.want)
        << (c.headers.empty() ? "" : c.headers[0].second);
    s.Stop(std::chrono::seconds(2));
  }
}

TEST_F(ServerFixture, CorsPreflightAndSimpleRequests) {
  xhttp::HttpServer s(Local());
  s.Use(xhttp::Cors());
  s.GET("/version", [](xhttp::Context& c) { c.String(200, "v"); });
  StartServer(s);
  Client cl(s.Port());

  auto pre = cl.Do(http::verb::options, "/version", {},
                   {{"Origin", "https://game.example"},
                    {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.raw["Access-Control-Allow-Origin"], "*");
  EXPECT_NE(pre.raw["Access-Control-Allow-Methods"].find("GET"), std::string::npos);
  EXPECT_NE(pre.raw["Access-Control-Allow-Headers"].find("Content-Type"), std::string::npos);
  EXPECT_EQ(pre.raw["Access-Control-Max-Age"], "43200");

  auto simple = cl.Get("/version", {{"Origin", "https://game.example"}});
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.body, "v");
  EXPECT_EQ(simple.raw["Access-Control-Allow-Origin"], "*");

  auto plain = cl.Get("/version");
  EXPECT_EQ(plain.raw.count("Access-Control-Allow-Origin"), 0u);
  s.Stop(std::chrono::seconds(2));

  xhttp::CorsOptions only;
  only.allow_origins = {"https://a.example"};
  xhttp::HttpServer s2(Local());
  s2.Use(xhttp::Cors(only));
  s2.GET("/x", [](xhttp::Context& c) { c.String(200, "x"); });
  StartServer(s2);
  Client c2(s2.Port());
  auto ok = c2.Get("/x", {{"Origin", "https://a.example"}});
  EXPECT_EQ(ok.raw["Access-Control-Allow-Origin"], "https://a.example");
  EXPECT_EQ(ok.raw["Vary"], "Origin");
  EXPECT_EQ(c2.Get("/x", {{"Origin", "https://evil.example"}}).status, 403);
  s2.Stop(std::chrono::seconds(2));
}

TEST_F(ServerFixture, StopClosesIdleConnectionsAndCutsBusyOnesAtTheDeadline) {
  {
    xhttp::HttpServer s(Local());
    s.GET("/ok", [](xhttp::Context& c) { c.String(200, "ok"); });
    StartServer(s);
    Client idle(s.Port());
    EXPECT_EQ(idle.Get("/ok").status, 200);
    EXPECT_TRUE(s.Stop(std::chrono::seconds(5)));  // an idle keep-alive does not hold the stop
    EXPECT_TRUE(idle.ServerClosed());
    boost::system::error_code ec;
    asio::io_context io;
    tcp::socket again(io);
    again.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.Port()), ec);
    EXPECT_TRUE(ec) << "still accepting after Stop";
  }
  {
    xhttp::HttpServer s(Local());
    std::promise<void> entered;
    std::atomic<bool> gone{false};
    s.GET("/slow", [&](xhttp::Context& c) {
      entered.set_value();
      gone = c.WaitClientGone(std::chrono::minutes(5));
    });
    StartServer(s);
    auto port = s.Port();
    auto client = std::async(std::launch::async, [port] {
      Client cl(port);
      try {
        cl.Get("/slow");
        return false;
      } catch (const std::exception&) {
        return true;  // the connection was cut
      }
    });
    entered.get_future().wait();
    EXPECT_FALSE(s.Stop(std::chrono::milliseconds(50)));  // the handler outlives the deadline
    EXPECT_TRUE(client.get());
    // Cutting the socket also wakes a handler that waits on its client.
    EXPECT_TRUE(s.Stop(std::chrono::seconds(30)));
    EXPECT_TRUE(gone);
  }
}

TEST_F(ServerFixture, StartFailsOnBusyAddress) {
  xhttp::HttpServer a(Local());
  StartServer(a);
  auto o = Local();
  o.port = a.Port();
  xhttp::HttpServer b(o);
  std::string err;
  EXPECT_FALSE(b.Start(&err));
  EXPECT_FALSE(err.empty());
  a.Stop(std::chrono::seconds(2));
}

}  // namespace
