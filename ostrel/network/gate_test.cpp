#include "ostrel/network/gate.h"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "cs_proto.pb.h"
#include "ostrel/network/frame.h"
#include "ostrel/network/io_pool.h"
#include "ostrel/network/net_test_util.h"

namespace ostrel::gate {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using network::Bytes;

// A logic module stand-in: a call server whose calls run on one thread, and
// a log of what reached it, in order.
class Logic {
 public:
  explicit Logic(std::size_t capacity) : server_(capacity) {
    RegisterNewAgent(server_, [this](AgentPtr agent) { Add("new", agent); });
    RegisterCloseAgent(server_, [this](AgentPtr agent) { Add("close", agent); });
    RegisterMsgHandler<net_proto::CSMsg>(
        server_, [this](std::size_t len, std::shared_ptr<net_proto::CSMsg> msg, AgentPtr agent) {
          if (cost_.count() > 0) std::this_thread::sleep_for(cost_);
          Add("msg:" + msg->head().msg().substr(0, 32) + ":" + std::to_string(len), agent);
          if (echo_) agent->WriteMsg(*msg);
        });
  }
  ~Logic() { Stop(); }

  void Start() {
    thread_ = std::thread([this] {
      while (auto ci = server_.ChanCall().Pop()) server_.Exec(*ci);
    });
  }
  void Stop() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> WaitEvents(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<AgentPtr> agents() {
    std::lock_guard lk(mu_);
    return agents_;
  }

  // Waits until `pred(events)` holds; false after `limit`.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }

  // Waits until `n` events of a kind have been seen.
  bool WaitCount(const std::string& kind, int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return counts_[kind] >= n; });
  }

  chanrpc::Server server_;
  bool echo_ = true;
  std::chrono::milliseconds cost_{0};  // of each client message

 private:
  void Add(std::string e, const AgentPtr& agent) {
    std::lock_guard lk(mu_);
    if (e == "new") agents_.push_back(agent);
    ++counts_[e.substr(0, e.find(':', 4))];
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::map<std::string, int> counts_;  // by kind: "new", "close", "msg:<name>"
  std::vector<AgentPtr> agents_;
  std::thread thread_;
};

Bytes ClientFrame(const std::string& name, bool compress = false) {
  net_proto::CSMsg m;
  m.mutable_head()->set_msg(name);
  const std::string s = m.SerializeAsString();
  return network::EncodeClientFrame(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), compress);
}

class WsClient {
 public:
  explicit WsClient(std::uint16_t port) : ws_(ioc_) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", "/ws?realRemoteAddr=1.2.3.4:5");
    ws_.binary(true);
  }
  void Send(const Bytes& b) { ws_.write(boost::asio::buffer(b)); }
  std::optional<Bytes> Read() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    auto d = b.data();
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    return Bytes(p, p + d.size());
  }
  void Close() { ws_.close(websocket::close_code::normal); }
  // Bytes that have arrived and not been read.
  std::size_t Available() { return ws_.next_layer().available(); }

 private:
  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// Resident memory of this process.
std::size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Raises the descriptor limit to what `need` more sockets take; false when
// the hard limit does not allow it.
bool RaiseFdLimit(rlim_t need) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= need) return true;
  if (r.rlim_max < need) return false;
  r.rlim_cur = need;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

Bytes TcpRecord(const Bytes& frame) {
  return network::testing::Le32Record(std::string(frame.begin(), frame.end()));
}

class GateTest : public ::testing::Test {
 protected:
  void StartGate(std::size_t logic_capacity = 100, bool tcp = false) {
    if (!logic_) logic_ = std::make_unique<Logic>(logic_capacity);
    processor_.Register<net_proto::CSMsg>();
    processor_.SetRouter<net_proto::CSMsg>(&logic_->server_);
    if (gate_.MaxConnNum == 0) gate_.MaxConnNum = 100;
    gate_.PendingWriteNum = 2000;
    if (gate_.MaxMsgLen == 0) gate_.MaxMsgLen = network::kMaxMsgLen;
    gate_.HTTPTimeout = std::chrono::seconds(10);
    gate_.WSAddr = "127.0.0.1:0";
    if (tcp) gate_.TCPAddr = "127.0.0.1:0";
    gate_.LenMsgLen = 4;
    gate_.LittleEndian = true;
    gate_.Processor = &processor_;
    gate_.AgentChanRPC = &logic_->server_;
    gate_.Pool = &pool_;
    run_ = std::thread([this] { gate_.Run(close_sig_); });
    gate_.WaitStarted();
  }
  void TearDown() override {
    if (!run_.joinable()) return;
    close_sig_.Push(true);
    if (run_.joinable()) run_.join();
    if (logic_) logic_->Stop();
  }

