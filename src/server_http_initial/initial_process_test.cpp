// The initial program started as a process: first start on an empty store,
// reloads that never end it, the orderly stop, and answers while its Redis
// is gone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server_http_initial/test_http_util.h"
#include "tests/support/test_services.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// At 18 characters this token passes CheckInitialCfg in development mode alone, so the runs that
// use it depend on the sample settings having that mode on.
const std::string kToken = "process-test-token";

// One run of the program in a work directory and on a port of its own. Members are destroyed in
// reverse order, so program goes before dir.
struct InitialRun {
  http_test::WorkDir dir{XK_SOURCE_DIR};
  int port = testsvc::FreeLoopbackPort();
  std::unique_ptr<testsvc::ProgramProcess> program;

  // Starts the program with the sample settings, this test's services and
  // the given overlay lines.
  void Start(const std::string& redisAddress, const std::string& redisPassword,
             const std::string& lines = "AuthToken: " + kToken + "\n") {
    const auto& nats = testsvc::Nats();
    // These lines are kept in overlay_ because every later WriteOverlay replaces the whole file
    // and must repeat them. The password is quoted so that an empty one arrives as a text and not
    // as a YAML null, which Fields reads as absent.
    overlay_ = "ListenPort: " + std::to_string(port) + "\nRedisAddress: " + redisAddress +
               "\nRedisPassword: \"" + redisPassword + "\"\nNatsUrl: " + nats.Url() +
               "\nNatsToken: " + nats.token + "\n";
    // The overlay has to be on disk before the program starts, since start-up reads it.
    WriteOverlay(lines);
    program = http_test::StartProgram(XK_INITIAL_BIN, dir, "http_initial");
  }
  void WriteOverlay(const std::string& lines) {
    http_test::WriteFile(dir.Conf() / "server_http_initial_local.yaml", overlay_ + lines);
  }
  // The log file is named after the program, not its process name.
  std::string Log() const {
    return testsvc::ReadWholeFile(dir.Path() / "log_info" / "initial.log");
  }
  // Usable after Start only, as program is null before it.
  std::string Diagnostics() const { return program->Output() + Log(); }

 private:
  std::string overlay_;
};

struct InitialProcess : testsvc::RedisTest {};

