/*
 * Runs real servers on loopback sockets and checks what clients get back: routing, middleware
 * order, limits, deadlines, pauses and stopping. Every test builds its own server, registers its
 * routes, starts it, and only then reads the port it was given. Requests come from a blocking
 * keep-alive client, from a one-shot client with a time limit, or from raw sockets where the exact
 * bytes or their timing matter. Handlers run on the server's threads, so what they share with the
 * test body goes through a mutex, an atomic, a promise or a future. Handlers often capture test
 * locals by reference, so chains must have ended before those locals go.
 */
#include "xkit_util/http_server/http_server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "xkit_util/http_server/http_server_test_util.h"

namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Status 0 means that no full reply arrived: it is set only once the whole message has been read,
// whatever raw may hold by then.
struct Reply {
  int status = 0;
  std::string body;
  http::response<http::string_body> raw;
};

// A plain keep-alive client, so tests control every header and the socket.
class Client {
 public:
  // Connects at once and throws when the server does not accept, so the server must have been
  // started first.
  explicit Client(uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Sends one request and blocks until its reply is complete, with no time limit. A connection cut
  // midway throws, which the stop test uses as its signal. It does not suit HEAD: the reader would
  // wait for the body that Content-Length announces.
  Reply Do(http::verb verb, std::string target, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    // Setting replaces a field of the same name, so a repeated name in headers keeps its last
    // value and a caller may override Host.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    // Must follow the body assignment, as it derives Content-Length from the body's size.
    req.prepare_payload();
    http::write(sock_, req);
    Reply r;
    // The buffer is a member because a read may take in bytes past the end of this reply, and
    // those belong to the next one.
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
    // Blocks until a byte or an end arrives, with no time limit. A stray byte counts as not
    // closed, so call it only when no reply is outstanding.
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

struct ServerFixture : ::testing::Test {
  void StartServer(xhttp::HttpServer& s) {
    std::string err;
    // A failed assertion here leaves only this helper; the calling test carries on with a server
    // that is not listening.
    ASSERT_TRUE(s.Start(&err)) << err;
  }
  // Leaves the port at 0, so each server gets a free one and tests do not collide. All other
  // options keep their defaults, including the 10 second read_timeout.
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
  // Registered ahead of the static /list route below, to show that the static segment wins
  // whatever the order of registration.
  line.GET("/point/address/:walletAddress",
           [](xhttp::Context& c) { c.String(200, "param " + c.Param("walletAddress")); });
  line.GET("/point/address/list", [](xhttp::Context& c) { c.String(200, "static"); });
  // The wildcard's value keeps its leading slash: /debug/pprof/heap gives "/heap" and
  // /debug/pprof/ gives "/".
  s.GET("/debug/pprof/*name", [](xhttp::Context& c) { c.String(200, c.Param("name")); });
  s.GET("/version", [](xhttp::Context& c) {
    // The whole text must be a number: for "12abc" the parse stops at the "a", short of the end,
    // so the result is none rather than 12.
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
  // A known path with the wrong method is a plain 404, as is a path with too few segments for its
  // parameters. In the first /version case ch is decoded to "g p" while the raw query keeps
  // "g%20p", and the absent lang falls back to "en".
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
  // All cases share one keep-alive connection, so a 404 must leave it usable for the next request.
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
  // Builds a middleware that records its name on the way in and on the way out, which makes the
  // nesting of the chain visible as a list.
  auto mark = [&, trace](std::string what) {
    return [&, trace, what](xhttp::Context& c) {
      {
        std::lock_guard lk(mu);
        trace->push_back(what + ">");
      }
      // The lock must be released before this call: the rest of the chain runs inside it and locks
      // the same non-recursive mutex, so holding it would deadlock.
      c.Next();
      std::lock_guard lk(mu);
      trace->push_back("<" + what);
    };
  };
  s.Use(mark("global"));
  auto inner = s.Group("/inner", {mark("group")});
  // Added after the group's own middleware, so it runs inside "group". It never calls Next(): a
  // handler that returns without aborting lets the chain go on by itself.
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
  // The reply is written only after the chain has ended, so both closing marks are already in the
  // list when the client has its answer.
  EXPECT_EQ(*trace, (std::vector<std::string>{"global>", "group>", "handler", "<group", "<global"}));

  trace->clear();
  r = cl.Do(http::verb::post, "/inner/getEnvConfig", R"({"GameServerIdx":7})", {{"token", "x"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
  // Aborting skips the handlers still to come but not the code after Next() in those already
  // entered, so both closing marks appear and "handler" does not.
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
  // Has no Recovery in its chain, so the 500 expected below must come from the server itself.
  s.GET("/boom", [](xhttp::Context&) { throw std::runtime_error("boom"); });
  s.GET("/ok", [](xhttp::Context& c) { c.String(200, "ok"); });
  auto rec = s.Group("/r", {xhttp::Recovery()});
  rec.GET("/boom", [](xhttp::Context& c) {
    c.String(200, "half written");
    // Throws an int, not a std::exception, after a 200 reply has been filled in. The client must
    // still see 500 and an empty body, so the half-made reply has to be dropped.
    throw 42;
  });
  StartServer(s);
  Client cl(s.Port());
  EXPECT_EQ(cl.Get("/boom").status, 500);
  auto r = cl.Get("/r/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // Sent on the connection that has just carried two failures, which shows that a throwing handler
  // does not cost the client its connection.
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
    // The trusted list is part of the options a server is built with, hence a new server for each
    // case.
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

  // Only GET is registered for this path, so the OPTIONS request matches no route. It gets 204
  // instead of 404 because global middlewares also run for unmatched requests.
  auto pre = cl.Do(http::verb::options, "/version", {},
                   {{"Origin", "https://game.example"},
                    {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.raw["Access-Control-Allow-Origin"], "*");
  EXPECT_NE(pre.raw["Access-Control-Allow-Methods"].find("GET"), std::string::npos);
  EXPECT_NE(pre.raw["Access-Control-Allow-Headers"].find("Content-Type"), std::string::npos);
  // The default max_age in seconds: 12 * 3600 = 43200.
  EXPECT_EQ(pre.raw["Access-Control-Max-Age"], "43200");

  auto simple = cl.Get("/version", {{"Origin", "https://game.example"}});
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.body, "v");
  EXPECT_EQ(simple.raw["Access-Control-Allow-Origin"], "*");

  // Without an Origin header the request is not cross-origin, so the reply must carry no CORS
  // fields.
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
  // With a fixed origin list the reply depends on the request's Origin, and Vary tells caches not
  // to reuse it for another one.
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
      // A promise can be set only once, so this route may be requested only once per server.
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
        // The blocking client throws when its connection ends before a reply, so true here means
        // that Stop cut the socket.
        return true;  // the connection was cut
      }
    });
    // Without this wait Stop could run before the request has reached its handler, and then find
    // nothing busy to outlast the 50 ms.
    entered.get_future().wait();
    EXPECT_FALSE(s.Stop(std::chrono::milliseconds(50)));  // the handler outlives the deadline
    EXPECT_TRUE(client.get());
    // Cutting the socket also wakes a handler that waits on its client.
    EXPECT_TRUE(s.Stop(std::chrono::seconds(30)));
    // Read only after the second Stop has returned true: by then the handler has ended and its
    // result is stored.
    EXPECT_TRUE(gone);
  }
}

TEST_F(ServerFixture, StartFailsOnBusyAddress) {
  xhttp::HttpServer a(Local());
  StartServer(a);
  auto o = Local();
  // Takes the port the running server was given, so the second bind is sure to clash.
  o.port = a.Port();
  xhttp::HttpServer b(o);
  std::string err;
  EXPECT_FALSE(b.Start(&err));
  EXPECT_FALSE(err.empty());
  a.Stop(std::chrono::seconds(2));
}

// One GET on a connection of its own, given up after limit (status 0).
Reply GetWithin(uint16_t port, const std::string& target,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::io_context io;
  boost::beast::tcp_stream s(io);
  boost::beast::flat_buffer buf;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  Reply r;
  // Set once, so a single limit spans connect, write and read together. The stream's timer acts
  // only on asynchronous operations, which is why this client is not written with blocking calls.
  s.expires_after(limit);
  s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                  [&](boost::system::error_code ec) {
                    if (ec) return;
                    http::async_write(s, req, [&](boost::system::error_code ec, std::size_t) {
                      if (ec) return;
                      http::async_read(s, buf, r.raw, [&](boost::system::error_code ec, std::size_t) {
                        if (ec) return;
                        r.status = static_cast<int>(r.raw.result_int());
                        r.body = r.raw.body();
                      });
                    });
                  });
  // Returns when no operation is left: after the reply, or after the first step that fails, since
  // a failed step starts no other. The callbacks use this function's locals by reference, and all
  // have run by then.
  io.run();
  return r;
}

// Waits up to limit for the server to close the connection; true when it
// did. Bytes the server sent before closing are appended to got.
bool ServerClosesWithin(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  // A fixed end time, so bytes that keep arriving cannot stretch the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Less than a millisecond left is truncated to 0 and ends the wait here. It also keeps a
    // negative value from poll, which would take it as no limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Pending bytes are delivered before the end of the stream, so 0 is returned only after
    // everything sent has been collected. MSG_DONTWAIT keeps a false wake-up from blocking past
    // the limit.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0 && got != nullptr) got->append(buf, static_cast<std::size_t>(n));
  }
}

bool StillOpen(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // With a zero timeout poll only looks: 0 means neither data nor a close is pending. A connection
  // with unread reply bytes therefore counts as not open.
  return ::poll(&p, 1, 0) == 0;
}

tcp::endpoint Loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

TEST_F(ServerFixture, IdleAndTricklingConnectionsDoNotKeepARequestWaiting) {
  constexpr int kIdle = 5000;
  // Both ends of each connection live in this process, so 5000 connections take 10000 descriptors,
  // and 1024 more are kept for everything else.
  if (!xhttp::testing::RaiseFdLimit(2 * kIdle + 1024)) {
    GTEST_SKIP() << "the descriptor limit cannot hold " << kIdle << " connections";
  }
  xhttp::HttpServer s(Local());
  s.GET("/version", [](xhttp::Context& c) { c.String(200, "v1"); });
  StartServer(s);
  // Counted after the start, so the server's own threads are included. The bound of one more
  // further down leaves room only for the trickling client's thread.
  const int threads_before = xhttp::testing::ThreadCount();

  asio::io_context io;
  std::vector<tcp::socket> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) idle.emplace_back(io).connect(Loopback(s.Port()));

  // A client that sends its header one byte a second.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<std::size_t> trickled{0};
  const std::string header = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::thread slow([&] {
    tcp::socket sock(io);
    sock.connect(Loopback(s.Port()));
    std::unique_lock lk(mu);
    for (char ch : header) {
      boost::system::error_code ec;
      asio::write(sock, asio::buffer(&ch, 1), ec);
      if (ec) return;
      ++trickled;
      // Waiting releases the mutex, so the test can set done in between. The header has 42 bytes
      // and would take over 40 seconds at this pace, far longer than the prompt request should
      // need.
      if (cv.wait_for(lk, std::chrono::seconds(1), [&] { return done; })) return;
    }
  });

  // Waits until the server has taken in all the connections, since connect can succeed on the
  // client side before the server accepts.
  ASSERT_TRUE(xhttp::testing::WaitUntil([&] { return s.Connections() >= kIdle + 1; }))
      << s.Connections();
  auto r = GetWithin(s.Port(), "/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "v1");
  EXPECT_LT(trickled.load(), header.size()) << "the answer waited for the trickling client";
  // Every connection is still open, and none of them took a thread.
  EXPECT_GE(s.Connections(), static_cast<std::size_t>(kIdle + 1));
  EXPECT_LE(xhttp::testing::ThreadCount(), threads_before + 1);
  // Samples six sockets: 0, 997, 1994, 2991, 3988 and 4985. They have sent nothing and fall under
  // the default read_timeout, so this point must be reached within 10 seconds of the first
  // connect.
  for (int i = 0; i < kIdle; i += 997) EXPECT_TRUE(StillOpen(idle[i].native_handle())) << i;
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  slow.join();
  EXPECT_TRUE(s.Stop(std::chrono::seconds(5)));
}

TEST_F(ServerFixture, ReadAndIdleDeadlinesCloseSlowAndSilentConnections) {
  auto o = Local();
  o.read_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(300);
  xhttp::HttpServer s(o);
  s.POST("/echo", [](xhttp::Context& c) { c.String(200, c.Body()); });
  StartServer(s);

  const std::string full = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  struct Case {
    const char* name;
    std::string first;       // sent at once
    std::string trickle;     // then one byte every 50 ms
    bool answered;           // a reply comes before the close
  };
  // The first 40 bytes of full stop inside the name "Content-Length", and the x's after them never
  // end that line, so the header stays incomplete. The trickles need 240 * 50 ms = 12 s and 200 *
  // 50 ms = 10 s. Only a deadline that single bytes do not renew can close them within the 5
  // seconds allowed below.
  const Case cases[] = {
      {"silent new connection", "", "", false},
      {"header one byte at a time", "", std::string(full.substr(0, 40)) + std::string(200, 'x'),
       false},
      {"body one byte at a time", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n",
       std::string(200, 'b'), false},
      {"idle after a keep-alive reply", full, "", true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(Loopback(s.Port()));
    if (!c.first.empty()) asio::write(sock, asio::buffer(c.first));
    std::atomic<bool> stop{false};
    std::atomic<bool> finished_trickle{false};
    std::thread trickler([&] {
      for (char ch : c.trickle) {
        if (stop) return;
        boost::system::error_code ec;
        asio::write(sock, asio::buffer(&ch, 1), ec);
        if (ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Also reached at once when there is nothing to trickle, which is why the check below first
      // asks for a non-empty trickle.
      finished_trickle = true;
    });
    std::string got;
    EXPECT_TRUE(ServerClosesWithin(sock.native_handle(), std::chrono::seconds(5), &got)) << c.name;
    EXPECT_FALSE(!c.trickle.empty() && finished_trickle) << c.name << ": the deadline let the whole trickle in";
    stop = true;
    trickler.join();
    EXPECT_EQ(got.starts_with("HTTP/1.1 200"), c.answered) << c.name << ": " << got;
  }
  // A prompt client on the same server is served as usual.
  EXPECT_EQ(GetWithin(s.Port(), "/nothing").status, 404);
  EXPECT_TRUE(s.Stop(std::chrono::seconds(2)));
}

TEST_F(ServerFixture, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  auto o = Local();
  o.max_connections = 8;
  xhttp::HttpServer s(o);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  s.GET("/hold", [&](xhttp::Context& c) {
    entered.set_value();
    released.wait();
    c.String(200, "held");
  });
  s.GET("/ok", [](xhttp::Context& c) { c.String(200, "ok"); });
  StartServer(s);

  auto busy = std::async(std::launch::async, [port = s.Port()] { return GetWithin(port, "/hold"); });
  entered.get_future().wait();
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 7; ++i) {
    idle.emplace_back(io).connect(Loopback(s.Port()));
    // The request on hold is one connection and the i + 1 idle ones make i + 2. Waiting after each
    // connect fixes the order of arrival, so idle[0] is certain to have waited longest when the
    // cap of 8 is reached.
    ASSERT_TRUE(xhttp::testing::WaitUntil([&] { return s.Connections() == std::size_t(i) + 2; }));
  }
  // A ninth client is served; the connection idle longest gave way, the
  // request in progress did not.
  EXPECT_EQ(GetWithin(s.Port(), "/ok").body, "ok");
  EXPECT_TRUE(ServerClosesWithin(idle[0].native_handle(), std::chrono::seconds(5)));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(StillOpen(idle[i].native_handle())) << i;
  // Must come before the result is fetched, as the held handler returns only after this.
  release.set_value();
  EXPECT_EQ(busy.get().body, "held");
  EXPECT_TRUE(s.Stop(std::chrono::seconds(2)));
}

TEST_F(ServerFixture, APausedChainHoldsNoThreadAndResumesInOrder) {
  auto o = Local();
  // One thread makes the point: a single pause that blocked it would stop every later request.
  o.handler_threads = 1;
  xhttp::HttpServer s(o);
  auto trace = std::make_shared<std::vector<std::string>>();
  std::mutex mu;
  auto note = [&, trace](std::string what) {
    std::lock_guard lk(mu);
    trace->push_back(std::move(what));
  };
  s.Use([&](xhttp::Context& c) {
    c.OnFinish([&](xhttp::Context& c) { note("finish " + std::to_string(c.StatusCode())); });
  });
  s.GET("/long", [](xhttp::Context& c) {
    c.After(std::chrono::minutes(10), [](xhttp::Context& c) { c.String(200, "late"); });
  });
  s.GET(
      "/short",
      [&](xhttp::Context& c) {
        note("first");
        c.After(std::chrono::milliseconds(20), [&](xhttp::Context& c) {
          note("then");
          // A continuation may pause again. The rest of the chain waits for the last pause, so
          // "second" comes after "then again".
          c.After(std::chrono::milliseconds(20), [&](xhttp::Context&) { note("then again"); });
        });
        c.Next();  // a no-op while paused
      },
      [&](xhttp::Context& c) {
        note("second");
        c.String(200, "short");
      });
  s.GET("/throws", [](xhttp::Context& c) {
    // This text must not reach the client: the continuation throws, and the reply becomes an empty
    // 500 just as for a throwing handler.
    c.String(200, "half");
    c.After(std::chrono::milliseconds(1), [](xhttp::Context&) { throw std::runtime_error("late"); });
  });
  s.GET("/refuse", [](xhttp::Context& c) {
    // An abort inside a continuation ends the chain as it would in a handler, so the handler after
    // it must not run.
    c.After(std::chrono::milliseconds(1), [](xhttp::Context& c) { c.AbortWithStatus(401); });
  }, [](xhttp::Context& c) { c.String(200, "never"); });
  StartServer(s);

  // Fifty requests paused for minutes do not hold the one handler thread.
  asio::io_context io;
  std::vector<tcp::socket> paused;
  const std::string req = "GET /long HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 50; ++i) {
    paused.emplace_back(io).connect(Loopback(s.Port()));
    asio::write(paused.back(), asio::buffer(req));
  }
  auto r = GetWithin(s.Port(), "/short");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "short");
  {
    std::lock_guard lk(mu);
    // The finish hook runs before the reply is written, so its mark is already here. The fifty
    // requests on /long add nothing, because their chains have not ended.
    EXPECT_EQ(*trace, (std::vector<std::string>{"first", "then", "then again", "second",
                                                "finish 200"}));
    trace->clear();
  }
  r = GetWithin(s.Port(), "/throws");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  r = GetWithin(s.Port(), "/refuse");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(*trace, (std::vector<std::string>{"finish 500", "finish 401"}));
  }
  for (auto& p : paused) EXPECT_TRUE(StillOpen(p.native_handle()));
  // Paused requests count as running: the stop waits, then cuts them.
  EXPECT_FALSE(s.Stop(std::chrono::milliseconds(100)));
  for (auto& p : paused) EXPECT_TRUE(ServerClosesWithin(p.native_handle(), std::chrono::seconds(5)));
  // Returns true within seconds although the pauses were set for ten minutes, so cutting the
  // connections must also have ended their chains.
  EXPECT_TRUE(s.Stop(std::chrono::seconds(5)));
}

// A chain paused with AfterOrWake is resumed by its waker whenever that is
// called (before the pause began, or during it from another thread), else
// by its time-out; the waker of an ended pause does nothing.
TEST_F(ServerFixture, AWakerEndsThePauseAtOnceAndTheTimeOutOtherwise) {
  auto o = Local();
  o.handler_threads = 1;
  xhttp::HttpServer s(o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<xhttp::Waker> wakers;
  s.GET("/wait", [&](xhttp::Context& c) {
    auto w = c.AfterOrWake(std::chrono::minutes(10), [](xhttp::Context& c) { c.String(200, "woken"); });
    {
      std::lock_guard lk(mu);
      // The waker is published while the handler is still running, so it may be called before the
      // pause has begun. That wake must not be lost.
      wakers.push_back(std::move(w));
    }
    cv.notify_all();
  });
  s.GET("/early", [](xhttp::Context& c) {
    // Wakes before the handler has returned, so the pause has to end as soon as it begins instead
    // of after ten minutes.
    c.AfterOrWake(std::chrono::minutes(10), [](xhttp::Context& c) { c.String(200, "woken early"); }).Wake();
  });
  s.GET("/expire", [](xhttp::Context& c) {
    (void)c.AfterOrWake(std::chrono::milliseconds(20), [](xhttp::Context& c) { c.String(200, "timed out"); });
  });
  StartServer(s);
  const auto takeWakers = [&](size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return wakers.size() >= n; });
    // Hands over the collected wakers and leaves the list empty for the next round. After 20
    // seconds it returns whatever is there, so callers check the size.
    return std::exchange(wakers, {});
  };

  EXPECT_EQ(GetWithin(s.Port(), "/early").body, "woken early");
  EXPECT_EQ(GetWithin(s.Port(), "/expire").body, "timed out");

  // One keep-alive connection: each pause has its own waker.
  Client client(s.Port());
  for (int i = 0; i < 2; ++i) {
    auto reply = std::async(std::launch::async, [&] { return client.Get("/wait"); });
    auto w = takeWakers(1);
    ASSERT_EQ(w.size(), 1u);
    std::thread([w = w[0]] {
      w.Wake();
      // The second call finds the pause already ended and must neither resume the chain again nor
      // produce a second reply.
      w.Wake();
    }).join();
    EXPECT_EQ(reply.get().body, "woken");
    // Called once the reply has arrived, on a pause that is over. The next round on this
    // connection must still wait for its own waker.
    w[0].Wake();
  }

  // Fifty paused on the one handler thread, resumed by their wakers in
  // reverse order; and one whose client has left.
  asio::io_context io;
  std::vector<tcp::socket> paused;
  const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 51; ++i) {
    paused.emplace_back(io).connect(Loopback(s.Port()));
    asio::write(paused.back(), asio::buffer(req));
  }
  auto all = takeWakers(51);
  ASSERT_EQ(all.size(), 51u);
  // The client leaves while its chain is paused, and its waker is called all the same. That must
  // not disturb the other fifty.
  paused.back().close();
  for (auto it = all.rbegin(); it != all.rend(); ++it) it->Wake();
  for (int i = 0; i < 50; ++i) {
    http::response<http::string_body> res;
    boost::beast::flat_buffer buf;
    http::read(paused[static_cast<size_t>(i)], buf, res);
    EXPECT_EQ(res.body(), "woken") << i;
  }
  EXPECT_TRUE(s.Stop(std::chrono::seconds(5)));
}

TEST_F(ServerFixture, HeadAnswersTheLengthWithoutTheBody) {
  xhttp::HttpServer s(Local());
  s.Any("/info", [](xhttp::Context& c) { c.String(200, "twelve bytes"); });
  StartServer(s);
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(Loopback(s.Port()));
  http::request<http::empty_body> head{http::verb::head, "/info", 11};
  head.set(http::field::host, "x");
  http::write(sock, head);
  http::response_parser<http::empty_body> p;
  p.skip(true);  // a HEAD reply has no body whatever its length says
  boost::beast::flat_buffer buf;
  http::read(sock, buf, p);
  EXPECT_EQ(p.get().result_int(), 200u);
  // The length of "twelve bytes", the body that GET returns for the same route.
  EXPECT_EQ(p.get()[http::field::content_length], "12");
  // The same connection goes on with the next request.
  http::request<http::empty_body> get{http::verb::get, "/info", 11};
  get.set(http::field::host, "x");
  http::write(sock, get);
  http::response<http::string_body> res;
  // Uses the same buffer as the HEAD reply. Had the server sent a body with that one, its bytes
  // would stand before this reply and the parse would fail.
  http::read(sock, buf, res);
  EXPECT_EQ(res.body(), "twelve bytes");
  s.Stop(std::chrono::seconds(2));
}

}  // namespace

