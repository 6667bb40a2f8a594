// A game server started as a process for a test: its own working folder with
// the sample resources, settings overlays, the area's stores and bus from
// the test harness, and a stand-in for the login server's environment route.
#pragma once

#include <hiredis/hiredis.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "server_common_data/common_struct_data.h"
#include "server_common_data/uuid_util.h"
#include "tests/game/env_double.h"
#include "tests/game/game_client.h"
#include "tests/support/program_process.h"
#include "tests/support/test_services.h"

namespace gametest {

inline constexpr int32_t kArea = 1;
inline constexpr int32_t kGameIndex = 0;
inline constexpr int32_t kServerGameId = uuid_util::CalcGameServerID(kArea, kGameIndex);
inline constexpr const char* kEnvToken = "env-token-for-tests-0123456789abcdef";

inline uint64_t LoginUuidOf(uint64_t counter) { return uuid_util::CalcLoginUuid(counter, kArea); }
inline uint64_t GameUuidOf(uint64_t counter) {
  return uuid_util::CalcGameUuid(LoginUuidOf(counter), kServerGameId);
}

// One area's stores (a fresh database name per game) and one game process.
class GameServer {
 public:
  struct Settings {
    bool isDev = true;
    int heartBeatIntervalSecond = 10;
    int heartBeatCount = 3;
    int reqPerSecond = 1;
    int reqCountLimit = 1000;
    int64_t userMaxCountLimit = 100000;
    int32_t serverStatus = 0;
    int32_t appVersion = 0;  // the area's client version record
    std::vector<std::string> whiteList;
    std::vector<std::string> args;
    // A bus of the test's own (one it cuts off); the harness's by default.
    const testsvc::NatsInfo* nats = nullptr;
    // Another process's database (a second process for the same server); a fresh one by default.
    std::string dbName;
    // A database of the test's own (one it pauses); the harness's by default.
    std::string dbUrl;
  };

