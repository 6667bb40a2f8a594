#include "server_config/server_config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>

#include "cfg/cfg_data.h"
#include "cfg/cfg_text.h"
#include "cs_struct.pb.h"
#include "server_common_data/line_util.h"
#include "server_common_data/server_type.h"
#include "server_common_data/uuid_util.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/wechat_sender/wechat_sender.h"
#include "xkit_util/db_mgr/db_index.h"
#include "xkit_util/http_client/http_client_util.h"
#include "xkit_util/xkit/combine_yaml.h"
#include "xkit_util/xkit/str_to_num.h"
#include "xkit_util/xkit/value_util.h"

namespace server_config {

ChannelCfgStc ChannelCfg;
LogicConfigStc LogicConfig;
LoginServerStc LoginServer;
GameServerStc GameServer;
ServerControllerConfig ServerController;
ServerPayConfig ServerPay;

namespace {

std::string Root(const std::string& rootPath) {
  if (!rootPath.empty()) return rootPath;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The base file with its "_local.yaml" overlay.
std::string ReadWithOverlay(const std::string& rootPath, const std::string& baseName) {
  return xkit::TryCombineYamlByPath(ConfPath(rootPath, baseName + ".yaml"),
                                    ConfPath(rootPath, baseName + "_local.yaml"));
}

// A settings file's failure named by the file it is in: the overlay when it
// sets the top-level key the failure names, else the base file.
std::string InFile(const std::string& rootPath, const std::string& baseName, const std::string& err) {
  const std::string base = ConfPath(rootPath, baseName + ".yaml");
  const std::string overlay = ConfPath(rootPath, baseName + "_local.yaml");
  const std::string key = err.substr(0, err.find_first_of(".[: "));
  return SettingsFileOf(base, overlay, key) + ": " + err;
}

// The port after the first ":" of an address; none when there is no ":".
std::optional<int32_t> PortAfterColon(const std::string& addr) {
  const size_t colon = addr.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return xkit::StrToNum<int32_t>(std::string_view(addr).substr(colon + 1));
}

common_struct_data::MLString FromEnv(const EnvMLString& s) {
  common_struct_data::MLString out{s.Type, s.Value, {}};
  out.Params.reserve(s.Params.size());
  for (const auto& p : s.Params) out.Params.push_back(FromEnv(p));
  return out;
}

// The area id and stores every environment reply carries.
template <typename T>
void CopyAreaStores(T& c, const RspEnvConfig& env) {
  c.ServerLoginId = env.ServerLoginId;
  c.DBUrl = env.DBUrl;
  c.DBName = env.DBName;
  c.RedisAddress = env.RedisAddress;
  c.RedisPassword = env.RedisPassword;
  c.NatsUrl = env.NatsUrl;
  c.NatsToken = env.NatsToken;
}

void SetAlerts(const StartHooks& hooks, int32_t serverLoginId, const std::string& identity) {
  if (hooks.setAlertIdentity) {
    hooks.setAlertIdentity(LogicConfig.GetWechatRobotIdByServerLoginId(serverLoginId), identity);
  }
}

}  // namespace

std::string LogicConfigStc::GetWechatRobotIdByServerLoginId(int32_t serverLoginId) const {
  for (const auto& e : WechatRobotIdListList) {
    if (e.ServerLoginId == serverLoginId) return e.WechatRobotId;
  }
  return DefaultWechatRobotId;
}

void GameServerStc::SetServerStatus(int32_t status) {
  ServerStatus = status;
  ++ServerStatusChanges;
}

void GameServerStc::SetLoginWhiteListInfo(const net_proto::StcLoginWhiteListInfo& list) {
  LoginWhiteListInfo = common_struct_data::StcLoginWhiteListInfo::FromRpcProtoBuf(list);
  ++LoginWhiteListChanges;
}

bool IsPublishedSample(std::string_view secret) {
  // The sample files are public: a secret left at its sample value guards
  // nothing (login's environment route answers every store's secret).
  static constexpr std::string_view kSamples[] = {
      "dev-inner-token-0123456789abcdef0123", "dev-initial-token-0123456789abcdef01",
      "dev-secret-passphrase", "dev-redis-password", "dev-nats-token", "dev-game-config-token"};
  return std::ranges::find(kSamples, secret) != std::end(kSamples);
}

std::string SettingsFileOf(const std::string& basePath, const std::string& overlayPath,
                           const std::string& key) {
  if (key.empty() || !std::filesystem::exists(overlayPath)) return basePath;
  try {
    for (const auto& doc : YAML::LoadAllFromFile(overlayPath)) {
      if (doc.IsMap() && doc[key]) return overlayPath;
    }
  } catch (const std::exception&) {
    // An unreadable overlay fails on its own when it is combined.
  }
  return basePath;
}

std::string ConfPath(const std::string& rootPath, std::string_view fileName) {
  return xkit::CombinePath(Root(rootPath), "resources", "conf", fileName);
}

StartHooks& ProcessHooks() {
  static StartHooks hooks = [] {
    StartHooks h;
    h.fetchEnv = [](const std::string& address, const std::string& token,
                    const ReqEnvConfig& req) -> std::optional<RspEnvConfig> {
      return http_client_util::TryGetEnvConfig(address, token, req);
    };
    h.portInUse = [](int32_t port) { return xkit::CheckIfPortIsInUseForLinux(port); };
    h.setIsDev = [](bool isDev) { env::SetIsDev(isDev); };
    h.isDev = [] { return env::IsDev(); };
    h.setServerLoginId = [](int32_t id) { env::SetServerLoginId(id); };
    h.loadTimeZone = [](const std::string& zone) { return time_util::DoInit(zone); };
    h.initDBIndexDef = [](const std::string& root) { db_mgr::DoInitDBIndexDef(root); };
    h.setAlertIdentity = [](const std::string& robotId, const std::string& identity) {
      wechat_sender::SetWechatRobotId(robotId);
      wechat_sender::SetServerIdentifyInfo(identity);
      wechat_sender::SetAlertEndpointUrl(LogicConfig.AlertEndpointUrl);
      wechat_sender::SetLogWarningFunc([](const std::vector<std::string>& parts) {
        std::string line;
        for (const auto& p : parts) line += (line.empty() ? "" : " ") + p;
        xlog::WarnF("{}", line);
      });
    };
    return h;
  }();
  return hooks;
}

std::string LoadChannelConfig(const std::string& rootPath) {
  const std::string path = ConfPath(rootPath, "channel_cfg.yaml");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return DecodeYaml(ss.str(), ChannelCfg);
}

std::string LoadLogicConfig(const std::string& rootPath) {
  if (auto err = DecodeYaml(ReadWithOverlay(rootPath, "logic_config"), LogicConfig); !err.empty()) {
    return InFile(rootPath, "logic_config", err);
  }
  xlog::InfoF("after  {}", SettingsLogText(LogicConfig));
  return {};
}

std::string LoadGameServerConfig(const std::string& rootPath, const StartHooks& hooks) {
  GameServerStc& c = GameServer;
  if (auto err = DecodeYaml(ReadWithOverlay(rootPath, "server_game"), c); !err.empty()) {
    return InFile(rootPath, "server_game", err);
  }
  if (c.HttpLoginServerAddress.empty()) {
    return InFile(rootPath, "server_game", "HttpLoginServerAddress: \"\" is not set");
  }
  hooks.setIsDev(c.IsDevelopment);

  auto env = hooks.fetchEnv(c.HttpLoginServerAddress, c.AuthTokenForHttpLoginServer,
                            ReqEnvConfig{c.ServerGameIndex});
  if (!env) return "get env config failed";
  // Without its entry the login server does not know this game server.
  if (!env->GameServerEnv) {
    return fmt::format("the login server knows no game server with index {}", c.ServerGameIndex);
  }

  CopyAreaStores(c, *env);
  c.ServerGameID = uuid_util::CalcGameServerID(c.ServerLoginId, c.ServerGameIndex);
  SetAlerts(hooks, c.ServerLoginId, fmt::format("GameServerID: {}", c.ServerGameID));

  const bool zoneFromFile = !c.TimeZone.empty();
  if (c.TimeZone.empty()) c.TimeZone = env->TimeZone;
  if (c.TimeZone.empty()) xlog::Error("time zone is empty");

  c.ActionLogAddress = env->ActionLogAddress;
  c.ActionLogToken = env->ActionLogToken;
  c.OpsRedisAddress = env->OpsRedisAddress;
  c.OpsRedisPassword = env->OpsRedisPassword;
  c.LineClientID = env->LineClientID;
  c.LineClientSecret = env->LineClientSecret;
  c.LoginServerPublicHttpUrl = env->LoginServerPublicHttpUrl;
  c.WalletList = env->WalletList;
  c.LoginWhiteListInfo.reset();
  if (env->LoginWhiteListInfo) {
    common_struct_data::StcLoginWhiteListInfo list;
    for (const auto& i : env->LoginWhiteListInfo->ItemList) list.ItemList.push_back({i.Ip, i.Desc});
    c.LoginWhiteListInfo = std::move(list);
  }
  c.ServerGameDisplayName = FromEnv(env->GameServerEnv->DisplayName);
  c.WSBindAddr = env->GameServerEnv->WSBindAddr;
  c.ServerStatus = env->GameServerEnv->ServerStatus;

  hooks.setServerLoginId(c.ServerLoginId);
  xlog::InfoF("after  {}", SettingsLogText(c));

  if (!c.WSBindAddr.empty()) {
    auto port = PortAfterColon(c.WSBindAddr);
    if (!port) return fmt::format("WSBindAddr {} has no port", c.WSBindAddr);
    if (*port == 0 || hooks.portInUse(*port)) return fmt::format("port {} in use", *port);
  }
  if (auto err = hooks.loadTimeZone(c.TimeZone); !err.empty()) {
    const std::string what = fmt::format("TimeZone: DoTimeUtilInit error {} {}", c.TimeZone, err);
    return zoneFromFile ? InFile(rootPath, "server_game", what) : "the login server's settings: " + what;
  }
  if (auto err = uuid_util::CheckGameServerIndex(c.ServerGameIndex); !err.empty()) {
    return InFile(rootPath, "server_game", "ServerGameIndex: " + err);
  }
  if (c.ActionLogAddress.empty()) xlog::Warn("server game ActionLogAddress not set");
  if (c.LineClientID.empty()) return "LineClientID is empty";
  if (c.LineClientSecret.empty()) return "LineClientSecret is empty";
  if (c.LoginServerPublicHttpUrl.empty()) return "LoginServerPublicHttpUrl is empty";
  return {};
}

std::string LoadLoginServerConfig(const std::string& rootPath, bool needCheckPort,
                                  const StartHooks& hooks) {
  LoginServerStc& c = LoginServer;
  if (auto err = DecodeYaml(ReadWithOverlay(rootPath, "server_login"), c); !err.empty()) {
    return InFile(rootPath, "server_login", err);
  }
  xlog::InfoF("after  {}", SettingsLogText(c));
  // A refusal names the file that sets the key, the key and its value.
  const auto bad = [&rootPath](std::string_view key, const std::string& what) {
    return InFile(rootPath, "server_login", fmt::format("{}: {}", key, what));
  };
  const auto notSet = [&bad](std::string_view key) { return bad(key, "\"\" is not set"); };

  hooks.setIsDev(c.IsDevelopment);
  hooks.setServerLoginId(c.ServerLoginId);

  if (!hooks.isDev() && c.AuthToken.size() < 32) {
    return bad("AuthToken", fmt::format("正式环境 token 长度必须大于 32 {}", c.AuthToken.size()));
  }
  if (!hooks.isDev()) {
    const std::pair<std::string_view, const std::string*> secrets[] = {
        {"AuthToken", &c.AuthToken},
        {"NatsToken", &c.NatsToken},
        {"RedisPassword", &c.RedisPassword},
        {"OpsRedisPassword", &c.OpsRedisPassword},
        {"TempDefaultServerConfigToken", &c.TempDefaultServerConfigToken},
    };
    for (const auto& [key, value] : secrets) {
      if (IsPublishedSample(*value)) {
        return bad(key, "holds a published sample value: set a secret of your own");
      }
    }
    // The passphrase is in the logic settings.
    if (IsPublishedSample(LogicConfig.SecretPassphrase)) {
      return InFile(rootPath, "logic_config",
                    "SecretPassphrase: holds a published sample value: set a secret of your own");
    }
    if (c.PasswordHashIterations <= 0) {
      return bad("PasswordHashIterations", fmt::format("{} must be above 0", c.PasswordHashIterations));
    }
  }
  if (c.LoginIdx == 0) return bad("LoginIdx", "0 is not set");
  if (c.TimeZone.empty()) return notSet("TimeZone");
  if (auto err = hooks.loadTimeZone(c.TimeZone); !err.empty()) {
    return bad("TimeZone", fmt::format("DoTimeUtilInit error {} {}", c.TimeZone, err));
  }
  SetAlerts(hooks, c.ServerLoginId, std::to_string(c.LoginIdx));

  const std::pair<const std::string*, std::string_view> required[] = {
      {&c.OpsRedisAddress, "OpsRedisAddress"},
      {&c.OpsRedisPassword, "OpsRedisPassword"},
      {&c.LineClientID, "LineClientID"},
      {&c.LineClientSecret, "LineClientSecret"},
      {&c.LoginServerPublicHttpUrl, "LoginServerPublicHttpUrl"},
  };
  for (const auto& [value, key] : required) {
    if (value->empty()) return notSet(key);
  }
  while (!c.LoginServerPublicHttpUrl.empty() && c.LoginServerPublicHttpUrl.back() == '/') {
    c.LoginServerPublicHttpUrl.pop_back();
  }
  if (c.IsCreateDefaultServer && c.TempDefaultServerGameIndex != 0) {
    return bad("TempDefaultServerGameIndex",
               fmt::format("{}: default server game index error (must be 0 with IsCreateDefaultServer)",
                           c.TempDefaultServerGameIndex));
  }
  c.TempDefaultServerGameID =
      uuid_util::CalcGameServerID(c.ServerLoginId, c.TempDefaultServerGameIndex);
  if (c.DBName.empty()) return notSet("DBName");
  if (auto err = uuid_util::CheckLoginServerId(c.ServerLoginId); !err.empty()) return bad("ServerLoginId", err);

  if (needCheckPort) {
    if (c.ServerLoginHttpPort == 0 || hooks.portInUse(c.ServerLoginHttpPort)) {
      return bad("ServerLoginHttpPort", fmt::format("http port {} in use", c.ServerLoginHttpPort));
    }
    const std::pair<std::string_view, int32_t> ports[] = {{"ServerLoginTcpPort", c.ServerLoginTcpPort},
                                                          {"ServerLoginWSPort", c.ServerLoginWSPort}};
    for (const auto& [key, port] : ports) {
      if (port != 0 && hooks.portInUse(port)) return bad(key, fmt::format("tcp port {} in use", port));
    }
  }
  if (!c.AddressOfPProf.empty()) {
    auto port = PortAfterColon(c.AddressOfPProf);
    if (!port) return bad("AddressOfPProf", fmt::format("{} has no port", c.AddressOfPProf));
    if (hooks.portInUse(*port)) return bad("AddressOfPProf", fmt::format("ListenPort is in used {}", c.AddressOfPProf));
  }

  line_util::LineSettings line;
  line.ChannelID = c.LineChannelID;
  if (!c.LineIDTokenIssuer.empty()) line.Issuer = c.LineIDTokenIssuer;
  if (!c.LineJwksUrl.empty()) line.JwksUrl = c.LineJwksUrl;
  if (!c.LineJwksFile.empty()) {
    const std::filesystem::path file(c.LineJwksFile);
    const std::string path =
        file.is_absolute() ? file.string() : ConfPath(rootPath, c.LineJwksFile);
    if (auto err = line_util::LoadKeySetFile(path, line.KeySetJwks); !err.empty()) {
      return bad("LineJwksFile", err);
    }
    xlog::InfoF("LINE signing keys from {}", path);
  }
  line_util::SetLineSettings(std::move(line));
  return {};
}

std::string LoadServerControllerConfig(const std::string& rootPath, const StartHooks& hooks) {
  ServerControllerConfig& c = ServerController;
  if (auto err = DecodeYaml(ReadWithOverlay(rootPath, "server_controller"), c); !err.empty()) {
    return InFile(rootPath, "server_controller", err);
  }
  if (c.HttpLoginServerAddress.empty()) {
    return InFile(rootPath, "server_controller", "HttpLoginServerAddress: \"\" is not set");
  }
  hooks.setIsDev(c.IsDevelopment);
  auto env = hooks.fetchEnv(c.HttpLoginServerAddress, c.AuthTokenForHttpLoginServer,
                            ReqEnvConfig{-1});
  if (!env) return "get env config failed";
  CopyAreaStores(c, *env);
  xlog::InfoF("after  {}", SettingsLogText(c));
  if (auto err = hooks.loadTimeZone(c.TimeZone); !err.empty()) {
    return InFile(rootPath, "server_controller",
                  fmt::format("TimeZone: DoTimeUtilInit error {} {}", c.TimeZone, err));
  }
  hooks.setServerLoginId(c.ServerLoginId);
  SetAlerts(hooks, c.ServerLoginId, "");
  if (c.NatsUrl.empty()) return "ServerController NatsUrl is empty";
  return {};
}

std::string LoadServerPayConfig(const std::string& rootPath) {
  if (auto err = DecodeYaml(ReadWithOverlay(rootPath, "server_pay"), ServerPay); !err.empty()) {
    return InFile(rootPath, "server_pay", err);
  }
  xlog::InfoF("after  {}", SettingsLogText(ServerPay));
  return {};
}

namespace {
void FatalIf(const std::string& err) {
  if (!err.empty()) xlog::FatalF("{}", err);
}
}  // namespace

void TryLoadChannelConfig(const std::string& rootPath) { FatalIf(LoadChannelConfig(rootPath)); }
void DoInitLogicConfig(const std::string& rootPath) { FatalIf(LoadLogicConfig(rootPath)); }
void DoInitGameServerConfig(const std::string& rootPath) {
  FatalIf(LoadGameServerConfig(rootPath, ProcessHooks()));
}
void DoInitLoginServerConfig(const std::string& rootPath, bool needCheckPort) {
  FatalIf(LoadLoginServerConfig(rootPath, needCheckPort, ProcessHooks()));
}
void DoInitServerControllerConfig(const std::string& rootPath) {
  FatalIf(LoadServerControllerConfig(rootPath, ProcessHooks()));
}
void DoInitServerPayConfig(const std::string& rootPath) { FatalIf(LoadServerPayConfig(rootPath)); }

void DoInit(const std::string& rootPath, int32_t serverType) {
  using common_struct_data::E_ServerType;
  // Multi-language texts render from the design tables current at the time.
  common_struct_data::SetTextLookup([](std::string_view key, uint32_t language) -> std::string {
    const auto data = cfg::CsvData();
    if (!data || key.empty()) return {};
    return cfg::GetTextByLang(data->Text.GetByIDString(key), language);
  });
  TryLoadChannelConfig(rootPath);
  DoInitLogicConfig(rootPath);
  switch (serverType) {
    case E_ServerType::Login:
      DoInitLoginServerConfig(rootPath, true);
      if (ProcessHooks().initDBIndexDef) ProcessHooks().initDBIndexDef(rootPath);
      break;
    case E_ServerType::Game:
      DoInitGameServerConfig(rootPath);
      break;
    case E_ServerType::HttpInitial:
      break;
    case E_ServerType::Controller:
      DoInitServerControllerConfig(rootPath);
      break;
    case E_ServerType::Pay:
      DoInitServerPayConfig(rootPath);
      break;
    default:
      xlog::Fatal("error server type", serverType);
  }
}

std::string TempGetAddressOfPProfForGameServer(int32_t port) {
  return TempGetAddressOfPProfForGameServer(port, ProcessHooks());
}

std::string TempGetAddressOfPProfForGameServer(int32_t port, const StartHooks& hooks) {
  const char* host = hooks.isDev() ? "0.0.0.0" : "127.0.0.1";
  if (hooks.portInUse(port)) return {};
  return fmt::format("{}:{}", host, port);
}

}  // namespace server_config
