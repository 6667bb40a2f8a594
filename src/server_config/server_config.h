// Per-program configuration: the records read from the YAML files in
// resources/conf (with their "_local.yaml" overlays), the area environment
// fetched from the login server, and the fixed sizes of gateways and module
// queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_common_data/login_records.h"
#include "server_common_data/ml_string.h"
#include "server_config/env_config_record.h"

namespace net_proto {
class StcLoginWhiteListInfo;
}

namespace server_config {

// Fixed sizes, not read from any file.
constexpr uint32_t LenMsgLen = 4;           // bytes of the TCP length header
constexpr uint32_t MaxMsgLen = 131072;      // largest frame
constexpr int PendingWriteNum = 2000;       // queued outgoing frames per connection
constexpr std::chrono::seconds HTTPTimeout{10};
constexpr bool LittleEndian = true;
constexpr int GoLen = 10000;
constexpr int TimerDispatcherLen = 10000;
constexpr int AsyncCallLen = 10000;
constexpr int ChanRPCLen = 10000;

struct ChannelItemCfgStc {
  std::string Channel;      // "channel"
  std::string AppStoreUrl;  // "appstore_url"
};

struct ChannelCfgStc {
  std::vector<ChannelItemCfgStc> ChannelList;  // "channel_list"
};

struct WechatRobotIdListStc {
  int32_t ServerLoginId = 0;
  std::string WechatRobotId;
};

struct LogicConfigStc {
  // The sample's values where the file lacks them; 0 or below is refused.
  int32_t HeartBeatIntervalSecond = 10;
  int32_t HeartBeatCount = 3;
  int64_t OnlineUserCountLimit = 0;
  int64_t GameServerUserMaxCountLimit = 0;
  int64_t SessionExpireTimeSec = 600;
  int64_t FrequentReqTotalPerSecond = 0;
  int64_t FrequentReqTotalCountLimit = 0;
  int64_t MinUserActionLogSyncCount = 0;
  int64_t DefaultCrossMsgTimeoutMillisecondLong = 0;
  int64_t DefaultCrossMsgTimeoutMillisecondMiddle = 0;
  // The time-out of every bus request of game, controller and initial (their
  // senders refuse 0).
  int64_t DefaultCrossMsgTimeoutMillisecondShort = 5000;
  std::string SecretPassphrase;  // secret
  std::string DefaultWechatRobotId;
  std::vector<WechatRobotIdListStc> WechatRobotIdListList;  // YAML "WechatRobotIdList"
  int64_t UserDataCacheMaxCount = 0;
  // Address operator alerts are posted to (the robot id is appended by the
  // alert sender); empty sends none.
  std::string AlertEndpointUrl;
  // Peers of the HTTP servers whose forwarded client address is believed
  // (addresses or networks); empty: the socket peer is the client.
  std::vector<std::string> TrustedProxies;

  // The robot id of the first entry for the area, else the default one.
  std::string GetWechatRobotIdByServerLoginId(int32_t serverLoginId) const;
};

struct GameServerStc {
  std::string CertFile;
  std::string KeyFile;
  std::string ProfilePath;
  int32_t ServerGameIndex = 0;
  std::string HttpLoginServerAddress;
  std::string AuthTokenForHttpLoginServer;  // secret
  int32_t MaxConnNum = 0;
  std::string TimeZone;
  uint64_t DBMaxConnNum = 0;
  int32_t DBWorkCount = 0;
  std::string AddressOfPProf;
  int32_t ConfigOrProtoVersion = 0;
  std::string PaymentServiceUrl;
  std::string PayItemImageUrl;
  bool IsDevelopment = false;
  bool IsDebug = false;

  // From the environment reply.
  int32_t ServerLoginId = 0;
  std::string DBUrl;
  std::string DBName;
  std::string RedisAddress;
  std::string RedisPassword;  // secret
  std::string NatsUrl;
  std::string NatsToken;  // secret
  std::string LineClientID;
  std::string LineClientSecret;  // secret
  std::string ActionLogAddress;
  std::string ActionLogToken;  // secret
  std::string LoginServerPublicHttpUrl;
  std::string OpsRedisAddress;
  std::string OpsRedisPassword;  // secret
  std::vector<WalletConfigStc> WalletList;
  std::optional<common_struct_data::StcLoginWhiteListInfo> LoginWhiteListInfo;
  std::string WSBindAddr;
  common_struct_data::MLString ServerGameDisplayName;
  int32_t ServerStatus = 0;