namespace {

// Requests over a limit are answered 413, 414 or 431 and closed, without a
// handler or middleware ever seeing them; within the limits all is served.
TEST_F(ServerFixture, RequestsOverTheLimitsAreRefusedAndClosed) {
  auto o = Local();
  o.header_limit = 4096;
  o.body_limit = 4096;
  o.target_limit = 1024;
  xhttp::HttpServer s(o);
  std::atomic<int> seen{0};
  s.Use([&](xhttp::Context& c) {
    ++seen;
    c.Next();
  });
  s.POST("/*any", [](xhttp::Context& c) { c.String(200, "ok"); });
  StartServer(s);

  auto request = [](const std::string& target, const std::string& extraHeader,
                    std::size_t bodySize) {
    std::string r = "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + extraHeader +
                    "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n";
    return r + std::string(bodySize, 'b');
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* statusLine;
  };
  // The first case meets the body limit exactly at 4096 with a target of 1001 bytes and a header
  // of 3055, and the second exceeds it by one byte. A target of 1101 bytes is too long although
  // its header fits. One of 100001 bytes breaks both limits and must be reported as 414, not 431.
  const Case cases[] = {
      {"within every limit", request("/" + std::string(1000, 'p'), "X: " + std::string(2000, 'h') + "\r\n", 4096),
       "HTTP/1.1 200"},
      {"body over", request("/a", "", 4097), "HTTP/1.1 413"},
      {"header over", request("/a", "X: " + std::string(5000, 'h') + "\r\n", 1), "HTTP/1.1 431"},
      {"target over, header within", request("/" + std::string(1100, 'p'), "", 1), "HTTP/1.1 414"},
      {"target over the header limit", request("/" + std::string(100'000, 'p'), "", 1),
       "HTTP/1.1 414"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(Loopback(s.Port()));
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(c.bytes), ec);  // a refused one may be cut short
    if (std::string_view(c.statusLine) == "HTTP/1.1 200") {
      // An accepted request leaves its connection open for another, so the client ends its sending
      // side to make the server close. Refused ones get no such help: the server must close them
      // by itself.
      sock.shutdown(tcp::socket::shutdown_send, ec);
    }
    std::string got;
    EXPECT_TRUE(ServerClosesWithin(sock.native_handle(), std::chrono::seconds(5), &got));
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got.substr(0, 40);
  }
  // Only the first case reaches the chain; the global middleware would have counted any refused
  // request that got through.
  EXPECT_EQ(seen.load(), 1);
  s.Stop(std::chrono::seconds(2));
}

// "::" serves IPv4 and IPv6 clients on one socket.
TEST_F(ServerFixture, EveryInterfaceIsDualStack) {
  auto o = Local();
  o.address = "::";
  xhttp::HttpServer s(o);
  s.GET("/ip", [](xhttp::Context& c) { c.String(200, c.ClientIP()); });
  StartServer(s);
  EXPECT_EQ(Client(s.Port()).Get("/ip").body, "127.0.0.1");
  asio::io_context io;
  tcp::socket v6(io);
  boost::system::error_code ec;
  v6.connect(tcp::endpoint(asio::ip::make_address("::1"), s.Port()), ec);
  // A host without IPv6 can check only the IPv4 half. The server is stopped first because the skip
  // returns from the test.
  if (ec) {
    s.Stop(std::chrono::seconds(2));
    GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  http::request<http::empty_body> req{http::verb::get, "/ip", 11};
  req.set(http::field::host, "x");
  http::write(v6, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(v6, buf, res);
  EXPECT_EQ(res.body(), "::1");
  s.Stop(std::chrono::seconds(2));
}

}  // namespace