// Walks one process through its whole life; each step builds on the state left by the one before,
// so the order matters.
TEST_F(InitialProcess, FirstStartSeedsTheStoreAndReloadsNeverEndTheProgram) {
  const auto& redis = testsvc::Redis();
  InitialRun run;
  run.Start(redis.Address(), redis.password);
  ASSERT_TRUE(run.program->WaitLaunchStatus("success")) << run.Diagnostics();

  // Seeded from the sample settings (area 1).
  storage_mgr::DoInit(redis.Address(), redis.password, 1);
  auto version = storage_mgr::GetVersion();
  ASSERT_TRUE(version.ok() && version.value) << version.error;
  // The 1 is TempInitClientAppVersion of the sample settings, which RefreshVersion stores when it
  // finds no version record at the first start.
  EXPECT_EQ(*version.value, (common_struct_data::VersionData{1, ""}));
  auto lists = storage_mgr::GetAllLoginAddressVersionConfigure();
  ASSERT_TRUE(lists.ok()) << lists.error;
  ASSERT_EQ(lists.value.size(), 1u);
  ASSERT_EQ(lists.value.count("0-0"), 1u);
  EXPECT_EQ(lists.value["0-0"].List, (std::vector<common_struct_data::LoginServerAddressConfigure>{
                                         {"127.0.0.1:9012", "login-1"}}));
  auto whiteList = storage_mgr::GetHttpServerWhiteListInfo();
  ASSERT_TRUE(whiteList.ok() && whiteList.value);
  EXPECT_EQ(*whiteList.value, common_struct_data::HttpServerWhiteListData{});

  // The store holds neither "3" nor "3-google", so the lookup ends at the default entry "0-0",
  // whose server is expected below.
  auto v = json::parse(http_test::Get(run.port, "/version?iv=3&ch=google&lang=en").body);
  EXPECT_EQ(v["appVersion"], 1);
  EXPECT_EQ(v["serverList"], json{"127.0.0.1:9012"});
  // rfind with position 0 tests for a prefix: it gives 0 when the body begins with this text.
  EXPECT_EQ(http_test::Get(run.port, "/info").body.rfind("Running Time: [", 0), 0u);

  // Outside input over the limits: refused before any handler or log line.
  http_test::ExpectHugePostRefused(static_cast<uint16_t>(run.port), run.program->pid(),
                                   "/inner/setVersion");
  http_test::ExpectHugeHeadersRefused(static_cast<uint16_t>(run.port), "/version",
                                      [&] { return run.Log(); });
  // The padding is 1 << 20, or 1048576, characters. Part of it would show up in the log if the
  // request line were logged before the refusal.
  const std::string longPath = "/version?pad=" + std::string(1 << 20, 'p');
  EXPECT_EQ(http_test::PostHuge(static_cast<uint16_t>(run.port), longPath, 0),
            "HTTP/1.1 414 URI Too Long");
  EXPECT_EQ(run.Log().find("pad=ppp"), std::string::npos);

  // A broken file: the program answers 500 and keeps serving.
  run.WriteOverlay("AuthToken: [broken\n");
  auto r = http_test::Get(run.port, "/inner/reload", {{"token", kToken}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), (json{{"msg", "error"}}));
  EXPECT_TRUE(run.program->Running());
  EXPECT_EQ(http_test::Get(run.port, "/version?iv=3").status, 200);

  // A good file with a rotated token: the old token stops working at once.
  run.WriteOverlay("AuthToken: rotated-process-token\n");
  // The old token still opens this request: the guard runs before the handler puts the new one in
  // place.
  r = http_test::Get(run.port, "/inner/reload", {{"token", kToken}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(
      http_test::Post(run.port, "/inner/setVersion", R"({"appVersion":5})", {{"token", kToken}})
          .status,
      401);
  r = http_test::Post(run.port, "/inner/setVersion", R"({"appVersion":5,"url":"https://dl/5"})",
                      {{"token", "rotated-process-token"}});
  EXPECT_EQ(r.status, 200);
  // Read straight from Redis and not through the program's /version, which answers from its cache
  // and could not prove that the write arrived.
  version = storage_mgr::GetVersion();
  ASSERT_TRUE(version.ok() && version.value);
  EXPECT_EQ(*version.value, (common_struct_data::VersionData{5, "https://dl/5"}));

  EXPECT_EQ(run.program->Stop(6s), 0);
  // The log is read after the process has ended, so its last lines are in it.
  const std::string log = run.Log();
  EXPECT_NE(log.find("Shutting down server..."), std::string::npos);
  EXPECT_NE(log.find("Server exiting"), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos) << "a route token reached the log";
}

TEST(InitialProcessRedisDown, VersionKeepsAnsweringAndWritesFail) {
  // A Redis of this test's own, so that stopping it harms no other test.
  const int redisPort = testsvc::FreeLoopbackPort();
  http_test::WorkDir redisDir(XK_SOURCE_DIR);
  testsvc::ChildProcess redis(
      {"redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save", "",
       "--appendonly", "no", "--dir", redisDir.Path().string()},
      (redisDir.Path() / "redis.log").string());
  // Waits until a connection to the new Redis succeeds. Without the wait the program could start
  // first, and a failed read at the first refresh is an error it does not get past.
  ASSERT_TRUE(http_test::PollUntil(
      [&] {
        try {
          http_test::Client probe(static_cast<uint16_t>(redisPort));
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      10s));

  InitialRun run;
  run.Start("127.0.0.1:" + std::to_string(redisPort), "");
  ASSERT_TRUE(run.program->WaitLaunchStatus("success")) << run.Diagnostics();
  // Taken while Redis is alive, as the answer to compare with once it is gone.
  const auto before = http_test::Get(run.port, "/version?iv=3");
  ASSERT_EQ(before.status, 200);

  redis.Stop();
  const auto after = http_test::Get(run.port, "/version?iv=3");
  EXPECT_EQ(after.status, 200);
  // InitialServer::GetVersion uses nothing but members held in memory, so the body must be the
  // same to the byte.
  EXPECT_EQ(after.body, before.body);
  const auto write =
      http_test::Post(run.port, "/inner/setNotice", R"({"notice":"x"})", {{"token", kToken}});
  // SetNotice reaches the store before it touches the cache, so the lost Redis turns into this
  // 500.
  EXPECT_EQ(write.status, 500);
  EXPECT_EQ(json::parse(write.body), (json{{"msg", "error"}}));
  EXPECT_TRUE(run.program->Running());
}

TEST(InitialProcessStart, AShortTokenOutsideDevelopmentStopsTheStart) {
  const auto& redis = testsvc::Redis();
  InitialRun run;
  // The token has 31 characters, one fewer than the 32 that CheckInitialCfg asks for outside
  // development. The Redis given is a working one, so that it cannot be the cause of the failed
  // start.
  run.Start(redis.Address(), redis.password,
            "AuthToken: 0123456789abcdef0123456789abcde\nIsDevelopment: false\n");
  EXPECT_EQ(run.program->Wait(10s), 1) << run.Diagnostics();
  EXPECT_EQ(run.program->LaunchStatus(), "fail");
  EXPECT_NE(run.Log().find("正式环境 token 长度必须大于 32"), std::string::npos);
}

}  // namespace
