/*
 * Checks record framing, address parsing, the accept backoff, and the TCP server and client, the
 * last two over real loopback sockets. A Client sends raw bytes, and AgentLog hands back the
 * agents in the order they were made, so Wait(0) is the first connection's. Agents are driven from
 * other threads than the test body, so the tests wait for messages or for the close before they
 * look at results. Client tests dial either a TCPServer or the bare Acceptor, which lets the test
 * play the peer.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <set>
#include <thread>

#include "ostrel/network/addr.h"
#include "ostrel/network/msg_parser.h"
#include "ostrel/network/net_test_util.h"
#include "ostrel/network/tcp_server.h"

namespace ostrel::network {
namespace {

using testing::AgentLog;
using testing::Client;
using testing::Le32Record;
using testing::Preamble;
using boost::asio::ip::tcp;

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each row starts from a fresh parser, whose defaults show through where a row passes zero: width
// 2, minimum 1, maximum 4096. A maximum too big for the width is cut to what it can carry, so
// 100000 with two bytes becomes 65535, while four bytes hold 131072 unchanged.
TEST(MsgParser, SetMsgLen) {
  struct Case {
    int len;
    std::uint32_t min, max;
    int want_len;
    std::uint32_t want_min, want_max;
  } cases[] = {
      {1, 0, 4096, 1, 1, 255},     // limited to what one byte holds
      {3, 0, 0, 2, 1, 4096},       // bad width keeps the current one
      {2, 0, 100000, 2, 1, 65535},
      {4, 2, 131072, 4, 2, 131072},
  };
  for (const auto& c : cases) {
    MsgParser p;
    p.SetMsgLen(c.len, c.min, c.max);
    EXPECT_EQ(p.len_msg_len(), c.want_len);
    EXPECT_EQ(p.min_msg_len(), c.want_min);
    EXPECT_EQ(p.max_msg_len(), c.want_max);
  }
}

// Frame joins its pieces into one record and returns an empty string on success. With a two-byte
// big-endian length, {1, 2} and {3} give 0, 3, 1, 2, 3; nine bytes against a limit of 8, and no
// pieces at all, are refused with a text.
TEST(MsgParser, FramesAndRefusesWrites) {
  MsgParser p;
  p.SetMsgLen(2, 1, 8);
  p.SetByteOrder(false);
  const Bytes a{1, 2}, b{3}, big(9, 0);
  PooledBuffer out;
  const Piece two[] = {a, b};
  ASSERT_EQ(p.Frame(two, out), "");
  EXPECT_EQ(Bytes(out.span().begin(), out.span().end()), (Bytes{0, 3, 1, 2, 3}));
  const Piece too_long[] = {big};
  EXPECT_EQ(p.Frame(too_long, out), "message too long b 9/8");
  EXPECT_EQ(p.Frame({}, out), "message too short");
  EXPECT_EQ(p.DecodeLen(Bytes{0x01, 0x02}.data()), 0x0102u);
}

// A port may be missing, and an IPv4 address in IPv6 form is reduced to its dotted part. Plain
// IPv6, host names and empty text have no IPv4 answer.
TEST(Address, HostIPv4) {
  struct Case {
    const char* text;
    std::optional<std::string> ip;
  } cases[] = {
      {"10.1.2.3:5000", "10.1.2.3"},
      {"::ffff:10.1.2.3:5000", "10.1.2.3"},
      {"10.1.2.3", "10.1.2.3"},
      {"[::1]:80", std::nullopt},
      {"::1", std::nullopt},
      {"", std::nullopt},
      {"example.com:80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HostIPv4(c.text), c.ip) << c.text;
}

TEST(Address, TrustedProxiesAndTexts) {
  namespace ip = boost::asio::ip;
  // The entry that is no address is passed over without spoiling the others.
  TrustedProxies t({"10.0.0.1", "2001:db8::1", "not an ip"});
  EXPECT_TRUE(t.Contains(ip::make_address("10.0.0.1")));
  // An IPv4 peer seen through an IPv6 socket must match its plain entry.
  EXPECT_TRUE(t.Contains(ip::make_address("::ffff:10.0.0.1")));
  EXPECT_TRUE(t.Contains(ip::make_address("2001:db8::1")));
  EXPECT_FALSE(t.Contains(ip::make_address("10.0.0.2")));
  EXPECT_FALSE(TrustedProxies().Contains(ip::make_address("127.0.0.1")));
  EXPECT_EQ(EndpointText({ip::make_address("2001:db8::1"), 80}), "[2001:db8::1]:80");
  EXPECT_EQ(IpText(ip::make_address("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(IpText(ip::make_address("::ffff:192.0.2.7")), "192.0.2.7");
}

// Each wait is fed back in to get the next. Zero starts at the 5 ms minimum, then the wait
// doubles; after 640 it would be 1280, so the 1000 ms cap holds from the ninth on.
TEST(Backoff, AcceptRetryWaits) {
  using std::chrono::milliseconds;
  std::vector<long> waits;
  milliseconds d{0};
  for (int i = 0; i < 10; ++i) {
    d = NextBackoff(d, milliseconds(5), milliseconds(1000));
    waits.push_back(d.count());
  }
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

// Owns a pool, a log of agents and one server. Members are destroyed in reverse order, so the
// server goes before the pool and the log that its callbacks use.
class TCPServerTest : public ::testing::Test {
 protected:
  void Start(int max_conn = 10, int pending = 100, bool preamble = false,
             std::vector<std::string> trusted = {}, bool echo = false,
             std::uint32_t max_len = 4096) {
    // Port 0 lets the system choose, so tests ask Port() where to dial.
    server_.Addr = "127.0.0.1:0";
    server_.MaxConnNum = max_conn;
    server_.PendingWriteNum = pending;
    server_.LenMsgLen = 4;
    server_.MaxMsgLen = max_len;
    server_.LittleEndian = true;
    server_.AddressPreamble = preamble;
    server_.Trusted = std::make_shared<TrustedProxies>(trusted);
    server_.Pool = &pool_;
    server_.NewAgent = [this, echo](std::shared_ptr<Conn> c) { return agents_.Make(c, echo); };
    server_.Start();
  }
  void TearDown() override { server_.Close(); }

  IoPool pool_{2};
  AgentLog agents_;
  TCPServer server_;
};

// Sends two records in one go, so the reader must cut them apart by their length prefixes and not
// by how the bytes arrive. Without a preamble the real address is that of the socket's peer.
TEST_F(TCPServerTest, RecordsInRepliesOut) {
  Start(10, 100, false, {}, /*echo=*/true);
  Client c(server_.Port());
  Bytes two = Le32Record("hello");
  const Bytes second = Le32Record("world!");
  two.insert(two.end(), second.begin(), second.end());
  c.Send(two);
  EXPECT_EQ(S(c.ReadRecord().value()), "hello");
  EXPECT_EQ(S(c.ReadRecord().value()), "world!");
  auto a = agents_.Wait(0);
  ASSERT_TRUE(a->WaitMessages(2));
  EXPECT_EQ(a->conn()->RealRemoteIP(), "127.0.0.1");
  EXPECT_EQ(a->conn()->RemoteIp(), "127.0.0.1");
}

