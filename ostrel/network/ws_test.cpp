#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "ostrel/log.h"
#include "ostrel/network/cork_stream.h"
#include "ostrel/network/net_test_util.h"
#include "ostrel/network/ws_server.h"

namespace ostrel::network {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using testing::AgentLog;

class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& target) : ws_(ioc_) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    ws_.binary(true);
  }
  void Send(const std::string& s) { ws_.write(boost::asio::buffer(s)); }
  // The next message, or empty optional once the connection is gone.
  std::optional<std::string> Read() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(b.data());
  }
  bool last_was_binary() const { return ws_.got_binary(); }

 private:
  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

std::pair<unsigned, std::string> HttpRequest(std::uint16_t port, http::verb verb,
                                             const std::string& target) {
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return {res.result_int(), res.body()};
}

class WSServerTest : public ::testing::Test {
 protected:
  void Start(int max_conn = 10, std::vector<std::string> trusted = {}, bool echo = true) {
    Configure(server_, max_conn, std::move(trusted), echo);
    server_.Start();
  }
  void Configure(WSServer& s, int max_conn, std::vector<std::string> trusted, bool echo) {
    s.Addr = "127.0.0.1:0";
    s.MaxConnNum = max_conn;
    s.PendingWriteNum = pending_write_num_;
    s.MaxMsgLen = max_msg_len_;
    s.HTTPTimeout = std::chrono::seconds(10);
    s.Trusted = std::make_shared<TrustedProxies>(trusted);
    s.Pool = &pool_;
    s.NewAgent = [this, echo](std::shared_ptr<Conn> c) { return agents_.Make(c, echo); };
  }
  void TearDown() override { server_.Close(); }

  int pending_write_num_ = 100;
  std::uint32_t max_msg_len_ = 1024;
  IoPool pool_{2};
  AgentLog agents_;
  WSServer server_;
};