  // ServerLoginId * 65536 + ServerGameIndex.
  int32_t ServerGameID = 0;

  // Changes of the status and of the white list told over the bus, counted
  // on the logic thread: a settings re-read asked for before a change must
  // not undo it.
  uint64_t ServerStatusChanges = 0;
  uint64_t LoginWhiteListChanges = 0;

  // A status told over the bus.
  void SetServerStatus(int32_t status);
  // Replaces the white list whole with the items of the wire list, in order
  // (a list told over the bus).
  void SetLoginWhiteListInfo(const net_proto::StcLoginWhiteListInfo& list);
};

struct LoginServerStc {
  std::string CertFile;
  std::string KeyFile;
  std::string ProfilePath;
  uint64_t DBMaxConnNum = 0;
  int32_t MaxConnNum = 0;
  std::string TimeZone;
  bool IsDevelopment = false;
  int32_t ServerLoginId = 0;
  std::string DBUrl;
  std::string DBName;
  std::string RedisAddress;
  std::string RedisPassword;  // secret
  std::string NatsUrl;
  std::string NatsToken;  // secret
  std::string LineClientID;
  std::string LineClientSecret;  // secret
  std::string LineChannelID;
  // The LINE sign-in service's token issuer and signing-key endpoint; the
  // platform's published values when empty.
  std::string LineIDTokenIssuer;
  std::string LineJwksUrl;
  // A key set file in the key endpoint's form that replaces the built-in
  // LINE keys; a relative path is taken from resources/conf. Empty: none.
  std::string LineJwksFile;
  std::string LoginServerPublicHttpUrl;
  std::vector<WalletConfigStc> WalletList;
  std::string AuthToken;  // secret
  int32_t LoginIdx = 0;
  int32_t ServerLoginHttpPort = 0;
  int32_t ServerLoginTcpPort = 0;
  int32_t ServerLoginWSPort = 0;
  std::string AddressOfPProf;
  std::string OpsRedisAddress;
  std::string OpsRedisPassword;  // secret
  std::string ActionLogAddress;
  std::string ActionLogToken;  // secret
  bool IsCreateDefaultServer = false;
  std::string TempDefaultServerGameWSAddr;
  std::string TempDefaultServerGameWSAddrBind;
  int32_t TempDefaultServerGameIndex = 0;
  std::string TempDefaultServerConfigToken;  // secret
  std::string PointQueryToken;               // secret
  // Work factor of the stored password digests (PBKDF2-SHA256 rounds).
  int32_t PasswordHashIterations = 20000;

  // TempDefaultServerGameIndex + ServerLoginId * 65536.
  int32_t TempDefaultServerGameID = 0;
};

struct ServerControllerConfig {
  std::string TimeZone;
  bool IsDevelopment = false;
  std::string OpsNatsUrl;
  std::string OpsNatsToken;  // secret
  std::string HttpLoginServerAddress;
  std::string AuthTokenForHttpLoginServer;  // secret
  uint64_t DBMaxConnNum = 0;
  int32_t DBWorkCount = 0;

