// The loaded settings as logged: field names as keys, secrets masked,
// credentials cut out of addresses.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "server_config/server_config.h"
#include "xkit_util/xkit/redact.h"

namespace server_config {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kMasked = "******";

// A secret shows only whether it is set.
std::string Mask(const std::string& secret) { return secret.empty() ? "" : kMasked; }

Json Wallets(const std::vector<WalletConfigStc>& list) {
  Json arr = Json::array();
  for (const auto& w : list) {
    arr.push_back(Json{{"Address", w.Address}, {"PrivateKey", Mask(w.PrivateKey)}, {"Type", w.Type}});
  }
  return arr;
}

Json MLStringJson(const common_struct_data::MLString& s) {
  Json params = Json::array();
  for (const auto& p : s.Params) params.push_back(MLStringJson(p));
  return Json{{"Type", s.Type}, {"Value", s.Value}, {"Params", params}};
}

// The area's stores, in the order every record lists them.
template <typename T>
void AddAreaStores(Json& j, const T& c) {
  j["ServerLoginId"] = c.ServerLoginId;
  j["DBUrl"] = RedactUrl(c.DBUrl);
  j["DBName"] = c.DBName;
  j["RedisAddress"] = RedactUrl(c.RedisAddress);
  j["RedisPassword"] = Mask(c.RedisPassword);
  j["NatsUrl"] = RedactUrl(c.NatsUrl);
  j["NatsToken"] = Mask(c.NatsToken);
}

}  // namespace

std::string RedactUrl(std::string_view url) { return xkit::RedactUrl(url); }

std::string SettingsLogText(const LogicConfigStc& c) {
  Json robots = Json::array();
  for (const auto& r : c.WechatRobotIdListList) {
    robots.push_back(Json{{"ServerLoginId", r.ServerLoginId}, {"WechatRobotId", Mask(r.WechatRobotId)}});
  }
  Json proxies = c.TrustedProxies;
  Json j{
      {"HeartBeatIntervalSecond", c.HeartBeatIntervalSecond},
      {"HeartBeatCount", c.HeartBeatCount},
      {"OnlineUserCountLimit", c.OnlineUserCountLimit},
      {"GameServerUserMaxCountLimit", c.GameServerUserMaxCountLimit},
      {"SessionExpireTimeSec", c.SessionExpireTimeSec},
      {"FrequentReqTotalPerSecond", c.FrequentReqTotalPerSecond},
      {"FrequentReqTotalCountLimit", c.FrequentReqTotalCountLimit},
      {"MinUserActionLogSyncCount", c.MinUserActionLogSyncCount},
      {"DefaultCrossMsgTimeoutMillisecondLong", c.DefaultCrossMsgTimeoutMillisecondLong},
      {"DefaultCrossMsgTimeoutMillisecondMiddle", c.DefaultCrossMsgTimeoutMillisecondMiddle},
      {"DefaultCrossMsgTimeoutMillisecondShort", c.DefaultCrossMsgTimeoutMillisecondShort},
      {"SecretPassphrase", Mask(c.SecretPassphrase)},
      // Robot ids are the keys of the alert webhook.
      {"DefaultWechatRobotId", Mask(c.DefaultWechatRobotId)},
      {"WechatRobotIdListList", robots},
      {"UserDataCacheMaxCount", c.UserDataCacheMaxCount},
      {"AlertEndpointUrl", RedactUrl(c.AlertEndpointUrl)},
      {"TrustedProxies", proxies},
  };
  return j.dump();
}

