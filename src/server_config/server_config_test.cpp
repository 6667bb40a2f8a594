#include "server_config/server_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "server_common_data/line_test_keys.h"
#include "server_common_data/line_util.h"
#include "tests/support/test_services.h"

namespace server_config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The base document with the top-level keys of `changes` replaced or added.
std::string With(const std::string& base, const std::string& changes) {
  std::set<std::string> keys;
  std::istringstream c(changes);
  for (std::string line; std::getline(c, line);) {
    if (auto colon = line.find(':'); colon != std::string::npos) keys.insert(line.substr(0, colon));
  }
  std::string out;
  std::istringstream b(base);
  bool skipping = false;
  for (std::string line; std::getline(b, line);) {
    const bool topLevel = !line.empty() && line[0] != ' ';
    if (topLevel) {
      const auto colon = line.find(':');
      skipping = colon != std::string::npos && keys.contains(line.substr(0, colon));
    }
    if (!skipping) out += line + "\n";
  }
  return out + changes;
}

// A resource root of its own per test, with the files the test writes.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("xk-conf-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "resources" / "conf");
    GameServer = {};
    LoginServer = {};
    ServerController = {};
    LogicConfig = {};
    hooks_.fetchEnv = [this](const std::string& addr, const std::string& token,
                             const ReqEnvConfig& req) -> std::optional<RspEnvConfig> {
      fetched_.push_back({addr, token, req.GameServerIdx});
      return env_;
    };
    hooks_.portInUse = [this](int32_t port) { return port == 0 || busy_.contains(port); };
    hooks_.setIsDev = [this](bool dev) { dev_ = dev; };
    hooks_.isDev = [this] { return dev_; };
    hooks_.setServerLoginId = [this](int32_t id) { areaId_ = id; };
    hooks_.loadTimeZone = [this](const std::string& zone) -> std::string {
      zone_ = zone;
      return zone == "Mars/Olympus" ? "unknown time zone Mars/Olympus" : "";
    };
    hooks_.setAlertIdentity = [this](const std::string& robot, const std::string& identity) {
      robot_ = robot;
      identity_ = identity;
    };
    env_ = GoodEnv();
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "resources" / "conf" / name) << text;
  }
  std::string Root() const { return root_.string(); }

  static RspEnvConfig GoodEnv() {
    RspEnvConfig e;
    e.ServerLoginId = 2;
    e.TimeZone = "Asia/Tokyo";
    e.DBUrl = "mongodb://game:db-pass-123@127.0.0.1:27017";
    e.DBName = "area2";
    e.RedisAddress = "127.0.0.1:6379";
    e.RedisPassword = "redis-pass-456";
    e.NatsUrl = "nats://127.0.0.1:4222";
    e.NatsToken = "nats-token-789";
    e.LineClientID = "client-id";
    e.LineClientSecret = "client-secret-abc";
    e.ActionLogAddress = "https://collector.test/log";
    e.ActionLogToken = "action-token-def";
    e.OpsRedisAddress = "127.0.0.1:6380";
    e.OpsRedisPassword = "ops-pass-ghi";
    e.LoginServerPublicHttpUrl = "https://login.test";
    e.WalletList = {{"0xabc", "wallet-private-key-jkl", 1}};
    e.LoginWhiteListInfo = EnvLoginWhiteList{{{"10.0.0.1", "office"}}};
    e.GameServerEnv = server_config::GameServerEnv{"0.0.0.0:7101", 3, {1, "srv_name", {{0, "S5", {}}}}};
    return e;
  }

  struct Fetch {
    std::string addr, token;
    int32_t idx;
  };
  fs::path root_;
  StartHooks hooks_;
  std::optional<RspEnvConfig> env_;
  std::vector<Fetch> fetched_;
  std::set<int32_t> busy_;
  bool dev_ = false;
  int32_t areaId_ = 0;
  std::string zone_, robot_, identity_;
};

constexpr const char* kGameYaml = R"(
ServerGameIndex: 5
HttpLoginServerAddress: 127.0.0.1:7001
AuthTokenForHttpLoginServer: inner-token-0123456789abcdef012345
TimeZone: ""
DBMaxConnNum: 2*50
DBWorkCount: 8
IsDevelopment: false
)";