  // From the environment reply.
  int32_t ServerLoginId = 0;
  std::string DBUrl;
  std::string DBName;
  std::string RedisAddress;
  std::string RedisPassword;  // secret
  std::string NatsUrl;
  std::string NatsToken;  // secret
};

struct ServerPayConfig {
  int32_t Port = 0;
};

// One per process; filled at start on the main thread. Later writes happen
// only on the game's logic thread (white list, status, display name).
// Defined in server_config.cpp: as inline variables every unit that includes
// this header compiled their construction again.
extern ChannelCfgStc ChannelCfg;
extern LogicConfigStc LogicConfig;
extern LoginServerStc LoginServer;
extern GameServerStc GameServer;
extern ServerControllerConfig ServerController;
extern ServerPayConfig ServerPay;

// Decoding of one YAML document into a record; the parser's error text on
// failure (the record is then unchanged).
std::string DecodeYaml(std::string_view yaml, ChannelCfgStc& out);
std::string DecodeYaml(std::string_view yaml, LogicConfigStc& out);
std::string DecodeYaml(std::string_view yaml, GameServerStc& out);
std::string DecodeYaml(std::string_view yaml, LoginServerStc& out);
std::string DecodeYaml(std::string_view yaml, ServerControllerConfig& out);
std::string DecodeYaml(std::string_view yaml, ServerPayConfig& out);

// The record as logged after loading: JSON with every secret masked and the
// credentials inside addresses removed.
std::string SettingsLogText(const LogicConfigStc& c);
std::string SettingsLogText(const GameServerStc& c);
std::string SettingsLogText(const LoginServerStc& c);
std::string SettingsLogText(const ServerControllerConfig& c);
std::string SettingsLogText(const ServerPayConfig& c);

// "scheme://user:password@host/..." without the user part and with the
// values of secret-looking query parameters masked.
std::string RedactUrl(std::string_view url);

// What loading does to the rest of the process. Tests replace these.
struct StartHooks {
  // The environment fetch at start: ends the process when every try fails.
  // Never after start (a re-read uses the fetch that returns a failure).
  std::function<std::optional<RspEnvConfig>(const std::string& address, const std::string& token,
                                            const ReqEnvConfig& req)>
      fetchEnv;
  std::function<bool(int32_t port)> portInUse;
  std::function<void(bool isDev)> setIsDev;
  std::function<bool()> isDev;
  std::function<void(int32_t serverLoginId)> setServerLoginId;
  // Makes the zone the process's zone; the error text on failure.
  std::function<std::string(const std::string& zone)> loadTimeZone;
  // Robot id and identity text of operator alerts.
  std::function<void(const std::string& robotId, const std::string& identity)> setAlertIdentity;
  std::function<void(const std::string& rootPath)> initDBIndexDef;
};
StartHooks& ProcessHooks();

// Each loader fills its singleton and returns the fatal text that must end
// the start, or the empty text. The DoInit forms log that text at fatal level.
std::string LoadChannelConfig(const std::string& rootPath);
std::string LoadLogicConfig(const std::string& rootPath);
std::string LoadGameServerConfig(const std::string& rootPath, const StartHooks& hooks);
std::string LoadLoginServerConfig(const std::string& rootPath, bool needCheckPort,
                                  const StartHooks& hooks);
std::string LoadServerControllerConfig(const std::string& rootPath, const StartHooks& hooks);
std::string LoadServerPayConfig(const std::string& rootPath);

void TryLoadChannelConfig(const std::string& rootPath);
void DoInitLogicConfig(const std::string& rootPath);
void DoInitGameServerConfig(const std::string& rootPath);
void DoInitLoginServerConfig(const std::string& rootPath, bool needCheckPort);
void DoInitServerControllerConfig(const std::string& rootPath);
void DoInitServerPayConfig(const std::string& rootPath);

// The channel list, the logic settings and the server type's own file.
void DoInit(const std::string& rootPath, int32_t serverType);

// The profiling address of a game server whose file names none: loopback
// outside development mode; empty when the port is taken.
std::string TempGetAddressOfPProfForGameServer(int32_t port);
std::string TempGetAddressOfPProfForGameServer(int32_t port, const StartHooks& hooks);

// True for a secret left at a value of the published sample files; outside
// development mode such a value refuses the start.
bool IsPublishedSample(std::string_view secret);

// Which of a base settings file and its overlay a failure about the
// top-level key belongs to: the overlay when it sets the key.
std::string SettingsFileOf(const std::string& basePath, const std::string& overlayPath,
                           const std::string& key);

// Path of a configuration file under the resource root.
std::string ConfPath(const std::string& rootPath, std::string_view fileName);

}  // namespace server_config