  network::IoPool pool_{2};
  network::protobuf::Processor processor_;
  std::unique_ptr<Logic> logic_;
  Gate gate_;
  CloseSig close_sig_{1};
  std::thread run_;
};

TEST_F(GateTest, NewAgentFirstCloseAgentLastEchoInOrder) {
  StartGate();
  logic_->Start();
  {
    WsClient c(gate_.WSPort());
    c.Send(ClientFrame("one"));
    c.Send(ClientFrame("two", /*compress=*/true));
    c.Send(ClientFrame("three"));
    for (const char* want : {"one", "two", "three"}) {
      auto f = c.Read();
      ASSERT_TRUE(f);
      Bytes body;
      ASSERT_EQ(network::DecodeServerFrame(*f, network::kMaxMsgLen, body), "");
      net_proto::CSMsg m;
      ASSERT_TRUE(m.ParseFromArray(body.data(), static_cast<int>(body.size())));
      EXPECT_EQ(m.head().msg(), want);
    }
    c.Close();
  }
  // Body sizes: 2 checksum bytes + the encoded message (2 + 2 + name).
  EXPECT_EQ(logic_->WaitEvents(5), (std::vector<std::string>{"new", "msg:one:9", "msg:two:9",
                                                             "msg:three:11", "close"}));
}

TEST_F(GateTest, BusyLogicModuleParksReadsWithoutLoss) {
  StartGate(/*logic_capacity=*/1);
  WsClient c(gate_.WSPort());
  for (int i = 0; i < 20; ++i) c.Send(ClientFrame(std::to_string(i)));
  // Only now does the logic module start taking calls.
  logic_->Start();
  auto events = logic_->WaitEvents(21);
  ASSERT_EQ(events.size(), 21u);
  EXPECT_EQ(events[0], "new");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(events[i + 1].substr(0, 4 + std::to_string(i).size() + 1),
              "msg:" + std::to_string(i) + ":");
  }
}

std::string MsgName(const std::optional<Bytes>& frame) {
  if (!frame) return "<none>";
  Bytes body;
  if (!network::DecodeServerFrame(*frame, network::kMaxMsgLen, body).empty()) return "<bad frame>";
  net_proto::CSMsg m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return "<bad message>";
  return m.head().msg();
}

// Held writes (counted) wait for the last release, then leave in order;
// a close asked meanwhile comes after them.
TEST_F(GateTest, HeldWritesLeaveTogetherAtTheLastRelease) {
  StartGate();
  logic_->Start();
  WsClient c(gate_.WSPort());
  c.Send(ClientFrame("hello"));
  ASSERT_EQ(MsgName(c.Read()), "hello");
  const AgentPtr agent = logic_->agents().at(0);
  auto msg = [](const std::string& name) {
    net_proto::CSMsg m;
    m.mutable_head()->set_msg(name);
    return m;
  };
  {
    HeldWrites outer(agent.get());
    {
      HeldWrites inner(agent.get());
      agent->WriteMsg(msg("a"));
      agent->WriteMsg(msg("b"));
    }
    agent->WriteMsg(msg("c"));
    agent->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.Available(), 0u) << "sent while still held";
  }
  for (const char* want : {"a", "b", "c"}) EXPECT_EQ(MsgName(c.Read()), want);
  EXPECT_EQ(MsgName(c.Read()), "<none>") << "closed after the held messages";
}

// The read after a message waits for its answer; a message answered with
// nothing must not stall the connection, and a close asked while a message
// is being handled still ends the read loop, after that message.
TEST_F(GateTest, MessagesWithoutAnswersKeepFlowingAndACloseDuringOneEndsTheRead) {
  StartGate();
  logic_->echo_ = false;
  logic_->Start();
  WsClient c(gate_.WSPort());
  for (const char* name : {"a", "b", "c"}) c.Send(ClientFrame(name));
  auto events = logic_->WaitEvents(4);
  EXPECT_EQ(events, (std::vector<std::string>{"new", "msg:a:7", "msg:b:7", "msg:c:7"}));

  logic_->cost_ = std::chrono::milliseconds(300);
  c.Send(ClientFrame("slow"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  logic_->agents().at(0)->Close();
  EXPECT_FALSE(c.Read());  // the close goes out while the message is handled
  ASSERT_TRUE(logic_->WaitCount("close", 1, std::chrono::seconds(5)));
  events = logic_->WaitEvents(6);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()),
            (std::vector<std::string>{"msg:slow:10", "close"}));
}