void WriteText(Conn& c, const std::string& s) {
  const Piece p(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  ASSERT_EQ(c.WriteMsg(std::span<const Piece>(&p, 1)), "");
}

// Message i of a burst, `size` bytes, its number first.
std::string Numbered(int i, std::size_t size) {
  std::string s = std::to_string(i) + ":";
  s.resize(std::max(size, s.size()), static_cast<char>('a' + i % 26));
  return s;
}

TEST_F(WSServerTest, BinaryMessagesBothWays) {
  Start();
  WsClient c(server_.Port(), "/ws?realRemoteAddr=10.1.2.3%3A5000");
  c.Send("hello");
  EXPECT_EQ(c.Read(), "hello");
  EXPECT_TRUE(c.last_was_binary());
  auto a = agents_.Wait(0);
  // Not from a trusted proxy: the claim is ignored.
  EXPECT_EQ(a->conn()->RealRemoteIP(), "127.0.0.1");
  EXPECT_EQ(a->conn()->RealRemoteAddr().substr(0, 10), "127.0.0.1:");
}

TEST_F(WSServerTest, ClaimedAddressFromTrustedProxy) {
  Start(10, {"127.0.0.1"});
  struct Case {
    const char* query;
    const char* ip;
    const char* addr;
  } cases[] = {
      {"10.1.2.3:5000", "10.1.2.3", "10.1.2.3:5000"},
      {"%5B2001%3Adb8%3A%3A1%5D%3A80", "", "[2001:db8::1]:80"},  // not IPv4: empty IP
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    WsClient c(server_.Port(), std::string("/ws?realRemoteAddr=") + cases[i].query);
    c.Send("x");
    ASSERT_EQ(c.Read(), "x");  // the connection proceeds either way
    auto a = agents_.Wait(i);
    EXPECT_EQ(a->conn()->RealRemoteIP(), cases[i].ip);
    EXPECT_EQ(a->conn()->RealRemoteAddr(), cases[i].addr);
  }
}

TEST_F(WSServerTest, RefusedRequests) {
  Start();
  EXPECT_EQ(HttpRequest(server_.Port(), http::verb::post, "/ws?realRemoteAddr=1.2.3.4:5"),
            std::make_pair(405u, std::string("Method not allowed")));
  EXPECT_EQ(HttpRequest(server_.Port(), http::verb::get, "/other").first, 404u);
  EXPECT_EQ(HttpRequest(server_.Port(), http::verb::get, "/ws/x").first, 404u);

  // Upgraded, then dropped without an agent.
  for (const char* target : {"/ws", "/ws?realRemoteAddr="}) {
    WsClient c(server_.Port(), target);
    EXPECT_FALSE(c.Read()) << target;
  }
  EXPECT_EQ(agents_.size(), 0u);
}

TEST_F(WSServerTest, OversizedMessageEndsReadLoop) {
  Start();
  WsClient c(server_.Port(), "/ws?realRemoteAddr=1.2.3.4:5");
  c.Send(std::string(1024, 'a'));
  EXPECT_EQ(c.Read()->size(), 1024u);
  c.Send(std::string(1025, 'a'));
  EXPECT_FALSE(c.Read());
  auto a = agents_.Wait(0);
  ASSERT_TRUE(a->WaitClosed());
  EXPECT_EQ(a->messages().size(), 1u);
}

TEST_F(WSServerTest, ConnectionLimit) {
  Start(/*max_conn=*/1);
  WsClient c1(server_.Port(), "/ws?realRemoteAddr=1.2.3.4:5");
  agents_.Wait(0);
  WsClient c2(server_.Port(), "/ws?realRemoteAddr=1.2.3.4:5");  // the upgrade itself succeeds
  EXPECT_FALSE(c2.Read());
  EXPECT_EQ(agents_.size(), 1u);
  EXPECT_EQ(server_.ConnCount(), 1u);
}

TEST_F(WSServerTest, WriteMsgJoinsPiecesIntoOneMessage) {
  Start(10, {}, /*echo=*/false);
  WsClient c(server_.Port(), "/ws?realRemoteAddr=1.2.3.4:5");
  auto a = agents_.Wait(0);
  const Bytes p1{'a', 'b'}, p2{'c', 'd', 'e', 'f'}, p3{}, big(1025, 'z');
  const Piece three[] = {p1, p2, p3};
  ASSERT_EQ(a->conn()->WriteMsg(three), "");
  EXPECT_EQ(c.Read(), "abcdef");
  const Piece none[] = {p3};
  EXPECT_EQ(a->conn()->WriteMsg(none), "message too short");
  const Piece too_big[] = {big};
  EXPECT_EQ(a->conn()->WriteMsg(too_big), "message too long c 1025/1024");
}

TEST_F(WSServerTest, CloseFlushesThenDestroyIsImmediate) {
  Start(10, {}, false);
  WsClient c(server_.Port(), "/ws?realRemoteAddr=1.2.3.4:5");
  auto a = agents_.Wait(0);
  for (int i = 0; i < 50; ++i) {
    const std::string s = std::to_string(i);
    const Piece p(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    a->conn()->WriteMsg(std::span<const Piece>(&p, 1));
  }
  a->conn()->Close();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(c.Read(), std::to_string(i));
  EXPECT_FALSE(c.Read());
  ASSERT_TRUE(a->WaitClosed());

  WsClient c2(server_.Port(), "/ws?realRemoteAddr=1.2.3.4:5");
  auto a2 = agents_.Wait(1);
  a2->conn()->Destroy();
  EXPECT_FALSE(c2.Read());
  ASSERT_TRUE(a2->WaitClosed());
}

TEST_F(WSServerTest, HandshakesInProgressAreCappedAndClosedByClose) {
  Start(/*max_conn=*/3);
  boost::asio::io_context ioc;
  const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), server_.Port());
  // Connected, silent: each holds a descriptor until its handshake times out.
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.emplace_back(ioc);
    silent.back().connect(ep);
  }
  for (int i = 0; i < 500 && server_.HandshakeCount() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_.HandshakeCount(), 3u);
  // Beyond the cap an accepted socket is closed at once.
  tcp::socket extra(ioc);
  extra.connect(ep);
  char byte;
  boost::system::error_code ec;
  extra.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);

  // Close does not wait for the 10 s handshake time-out, and ends them all.
  const auto t0 = std::chrono::steady_clock::now();
  server_.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  for (auto& s : silent) {
    s.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
        << ec.message();
  }
  EXPECT_EQ(server_.HandshakeCount(), 0u);
  EXPECT_EQ(agents_.size(), 0u);
}