TEST_F(ConfigTest, GameMergesTheEnvironmentAndTakesItsZone) {
  Write("server_game.yaml", kGameYaml);
  Write("logic_config.yaml", "DefaultWechatRobotId: robot-default\nWechatRobotIdList:\n"
                             "  - {ServerLoginId: 2, WechatRobotId: robot-area2}\n");
  ASSERT_EQ(LoadLogicConfig(Root()), "");
  ASSERT_EQ(LoadGameServerConfig(Root(), hooks_), "");

  ASSERT_EQ(fetched_.size(), 1u);
  EXPECT_EQ(fetched_[0].addr, "127.0.0.1:7001");
  EXPECT_EQ(fetched_[0].token, "inner-token-0123456789abcdef012345");
  EXPECT_EQ(fetched_[0].idx, 5);

  const GameServerStc& g = GameServer;
  EXPECT_EQ(g.DBMaxConnNum, 100u) << "numbers are read as expressions";
  EXPECT_EQ(g.ServerLoginId, 2);
  EXPECT_EQ(g.ServerGameID, 2 * 65536 + 5);
  EXPECT_EQ(g.TimeZone, "Asia/Tokyo");
  EXPECT_EQ(zone_, "Asia/Tokyo");
  EXPECT_EQ(g.RedisPassword, "redis-pass-456");
  EXPECT_EQ(g.OpsRedisAddress, "127.0.0.1:6380");
  EXPECT_EQ(g.WalletList.at(0).PrivateKey, "wallet-private-key-jkl");
  ASSERT_TRUE(g.LoginWhiteListInfo);
  EXPECT_TRUE(g.LoginWhiteListInfo->CanPass("10.0.0.1"));
  EXPECT_EQ(g.WSBindAddr, "0.0.0.0:7101");
  EXPECT_EQ(g.ServerStatus, 3);
  EXPECT_EQ(g.ServerGameDisplayName.Value, "srv_name");
  EXPECT_EQ(g.ServerGameDisplayName.Params.at(0).Value, "S5");
  EXPECT_EQ(areaId_, 2);
  EXPECT_EQ(robot_, "robot-area2");
  EXPECT_EQ(identity_, "GameServerID: 131077");
  EXPECT_FALSE(dev_);
}

TEST_F(ConfigTest, GameZoneFromTheFileWinsAndNoZoneMeansUtc) {
  Write("server_game.yaml", With(kGameYaml, "TimeZone: Europe/Paris\n"));
  ASSERT_EQ(LoadGameServerConfig(Root(), hooks_), "");
  EXPECT_EQ(GameServer.TimeZone, "Europe/Paris");

  env_->TimeZone = "";
  Write("server_game.yaml", kGameYaml);
  ASSERT_EQ(LoadGameServerConfig(Root(), hooks_), "");
  EXPECT_EQ(zone_, "") << "the empty zone is loaded, which is UTC";
}

TEST_F(ConfigTest, GameStartChecks) {
  struct Case {
    const char* name;
    std::string extraYaml;
    std::function<void(RspEnvConfig&)> changeEnv;
    std::string error;
  };
  auto noChange = [](RspEnvConfig&) {};
  const std::string gameFile = Root() + "/resources/conf/server_game.yaml";
  const Case cases[] = {
      {"index 65535", "ServerGameIndex: 65535\n", noChange, ""},
      {"index 65536", "ServerGameIndex: 65536\n", noChange,
       gameFile + ": ServerGameIndex: game server index out of range: 65536 "},
      {"index -1", "ServerGameIndex: -1\n", noChange,
       gameFile + ": ServerGameIndex: game server index out of range: -1 "},
      {"no login address", "HttpLoginServerAddress: \"\"\n", noChange,
       gameFile + ": HttpLoginServerAddress: \"\" is not set"},
      {"unknown game server", "", [](RspEnvConfig& e) { e.GameServerEnv.reset(); },
       "the login server knows no game server with index 5"},
      {"busy port", "", [](RspEnvConfig& e) { e.GameServerEnv->WSBindAddr = ":7777"; },
       "port 7777 in use"},
      {"port 0", "", [](RspEnvConfig& e) { e.GameServerEnv->WSBindAddr = "0.0.0.0:0"; },
       "port 0 in use"},
      {"no port", "", [](RspEnvConfig& e) { e.GameServerEnv->WSBindAddr = "0.0.0.0"; },
       "WSBindAddr 0.0.0.0 has no port"},
      {"bad zone", "TimeZone: Mars/Olympus\n", noChange,
       gameFile + ": TimeZone: DoTimeUtilInit error Mars/Olympus unknown time zone Mars/Olympus"},
      {"bad zone from the login server", "", [](RspEnvConfig& e) { e.TimeZone = "Mars/Olympus"; },
       "the login server's settings: TimeZone: DoTimeUtilInit error Mars/Olympus unknown time zone Mars/Olympus"},
      {"no LINE client", "", [](RspEnvConfig& e) { e.LineClientID.clear(); },
       "LineClientID is empty"},
      {"no LINE secret", "", [](RspEnvConfig& e) { e.LineClientSecret.clear(); },
       "LineClientSecret is empty"},
      {"no public url", "", [](RspEnvConfig& e) { e.LoginServerPublicHttpUrl.clear(); },
       "LoginServerPublicHttpUrl is empty"},
      {"no action log", "", [](RspEnvConfig& e) { e.ActionLogAddress.clear(); }, ""},
      {"bad yaml", "IsDevelopment: [1, 2\n", noChange, "*"},
  };
  busy_ = {7777};
  for (const auto& c : cases) {
    env_ = GoodEnv();
    c.changeEnv(*env_);
    Write("server_game.yaml", With(kGameYaml, c.extraYaml));
    const std::string err = LoadGameServerConfig(Root(), hooks_);
    if (c.error == "*") {
      EXPECT_NE(err, "") << c.name;
    } else {
      EXPECT_EQ(err, c.error) << c.name;
    }
  }
  env_.reset();
  Write("server_game.yaml", kGameYaml);
  EXPECT_EQ(LoadGameServerConfig(Root(), hooks_), "get env config failed");
}