TEST_F(GateTest, BadFrameEndsOnlyThatConnection) {
  StartGate();
  logic_->Start();
  WsClient good(gate_.WSPort());
  WsClient bad(gate_.WSPort());
  Bytes f = ClientFrame("x");
  f.back() ^= 0x40;  // checksum mismatch
  bad.Send(f);
  EXPECT_FALSE(bad.Read());
  good.Send(ClientFrame("still here"));
  EXPECT_TRUE(good.Read());
  // Two "new", the bad one's "close", the good one's message.
  auto events = logic_->WaitEvents(4);
  EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 1);
}

TEST_F(GateTest, ServerFramesCompressOnlyAbove384AndBroadcastsMatch) {
  StartGate();
  logic_->echo_ = false;
  logic_->Start();
  // One at a time, so the agents come in the clients' order.
  WsClient c1(gate_.WSPort());
  logic_->WaitEvents(1);
  WsClient c2(gate_.WSPort());
  logic_->WaitEvents(2);
  WsClient c3(gate_.WSPort());
  logic_->WaitEvents(3);
  auto agents = logic_->agents();
  ASSERT_EQ(agents.size(), 3u);
  AgentPtr a = agents[0];

  struct Case {
    std::size_t len;
    bool outside;
    std::uint32_t guess;
    std::uint32_t want_slot;
  } cases[] = {
      {384, false, 0, 0},    // at the limit: plain
      {385, false, 0, 385},  // above it and compressible: compressed
      {1000, true, 0, 0},    // compressed outside with no guess: sent as is
  };
  for (const auto& cs : cases) {
    const Bytes body(cs.len, 'a');
    const WriteSizes sizes = a->WriteBytes(cs.outside, cs.guess, body);
    auto f = c1.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(network::GetLE32(f->data() + 2), cs.want_slot) << cs.len;
    EXPECT_EQ(sizes.first, static_cast<int>(cs.len + 10));
    EXPECT_EQ(sizes.second, static_cast<int>(f->size() - 6 + 10));
    if (cs.want_slot == 0) {
      EXPECT_EQ(f->size(), cs.len + 6);
    }
  }

  // A broadcast: compressed once, written to every agent, identical bytes.
  const Bytes body(3000, 'b');
  auto comp = network::Compress(true, body);
  ASSERT_TRUE(comp.compressed);
  for (const auto& ag : agents) {
    ag->WriteBytes(true, static_cast<std::uint32_t>(body.size()), comp.bytes);
  }
  auto f1 = c1.Read(), f2 = c2.Read(), f3 = c3.Read();
  ASSERT_TRUE(f1 && f2 && f3);
  EXPECT_EQ(*f1, *f2);
  EXPECT_EQ(*f1, *f3);
  Bytes out;
  ASSERT_EQ(network::DecodeServerFrame(*f1, network::kMaxMsgLen, out), "");
  EXPECT_EQ(out, body);

  // After Close the frame is dropped by the connection, yet sizes are reported.
  a->Close();
  net_proto::CSMsg m;
  m.mutable_head()->set_msg("late");
  EXPECT_NE(a->WriteMsg(m), (WriteSizes{0, 0}));
  EXPECT_EQ(a->RemoteIp(), "127.0.0.1");
}

