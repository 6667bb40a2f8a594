// The environment a game or controller program fetches from its login server
// at start ("/inner/getEnvConfig"): the request and reply records. Their JSON
// form is in env_config_json.h, so holders of a record skip the JSON library.
//
// Several members are credentials (passwords, tokens, private keys): never
// log a whole record or its JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server_config {

struct ReqEnvConfig {
  int32_t GameServerIdx = 0;  // the game server index, or -1 for the controller
};

struct WalletConfigStc {
  std::string Address;
  std::string PrivateKey;
  int32_t Type = 0;
};

struct EnvLoginWhiteListItem {
  std::string Ip;
  std::string Desc;
};

// The login white list as the environment carries it.
struct EnvLoginWhiteList {
  std::vector<EnvLoginWhiteListItem> ItemList;
};

// A multi-language text as JSON: {"Type", "Value", "Params"}.
struct EnvMLString {
  uint32_t Type = 0;
  std::string Value;
  std::vector<EnvMLString> Params;
};

struct GameServerEnv {
  std::string WSBindAddr;
  int32_t ServerStatus = 0;
  EnvMLString DisplayName;
};

struct RspEnvConfig {
  int32_t ServerLoginId = 0;
  std::string TimeZone;
  std::string DBUrl;
  std::string DBName;
  std::string RedisAddress;
  std::string RedisPassword;
  std::string NatsUrl;
  std::string NatsToken;
  std::string LineClientID;
  std::string LineClientSecret;
  std::string ActionLogAddress;
  std::string ActionLogToken;
  std::string OpsRedisAddress;
  std::string OpsRedisPassword;
  std::string LoginServerPublicHttpUrl;
  std::vector<WalletConfigStc> WalletList;
  std::optional<EnvLoginWhiteList> LoginWhiteListInfo;
  std::optional<server_config::GameServerEnv> GameServerEnv;
};

}  // namespace server_config