constexpr const char* kLoginYaml = R"(
TimeZone: UTC
ServerLoginId: 3
DBName: area3
LoginIdx: 1
AuthToken: 0123456789abcdef0123456789abcdef
LineClientID: cid
LineClientSecret: client-secret-xyz
LineChannelID: "1650000000"
LoginServerPublicHttpUrl: https://login.test/api//
OpsRedisAddress: 127.0.0.1:6380
OpsRedisPassword: ops-pass-123
ServerLoginHttpPort: 7001
ServerLoginTcpPort: 0
ServerLoginWSPort: 7002
IsCreateDefaultServer: false
TempDefaultServerGameIndex: 7
RedisPassword: redis-pass-456
NatsToken: nats-token-789
PointQueryToken: point-token-000
TempDefaultServerConfigToken: cfg-token-111
ActionLogToken: action-token-222
WalletList:
  - Address: "0xabc"
    PrivateKey: wallet-private-key-333
    Type: 1
)";

TEST_F(ConfigTest, LoginChecksAndComputedValues) {
  Write("server_login.yaml", kLoginYaml);
  ASSERT_EQ(LoadLoginServerConfig(Root(), true, hooks_), "");
  EXPECT_EQ(LoginServer.LoginServerPublicHttpUrl, "https://login.test/api");
  EXPECT_EQ(LoginServer.TempDefaultServerGameID, 7 + 3 * 65536);
  EXPECT_EQ(LoginServer.WalletList.at(0).PrivateKey, "wallet-private-key-333");
  EXPECT_EQ(identity_, "1");
  EXPECT_EQ(areaId_, 3);

  // Each refusal names the file, the key and the value (after the file's path and ": ").
  struct Case {
    const char* name;
    std::string extraYaml;
    std::string error;
  };
  const Case cases[] = {
      {"31-byte token", "AuthToken: 0123456789abcdef0123456789abcde\n",
       "AuthToken: 正式环境 token 长度必须大于 32 31"},
      {"short token in development", "AuthToken: abc\nIsDevelopment: true\n", ""},
      {"no index", "LoginIdx: 0\n", "LoginIdx: 0 is not set"},
      {"no zone", "TimeZone: \"\"\n", "TimeZone: \"\" is not set"},
      {"bad zone", "TimeZone: Mars/Olympus\n",
       "TimeZone: DoTimeUtilInit error Mars/Olympus unknown time zone Mars/Olympus"},
      {"no ops redis", "OpsRedisAddress: \"\"\n", "OpsRedisAddress: \"\" is not set"},
      {"no ops password", "OpsRedisPassword: \"\"\n", "OpsRedisPassword: \"\" is not set"},
      {"no public url", "LoginServerPublicHttpUrl: \"\"\n", "LoginServerPublicHttpUrl: \"\" is not set"},
      {"default server index", "IsCreateDefaultServer: true\n",
       "TempDefaultServerGameIndex: 7: default server game index error (must be 0 with IsCreateDefaultServer)"},
      {"no database", "DBName: \"\"\n", "DBName: \"\" is not set"},
      {"area 64", "ServerLoginId: 64\n", "ServerLoginId: login server id out of range: 64"},
      {"http port 0", "ServerLoginHttpPort: 0\n", "ServerLoginHttpPort: http port 0 in use"},
      {"busy ws port", "ServerLoginWSPort: 7777\n", "ServerLoginWSPort: tcp port 7777 in use"},
      {"busy profiling port", "AddressOfPProf: 127.0.0.1:7777\n",
       "AddressOfPProf: ListenPort is in used 127.0.0.1:7777"},
      {"free profiling port", "AddressOfPProf: 127.0.0.1:7778\n", ""},
  };
  busy_ = {7777};
  const std::string loginFile = Root() + "/resources/conf/server_login.yaml";
  for (const auto& c : cases) {
    dev_ = false;
    Write("server_login.yaml", With(kLoginYaml, c.extraYaml));
    EXPECT_EQ(LoadLoginServerConfig(Root(), true, hooks_), c.error.empty() ? "" : loginFile + ": " + c.error)
        << c.name;
  }
  // The overlay that sets the key is the file named.
  Write("server_login.yaml", kLoginYaml);
  Write("server_login_local.yaml", "LoginIdx: 0\n");
  EXPECT_EQ(LoadLoginServerConfig(Root(), true, hooks_),
            Root() + "/resources/conf/server_login_local.yaml: LoginIdx: 0 is not set");
}