// Log lines of one level, kept for the whole test program (log functions
// outlive any one test).
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> info;
  static LogCapture& Get() {
    static LogCapture& c = *[] {
      static LogCapture capture;
      RegisterLogFunc([] {
        LogFuncs f;
        f.info = [](std::string_view msg, const std::source_location&) {
          std::lock_guard lk(capture.mu);
          capture.info.emplace_back(msg);
        };
        return f;
      });
      return &capture;
    }();
    return c;
  }
  std::vector<std::string> Matching(std::string_view prefix) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : info) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
};

TEST_F(WSServerTest, AcceptBacksOffWhileOutOfDescriptors) {
  LogCapture& logs = LogCapture::Get();
  Start();
  boost::asio::io_context ioc;
  tcp::socket client(ioc);
  client.open(tcp::v4());

  // The sanitizer's first check of an object's dynamic type needs a free
  // descriptor to probe memory: the log line's types are met once here,
  // before the window that has none.
  LogInfoF("warm-up: {}; retrying in {}ms", std::string("none"), std::chrono::milliseconds(5).count());

  // Use up every descriptor below a lowered limit.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  const std::size_t before = logs.Matching("accept error").size();

  client.connect({boost::asio::ip::make_address("127.0.0.1"), server_.Port()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto errors = logs.Matching("accept error");
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);

  // 5, 10, 20, 40, 80, 160 ms: a handful of tries, not a spin.
  const std::size_t n = errors.size() - before;
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 8u);
  ASSERT_GT(n, 0u);
  EXPECT_NE(errors[before].find("retrying in 5ms"), std::string::npos) << errors[before];
  // Once descriptors are back, the waiting client is served.
  websocket::stream<tcp::socket> ws(std::move(client));
  ws.handshake("127.0.0.1", "/ws?realRemoteAddr=1.2.3.4:5");
  EXPECT_TRUE(agents_.Wait(0));
}

// A self-signed certificate and key for "localhost", written as PEM files.
class TestCert {
 public:
  TestCert() {
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel_tls_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    FILE* f = std::fopen(cert().c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key_file().c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  ~TestCert() { std::filesystem::remove_all(dir_); }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string key_file() const { return (dir_ / "key.pem").string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

TEST_F(WSServerTest, TlsHandshakeAlpnAndDestroy) {
  TestCert cert;
  server_.CertFile = cert.cert();
  server_.KeyFile = cert.key_file();
  Start(10, {}, /*echo=*/true);

  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(cert.cert());
  ctx.set_verify_mode(ssl::verify_peer);
  boost::asio::io_context ioc;
  auto open = [&](websocket::stream<beast::ssl_stream<tcp::socket>>& ws) {
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ws.next_layer().native_handle(), kAlpn, sizeof kAlpn);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"),
                                         server_.Port()});
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("localhost", "/ws?realRemoteAddr=1.2.3.4:5");
    ws.binary(true);
  };
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, ctx);
  open(ws);
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ws.next_layer().native_handle(), &proto, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "http/1.1");

  ws.write(boost::asio::buffer(std::string("over tls")));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "over tls");

  // Destroy resets the connection under the TLS layer; the server goes on.
  auto a = agents_.Wait(0);
  a->conn()->Destroy();
  beast::error_code ec;
  ws.read(b, ec);
  EXPECT_TRUE(ec);
  ASSERT_TRUE(a->WaitClosed());
  websocket::stream<beast::ssl_stream<tcp::socket>> again(ioc, ctx);
  open(again);
  again.write(boost::asio::buffer(std::string("still serving")));
  beast::flat_buffer b2;
  again.read(b2);
  EXPECT_EQ(beast::buffers_to_string(b2.data()), "still serving");
}

