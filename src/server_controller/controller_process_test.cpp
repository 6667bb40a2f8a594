// The controller started as a process: its environment from a stand-in for
// the login server's route, the area's stores and bus from the test harness.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <nlohmann/json.hpp>

#include "cfg/error_code.h"
#include "server_controller/bus_test_node.h"
#include "tests/game/env_double.h"
#include "tests/support/program_process.h"
#include "tests/support/test_services.h"
#include "xkit_util/storage_mgr/redis_client.h"

namespace {
using namespace std::chrono_literals;
using controllertest::kArea;
using controllertest::Node;
using message_queue3::InnerMsg;

constexpr const char* kEnvToken = "env-token-for-controller-tests-0123456789";

nlohmann::json EnvReply() {
  const auto& redis = testsvc::Redis();
  const auto& nats = testsvc::Nats();
  return {
      {"ServerLoginId", kArea},          {"TimeZone", "UTC"},
      {"DBUrl", testsvc::Mongo().Uri()}, {"DBName", testsvc::UniqueDbName()},
      {"RedisAddress", redis.Address()}, {"RedisPassword", redis.password},
      {"NatsUrl", nats.Url()},           {"NatsToken", nats.token},
  };
}

class ControllerProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    proc_.reset();
    env_.reset();
    std::error_code ec;
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
  }
  void Start(const std::string& token, const nlohmann::json& reply,
             const std::string& logicOverlay = {}) {
    env_ = std::make_unique<gametest::EnvDouble>(kEnvToken, reply.dump());
    testsvc::LinkResources(SOURCE_RESOURCES, dir_);
    if (!logicOverlay.empty()) {
      std::ofstream(dir_ / "resources" / "conf" / "logic_config_local.yaml") << logicOverlay;
    }
    std::ofstream(dir_ / "resources" / "conf" / "server_controller_local.yaml")
        << "HttpLoginServerAddress: " << env_->Address() << "\n"
        << "AuthTokenForHttpLoginServer: " << token << "\n"
        << "IsDevelopment: true\n";
    proc_ = std::make_unique<testsvc::ProgramProcess>(
        testsvc::ProgramOptions{CONTROLLER_BIN, {}, {}, dir_, "controller"});
  }

  // Asks the test route until the controller answers: its bus module
  // subscribes shortly after the launch status.
  ::testing::AssertionResult WaitAnswering(Node& ops, InnerMsg* answer) {
    bool got = false;
    const bool ok = testsvc::PollUntil(
        [&] {
          auto req = ops.sender->CreateReqMsg();
          auto* r = req->mutable_body()->mutable_req_test_proto();
          r->set_a(5);
          r->set_b(6);
          r->set_c(true);
          ops.sender->SendToControllerServer(
              *req, [&](const InnerMsg& m) { got = true, *answer = m; }, [] {});
          ops.DispatchOne(300ms);
          return got;
        },
        20s);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no answer; log:\n" << proc_->Log();
  }

  std::filesystem::path dir_ = testsvc::MakeTempDir("controller-process");
  std::unique_ptr<gametest::EnvDouble> env_;
  std::unique_ptr<testsvc::ProgramProcess> proc_;
};

TEST_F(ControllerProcess, StartsAnswersOnItsSubjectAndStopsOnSigterm) {
  Start(kEnvToken, EnvReply());
  ASSERT_TRUE(proc_->WaitLaunchStatus("success", 90s)) << proc_->Output() << proc_->Log();
  EXPECT_GE(env_->calls(), 1);

  Node ops{inner_proto::LoginServer, 2, message_queue3::LoginSubjects(kArea, 2)};
  InnerMsg answer;
  ASSERT_TRUE(WaitAnswering(ops, &answer));
  EXPECT_EQ(answer.body().rsp_test_proto().a(), 5);
  EXPECT_EQ(answer.body().rsp_test_proto().b(), 6);
  EXPECT_TRUE(answer.body().rsp_test_proto().c());

  EXPECT_EQ(proc_->Stop(20s), 0) << proc_->Output();
  for (const char* line :
       {"server controller start", "do init start", "do init finished", "Env ", "Server Closed"}) {
    EXPECT_TRUE(proc_->LogContains(line)) << line << "\n" << proc_->Log();
  }
  // Secrets of the environment never reach the log.
  EXPECT_FALSE(proc_->LogContains(testsvc::Redis().password)) << proc_->Log();
}

TEST_F(ControllerProcess, WithoutItsEnvironmentTheStartFails) {
  struct Case {
    const char* name;
    std::string token;
    nlohmann::json reply;
  };
  auto noBus = EnvReply();
  noBus["NatsUrl"] = "";
  const Case cases[] = {
      {"refused token", "not-the-token-0123456789abcdef0123", EnvReply()},
      {"no bus address", kEnvToken, noBus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.token, c.reply);
    EXPECT_FALSE(proc_->WaitLaunchStatus("success", 60s));
    EXPECT_EQ(proc_->Wait(20s), 1) << proc_->Output();
    EXPECT_EQ(proc_->LaunchStatus(), "fail");
    proc_.reset();
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
  }
}