// Outside development mode a secret left at its published sample value, or
// password hashes without rounds, refuse the start and name the key.
TEST_F(ConfigTest, LoginOutsideDevelopmentRefusesSampleSecrets) {
  const std::string login = Root() + "/resources/conf/server_login.yaml: ";
  const std::string logic = Root() + "/resources/conf/logic_config.yaml: ";
  const struct {
    const char* name;
    std::string extraYaml;
    std::string passphrase;
    std::string error;
  } cases[] = {
      {"own secrets", "", "own-passphrase", ""},
      {"sample token", "AuthToken: dev-inner-token-0123456789abcdef0123\n", "own-passphrase",
       login + "AuthToken: holds a published sample value: set a secret of your own"},
      {"the initial server's sample token", "AuthToken: dev-initial-token-0123456789abcdef01\n", "own-passphrase",
       login + "AuthToken: holds a published sample value: set a secret of your own"},
      {"sample bus token", "NatsToken: dev-nats-token\n", "own-passphrase",
       login + "NatsToken: holds a published sample value: set a secret of your own"},
      {"sample store password", "RedisPassword: dev-redis-password\n", "own-passphrase",
       login + "RedisPassword: holds a published sample value: set a secret of your own"},
      {"sample operations store password", "OpsRedisPassword: dev-redis-password\n", "own-passphrase",
       login + "OpsRedisPassword: holds a published sample value: set a secret of your own"},
      {"sample game configuration token", "TempDefaultServerConfigToken: dev-game-config-token\n", "own-passphrase",
       login + "TempDefaultServerConfigToken: holds a published sample value: set a secret of your own"},
      {"sample passphrase", "", "dev-secret-passphrase",
       logic + "SecretPassphrase: holds a published sample value: set a secret of your own"},
      {"no hash rounds", "PasswordHashIterations: 0\n", "own-passphrase",
       login + "PasswordHashIterations: 0 must be above 0"},
      {"negative hash rounds", "PasswordHashIterations: -5\n", "own-passphrase",
       login + "PasswordHashIterations: -5 must be above 0"},
      {"all of them in development mode",
       "IsDevelopment: true\nAuthToken: dev-inner-token-0123456789abcdef0123\nPasswordHashIterations: 0\n"
       "OpsRedisPassword: dev-redis-password\n",
       "dev-secret-passphrase", ""},
  };
  for (const auto& c : cases) {
    LogicConfig.SecretPassphrase = c.passphrase;
    Write("server_login.yaml", With(kLoginYaml, c.extraYaml));
    EXPECT_EQ(LoadLoginServerConfig(Root(), true, hooks_), c.error) << c.name;
  }
}