// Queued faster than they can be written, so they leave in batches; each
// must still be its own binary message, whole and in its place, over both
// transports. The sizes vary, and a few exceed what one batch holds back.
TEST_F(WSServerTest, BurstArrivesInOrderAsSeparateMessages) {
  pending_write_num_ = 1000;
  max_msg_len_ = 100000;
  TestCert cert;
  server_.CertFile = cert.cert();
  server_.KeyFile = cert.key_file();
  Start(10, {}, /*echo=*/false);
  WSServer plain;
  Configure(plain, 10, {}, /*echo=*/false);
  plain.Start();

  auto size_of = [](int i) -> std::size_t { return i % 97 == 0 ? 90000 : i * 7919 % 3000; };
  auto check = [&](auto& ws, std::size_t agent) {
    ws.binary(true);
    auto a = agents_.Wait(agent);
    ASSERT_TRUE(a);
    constexpr int kN = 700;
    for (int i = 0; i < kN; ++i) WriteText(*a->conn(), Numbered(i, size_of(i)));
    beast::flat_buffer b;
    for (int i = 0; i < kN; ++i) {
      b.clear();
      ws.read(b);
      ASSERT_TRUE(ws.got_binary());
      ASSERT_EQ(beast::buffers_to_string(b.data()), Numbered(i, size_of(i))) << i;
    }
  };

  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), plain.Port()});
  ws.handshake("127.0.0.1", "/ws?realRemoteAddr=1.2.3.4:5");
  check(ws, 0);

  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(cert.cert());
  ctx.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> tls(ioc, ctx);
  SSL_set_tlsext_host_name(tls.next_layer().native_handle(), "localhost");
  beast::get_lowest_layer(tls).connect({boost::asio::ip::make_address("127.0.0.1"),
                                        server_.Port()});
  tls.next_layer().handshake(ssl::stream_base::client);
  tls.handshake("localhost", "/ws?realRemoteAddr=1.2.3.4:5");
  check(tls, 1);
  plain.Close();
}

// A client that does not read: the batch in flight stays unacknowledged, the
// queue fills and the connection is dropped at the pending-write limit.
TEST_F(WSServerTest, SlowReaderHitsPendingWriteLimit) {
  max_msg_len_ = 8192;
  Start(10, {}, /*echo=*/false);
  WsClient c(server_.Port(), "/ws?realRemoteAddr=1.2.3.4:5");
  auto a = agents_.Wait(0);
  constexpr std::size_t kSize = 4000;
  constexpr int kBound = 20000;  // 80 MB, far beyond any socket buffer
  int sent = 0;
  // Paced well below what a draining writer handles, so only a stalled one
  // fills the queue.
  for (; sent < kBound && !a->conn()->IsClosed(); ++sent) {
    WriteText(*a->conn(), Numbered(sent, kSize));
    if (sent % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_LT(sent, kBound) << "writes were acknowledged before they reached the socket";
  ASSERT_TRUE(a->WaitClosed());
  // What arrived before the reset is whole and in order.
  for (int i = 0;; ++i) {
    auto m = c.Read();
    if (!m) break;
    ASSERT_LT(i, sent);
    ASSERT_EQ(*m, Numbered(i, kSize));
  }
}

// The client closes while a burst is being written: what precedes the
// server's close frame is intact, and the closing handshake completes.
TEST_F(WSServerTest, ClientCloseDuringBurstClosesCleanly) {
  pending_write_num_ = 1000;
  Start(10, {}, /*echo=*/false);
  for (std::size_t round = 0; round < 10; ++round) {
    boost::asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server_.Port()});
    ws.handshake("127.0.0.1", "/ws?realRemoteAddr=1.2.3.4:5");
    auto a = agents_.Wait(round);
    ASSERT_TRUE(a);
    for (int i = 0; i < 800; ++i) WriteText(*a->conn(), Numbered(i, 300));
    beast::flat_buffer b;
    for (int i = 0; i < 20; ++i) {
      b.clear();
      ws.read(b);
      ASSERT_EQ(beast::buffers_to_string(b.data()), Numbered(i, 300));
    }
    // Beast's close reads past the remaining data frames to the server's
    // close frame; a torn frame would fail it.
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << round << ": " << ec.message();
    ASSERT_TRUE(a->WaitClosed()) << round;
    EXPECT_EQ(a->error(), beast::error_code(websocket::error::closed).message());
  }
}