// The running logic module sweeps its relays: one to a game server nobody
// serves is answered E_560 once the relay time-out (from the operator's
// logic_config_local.yaml) has passed, within a second more.
TEST_F(ControllerProcess, ARelayNobodyAnswersIsAnswered560AfterTheTimeOut) {
  Start(kEnvToken, EnvReply(), "DefaultCrossMsgTimeoutMillisecondShort: 1500\n");
  ASSERT_TRUE(proc_->WaitLaunchStatus("success", 90s)) << proc_->Output() << proc_->Log();
  Node ops{inner_proto::LoginServer, 2, message_queue3::LoginSubjects(kArea, 2)};
  InnerMsg answer;
  ASSERT_TRUE(WaitAnswering(ops, &answer));

  auto req = ops.sender->CreateReqMsg();
  auto* r = req->mutable_body()->mutable_req_controller_handle_inner_msg();
  r->set_server_type(inner_proto::GameServer);
  r->set_server_id(kArea * 65536 + 99);  // no such game server runs
  r->mutable_inner_msg()->mutable_req_game_invoke_gm()->set_cmd("x");
  bool got = false;
  const auto sent = std::chrono::steady_clock::now();
  ops.sender->SendToControllerServer(
      *req, [&](const InnerMsg& m) { got = true, answer = m; }, [] {});
  while (!got && std::chrono::steady_clock::now() - sent < 5s) ops.DispatchOne(100ms);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(got) << proc_->Log();
  EXPECT_EQ(answer.head().error_code(), cfg::E_560);
  EXPECT_GE(took, 1400ms);
  EXPECT_LE(took, 2500ms);
  EXPECT_EQ(proc_->Stop(20s), 0) << proc_->Output();
}

// A controller paused past its lease's expiry while another controller
// started for the area: once running again it sees the other holder, relays
// nothing more (one request reaches the game once) and stops with status 4.
TEST_F(ControllerProcess, AControllerWhoseAreaAnotherTookRelaysNothingAndStops) {
  Start(kEnvToken, EnvReply());
  ASSERT_TRUE(proc_->WaitLaunchStatus("success", 90s)) << proc_->Output() << proc_->Log();
  Node ops{inner_proto::LoginServer, 2, message_queue3::LoginSubjects(kArea, 2)};
  InnerMsg answer;
  ASSERT_TRUE(WaitAnswering(ops, &answer));

  ASSERT_EQ(::kill(proc_->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{proc_->pid()};
  {
    storage_mgr::RedisClient redis({testsvc::Redis().Address(), testsvc::Redis().password});
    ASSERT_TRUE(redis.Command({"DEL", "Area:" + std::to_string(kArea) + ":Lease:Controller"}).ok());
  }
  const auto newDir = testsvc::MakeTempDir("controller-process-new");
  gametest::EnvDouble newEnv(kEnvToken, EnvReply().dump());
  testsvc::LinkResources(SOURCE_RESOURCES, newDir);
  std::ofstream(newDir / "resources" / "conf" / "server_controller_local.yaml")
      << "HttpLoginServerAddress: " << newEnv.Address() << "\n"
      << "AuthTokenForHttpLoginServer: " << kEnvToken << "\n"
      << "IsDevelopment: true\n";
  testsvc::ProgramProcess now(
      testsvc::ProgramOptions{CONTROLLER_BIN, {}, {}, newDir, "controller"});
  ASSERT_TRUE(now.WaitLaunchStatus("success", 90s)) << now.Output() << now.Log();

  ::kill(proc_->pid(), SIGCONT);
  ASSERT_TRUE(testsvc::PollUntil(
      [&] { return proc_->LogContains("another controller holds the area now"); }, 30s))
      << proc_->Log();
  ASSERT_TRUE(WaitAnswering(ops, &answer)) << now.Log();

  constexpr int32_t kGameId = kArea * 65536 + 1;
  Node game{inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId)};
  int relayed = 0;
  game.sender->RegisterServerMsgHandle("ReqGameInvokeGm", [&](const InnerMsg& req) {
    ++relayed;
    auto rsp = game.sender->CreateRspMsg(0, req.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_game_invoke_gm();
    game.sender->SendRsp(*rsp, req);
    return true;
  });
  auto req = ops.sender->CreateReqMsg();
  auto* r = req->mutable_body()->mutable_req_controller_handle_inner_msg();
  r->set_server_type(inner_proto::GameServer);
  r->set_server_id(kGameId);
  auto* gm = r->mutable_inner_msg()->mutable_req_game_invoke_gm();
  gm->set_cmd("add_item");
  gm->add_args("7");
  int answers = 0;
  ops.sender->SendToControllerServer(
      *req, [&](const InnerMsg&) { ++answers; }, [] {});
  // Long enough for a second relay to arrive, were there one.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    game.DispatchOne(50ms);
    ops.DispatchOne(50ms);
  }
  EXPECT_EQ(relayed, 1) << "relayed by the new controller only";
  EXPECT_EQ(answers, 1);

  EXPECT_EQ(proc_->Wait(60s), 4) << proc_->Output() << proc_->Log();
  EXPECT_EQ(now.Stop(20s), 0) << now.Output();
  std::error_code ec;
  if (!HasFailure()) std::filesystem::remove_all(newDir, ec);
}

}  // namespace