TEST_F(GateTest, TcpPreambleNotIPv4StillPairsNewAndClose) {
  StartGate(100, /*tcp=*/true);
  logic_->Start();
  network::testing::Client c(gate_.TCPPort());
  c.Send(network::testing::Preamble("[::1]:80"));
  boost::system::error_code ec;
  EXPECT_FALSE(c.ReadRecord(&ec));
  EXPECT_EQ(logic_->WaitEvents(2), (std::vector<std::string>{"new", "close"}));

  network::testing::Client ok(gate_.TCPPort());
  Bytes b = network::testing::Preamble("10.0.0.1:1");
  const Bytes f = ClientFrame("tcp");
  Bytes rec = network::testing::Le32Record(std::string(f.begin(), f.end()));
  b.insert(b.end(), rec.begin(), rec.end());
  ok.Send(b);
  auto r = ok.ReadRecord();
  ASSERT_TRUE(r);
  Bytes body;
  ASSERT_EQ(network::DecodeServerFrame(*r, network::kMaxMsgLen, body), "");
  net_proto::CSMsg m;
  ASSERT_TRUE(m.ParseFromArray(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(m.head().msg(), "tcp");
}

TEST_F(GateTest, AgentIdsIncreaseAndClosedIsSeen) {
  StartGate();
  logic_->echo_ = false;
  logic_->Start();
  WsClient c1(gate_.WSPort());
  logic_->WaitEvents(1);
  WsClient c2(gate_.WSPort());
  logic_->WaitEvents(2);
  auto agents = logic_->agents();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_NE(agents[0]->Id(), agents[1]->Id());
  EXPECT_GT(agents[0]->Id(), 0u);
  {
    WsClient c3(gate_.WSPort());
    logic_->WaitEvents(3);
  }
  const std::uint64_t newest = logic_->agents().at(2)->Id();
  EXPECT_GT(newest, std::max(agents[0]->Id(), agents[1]->Id()));

  EXPECT_FALSE(agents[0]->IsClosed());
  agents[0]->Close();
  EXPECT_TRUE(agents[0]->IsClosed());
  EXPECT_FALSE(c1.Read());  // the client sees the close
  EXPECT_FALSE(agents[1]->IsClosed());
}

TEST_F(GateTest, GateMaxMsgLenAlsoBoundsTheClaimedBody) {
  gate_.MaxMsgLen = 1024;
  StartGate();
  logic_->Start();
  // A small compressed frame whose body is above the gate's limit: refused,
  // though the processor's own default would take it.
  net_proto::CSMsg m;
  m.mutable_head()->set_msg(std::string(2000, 'z'));
  const std::string s = m.SerializeAsString();
  const Bytes big = network::EncodeClientFrame(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), true);
  ASSERT_LT(big.size(), 1024u);
  WsClient c(gate_.WSPort());
  c.Send(big);
  EXPECT_FALSE(c.Read());
  EXPECT_EQ(logic_->WaitEvents(2), (std::vector<std::string>{"new", "close"}));
}

TEST_F(GateTest, FloodOfLargeClaimsPinsLittleMemoryAndOthersStayServed) {
  StartGate(/*logic_capacity=*/10000);
  logic_->echo_ = false;
  logic_->cost_ = std::chrono::milliseconds(20);
  logic_->Start();
  // About 0.5 KB on the wire, 128 KiB once decompressed and decoded.
  net_proto::CSMsg big;
  big.mutable_head()->set_msg(std::string(128 * 1024 - 64, 'f'));
  const std::string s = big.SerializeAsString();
  const Bytes frame = network::EncodeClientFrame(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), true);
  ASSERT_LT(frame.size(), 1024u);

  const std::size_t before = RssBytes();
  std::thread flood([port = gate_.WSPort(), &frame] {
    try {
      WsClient f(port);
      for (int i = 0; i < 2000; ++i) f.Send(frame);
    } catch (const std::exception&) {
      // The gate closed the connection at the end of the test.
    }
  });
  auto count_flood = [](const std::vector<std::string>& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const std::string& e) {
      return e.starts_with("msg:ffff");
    });
  };
  EXPECT_TRUE(logic_->WaitFor([&](const auto& ev) { return count_flood(ev) >= 4; }));
  // Unbounded, the reader would decode the whole flood into the queue by now
  // (2000 x 128 KiB); bounded, the connection holds a handful at a time.
  std::size_t peak = 0;
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, RssBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const std::size_t grown = peak > before ? peak - before : 0;
  EXPECT_LT(grown, std::size_t{64} << 20) << "grew by " << (grown >> 20) << " MiB";

  // Another client is served after at most the flood's few queued messages.
  WsClient other(gate_.WSPort());
  const auto t0 = std::chrono::steady_clock::now();
  other.Send(ClientFrame("other"));
  EXPECT_TRUE(logic_->WaitFor([](const auto& ev) {
    return std::find(ev.begin(), ev.end(), "msg:other:11") != ev.end();
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  close_sig_.Push(true);
  run_.join();
  flood.join();
}

TEST_F(GateTest, ClosesReachABusyLogicModuleWithinAboutOneQueueDepth) {
  constexpr int kIdle = 2000;
  constexpr int kBusy = 40;  // x 8 in flight each: more than the queue holds
  if (!RaiseFdLimit(2 * (kIdle + kBusy) + 256)) GTEST_SKIP() << "descriptor limit too low";
  gate_.MaxConnNum = kIdle + kBusy + 10;
  StartGate(/*logic_capacity=*/200, /*tcp=*/true);
  logic_->echo_ = false;
  logic_->cost_ = std::chrono::milliseconds(1);
  logic_->Start();
  const Bytes hello = network::testing::Preamble("10.0.0.1:1");

  std::vector<std::unique_ptr<network::testing::Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<network::testing::Client>(gate_.TCPPort()));
    idle.back()->Send(hello);
  }
  ASSERT_TRUE(logic_->WaitCount("new", kIdle, std::chrono::seconds(30)));

  // Busy players keep the logic module's queue full from here on.
  Bytes stream = hello;
  const Bytes rec = TcpRecord(ClientFrame("busy"));
  for (int i = 0; i < 200; ++i) stream.insert(stream.end(), rec.begin(), rec.end());
  std::vector<std::thread> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.emplace_back([port = gate_.TCPPort(), &stream, &rec] {
      try {
        network::testing::Client c(port);
        c.Send(stream);
        for (;;) c.Send(rec);
      } catch (const std::exception&) {
        // The gate closed the connection at the end of the test.
      }
    });
  }
  ASSERT_TRUE(logic_->WaitCount("msg:busy", 400, std::chrono::seconds(30)));

  const auto t0 = std::chrono::steady_clock::now();
  idle.clear();  // every idle player disconnects at once
  const bool all = logic_->WaitCount("close", kIdle, std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(all);
  // The queue holds 200 calls of 1 ms: the closes take about as long as
  // draining it a few times over (the bound allows for a loaded machine),
  // never the minutes of one close per queue depth.
  EXPECT_LT(took, std::chrono::seconds(20))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  close_sig_.Push(true);
  run_.join();
  for (auto& t : busy) t.join();
}

