// Cross-server requests over a real nats-server against bare nats.c loops
// over the same server, measured in the same run:
//   - round trips, one request at a time: a blocking request (the bus's
//     request map) and a callback request (the requester's logic thread
//     sends the next one from the reply callback), against a bare
//     publish-and-wait loop;
//   - pipelined, many requests in flight: callback requests against bare
//     publishes with the same window.
// Every connection flushes each publish at once (natsOptions_SetSendAsap):
// the library's default buffering adds about a millisecond per direction
// and would make the baseline slow. The bus programs run as programs do: a
// receive module in front of a logic module on each side, the answering
// handler on the logic thread. Console logging is discarded (as with a
// program whose standard output goes nowhere); every log line is still
// formatted. The machine may be shared and busy: each iteration runs the
// bare loop and the bus back to back, so both see the same load. Printed at
// the end: each figure with its bare figure and their ratio (goal >= 0.8).
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "ostrel/log.h"
#include "ostrel/skeleton.h"
#include "server_kit/xlog.h"
#include "tests/support/test_services.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/inner_msg_module/inner_msg_module.h"

namespace {
using message_queue3::InnerMsg;
using message_queue3::MessageQueue3;

constexpr int32_t kArea = 3;
constexpr int32_t kGameId = kArea * 65536 + 1;
constexpr int kWindow = 64;      // requests in flight when pipelined
constexpr int kBatch = 2000;     // requests per pipelined iteration
constexpr int kRoundTrips = 50;  // sequential round trips per iteration

// Counts down to zero; the benchmark thread waits for it.
class Latch {
 public:
  void Reset(int n) {
    std::lock_guard lk(mu_);
    left_ = n;
  }
  void CountDown() {
    std::lock_guard lk(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_ = 0;
};

std::string RequestBytes() {
  InnerMsg req;
  req.mutable_head()->set_sender_id(4 + kGameId * 100);
  req.mutable_head()->set_req_sequence(1);
  req.mutable_body()->mutable_req_test_proto()->set_a(1);
  return req.SerializeAsString();
}

// ------------------------------------------------------------ bare nats.c

natsConnection* Connect() {
  const auto& n = testsvc::Nats();
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, n.Url().c_str());
  natsOptions_SetToken(o, n.token.c_str());
  natsOptions_SetSendAsap(o, true);
  natsConnection* c = nullptr;
  natsConnection_Connect(&c, o);
  natsOptions_Destroy(o);
  return c;
}

// An echo on one connection; the requester's replies arrive on another.
struct Bare {
  natsConnection* a = Connect();
  natsConnection* b = Connect();
  natsSubscription* echo = nullptr;
  natsSubscription* rsp = nullptr;
  std::string bytes = RequestBytes();
  // Reply handling, on the requester's delivery thread.
  std::function<void()> onReply;

  Bare() {
    natsConnection_Subscribe(
        &echo, b, "bench.bare.req",
        [](natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
          natsConnection_Publish(nc, "bench.bare.rsp", natsMsg_GetData(m), natsMsg_GetDataLength(m));
          natsMsg_Destroy(m);
        },
        nullptr);
    natsConnection_Subscribe(
        &rsp, a, "bench.bare.rsp",
        [](natsConnection*, natsSubscription*, natsMsg* m, void* self) {
          // The same decoding work a bus receiver does.
          InnerMsg got;
          got.ParseFromArray(natsMsg_GetData(m), natsMsg_GetDataLength(m));
          benchmark::DoNotOptimize(got);
          natsMsg_Destroy(m);
          static_cast<Bare*>(self)->onReply();
        },
        this);
    natsSubscription_SetPendingLimits(rsp, -1, -1);
    natsSubscription_SetPendingLimits(echo, -1, -1);
    natsConnection_Flush(a);
    natsConnection_Flush(b);
  }
  ~Bare() {
    natsSubscription_Destroy(echo);
    natsSubscription_Destroy(rsp);
    natsConnection_Destroy(a);
    natsConnection_Destroy(b);
  }
  void Send() { natsConnection_Publish(a, "bench.bare.req", bytes.data(), static_cast<int>(bytes.size())); }
};

// Bare round trips: publish, wait for the echo on the benchmark thread.
struct BareRoundTrips {
  Bare bare;
  std::mutex mu;
  std::condition_variable cv;
  bool got = false;
  BareRoundTrips() {
    bare.onReply = [this] {
      std::lock_guard lk(mu);
      got = true;
      cv.notify_one();
    };
  }
  void Run(int n) {
    for (int i = 0; i < n; ++i) {
      bare.Send();
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return got; });
      got = false;
    }
  }
};

// Bare pipelined: `window` in flight, each echo received sends the next.
struct BarePipeline {
  Bare bare;
  Latch done;
  std::atomic<int> toSend{0};
  BarePipeline() {
    bare.onReply = [this] {
      if (toSend.fetch_sub(1) > 0) bare.Send();
      done.CountDown();
    };
  }
  void Run(int total, int window) {
    done.Reset(total);
    toSend = total - window;
    for (int i = 0; i < window; ++i) bare.Send();
    done.Wait();
  }
};

// ------------------------------------------------------------ the bus

// One program: its bus connection, a logic module with its sender, and the
// receive module in front of it, each on its own thread.
struct Program {
  std::unique_ptr<MessageQueue3> queue;
  std::unique_ptr<ostrel::Skeleton> logic = ostrel::Skeleton::New();
  std::unique_ptr<cross_server_msg_sender::CrossServerMsgSender> sender;
  std::shared_ptr<inner_msg_module::InnerMsgModule> inner;
  ostrel::CloseSig logicClose{1}, innerClose{1};
  std::thread logicThread, innerThread;