std::string SettingsLogText(const GameServerStc& c) {
  Json white = nullptr;
  if (c.LoginWhiteListInfo) {
    Json items = Json::array();
    for (const auto& i : c.LoginWhiteListInfo->ItemList) {
      items.push_back(Json{{"Ip", i.Ip}, {"Desc", i.Desc}});
    }
    white = Json{{"ItemList", items}};
  }
  Json j{
      {"CertFile", c.CertFile},
      {"KeyFile", c.KeyFile},
      {"ProfilePath", c.ProfilePath},
      {"ServerGameIndex", c.ServerGameIndex},
      {"HttpLoginServerAddress", RedactUrl(c.HttpLoginServerAddress)},
      {"AuthTokenForHttpLoginServer", Mask(c.AuthTokenForHttpLoginServer)},
      {"MaxConnNum", c.MaxConnNum},
      {"TimeZone", c.TimeZone},
      {"DBMaxConnNum", c.DBMaxConnNum},
      {"DBWorkCount", c.DBWorkCount},
      {"AddressOfPProf", c.AddressOfPProf},
      {"ConfigOrProtoVersion", c.ConfigOrProtoVersion},
      {"PaymentServiceUrl", RedactUrl(c.PaymentServiceUrl)},
      {"PayItemImageUrl", RedactUrl(c.PayItemImageUrl)},
      {"IsDevelopment", c.IsDevelopment},
      {"IsDebug", c.IsDebug},
  };
  AddAreaStores(j, c);
  j.update(Json{
      {"LineClientID", c.LineClientID},
      {"LineClientSecret", Mask(c.LineClientSecret)},
      {"ActionLogAddress", RedactUrl(c.ActionLogAddress)},
      {"ActionLogToken", Mask(c.ActionLogToken)},
      {"LoginServerPublicHttpUrl", RedactUrl(c.LoginServerPublicHttpUrl)},
      {"OpsRedisAddress", RedactUrl(c.OpsRedisAddress)},
      {"OpsRedisPassword", Mask(c.OpsRedisPassword)},
      {"WalletList", Wallets(c.WalletList)},
      {"LoginWhiteListInfo", white},
      {"WSBindAddr", c.WSBindAddr},
      {"ServerGameDisplayName", MLStringJson(c.ServerGameDisplayName)},
      {"ServerStatus", c.ServerStatus},
      {"ServerGameID", c.ServerGameID},
  });
  return j.dump();
}

std::string SettingsLogText(const LoginServerStc& c) {
  Json j{
      {"CertFile", c.CertFile},
      {"KeyFile", c.KeyFile},
      {"ProfilePath", c.ProfilePath},
      {"DBMaxConnNum", c.DBMaxConnNum},
      {"MaxConnNum", c.MaxConnNum},
      {"TimeZone", c.TimeZone},
      {"IsDevelopment", c.IsDevelopment},
  };
  AddAreaStores(j, c);
  j.update(Json{
      {"LineClientID", c.LineClientID},
      {"LineClientSecret", Mask(c.LineClientSecret)},
      {"LineChannelID", c.LineChannelID},
      {"LineIDTokenIssuer", c.LineIDTokenIssuer},
      {"LineJwksUrl", RedactUrl(c.LineJwksUrl)},
      {"LineJwksFile", c.LineJwksFile},
      {"LoginServerPublicHttpUrl", RedactUrl(c.LoginServerPublicHttpUrl)},
      {"WalletList", Wallets(c.WalletList)},
      {"AuthToken", Mask(c.AuthToken)},
      {"LoginIdx", c.LoginIdx},
      {"ServerLoginHttpPort", c.ServerLoginHttpPort},
      {"ServerLoginTcpPort", c.ServerLoginTcpPort},
      {"ServerLoginWSPort", c.ServerLoginWSPort},
      {"AddressOfPProf", c.AddressOfPProf},
      {"OpsRedisAddress", RedactUrl(c.OpsRedisAddress)},
      {"OpsRedisPassword", Mask(c.OpsRedisPassword)},
      {"ActionLogAddress", RedactUrl(c.ActionLogAddress)},
      {"ActionLogToken", Mask(c.ActionLogToken)},
      {"IsCreateDefaultServer", c.IsCreateDefaultServer},
      {"TempDefaultServerGameWSAddr", c.TempDefaultServerGameWSAddr},
      {"TempDefaultServerGameWSAddrBind", c.TempDefaultServerGameWSAddrBind},
      {"TempDefaultServerGameIndex", c.TempDefaultServerGameIndex},
      {"TempDefaultServerConfigToken", Mask(c.TempDefaultServerConfigToken)},
      {"PointQueryToken", Mask(c.PointQueryToken)},
      {"PasswordHashIterations", c.PasswordHashIterations},
      {"TempDefaultServerGameID", c.TempDefaultServerGameID},
  });
  return j.dump();
}

std::string SettingsLogText(const ServerControllerConfig& c) {
  Json j{
      {"TimeZone", c.TimeZone},
      {"IsDevelopment", c.IsDevelopment},
      {"OpsNatsUrl", RedactUrl(c.OpsNatsUrl)},
      {"OpsNatsToken", Mask(c.OpsNatsToken)},
      {"HttpLoginServerAddress", RedactUrl(c.HttpLoginServerAddress)},
      {"AuthTokenForHttpLoginServer", Mask(c.AuthTokenForHttpLoginServer)},
      {"DBMaxConnNum", c.DBMaxConnNum},
      {"DBWorkCount", c.DBWorkCount},
  };
  AddAreaStores(j, c);
  return j.dump();
}

std::string SettingsLogText(const ServerPayConfig& c) { return Json{{"Port", c.Port}}.dump(); }

}  // namespace server_config