  explicit GameServer(Settings s) : s_(std::move(s)) {
    dir_ = testsvc::MakeTempDir("game-test");
    testsvc::LinkResources(XK_RESOURCES_DIR, dir_);
    wsPort_ = testsvc::FreeLoopbackPort();
    pprofPort_ = testsvc::FreeLoopbackPort();
    dbName_ = s_.dbName.empty() ? testsvc::UniqueDbName() : s_.dbName;
    env_ = std::make_unique<EnvDouble>(kEnvToken, EnvReply());
    WriteConf();
    WriteVersion(s_.appVersion);
  }
  ~GameServer() {
    proc_.reset();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts the program and waits for its launch status.
  bool Start() {
    // The program stops at start without a client version record.
    common_struct_data::VersionData v;
    RedisCommand({"SET", "Area:" + std::to_string(kArea) + ":AppVersionInfo", v.Encode(), "NX"});
    proc_ = std::make_unique<testsvc::ProgramProcess>(testsvc::ProgramOptions{
        XK_GAME_BIN, s_.args, {}, dir_, "game"});
    return proc_->WaitLaunchStatus("success", std::chrono::seconds(90));
  }
  int Stop() { return proc_ ? proc_->Stop(std::chrono::seconds(30)) : -1; }
  testsvc::ProgramProcess& proc() { return *proc_; }
  unsigned short wsPort() const { return static_cast<unsigned short>(wsPort_); }
  const std::string& dbName() const { return dbName_; }
  const std::filesystem::path& dir() const { return dir_; }
  EnvDouble& env() { return *env_; }
  // What the login server's settings route answers from now on.
  void SetStatusInEnv(int32_t status) {
    s_.serverStatus = status;
    env_->SetReply(EnvReply());
  }

  std::unique_ptr<GameClient> Connect() { return std::make_unique<GameClient>(wsPort()); }

  // The session record the login server writes for a selection.
  static void WriteSession(const common_struct_data::SessionData& s) {
    RedisCommand({"SET", "Area:" + std::to_string(kArea) + ":Session:" + std::to_string(s.GameUuid), s.Encode()});
  }
  static common_struct_data::SessionData SessionFor(uint64_t counter, std::string session) {
    common_struct_data::SessionData s;
    s.ServerGameId = kServerGameId;
    s.LoginUuid = LoginUuidOf(counter);
    s.GameUuid = GameUuidOf(counter);
    s.Session = std::move(session);
    s.ChannelId = "test";
    return s;
  }
  static void WriteVersion(int32_t appVersion) {
    common_struct_data::VersionData v;
    v.AppVersion = appVersion;
    v.URL = "https://example.invalid/app";
    RedisCommand({"SET", "Area:" + std::to_string(kArea) + ":AppVersionInfo", v.Encode()});
  }
  static bool RedisCommand(std::vector<std::string> args) {
    const auto& r = testsvc::Redis();
    std::unique_ptr<redisContext, decltype(&redisFree)> c(redisConnect(r.host.c_str(), r.port), &redisFree);
    if (!c || c->err) return false;
    auto run = [&](std::vector<std::string> a) {
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (auto& x : a) {
        argv.push_back(x.data());
        lens.push_back(x.size());
      }
      auto* rep = static_cast<redisReply*>(
          redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
      const bool ok = rep && rep->type != REDIS_REPLY_ERROR;
      if (rep) freeReplyObject(rep);
      return ok;
    };
    return run({"AUTH", r.password}) && run(std::move(args));
  }

 private:
  std::string EnvReply() const {
    const auto& redis = testsvc::Redis();
    const auto& nats = s_.nats != nullptr ? *s_.nats : testsvc::Nats();
    nlohmann::json white = nullptr;
    if (!s_.whiteList.empty()) {
      white = nlohmann::json{{"ItemList", nlohmann::json::array()}};
      for (const auto& ip : s_.whiteList) white["ItemList"].push_back({{"Ip", ip}, {"Desc", "t"}});
    }
    nlohmann::json j = {
        {"ServerLoginId", kArea},
        {"TimeZone", "UTC"},
        {"DBUrl", s_.dbUrl.empty() ? testsvc::Mongo().Uri() : s_.dbUrl},
        {"DBName", dbName_},
        {"RedisAddress", redis.Address()},
        {"RedisPassword", redis.password},
        {"NatsUrl", nats.Url()},
        {"NatsToken", nats.token},
        {"LineClientID", "line-client"},
        {"LineClientSecret", "line-secret"},
        {"ActionLogAddress", ""},
        {"ActionLogToken", ""},
        {"OpsRedisAddress", redis.Address()},
        {"OpsRedisPassword", redis.password},
        {"LoginServerPublicHttpUrl", "http://127.0.0.1:1"},
        {"WalletList", nlohmann::json::array()},
        {"LoginWhiteListInfo", white},
        {"GameServerEnv",
         {{"WSBindAddr", "127.0.0.1:" + std::to_string(wsPort_)},
          {"ServerStatus", s_.serverStatus},
          {"DisplayName", {{"Type", 0}, {"Value", "test"}, {"Params", nullptr}}}}},
    };
    return j.dump();
  }

  void WriteConf() const {
    const auto conf = dir_ / "resources" / "conf";
    std::ofstream(conf / "server_game_local.yaml")
        << "ServerGameIndex: " << kGameIndex << "\n"
        << "HttpLoginServerAddress: " << env_->Address() << "\n"
        << "AuthTokenForHttpLoginServer: " << kEnvToken << "\n"
        << "AddressOfPProf: 127.0.0.1:" << pprofPort_ << "\n"
        << "DBWorkCount: 2\n"
        << "IsDevelopment: " << (s_.isDev ? "true" : "false") << "\n";
    std::ofstream(conf / "logic_config_local.yaml")
        << "HeartBeatIntervalSecond: " << s_.heartBeatIntervalSecond << "\n"
        << "HeartBeatCount: " << s_.heartBeatCount << "\n"
        << "FrequentReqTotalPerSecond: " << s_.reqPerSecond << "\n"
        << "FrequentReqTotalCountLimit: " << s_.reqCountLimit << "\n"
        << "GameServerUserMaxCountLimit: " << s_.userMaxCountLimit << "\n";
  }

  Settings s_;
  std::filesystem::path dir_;
  int wsPort_ = 0;
  int pprofPort_ = 0;
  std::string dbName_;
  std::unique_ptr<EnvDouble> env_;
  std::unique_ptr<testsvc::ProgramProcess> proc_;
};

}  // namespace gametest
