// The sample configuration under resources/conf loads and passes the start
// checks of every program.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "server_config/server_config.h"
#include "xkit_util/db_mgr/db_index.h"

namespace server_config {
namespace {

// The build defines the source directory, so the files are found whatever directory the test runs
// from.
const std::string kRepoRoot = XK_SOURCE_DIR;

TEST(SampleConfigTest, EveryProgramsFileLoads) {
  // The hooks replace the port probe, the time zone loading and the request to the login server,
  // so the test needs no running services.
  StartHooks hooks;
  bool dev = false;
  hooks.portInUse = [](int32_t) { return false; };
  // Both dev hooks work on one local flag, so what a loader sets is what later checks read.
  hooks.setIsDev = [&](bool d) { dev = d; };
  hooks.isDev = [&] { return dev; };
  hooks.setServerLoginId = [](int32_t) {};
  hooks.loadTimeZone = [](const std::string&) { return std::string(); };
  ReqEnvConfig asked{};
  // Answers from the global LoginServer at the time of the call, so the login configuration must
  // be loaded before the game and controller ones. It also records the request for the checks
  // further down.
  hooks.fetchEnv = [&](const std::string& addr, const std::string& token,
                       const ReqEnvConfig& req) -> std::optional<RspEnvConfig> {
    asked = req;
    // What the sample login server answers.
    EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(LoginServer.ServerLoginHttpPort));
    EXPECT_EQ(token, LoginServer.AuthToken);
    RspEnvConfig e;
    e.ServerLoginId = LoginServer.ServerLoginId;
    e.TimeZone = LoginServer.TimeZone;
    e.DBUrl = LoginServer.DBUrl;
    e.DBName = LoginServer.DBName;
    e.NatsUrl = LoginServer.NatsUrl;
    e.LineClientID = LoginServer.LineClientID;
    e.LineClientSecret = LoginServer.LineClientSecret;
    e.LoginServerPublicHttpUrl = LoginServer.LoginServerPublicHttpUrl;
    // The status has no bits set and the display name is an empty text.
    e.GameServerEnv = GameServerEnv{LoginServer.TempDefaultServerGameWSAddrBind, 0, {}};
    return e;
  };

  EXPECT_EQ(LoadChannelConfig(kRepoRoot), "");
  EXPECT_FALSE(ChannelCfg.ChannelList.empty());
  EXPECT_EQ(LoadLogicConfig(kRepoRoot), "");
  EXPECT_GT(LogicConfig.DefaultCrossMsgTimeoutMillisecondShort, 0);
  EXPECT_EQ(LoadLoginServerConfig(kRepoRoot, true, hooks), "");
  EXPECT_EQ(LoginServer.RedisAddress, "127.0.0.1:6379");
  EXPECT_EQ(LoginServer.RedisPassword, "dev-redis-password");
  EXPECT_EQ(LoginServer.NatsToken, "dev-nats-token");
  EXPECT_EQ(LoadGameServerConfig(kRepoRoot, hooks), "");
  EXPECT_EQ(asked.GameServerIdx, 0);
  EXPECT_EQ(LoadServerControllerConfig(kRepoRoot, hooks), "");
  // The controller identifies itself with -1, which also shows that its load made a request of its
  // own, since the game server's load left 0.
  EXPECT_EQ(asked.GameServerIdx, -1);
  EXPECT_EQ(LoadServerPayConfig(kRepoRoot), "");
  EXPECT_NE(ServerPay.Port, 0);

  db_mgr::DBIndexDefStc def;
  // The parser takes YAML text, so the file is loaded and dumped back to a string first.
  EXPECT_EQ(db_mgr::ParseDBIndexDef(YAML::Dump(YAML::LoadFile(ConfPath(kRepoRoot, "db_index_def.yaml"))),
                                    def),
            "");
  EXPECT_FALSE(def.CollectionInfos.empty());
  const auto initial = YAML::LoadFile(ConfPath(kRepoRoot, "server_http_initial.yaml"));
  // The initial HTTP server has its own file, and its area id has to agree with the login
  // server's.
  EXPECT_EQ(initial["ServerLoginId"].as<int>(), LoginServer.ServerLoginId);
  EXPECT_GE(initial["AuthToken"].as<std::string>().size(), 32u);
}

}  // namespace
}  // namespace server_config