// Pongs are written between the frames of a burst; each arrives, in order,
// and no data message is lost or torn around them.
TEST_F(WSServerTest, PingsDuringBurstAreAnswered) {
  pending_write_num_ = 5000;
  Start(10, {}, /*echo=*/true);
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server_.Port()});
  ws.handshake("127.0.0.1", "/ws?realRemoteAddr=1.2.3.4:5");
  ws.binary(true);
  std::vector<std::string> pongs;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  auto a = agents_.Wait(0);
  constexpr int kN = 3000;
  for (int i = 0; i < kN; ++i) WriteText(*a->conn(), Numbered(i, 100));
  std::vector<std::string> pings;
  beast::flat_buffer b;
  for (int i = 0; i < kN; ++i) {
    if (i % 50 == 0) {
      pings.push_back("p" + std::to_string(i));
      ws.ping(websocket::ping_data(pings.back()));
    }
    b.clear();
    ws.read(b);
    ASSERT_EQ(beast::buffers_to_string(b.data()), Numbered(i, 100));
  }
  // The echo of this follows every pong: the server reads in order.
  ws.write(boost::asio::buffer(std::string("last")));
  b.clear();
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "last");
  EXPECT_EQ(pongs, pings);
}

// The gathering layer on its own, over a connected socket pair whose reader
// holds off: a flush completes only once its bytes are in the socket, and a
// write made while it is under way (as a pong is) goes out behind it.
TEST(CorkStreamTest, FlushWaitsForTheSocketAndKeepsOrder) {
  boost::asio::io_context ioc;
  tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket reader(ioc);
  CorkStream<tcp::socket> cork(ioc);
  cork.next_layer().connect(acc.local_endpoint());
  acc.accept(reader);

  // Far more than the socket buffers take while nobody reads.
  std::string big(16 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 23);
  const std::string tail = "pong";
  std::vector<std::string> done;
  auto run_until = [&](std::size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (done.size() < n && ioc.run_one_until(end) > 0) {
    }
    ioc.restart();
  };
  cork.Cork();
  // Held: completes without touching the socket.
  boost::asio::async_write(cork, boost::asio::buffer(big), [&](beast::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, big.size());
    done.push_back("held");
  });
  run_until(1, std::chrono::seconds(10));
  ASSERT_EQ(done, std::vector<std::string>{"held"});

  cork.Uncork();
  cork.async_flush([&](beast::error_code ec, std::size_t) {
    EXPECT_FALSE(ec);
    done.push_back("flushed");
  });
  run_until(2, std::chrono::milliseconds(50));
  boost::asio::async_write(cork, boost::asio::buffer(tail), [&](beast::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, tail.size());
    done.push_back("tail");
  });
  run_until(2, std::chrono::milliseconds(200));
  EXPECT_EQ(done, std::vector<std::string>{"held"}) << "completed before the reader took the bytes";

  std::string got(big.size() + tail.size(), '\0');
  bool read = false;
  boost::asio::async_read(reader, boost::asio::buffer(got),
                          [&](beast::error_code ec, std::size_t) {
                            EXPECT_FALSE(ec);
                            read = true;
                          });
  run_until(3, std::chrono::seconds(10));
  while (!read && ioc.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  EXPECT_TRUE(read);
  EXPECT_EQ(done, (std::vector<std::string>{"held", "flushed", "tail"}));
  EXPECT_TRUE(got == big + tail) << "bytes out of order";
}

}  // namespace
}  // namespace ostrel::network
