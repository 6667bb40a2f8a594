// Round trips per second of CSPing through the game server's logic thread,
// each of N signed-in players keeping one ping in flight, as a ratio to the
// gate echo program (same client, same run): the cost of dispatch, sign-in
// state and the logic thread over the bare gate path.
//
//   build/bench/bench/game/game_ping_bench [players=100] [seconds=5]
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/game/game_fixture.h"

namespace {

using gametest::GameClient;
using gametest::GameServer;

// Each client pings for `seconds`; returns the round trips of all of them.
long Drive(unsigned short port, int players, int seconds, bool signIn) {
  std::atomic<long> total{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < players; ++i) {
    threads.emplace_back([&, i] {
      GameClient c(port);
      uint32_t seq = 1;
      if (c.connected() && signIn) {
        (void)c.Read();  // SCSyncConfig
        const auto s = GameServer::SessionFor(1000 + static_cast<uint64_t>(i), "bench-" + std::to_string(i));
        GameServer::WriteSession(s);
        net_proto::CSMsg m;
        m.mutable_head()->set_sequence(seq++);
        m.mutable_head()->set_timestamp(GameClient::NowMs());
        auto* r = m.mutable_body()->mutable_mcs_login_game_server_req();
        r->set_login_server_uuid(s.LoginUuid);
        r->set_game_user_uuid(s.GameUuid);
        r->set_session(s.Session);
        r->set_temp_client_app_version(1 << 30);
        c.Send(m);
        (void)c.ReadUntil(net_proto::CSMsgBody::kMscInitPakEnd);
      }
      ++ready;
      while (!go) std::this_thread::yield();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      long n = 0;
      while (std::chrono::steady_clock::now() < end) {
        c.SendReq(seq++, [](net_proto::CSMsgBody& b) { b.mutable_mcs_ping(); });
        auto reply = c.Read(std::chrono::seconds(5));
        if (!reply) break;
        if (reply->body().has_msc_sync_time()) (void)c.Read(std::chrono::seconds(5));
        ++n;
      }
      total += n;
    });
  }
  while (ready < players) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  go = true;
  for (auto& t : threads) t.join();
  return total / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int players = argc > 1 ? std::stoi(argv[1]) : 100;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  try {
    GameServer::Settings st;
    st.reqCountLimit = 1 << 30;
    GameServer game(st);
    if (!game.Start()) {
      std::fprintf(stderr, "game did not start:\n%s\n", game.proc().Output().c_str());
      return 1;
    }
    const int echoPort = testsvc::FreeLoopbackPort();
    testsvc::ProgramProcess echo(testsvc::ProgramOptions{
        XK_GATE_ECHO_BIN, {"127.0.0.1:" + std::to_string(echoPort)}, {}, game.dir() / "echo", "gate_echo"});
    const long viaLogic = Drive(game.wsPort(), players, seconds, true);
    const long viaEcho = Drive(static_cast<unsigned short>(echoPort), players, seconds, false);
    std::printf("players=%d game_ping=%ld gate_echo=%ld ratio=%.2f\n", players, viaLogic, viaEcho,
                viaEcho > 0 ? static_cast<double>(viaLogic) / static_cast<double>(viaEcho) : 0.0);
    echo.Stop();
    game.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
