// The game's client dispatch on the calling thread, as the logic thread runs
// it: accepted CSPing requests against requests refused with E_1004 (a
// player's request before sign-in). A client can send refused requests at
// its request limit, so an error reply (with its log line) must cost about
// what a pong costs. Log lines are formatted as usual and then discarded.
//
//   game_reply_bench --benchmark_repetitions=5
// Report refused/accepted items per second of the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "server_game/logic/module/dispatch.h"
#include "server_game/msg_mgr/agents.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_kit/xlog.h"

namespace {

constexpr int64_t kNow = 1'800'000'000'000;

class NullAgent : public ostrel::gate::Agent {
 public:
  std::uint64_t Id() const override { return 1; }
  bool IsClosed() const override { return false; }
  void Close() override {}
  void Destroy() override {}
  ostrel::gate::AgentContext& GetAgentContext() override { return ctx_; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RealRemoteAddr() const override { return "192.0.2.7:5000"; }
  std::string RealRemoteIp() const override { return "192.0.2.7"; }
  std::string RemoteAddr() const override { return "192.0.2.7:5000"; }
  std::string RemoteIp() const override { return "192.0.2.7"; }
  void SetUserData(std::any) override {}
  std::any UserData() const override { return {}; }
  ostrel::gate::WriteSizes WriteBytes(bool, std::uint32_t, std::span<const std::uint8_t>) override {
    return {0, 0};
  }
  ostrel::gate::WriteSizes WriteMsg(const google::protobuf::Message& msg) override {
    benchmark::DoNotOptimize(&msg);
    return {20, 20};
  }

 private:
  ostrel::gate::AgentContext ctx_;
};

struct Program {
  server_config::GameServerStc server;
  server_config::LogicConfigStc logic;
  circuit_breaker_mgr::FrequencyLimits limits;
  std::shared_ptr<NullAgent> agent = std::make_shared<NullAgent>();
  uint32_t seq = 0;

  Program() {
    xlog::testing::SetConsoleWriter([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
    server.ServerLoginId = 1;
    server.ServerGameID = 65536;
    logic.HeartBeatIntervalSecond = 10;
    logic.HeartBeatCount = 3;
    game::GameContext c;
    c.nowMs = [] { return kNow; };
    c.isDev = [] { return false; };
    c.server = &server;
    c.logic = &logic;
    c.sendToRobot = [](const std::string&, const std::string&) {};
    c.notifyServerManager = [](const std::string&) {};
    c.limits = &limits;
    c.runningSeconds = [] { return int64_t{0}; };
    game::SetCtx(c);
    limits.SetPakFrequencyLimit("ReqTotal", 1000, 1 << 30, 2);
    game::Handlers().Register<net_proto::CSPing>(game::HandlePing);
    game::Handlers().RegisterUser<net_proto::CSCatViewReq>(
        [](game::User&, const net_proto::CSCatViewReq&) { return false; });
    game::AgentMap()[agent.get()] = game::AgentInfo{kNow / 1000, agent, nullptr};
  }
};

Program& P() {
  static Program p;
  return p;
}

void Drive(benchmark::State& state, void (*fill)(net_proto::CSMsgBody&)) {
  Program& p = P();
  net_proto::CSMsg m;
  m.mutable_head()->set_timestamp(kNow);
  fill(*m.mutable_body());
  for (auto _ : state) {
    m.mutable_head()->set_sequence(++p.seq);
    game::HandleMsg(m.ByteSizeLong(), m, p.agent);
  }
  state.SetItemsProcessed(state.iterations());
}

void AcceptedPing(benchmark::State& state) {
  Drive(state, [](net_proto::CSMsgBody& b) { b.mutable_mcs_ping(); });
}
void RefusedBeforeSignIn(benchmark::State& state) {
  Drive(state, [](net_proto::CSMsgBody& b) { b.mutable_mcs_cat_view_req(); });
}

BENCHMARK(AcceptedPing);
BENCHMARK(RefusedBeforeSignIn);

}  // namespace

BENCHMARK_MAIN();