// A length outside the limits ends the connection with an error for the agent. 0x01, 0x10 in
// little-endian order is 0x1001, or 4097, one more than the fixture's limit of 4096.
TEST_F(TCPServerTest, LengthLimitsEndTheReadLoop) {
  Start();
  struct Case {
    Bytes head;
    std::string error_prefix;
  } cases[] = {
      {{0, 0, 0, 0}, "message too short a 0/1. 127.0.0.1:"},
      // Only the head is sent: the refusal must not wait for the payload.
      {{0x01, 0x10, 0, 0}, "message too long a 4097/4096. 127.0.0.1:"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Client c(server_.Port());
    c.Send(cases[i].head);
    auto a = agents_.Wait(i);
    ASSERT_TRUE(a->WaitClosed());
    EXPECT_EQ(a->error().substr(0, cases[i].error_prefix.size()), cases[i].error_prefix);
    boost::system::error_code ec;
    EXPECT_FALSE(c.ReadRecord(&ec));
  }
}

TEST_F(TCPServerTest, PreambleBelievedOnlyFromTrustedProxy) {
  struct Case {
    const char* text;
    bool trusted;
    std::string error, ip, addr_prefix;
  } cases[] = {
      {"10.1.2.3:5000", true, "", "10.1.2.3", "10.1.2.3:5000"},
      {"::ffff:10.1.2.3:5000", true, "", "10.1.2.3", "::ffff:10.1.2.3:5000"},
      {"10.1.2.3:5000", false, "", "127.0.0.1", "127.0.0.1:"},
      {"[::1]:80", true, "ip address invalid", "", "[::1]:80"},
      {"::1", true, "ip address invalid", "", "::1"},
      {"", true, "ip address invalid", "", ""},
      {"[::1]:80", false, "ip address invalid", "", "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    TCPServer s;
    AgentLog log;
    s.Addr = "127.0.0.1:0";
    s.LenMsgLen = 4;
    s.AddressPreamble = true;
    s.LittleEndian = true;
    s.Pool = &pool_;
    s.Trusted = std::make_shared<TrustedProxies>(
        c.trusted ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{});
    s.NewAgent = [&log](std::shared_ptr<Conn> conn) { return log.Make(conn); };
    s.Start();
    Client cl(s.Port());
    Bytes b = Preamble(c.text);
    const Bytes rec = Le32Record("x");
    b.insert(b.end(), rec.begin(), rec.end());
    cl.Send(b);
    auto a = log.Wait(0);
    if (c.error.empty()) {
      ASSERT_TRUE(a->WaitMessages(1)) << c.text;
    } else {
      ASSERT_TRUE(a->WaitClosed()) << c.text;
      EXPECT_EQ(a->error(), c.error) << c.text;
      EXPECT_EQ(a->error_stage(), ReadStage::kRemoteIp);
      EXPECT_TRUE(a->messages().empty());
    }
    EXPECT_EQ(a->conn()->RealRemoteIP(), c.ip) << c.text;
    EXPECT_EQ(a->conn()->RealRemoteAddr().substr(0, c.addr_prefix.size()), c.addr_prefix)
        << c.text;
    // The log is destroyed before the server here, so the server has to stop using it first.
    s.Close();
  }
}

// A client that does not read must cost its connection, not endless memory: when the write queue
// overflows, the connection is destroyed. WriteMsg still returns an empty string then, so IsClosed
// is the way to see it.
TEST_F(TCPServerTest, StalledReaderOverflowsWriteQueue) {
  Start(10, /*pending=*/2, false, {}, false, /*max_len=*/64u << 20);
  Client c(server_.Port());
  auto a = agents_.Wait(0);
  auto* conn = dynamic_cast<TCPConn*>(a->conn().get());
  ASSERT_NE(conn, nullptr);
  // Far more than the socket buffers hold: the writer stays busy with it.
  const Bytes big(48u << 20, 'b');
  const Bytes small(10, 's');
  const Piece pb[] = {big}, ps[] = {small};
  // If the writer takes this record at once, two small ones fill the queue and the third overflows
  // it; if not, the big one holds a place and the second small one overflows. The loop below
  // therefore stops as soon as the connection is closed.
  ASSERT_EQ(conn->WriteMsg(pb), "");
  // Whatever the writer has taken, at most two more fit before the queue is full.
  for (int i = 0; i < 3 && !conn->IsClosed(); ++i) ASSERT_EQ(conn->WriteMsg(ps), "");
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_EQ(conn->WriteMsg(ps), "");  // dropped silently
  // The destroyed connection resets; the client never sees the whole record.
  boost::system::error_code ec;
  EXPECT_FALSE(c.ReadRecord(&ec));
  ASSERT_TRUE(a->WaitClosed());
}

// Close lets queued records go out first. The queue limit of 1000 leaves room for all 500, however
// slow the writer is; the write after Close is dropped without an error.
TEST_F(TCPServerTest, CloseFlushesQueuedRecords) {
  Start(10, 1000);
  Client c(server_.Port());
  auto a = agents_.Wait(0);
  for (int i = 0; i < 500; ++i) {
    const std::string s = "record " + std::to_string(i);
    const Piece p(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    ASSERT_EQ(a->conn()->WriteMsg(std::span<const Piece>(&p, 1)), "");
  }
  a->conn()->Close();
  a->conn()->Close();  // a second close queues nothing more
  const Piece late(reinterpret_cast<const std::uint8_t*>("late"), 4);
  EXPECT_EQ(a->conn()->WriteMsg(std::span<const Piece>(&late, 1)), "");
  for (int i = 0; i < 500; ++i) {
    auto r = c.ReadRecord();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(S(*r), "record " + std::to_string(i));
  }
  boost::system::error_code ec;
  EXPECT_FALSE(c.ReadRecord(&ec));
  EXPECT_EQ(ec, boost::asio::error::eof);  // a clean FIN, not a reset
  ASSERT_TRUE(a->WaitClosed());
}

// Unlike Close, Destroy makes the client see a reset instead of an end of stream.
TEST_F(TCPServerTest, DestroyResets) {
  Start();
  Client c(server_.Port());
  auto a = agents_.Wait(0);
  a->conn()->Destroy();
  boost::system::error_code ec;
  EXPECT_FALSE(c.ReadRecord(&ec));
  EXPECT_EQ(ec, boost::asio::error::connection_reset);
  ASSERT_TRUE(a->WaitClosed());
}

TEST_F(TCPServerTest, ConnectionLimit) {
  Start(/*max_conn=*/2);
  Client c1(server_.Port()), c2(server_.Port());
  // Waiting for the second agent makes sure both places are taken before the third client dials.
  agents_.Wait(1);
  Client c3(server_.Port());
  boost::system::error_code ec;
  EXPECT_FALSE(c3.ReadRecord(&ec));  // closed at once
  EXPECT_EQ(server_.ConnCount(), 2u);
  EXPECT_EQ(agents_.size(), 2u);
}

TEST_F(TCPServerTest, CloseWaitsForEveryOnClose) {
  Start();
  Client c1(server_.Port()), c2(server_.Port());
  auto a1 = agents_.Wait(0), a2 = agents_.Wait(1);
  server_.Close();
  // No waiting here: Close has returned only after both ran OnClose.
  EXPECT_TRUE(a1->WaitClosed());
  EXPECT_TRUE(a2->WaitClosed());
  EXPECT_EQ(server_.ConnCount(), 0u);
}

// Records the read buffer's capacity as each message arrives.
class CapacityAgent : public testing::RecordingAgent {
 public:
  using RecordingAgent::RecordingAgent;
  // The capacity is noted before the base class handles the message, so once WaitMessages(2)
  // succeeds both entries exist. The test thread reads the list through capacities(), hence the
  // lock.
  ReadAction OnMessage(std::span<std::uint8_t> msg) override {
    {
      std::lock_guard lk(mu_);
      capacities_.push_back(static_cast<TCPConn&>(*conn()).ReadBufferCapacity());
    }
    return RecordingAgent::OnMessage(msg);
  }
  std::vector<std::size_t> capacities() {
    std::lock_guard lk(mu_);
    return capacities_;
  }

 private:
  std::mutex mu_;
  std::vector<std::size_t> capacities_;
};

// Sends a 102400-byte record with a small one behind it. The buffer must have grown to hold the
// first, and by the second it must be back within kKeptReadBuffer.
TEST_F(TCPServerTest, ReadBufferIsLetGoAfterALargeRecord) {
  std::shared_ptr<CapacityAgent> agent;
  std::mutex mu;
  server_.Addr = "127.0.0.1:0";
  server_.LenMsgLen = 4;
  server_.MaxMsgLen = 1 << 20;
  server_.LittleEndian = true;
  server_.Pool = &pool_;
  server_.NewAgent = [&](std::shared_ptr<Conn> c) {
    std::lock_guard lk(mu);
    agent = std::make_shared<CapacityAgent>(c);
    return agent;
  };
  server_.Start();
  Client c(server_.Port());
  Bytes b = Le32Record(std::string(100 * 1024, 'x'));
  const Bytes small = Le32Record("small");
  b.insert(b.end(), small.begin(), small.end());
  c.Send(b);
  // The agent is null until the server has accepted, so this polls, sleeping up to 500 * 10 ms = 5
  // s in total.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu);
      if (agent && agent->WaitMessages(2)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lk(mu);
  ASSERT_TRUE(agent);
  const auto caps = agent->capacities();
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_GE(caps[0], 100u * 1024);
  EXPECT_LE(caps[1], kKeptReadBuffer);
}

// Accepts on a plain listener so the test sees what a TCPClient does.
class Acceptor {
 public:
  // Listens at once, so a peer can connect before Accept is called; the system's queue holds it,
  // within the backlog.
  explicit Acceptor(int backlog = boost::asio::socket_base::max_listen_connections)
      : ln_(ioc_) {
    ln_.open(tcp::v4());
    ln_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    ln_.listen(backlog);
  }
  std::uint16_t port() const { return ln_.local_endpoint().port(); }
  tcp::socket Accept() { return ln_.accept(); }
  boost::asio::io_context& ioc() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  tcp::acceptor ln_;
};

// Two client connections write one record each. The server may accept them in either order, so the
// texts are compared as a set.
TEST(TCPClientTest, DialsEveryConnectionAndWritesRecords) {
  IoPool pool(2);
  TCPServer server;
  AgentLog server_agents;
  server.Addr = "127.0.0.1:0";
  server.LenMsgLen = 4;
  server.LittleEndian = true;
  server.Pool = &pool;
  server.NewAgent = [&](std::shared_ptr<Conn> c) { return server_agents.Make(c); };
  server.Start();

  TCPClient client;
  AgentLog client_agents;
  client.Addr = "127.0.0.1:" + std::to_string(server.Port());
  client.ConnNum = 2;
  client.ConnectInterval = std::chrono::milliseconds(50);
  client.LenMsgLen = 4;
  client.LittleEndian = true;
  client.Pool = &pool;
  client.NewAgent = [&](std::shared_ptr<Conn> c) { return client_agents.Make(c); };
  client.Start();
  for (std::size_t i = 0; i < 2; ++i) {
    auto a = client_agents.Wait(i);
    ASSERT_TRUE(a);
    const std::string text = "from client " + std::to_string(i);
    const Piece p(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(a->conn()->WriteMsg(std::span<const Piece>(&p, 1)), "");
  }
  std::set<std::string> got;
  for (std::size_t i = 0; i < 2; ++i) {
    auto a = server_agents.Wait(i);
    ASSERT_TRUE(a && a->WaitMessages(1));
    got.insert(S(a->messages()[0]));
  }
  EXPECT_EQ(got, (std::set<std::string>{"from client 0", "from client 1"}));
  client.Close();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(client_agents.Wait(i)->WaitClosed());
  server.Close();
}

// ConnNum is left at zero, which Start turns into one, so each agent stands for one dial: two with
// AutoReconnect, one without.
TEST(TCPClientTest, ReconnectsAfterTheIntervalOnlyWhenAsked) {
  for (const bool reconnect : {true, false}) {
    IoPool pool(2);
    Acceptor peer;
    TCPClient client;
    AgentLog agents;
    client.Addr = "127.0.0.1:" + std::to_string(peer.port());
    client.ConnectInterval = std::chrono::milliseconds(200);
    client.AutoReconnect = reconnect;
    client.LenMsgLen = 4;
    client.Pool = &pool;
    client.NewAgent = [&](std::shared_ptr<Conn> c) { return agents.Make(c); };
    client.Start();
    {
      tcp::socket first = peer.Accept();
    }  // the peer hangs up
    ASSERT_TRUE(agents.Wait(0) && agents.Wait(0)->WaitClosed());
    const auto closed_at = std::chrono::steady_clock::now();
    if (reconnect) {
      tcp::socket second = peer.Accept();
      // closed_at is read after the client may have begun its 200 ms wait, so 150 ms leaves room
      // for that delay.
      EXPECT_GE(std::chrono::steady_clock::now() - closed_at, std::chrono::milliseconds(150));
      EXPECT_TRUE(agents.Wait(1));
    }
    client.Close();
    // Close has joined the connect thread, so the count can no longer grow.
    EXPECT_EQ(agents.size(), reconnect ? 2u : 1u);
  }
}

// Close must return while the dial is stuck. Neither the system's connect retries nor the 3 s
// interval may hold it up, which the limit of 2 s would show.
TEST(TCPClientTest, CloseCutsADialInProgress) {
  IoPool pool(2);
  // A listener that never accepts, with its queue full: a further connect
  // waits for the system's retries.
  Acceptor peer(/*backlog=*/0);
  std::vector<tcp::socket> fill;
  for (int i = 0; i < 4; ++i) {
    fill.emplace_back(peer.ioc());
    // Started, never waited for (the context does not run).
    fill.back().async_connect({boost::asio::ip::make_address("127.0.0.1"), peer.port()},
                              [](boost::system::error_code) {});
  }
  TCPClient client;
  AgentLog agents;
  client.Addr = "127.0.0.1:" + std::to_string(peer.port());
  client.ConnectInterval = std::chrono::seconds(3);
  client.LenMsgLen = 4;
  client.Pool = &pool;
  client.NewAgent = [&](std::shared_ptr<Conn> c) { return agents.Make(c); };
  client.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  client.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(agents.size(), 0u);
}

}  // namespace
}  // namespace ostrel::network
