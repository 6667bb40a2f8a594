// Records that several programs store in Redis as JSON and read back.
// Encoders write the keys in a fixed order (readers in other languages and
// tools compare stored texts); decoders give the record or the decoder's
// error, never a partial record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common_struct_data {

// A decoded record or the reason it could not be decoded.
template <typename T>
struct Decoded {
  std::optional<T> record;
  std::string error;  // empty when record is set
  bool ok() const { return record.has_value(); }
};

// The session of one server selection, written by login, read by game.
struct SessionData {
  int32_t ServerGameId = 0;       // "GSI"
  uint64_t LoginUuid = 0;         // "LU"
  uint64_t GameUuid = 0;          // "GU"
  std::string WalletAddress;      // "addr"
  std::string LineAccount;        // "line"
  std::string Session;            // "Se"
  std::string Imei;               // "Imei"
  std::string CreateAtSec;        // "C"
  std::string ChannelId;          // "CID"
  int32_t FirstEnterGameServerId = 0;  // "FGID"

  SessionData& WithFirstEnterGameServerId(int32_t id) {
    FirstEnterGameServerId = id;
    return *this;
  }
  std::string Encode() const;
  bool operator==(const SessionData&) const = default;
};
Decoded<SessionData> DecodeSessionData(std::string_view json);

// The current client version.
struct VersionData {
  int32_t AppVersion = 0;  // "appVersion"
  std::string URL;         // "url"

  std::string Encode() const;
  bool operator==(const VersionData&) const = default;
};
Decoded<VersionData> DecodeVersionData(std::string_view json);

// The initial server's IP white list.
struct HttpServerWhiteListData {
  int32_t CodeVersion = 0;              // "codeVersion"
  int32_t AppVersion = 0;               // "appVersion"
  std::string URL;                      // "url"
  std::vector<std::string> WhiteIpList;  // "whiteIpList"

  std::string Encode() const;
  bool operator==(const HttpServerWhiteListData&) const = default;
};
Decoded<HttpServerWhiteListData> DecodeHttpServerWhiteListData(std::string_view json);

// One login server address offered to a client version.
struct LoginServerAddressConfigure {
  std::string Address;  // "address"
  std::string Name;     // "name"
  bool operator==(const LoginServerAddressConfigure&) const = default;
};

// Login and gateway addresses of one client version key.
struct LoginServerAddressList {
  std::vector<std::string> ServerGatewayAddressList;  // "serverGatewayAddressList"
  std::vector<LoginServerAddressConfigure> List;      // "list"

  std::string Encode() const;
  bool operator==(const LoginServerAddressList&) const = default;
};
Decoded<LoginServerAddressList> DecodeLoginServerAddressList(std::string_view json);

}  // namespace common_struct_data