  Program(int32_t type, int32_t id, std::vector<std::string> subjects) {
    const auto& n = testsvc::Nats();
    auto r = MessageQueue3::New(n.Url(), n.token, std::move(subjects), kArea);
    if (!r.error.empty()) std::abort();
    queue = std::move(r.queue);
    sender = std::make_unique<cross_server_msg_sender::CrossServerMsgSender>(type, id, "", queue.get(), 5000);
    sender->Update(0);
    inner = std::make_shared<inner_msg_module::InnerMsgModule>(
        *queue, *logic, [this](const InnerMsg& m) { sender->HandlerServerMsg(m); });
  }
  void Start() {
    inner->OnInit();
    innerThread = std::thread([this] { inner->Run(innerClose); });
    logicThread = std::thread([this] { logic->Run(logicClose); });
  }
  ~Program() {
    logicClose.Push(true);
    logicThread.join();
    innerClose.Push(true);
    innerThread.join();
  }
};

// A game server asking a login server, which answers from its logic thread.
struct BusPair {
  Program login{inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1)};
  Program game{inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId)};
  Latch done;
  int toSend = 0;  // game logic thread only

  BusPair() {
    auto& ls = *login.sender;
    ls.RegisterServerMsgHandle("ReqTestProto", [&ls](const InnerMsg& r) {
      auto rsp = ls.CreateRspMsg(0, r.head().req_sequence());
      rsp->mutable_body()->mutable_rsp_test_proto()->set_a(r.body().req_test_proto().a());
      ls.SendRsp(*rsp, r);
      return true;
    });
    // The game's logic thread starts a batch; each reply callback sends the
    // next request while any are left.
    game.logic->RegisterChanRPC("Batch", [this](int total, int window) {
      toSend = total - window;
      for (int i = 0; i < window; ++i) Send();
    });
    login.Start();
    game.Start();
  }
  void Send() {
    auto req = game.sender->CreateReqMsg();
    req->mutable_body()->mutable_req_test_proto()->set_a(1);
    game.sender->SendToLoginServer(
        1, *req,
        [this](const InnerMsg&) {
          if (toSend > 0) {
            --toSend;
            Send();
          }
          done.CountDown();
        },
        [] { std::fputs("request timed out\n", stderr); });
  }
  void RunBatch(int total, int window) {
    done.Reset(total);
    game.logic->Server().Go("Batch", total, window);
    done.Wait();
  }
};

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The machine is shared: each iteration measures the bare loop and the bus
// back to back, so both see the same load and the ratio stays meaningful.
void BM_RoundTrips(benchmark::State& state) {
  BareRoundTrips bare;
  BusPair bus;
  auto& sender = *bus.game.sender;
  double bareS = 0, blockingS = 0, callbackS = 0;
  int64_t lost = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bare.Run(kRoundTrips);
    auto t1 = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      auto req = sender.CreateReqMsg();
      req->mutable_body()->mutable_req_test_proto()->set_a(1);
      if (!sender.BlockSendMsgToLoginServer(std::nullopt, 1, *req).reply) ++lost;
    }
    auto t2 = Clock::now();
    bus.RunBatch(kRoundTrips, 1);
    auto t3 = Clock::now();
    bareS += Seconds(t1 - t0);
    blockingS += Seconds(t2 - t1);
    callbackS += Seconds(t3 - t2);
  }
  if (lost > 0) state.SkipWithError("lost replies");
  double n = static_cast<double>(state.iterations()) * kRoundTrips;
  state.counters["bare_us"] = bareS / n * 1e6;
  state.counters["blocking_us"] = blockingS / n * 1e6;
  state.counters["callback_us"] = callbackS / n * 1e6;
  state.counters["blocking_ratio"] = blockingS > 0 ? bareS / blockingS : 0;
  state.counters["callback_ratio"] = callbackS > 0 ? bareS / callbackS : 0;
}

void BM_Pipelined(benchmark::State& state) {
  BarePipeline bare;
  BusPair bus;
  double bareS = 0, busS = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bare.Run(kBatch, kWindow);
    auto t1 = Clock::now();
    bus.RunBatch(kBatch, kWindow);
    auto t2 = Clock::now();
    bareS += Seconds(t1 - t0);
    busS += Seconds(t2 - t1);
  }
  double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["bare_per_s"] = n / bareS;
  state.counters["bus_per_s"] = n / busS;
  state.counters["ratio"] = busS > 0 ? bareS / busS : 0;
}

}  // namespace

BENCHMARK(BM_RoundTrips)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Pipelined)->MinTime(3.0)->UseRealTime();

int main(int argc, char** argv) {
  ostrel::RegisterXlogFuncs();
  xlog::testing::SetConsoleWriter([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  struct Capture : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs)
        for (const auto& [k, c] : r.counters) counters[k] = c.value;
      ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> counters;
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& c = reporter.counters;
  auto line = [&](const char* what, const char* ours, const char* bare, const char* ratio, const char* unit) {
    if (c.count(ratio) == 0) return;
    std::printf("%-30s %8.1f %s vs bare %8.1f %s: %.2f (goal >= 0.8)\n", what, c[ours], unit, c[bare], unit,
                c[ratio]);
  };
  line("blocking request round trip", "blocking_us", "bare_us", "blocking_ratio", "us");
  line("callback request round trip", "callback_us", "bare_us", "callback_ratio", "us");
  line("pipelined requests", "bus_per_s", "bare_per_s", "ratio", "/s");
  benchmark::Shutdown();
  return 0;
}