// An operator's key set file serves LINE sign-in while the key endpoint is
// unreachable (and is all development mode uses).
TEST_F(ConfigTest, LineKeySetFileServesSignIn) {
  using namespace line_util::test_keys;
  const TestKey ec = MakeEcKey("ec-kid-file");
  const TestKey rsa = MakeRsaKey("rsa-kid-file", 2048);
  Write("line_keys.json", Jwks({&ec, &rsa}));
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(testsvc::FreeLoopbackPort()) + "/certs";
  const std::string lineYaml =
      "LineIDTokenIssuer: https://issuer.test\nLineJwksUrl: " + unreachable + "\n";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const nlohmann::json claims = {
      {"iss", "https://issuer.test"}, {"sub", "U0123"}, {"aud", "1650000000"}, {"exp", now + 600}};

  for (const std::string& file : {std::string("line_keys.json"),
                                  (root_ / "resources" / "conf" / "line_keys.json").string()}) {
    Write("server_login.yaml", With(kLoginYaml, lineYaml + "LineJwksFile: " + file + "\n"));
    ASSERT_EQ(LoadLoginServerConfig(Root(), false, hooks_), "") << file;
    for (const TestKey* key : {&ec, &rsa}) {
      auto res = line_util::VerifyIDToken(MakeToken(*key, claims));
      EXPECT_TRUE(res.ok()) << file << " " << key->alg << ": " << res.error;
    }
  }
  // Without the file the built-in set (empty here) verifies nothing.
  Write("server_login.yaml", With(kLoginYaml, lineYaml));
  ASSERT_EQ(LoadLoginServerConfig(Root(), false, hooks_), "");
  EXPECT_FALSE(line_util::VerifyIDToken(MakeToken(ec, claims)).ok());

  Write("server_login.yaml", With(kLoginYaml, "LineJwksFile: absent.json\n"));
  EXPECT_THAT(LoadLoginServerConfig(Root(), false, hooks_),
              HasSubstr("server_login.yaml: LineJwksFile: cannot open "));
  Write("no_keys.json", R"({"keys":[]})");
  Write("server_login.yaml", With(kLoginYaml, "LineJwksFile: no_keys.json\n"));
  EXPECT_THAT(LoadLoginServerConfig(Root(), false, hooks_), HasSubstr("holds no usable key"));
  line_util::SetLineSettings({});
}

TEST_F(ConfigTest, LocalOverlayReplacesOnlyKeysTheBaseHas) {
  Write("server_login.yaml", kLoginYaml);
  Write("server_login_local.yaml", "TimeZone: Asia/Seoul\nLoginIdx: 4\nNotAKey: 9\n"
                                   "AuthToken: local-secret-token-0123456789abcdef\n");
  ASSERT_EQ(LoadLoginServerConfig(Root(), false, hooks_), "");
  EXPECT_EQ(LoginServer.TimeZone, "Asia/Seoul");
  EXPECT_EQ(LoginServer.LoginIdx, 4);
  EXPECT_EQ(LoginServer.AuthToken, "local-secret-token-0123456789abcdef");
  // A key the base lacks is dropped.
  Write("server_login_local.yaml", "LineIDTokenIssuer: https://evil.test\n");
  ASSERT_EQ(LoadLoginServerConfig(Root(), false, hooks_), "");
  EXPECT_EQ(LoginServer.LineIDTokenIssuer, "");
}