TEST_F(GateTest, ThrowingHandlerOnIoThreadClosesOnlyThatConnection) {
  StartGate();
  processor_.SetHandler<net_proto::CSMsg>([](chanrpc::Values& a) {
    auto msg = std::any_cast<std::shared_ptr<net_proto::CSMsg>>(a[1]);
    if (msg->head().msg() == "boom") throw std::runtime_error("handler failed");
    if (msg->head().msg() == "oom") throw std::bad_alloc();
  });
  logic_->Start();
  WsClient good(gate_.WSPort());
  for (const char* bad : {"boom", "oom"}) {
    WsClient c(gate_.WSPort());
    c.Send(ClientFrame(bad));
    EXPECT_FALSE(c.Read()) << bad;
  }
  good.Send(ClientFrame("fine"));
  EXPECT_TRUE(good.Read());
  EXPECT_TRUE(logic_->WaitFor(
      [](const auto& ev) { return std::count(ev.begin(), ev.end(), "close") == 2; }));
}

TEST(GateNoAddress, RunsAsAModuleAndReturnsAfterCloseSignal) {
  auto g = std::make_shared<Gate>();
  std::shared_ptr<Module> m = g;
  CloseSig sig(1);
  m->OnInit();
  std::thread t([&] { m->Run(sig); });
  g->WaitStarted();
  EXPECT_EQ(g->WSPort(), 0);
  EXPECT_EQ(g->TCPPort(), 0);
  sig.Push(true);
  t.join();
  m->OnDestroy();
}

TEST(AgentContextTest, FieldsStartEmpty) {
  AgentContext ctx;
  EXPECT_FALSE(ctx.UserData().has_value());
  EXPECT_EQ(ctx.Sequence(), 0u);
  EXPECT_EQ(ctx.ErrorCount(), 0);
  ctx.SetSequence(7);
  ctx.SetCurrentMsgProtoName("CSPing");
  EXPECT_EQ(ctx.Sequence(), 7u);
  EXPECT_EQ(ctx.CurrentMsgProtoName(), "CSPing");
}

}  // namespace
}  // namespace ostrel::gate
