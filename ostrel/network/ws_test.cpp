#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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
    server_.Addr = "127.0.0.1:0";
    server_.MaxConnNum = max_conn;
    server_.PendingWriteNum = 100;
    server_.MaxMsgLen = 1024;
    server_.HTTPTimeout = std::chrono::seconds(10);
    server_.Trusted = std::make_shared<TrustedProxies>(trusted);
    server_.Pool = &pool_;
    server_.NewAgent = [this, echo](std::shared_ptr<Conn> c) { return agents_.Make(c, echo); };
    server_.Start();
  }
  void TearDown() override { server_.Close(); }

  IoPool pool_{2};
  AgentLog agents_;
  WSServer server_;
};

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

}  // namespace
}  // namespace ostrel::network