// A numeric setting that is no number, or outside what its use allows,
// stops the start with the file, the key and the value; it never becomes 0.
// The program's own file is read with its overlay, so the line names the
// file that holds the bad value.
TEST_F(ConfigTest, ABadNumberInAnyProgramsSettingsStopsTheStart) {
  constexpr const char* kControllerYaml = "HttpLoginServerAddress: http://127.0.0.1:7001\n"
                                          "AuthTokenForHttpLoginServer: t\nDBMaxConnNum: 10\nDBWorkCount: 2\n";
  constexpr const char* kLogicYaml = "HeartBeatIntervalSecond: 10\nFrequentReqTotalPerSecond: 1\n"
                                     "UserDataCacheMaxCount: 10000\nWechatRobotIdList:\n"
                                     "  - ServerLoginId: 2\n    WechatRobotId: r\n";
  const std::string conf = Root() + "/resources/conf/";
  struct Case {
    const char* program;   // its own file's base name
    const char* base;      // the base file's text
    std::string yaml;      // written into the base, or into the overlay when local
    bool local;
    std::function<std::string()> load;
    std::string error;     // after the file's path and ": "
  };
  auto game = [this] { return LoadGameServerConfig(Root(), hooks_); };
  auto login = [this] { return LoadLoginServerConfig(Root(), false, hooks_); };
  auto controller = [this] { return LoadServerControllerConfig(Root(), hooks_); };
  auto pay = [this] { return LoadServerPayConfig(Root()); };
  auto logic = [this] { return LoadLogicConfig(Root()); };
  const Case cases[] = {
      {"server_pay", "Port: 9020\n", "Port: abc\n", false, pay, "Port: \"abc\" is not a number"},
      {"server_pay", "Port: 9020\n", "Port: abc\n", true, pay, "Port: \"abc\" is not a number"},
      {"server_pay", "Port: 9020\n", "Port: 70000\n", false, pay, "Port: 70000 is outside 1 to 65535"},
      {"server_pay", "Port: 9020\n", "Port: 0\n", true, pay, "Port: 0 is outside 1 to 65535"},
      {"server_pay", "Port: 9020\n", "Port: \"\"\n", false, pay, "Port: \"\" is not a number"},
      {"server_pay", "Port: 9020\n", "Port: 1+\n", false, pay, "Port: \"1+\" is not a number"},
      {"server_game", kGameYaml, "DBWorkCount: eight\n", true, game, "DBWorkCount: \"eight\" is not a number"},
      {"server_game", kGameYaml, "DBWorkCount: 100000\n", false, game, "DBWorkCount: 100000 is outside 0 to 256"},
      {"server_game", kGameYaml, "DBMaxConnNum: -1\n", false, game,
       "DBMaxConnNum: -1 is outside 0 to 2147483647"},
      {"server_game", kGameYaml, "ServerGameIndex: 4294967301\n", false, game,
       "ServerGameIndex: 4294967301 is outside -2147483648 to 2147483647"},
      {"server_game", kGameYaml, "MaxConnNum: 10k\n", false, game, "MaxConnNum: \"10k\" is not a number"},
      {"server_login", kLoginYaml, "ServerLoginWSPort: 70000\n", true, login,
       "ServerLoginWSPort: 70000 is outside 0 to 65535"},
      {"server_login", kLoginYaml, "LoginIdx: one\n", false, login, "LoginIdx: \"one\" is not a number"},
      {"server_login", kLoginYaml, "TempDefaultServerGameIndex: 65536\n", false, login,
       "TempDefaultServerGameIndex: 65536 is outside 0 to 65535"},
      {"server_login", kLoginYaml, "WalletList:\n  - Address: \"0xabc\"\n    Type: x\n", false, login,
       "WalletList[0].Type: \"x\" is not a number"},
      {"server_controller", kControllerYaml, "DBMaxConnNum: 3000000000\n", false, controller,
       "DBMaxConnNum: 3000000000 is outside 0 to 2147483647"},
      {"server_controller", kControllerYaml, "DBWorkCount: -2\n", true, controller,
       "DBWorkCount: -2 is outside 0 to 256"},
      {"logic_config", kLogicYaml, "FrequentReqTotalPerSecond: five\n", false, logic,
       "FrequentReqTotalPerSecond: \"five\" is not a number"},
      {"logic_config", kLogicYaml, "UserDataCacheMaxCount: -5\n", true, logic,
       "UserDataCacheMaxCount: -5 is outside 0 to 9223372036854775807"},
      {"logic_config", kLogicYaml, "WechatRobotIdList:\n  - ServerLoginId: two\n", false, logic,
       "WechatRobotIdList[0].ServerLoginId: \"two\" is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.local ? "_local: " : ": ") + c.yaml);
    fs::remove(root_ / "resources" / "conf" / (std::string(c.program) + "_local.yaml"));
    if (c.local) {
      Write(std::string(c.program) + ".yaml", c.base);
      Write(std::string(c.program) + "_local.yaml", c.yaml);
    } else {
      Write(std::string(c.program) + ".yaml", With(c.base, c.yaml));
    }
    const std::string file = conf + c.program + (c.local ? "_local.yaml" : ".yaml");
    EXPECT_EQ(c.load(), file + ": " + c.error);
  }
  // Numbers may still be small expressions.
  fs::remove(root_ / "resources" / "conf" / "server_pay_local.yaml");
  Write("server_pay.yaml", "Port: 9000+20\n");
  ASSERT_EQ(LoadServerPayConfig(Root()), "");
  EXPECT_EQ(ServerPay.Port, 9020);
}

TEST_F(ConfigTest, ControllerTakesTheAreaButNotTheZoneFromTheEnvironment) {
  Write("server_controller.yaml",
        "HttpLoginServerAddress: http://127.0.0.1:7001\nAuthTokenForHttpLoginServer: t\n"
        "OpsNatsToken: ops-nats-token-444\n");
  ASSERT_EQ(LoadServerControllerConfig(Root(), hooks_), "");
  EXPECT_EQ(fetched_.at(0).idx, -1);
  EXPECT_EQ(ServerController.ServerLoginId, 2);
  EXPECT_EQ(ServerController.NatsUrl, "nats://127.0.0.1:4222");
  EXPECT_EQ(ServerController.TimeZone, "");
  EXPECT_EQ(zone_, "");
  EXPECT_EQ(identity_, "");

  env_->NatsUrl.clear();
  EXPECT_EQ(LoadServerControllerConfig(Root(), hooks_), "ServerController NatsUrl is empty");
  Write("server_controller.yaml", "DBWorkCount: 1\n");
  EXPECT_EQ(LoadServerControllerConfig(Root(), hooks_),
            Root() + "/resources/conf/server_controller.yaml: HttpLoginServerAddress: \"\" is not set");
  Write("server_controller.yaml", "HttpLoginServerAddress: http://127.0.0.1:7001\nTimeZone: Mars/Olympus\n");
  EXPECT_EQ(LoadServerControllerConfig(Root(), hooks_),
            Root() + "/resources/conf/server_controller.yaml: TimeZone: DoTimeUtilInit error Mars/Olympus unknown "
                     "time zone Mars/Olympus");
}

TEST_F(ConfigTest, SettingsLogsHoldNoSecret) {
  Write("server_game.yaml", kGameYaml);
  ASSERT_EQ(LoadGameServerConfig(Root(), hooks_), "");
  Write("server_login.yaml", With(kLoginYaml,
                                 "DBUrl: mongodb://login:db-pass-555@db.test/area3?authSource=admin\n"
                                 "NatsUrl: nats://nats-user:nats-pass-666@127.0.0.1:4222\n"));
  ASSERT_EQ(LoadLoginServerConfig(Root(), true, hooks_), "");
  ServerControllerConfig ctl;
  ctl.OpsNatsToken = "ops-nats-token-444";
  ctl.AuthTokenForHttpLoginServer = "inner-token-777";
  ctl.RedisPassword = "redis-pass-456";
  LogicConfigStc logic;
  logic.SecretPassphrase = "passphrase-888";
  logic.DefaultWechatRobotId = "robot-key-999";
  logic.AlertEndpointUrl = "https://alerts.test/send?key=robot-key-999&x=1";

  const std::string logs[] = {SettingsLogText(GameServer), SettingsLogText(LoginServer),
                              SettingsLogText(ctl), SettingsLogText(logic)};
  const char* secrets[] = {"db-pass-123", "redis-pass-456", "nats-token-789", "client-secret",
                           "action-token", "ops-pass", "wallet-private-key", "inner-token",
                           "0123456789abcdef0123456789abcdef", "point-token-000", "cfg-token-111",
                           "db-pass-555", "nats-pass-666", "ops-nats-token-444", "passphrase-888",
                           "robot-key-999"};
  for (const auto& log : logs) {
    for (const char* s : secrets) EXPECT_THAT(log, Not(HasSubstr(s))) << log;
  }
  EXPECT_THAT(logs[1], HasSubstr(R"("DBUrl":"mongodb://******@db.test/area3?authSource=admin")"));
  EXPECT_THAT(logs[1], HasSubstr(R"("RedisPassword":"******")"));
  EXPECT_THAT(logs[1], HasSubstr(R"("LoginIdx":1)"));
  EXPECT_THAT(logs[0], HasSubstr(R"("ServerGameID":131077)"));
}

TEST(RedactUrlTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {"mongodb://u:p@h1:1,h2:2/db", "mongodb://******@h1:1,h2:2/db"},
      {"mongodb://u:p@ss@h/db", "mongodb://******@h/db"},
      {"nats://tok@127.0.0.1:4222", "nats://******@127.0.0.1:4222"},
      {"https://h/p?a=1&token=t&Password=x#frag", "https://h/p?a=1&token=******&Password=******#frag"},
      {"https://h/p@x", "https://h/p@x"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactUrl(in), want) << in;
}

TEST_F(ConfigTest, RobotIdsChannelsAndProfilingAddress) {
  Write("logic_config.yaml", "DefaultWechatRobotId: d\nWechatRobotIdList:\n"
                             "  - {ServerLoginId: 1, WechatRobotId: one}\n"
                             "  - {ServerLoginId: 1, WechatRobotId: later}\n"
                             "AlertEndpointUrl: https://alerts.test/send\n"
                             "TrustedProxies: [10.0.0.0/8]\n");
  Write("logic_config_local.yaml", "DefaultWechatRobotId: local-default\n");
  ASSERT_EQ(LoadLogicConfig(Root()), "");
  EXPECT_EQ(LogicConfig.GetWechatRobotIdByServerLoginId(1), "one");
  EXPECT_EQ(LogicConfig.GetWechatRobotIdByServerLoginId(9), "local-default");
  EXPECT_EQ(LogicConfig.AlertEndpointUrl, "https://alerts.test/send");
  EXPECT_EQ(LogicConfig.TrustedProxies, std::vector<std::string>{"10.0.0.0/8"});

  Write("channel_cfg.yaml", "channel_list:\n  - channel: line\n    appstore_url: https://store.test/a\n");
  ASSERT_EQ(LoadChannelConfig(Root()), "");
  ASSERT_EQ(ChannelCfg.ChannelList.size(), 1u);
  EXPECT_EQ(ChannelCfg.ChannelList[0].AppStoreUrl, "https://store.test/a");
  fs::remove(root_ / "resources" / "conf" / "channel_cfg.yaml");
  EXPECT_THAT(LoadChannelConfig(Root()), HasSubstr("channel_cfg.yaml"));

  busy_ = {7106};
  EXPECT_EQ(TempGetAddressOfPProfForGameServer(7105, hooks_), "127.0.0.1:7105");
  EXPECT_EQ(TempGetAddressOfPProfForGameServer(7106, hooks_), "");
  dev_ = true;
  EXPECT_EQ(TempGetAddressOfPProfForGameServer(7105, hooks_), "0.0.0.0:7105");
}

// Durations have both bounds: 0 or below turns a check off, and a value too
// large overflows its millisecond form (a session that never expires). A
// refusal names the file that holds the value, the key and the value.
TEST_F(ConfigTest, DurationSettingsTakeTheSampleValuesAndStayWithinBounds) {
  Write("logic_config.yaml", "DefaultWechatRobotId: d\n");
  ASSERT_EQ(LoadLogicConfig(Root()), "");
  EXPECT_EQ(LogicConfig.HeartBeatIntervalSecond, 10);
  EXPECT_EQ(LogicConfig.HeartBeatCount, 3);
  EXPECT_EQ(LogicConfig.SessionExpireTimeSec, 600);
  EXPECT_EQ(LogicConfig.DefaultCrossMsgTimeoutMillisecondShort, 5000);

  const std::string base = Root() + "/resources/conf/logic_config.yaml: ";
  const std::string local = Root() + "/resources/conf/logic_config_local.yaml: ";
  struct Case {
    const char* yaml;
    bool inOverlay;
    std::string want;  // empty: accepted
  } cases[] = {
      {"HeartBeatIntervalSecond: 0\n", false, base + "HeartBeatIntervalSecond: 0 is outside 1 to 3600"},
      {"HeartBeatIntervalSecond: -5\n", false, base + "HeartBeatIntervalSecond: -5 is outside 1 to 3600"},
      {"HeartBeatIntervalSecond: 3601\n", false, base + "HeartBeatIntervalSecond: 3601 is outside 1 to 3600"},
      {"HeartBeatIntervalSecond: 3600\n", false, ""},
      {"HeartBeatCount: 0\n", true, local + "HeartBeatCount: 0 is outside 1 to 100"},
      {"SessionExpireTimeSec: 0\n", false, base + "SessionExpireTimeSec: 0 is outside 1 to 2592000"},
      {"SessionExpireTimeSec: -1\n", true, local + "SessionExpireTimeSec: -1 is outside 1 to 2592000"},
      {"SessionExpireTimeSec: 10000000000000000\n", false,
       base + "SessionExpireTimeSec: 10000000000000000 is outside 1 to 2592000"},
      {"SessionExpireTimeSec: 30*24*3600\n", false, ""},
      {"DefaultCrossMsgTimeoutMillisecondLong: 600001\n", true,
       local + "DefaultCrossMsgTimeoutMillisecondLong: 600001 is outside 0 to 600000"},
      {"DefaultCrossMsgTimeoutMillisecondShort: 0\n", false,
       base + "DefaultCrossMsgTimeoutMillisecondShort: 0 is outside 1 to 600000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    fs::remove(root_ / "resources" / "conf" / "logic_config_local.yaml");
    if (c.inOverlay) {
      Write("logic_config.yaml", "HeartBeatIntervalSecond: 10\nHeartBeatCount: 3\nSessionExpireTimeSec: 600\n"
                                 "DefaultCrossMsgTimeoutMillisecondLong: 30000\n");
      Write("logic_config_local.yaml", c.yaml);
    } else {
      Write("logic_config.yaml", c.yaml);
    }
    EXPECT_EQ(LoadLogicConfig(Root()), c.want);
  }
}

TEST(ConfigPathTest, JoinsUnderResourcesConf) {
  EXPECT_EQ(ConfPath("../", "server_game.yaml"), "../resources/conf/server_game.yaml");
  EXPECT_EQ(ConfPath("C:\\srv", "a.yaml"), "C:/srv/resources/conf/a.yaml");
}

}  // namespace
}  // namespace server_config
