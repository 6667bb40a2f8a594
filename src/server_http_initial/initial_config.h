// Settings of the initial (bootstrap) server: the "server_http_initial"
// files with their "_local.yaml" overlay. Loading never ends the process by
// itself: start-up turns a failure into a fatal stop, a reload answers it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server_common_data/common_struct_data.h"
#include "server_config/server_config.h"
#include "xkit_util/xkit/result.h"

namespace server_http_initial {

struct ServerHttpInitialCfg {
  std::string TimeZone;
  int32_t ListenPort = 0;
  std::string AddressOfPProf;
  // Default address list, stored on the first start only.
  std::vector<common_struct_data::LoginServerAddressConfigure> ServerList;
  std::vector<std::string> ServerGatewayAddressList;
  int32_t ServerLoginId = 0;
  std::string RedisAddress;
  std::string RedisPassword;  // secret
  std::string NatsUrl;
  std::string NatsToken;  // secret
  bool IsDevelopment = false;
  bool IsIDE = false;
  std::string AuthToken;  // secret
  int32_t TempInitClientAppVersion = 0;
  int32_t LimitClientInitialAppVersion = 0;
  std::string LimitClientInitialAppVersionMsg;
};

// Decodes one YAML document; the parser's error text on failure.
xkit::Result<ServerHttpInitialCfg> DecodeInitialCfg(const std::string& yaml);

// The record as logged: JSON without the password and the tokens.
std::string InitialCfgLogText(const ServerHttpInitialCfg& c);

// The checks every loaded record must pass; the failure text, naming the
// settings file under rootPath that sets the key, the key and the value, or
// empty. Outside development mode (isDev false) a short route token and the
// published sample secrets are refused.
std::string CheckInitialCfg(const ServerHttpInitialCfg& c, bool isDev, const std::string& rootPath);

// Reads the base file and its overlay under rootPath and decodes them; a
// missing or unparsable file is a failure, a missing overlay a warning.
xkit::Result<ServerHttpInitialCfg> ReadInitialCfg(const std::string& rootPath);

// The channel list file read without touching the live list.
xkit::Result<server_config::ChannelCfgStc> ReadChannelCfg(const std::string& rootPath);

}  // namespace server_http_initial
