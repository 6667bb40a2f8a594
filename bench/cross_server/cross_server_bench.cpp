// Request/reply round trips between two programs' cross-server senders
// over a real nats-server, and the same exchange as a bare nats.c
// publish-and-reply loop. The figure that matters is the ratio of the two
// rates measured in the same run (printed at the end; goal >= 0.8).
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/test_services.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

namespace {
using message_queue3::InnerMsg;
using message_queue3::MessageQueue3;

constexpr int32_t kArea = 3;
constexpr int32_t kGameId = kArea * 65536 + 1;


// A hand-off queue to the thread that plays the logic thread.
template <typename T>
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> q;
  void Put(T v) {
    std::lock_guard lk(mu);
    q.push_back(std::move(v));
    cv.notify_one();
  }
  T Take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !q.empty(); });
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }
};

natsConnection* Connect() {
  const auto& n = testsvc::Nats();
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, n.Url().c_str());
  natsOptions_SetToken(o, n.token.c_str());
  natsConnection* c = nullptr;
  natsConnection_Connect(&c, o);
  natsOptions_Destroy(o);
  return c;
}

void BM_BareNatsRequestReply(benchmark::State& state) {
  natsConnection* a = Connect();
  natsConnection* b = Connect();
  Mailbox<natsMsg*> inbox;
  natsSubscription* echo = nullptr;
  natsConnection_Subscribe(
      &echo, b, "bench.bare.req",
      [](natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
        natsConnection_Publish(nc, "bench.bare.rsp", natsMsg_GetData(m), natsMsg_GetDataLength(m));
        natsMsg_Destroy(m);
      },
      nullptr);
  natsSubscription* rsp = nullptr;
  natsConnection_Subscribe(
      &rsp, a, "bench.bare.rsp",
      [](natsConnection*, natsSubscription*, natsMsg* m, void* c) {
        static_cast<Mailbox<natsMsg*>*>(c)->Put(m);
      },
      &inbox);
  natsConnection_Flush(a);
  natsConnection_Flush(b);
  // The same bytes the sender would carry.
  InnerMsg req;
  req.mutable_head()->set_sender_id(4 + kGameId * 100);
  req.mutable_head()->set_req_sequence(1);
  req.mutable_body()->mutable_req_test_proto()->set_a(1);
  std::string bytes = req.SerializeAsString();
  for (auto _ : state) {
    natsConnection_Publish(a, "bench.bare.req", bytes.data(), static_cast<int>(bytes.size()));
    natsMsg* m = inbox.Take();
    InnerMsg got;
    got.ParseFromArray(natsMsg_GetData(m), natsMsg_GetDataLength(m));
    benchmark::DoNotOptimize(got);
    natsMsg_Destroy(m);
  }
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
  natsSubscription_Destroy(echo);
  natsSubscription_Destroy(rsp);
  natsConnection_Destroy(a);
  natsConnection_Destroy(b);
}

void BM_CrossServerRequestReply(benchmark::State& state) {
  const auto& n = testsvc::Nats();
  auto ga = MessageQueue3::New(n.Url(), n.token, message_queue3::GameSubjects(kArea, kGameId), kArea);
  auto lb = MessageQueue3::New(n.Url(), n.token, message_queue3::LoginSubjects(kArea, 1), kArea);
  if (!ga.error.empty() || !lb.error.empty()) {
    state.SkipWithError("no bus");
    return;
  }
  auto& game_q = *ga.queue;
  auto& login_q = *lb.queue;
  cross_server_msg_sender::CrossServerMsgSender game(4, kGameId, "", &game_q, 5000);
  cross_server_msg_sender::CrossServerMsgSender login(3, 1, "", &login_q, 5000);
  game.Update(0);
  login.Update(0);

  // The login side answers on its receive thread, which plays its logic thread.
  login.RegisterServerMsgHandle("ReqTestProto", [&](const InnerMsg& r) {
    auto rsp = login.CreateRspMsg(0, r.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_test_proto()->set_a(r.body().req_test_proto().a());
    login.SendRsp(*rsp, r);
    return true;
  });
  login_q.SetInitData(login_q.OnReceiveInnerMsg([&](std::unique_ptr<InnerMsg> m) {
    login.HandlerServerMsg(*m);
    return true;
  }));
  Mailbox<std::unique_ptr<InnerMsg>> game_logic;
  game_q.SetInitData(game_q.OnReceiveInnerMsg([&](std::unique_ptr<InnerMsg> m) {
    game_logic.Put(std::move(m));
    return true;
  }));
  login_q.SubscribeBaseSubjs();
  game_q.SubscribeBaseSubjs();
  std::jthread login_loop([&] { login_q.ReceiveLoop(); });
  std::jthread game_loop([&] { game_q.ReceiveLoop(); });

  int answered = 0;
  for (auto _ : state) {
    auto req = game.CreateReqMsg();
    req->mutable_body()->mutable_req_test_proto()->set_a(1);
    game.SendToLoginServer(1, *req, [&](const InnerMsg&) { ++answered; }, [] {});
    auto reply = game_logic.Take();
    game.HandlerServerMsg(*reply);
  }
  if (answered != static_cast<int>(state.iterations())) state.SkipWithError("lost replies");
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
  login_q.StopReceiveLoop();
  game_q.StopReceiveLoop();
}

}  // namespace

// Both run for the same fixed time, so their iteration counts compare rates.
BENCHMARK(BM_BareNatsRequestReply)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CrossServerRequestReply)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Capture : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        rates[r.benchmark_name()] = static_cast<double>(r.iterations) /
                                    (r.real_accumulated_time > 0 ? r.real_accumulated_time : 1);
      }
      ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double bare = 0, ours = 0;
  for (const auto& [name, rate] : reporter.rates) {
    if (name.find("BareNats") != std::string::npos) bare = rate;
    if (name.find("CrossServer") != std::string::npos) ours = rate;
  }
  if (bare > 0 && ours > 0)
    std::printf("cross-server round trips / bare nats.c round trips: %.2f (goal >= 0.8)\n", ours / bare);
  benchmark::Shutdown();
  return 0;
}
