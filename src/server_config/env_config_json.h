// The JSON form of the environment records ("/inner/getEnvConfig").
// Header-only so the HTTP client can decode it without linking the loaders.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include "server_config/env_config_record.h"

namespace server_config {

namespace env_json {
// Members the reply lacks stay empty; a null member reads as empty too.
template <typename T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  // An absent or null member leaves the target as it was, so it reads as empty only if the record
  // was freshly made. A value of the wrong JSON type makes get_to throw. On a non-object, find
  // returns end(), and nothing is read.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
// Overload resolution prefers this more specialised form for optional members. Unlike the plain
// form, it clears the target when the member is absent or null, so an old value never survives.
template <typename T>
void Get(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
  else out.reset();
}
// Writes an absent record as an explicit null, so the key still appears in the text; the optional
// Get turns that null back into an empty optional.
template <typename T>
nlohmann::json OrNull(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace env_json

inline void to_json(nlohmann::json& j, const ReqEnvConfig& r) {
  j = nlohmann::json{{"GameServerIdx", r.GameServerIdx}};
}
// A request without the member keeps index 0, which is a game server's index and not the
// controller's -1.
inline void from_json(const nlohmann::json& j, ReqEnvConfig& r) {
  env_json::Get(j, "GameServerIdx", r.GameServerIdx);
}

inline void to_json(nlohmann::json& j, const WalletConfigStc& w) {
  j = nlohmann::json{{"Address", w.Address}, {"PrivateKey", w.PrivateKey}, {"Type", w.Type}};
}
inline void from_json(const nlohmann::json& j, WalletConfigStc& w) {
  env_json::Get(j, "Address", w.Address);
  env_json::Get(j, "PrivateKey", w.PrivateKey);
  env_json::Get(j, "Type", w.Type);
}

inline void to_json(nlohmann::json& j, const EnvLoginWhiteListItem& i) {
  j = nlohmann::json{{"Ip", i.Ip}, {"Desc", i.Desc}};
}
inline void from_json(const nlohmann::json& j, EnvLoginWhiteListItem& i) {
  env_json::Get(j, "Ip", i.Ip);
  env_json::Get(j, "Desc", i.Desc);
}

inline void to_json(nlohmann::json& j, const EnvLoginWhiteList& l) {
  j = nlohmann::json{{"ItemList", l.ItemList}};
}
// The element type's from_json is found through its namespace when the vector is converted, so
// each item goes through the overload above.
inline void from_json(const nlohmann::json& j, EnvLoginWhiteList& l) {
  env_json::Get(j, "ItemList", l.ItemList);
}

inline void to_json(nlohmann::json& j, const EnvMLString& s) {
  j = nlohmann::json{{"Type", s.Type}, {"Value", s.Value}};
  // A text without params is written with null, not []. Reading skips the null and leaves the
  // vector at its empty default, so the round trip holds.
  j["Params"] = s.Params.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.Params);
}
inline void from_json(const nlohmann::json& j, EnvMLString& s) {
  env_json::Get(j, "Type", s.Type);
  env_json::Get(j, "Value", s.Value);
  // Recurses through this same function for each param and ends at texts that have none.
  env_json::Get(j, "Params", s.Params);
}

inline void to_json(nlohmann::json& j, const GameServerEnv& g) {
  j = nlohmann::json{
      {"WSBindAddr", g.WSBindAddr}, {"ServerStatus", g.ServerStatus}, {"DisplayName", g.DisplayName}};
}
inline void from_json(const nlohmann::json& j, GameServerEnv& g) {
  env_json::Get(j, "WSBindAddr", g.WSBindAddr);
  env_json::Get(j, "ServerStatus", g.ServerStatus);
  env_json::Get(j, "DisplayName", g.DisplayName);
}

// nlohmann's default object keeps keys sorted; ordered_json keeps the order
// of the record, which is what a reader of the wire text expects.
inline nlohmann::ordered_json ToOrderedJson(const RspEnvConfig& r) {
  // An ordered_json object keeps insertion order, so the sequence of these assignments is the key
  // order of the text; moving a line changes the output.
  nlohmann::ordered_json j;
  j["ServerLoginId"] = r.ServerLoginId;
  j["TimeZone"] = r.TimeZone;
  j["DBUrl"] = r.DBUrl;
  j["DBName"] = r.DBName;
  j["RedisAddress"] = r.RedisAddress;
  j["RedisPassword"] = r.RedisPassword;
  j["NatsUrl"] = r.NatsUrl;
  j["NatsToken"] = r.NatsToken;
  j["LineClientID"] = r.LineClientID;
  j["LineClientSecret"] = r.LineClientSecret;
  j["ActionLogAddress"] = r.ActionLogAddress;
  j["ActionLogToken"] = r.ActionLogToken;
  j["OpsRedisAddress"] = r.OpsRedisAddress;
  j["OpsRedisPassword"] = r.OpsRedisPassword;
  j["LoginServerPublicHttpUrl"] = r.LoginServerPublicHttpUrl;
  // The nested to_json overloads fill only the sorted json type, so the value is dumped and parsed
  // again to become an ordered one. Only the top level follows the record's order: inside
  // GameServerEnv the keys come out as DisplayName, ServerStatus, WSBindAddr.
  j["WalletList"] = nlohmann::ordered_json::parse(nlohmann::json(r.WalletList).dump());
  j["LoginWhiteListInfo"] =
      nlohmann::ordered_json::parse(env_json::OrNull(r.LoginWhiteListInfo).dump());
  j["GameServerEnv"] = nlohmann::ordered_json::parse(env_json::OrNull(r.GameServerEnv).dump());
  return j;
}

inline void to_json(nlohmann::json& j, const RspEnvConfig& r) {
  // Goes through ToOrderedJson so that the key list for writing exists once. The result has sorted
  // keys, so a caller who needs the record's order must dump ToOrderedJson itself.
  j = nlohmann::json::parse(ToOrderedJson(r).dump());
}

// Members are looked up by name, so their order in the text does not matter. A new member needs a
// line here and one in ToOrderedJson with the same spelling; if either is forgotten, the member
// silently keeps its default after a round trip.
inline void from_json(const nlohmann::json& j, RspEnvConfig& r) {
  env_json::Get(j, "ServerLoginId", r.ServerLoginId);
  env_json::Get(j, "TimeZone", r.TimeZone);
  env_json::Get(j, "DBUrl", r.DBUrl);
  env_json::Get(j, "DBName", r.DBName);
  env_json::Get(j, "RedisAddress", r.RedisAddress);
  env_json::Get(j, "RedisPassword", r.RedisPassword);
  env_json::Get(j, "NatsUrl", r.NatsUrl);
  env_json::Get(j, "NatsToken", r.NatsToken);
  env_json::Get(j, "LineClientID", r.LineClientID);
  env_json::Get(j, "LineClientSecret", r.LineClientSecret);
  env_json::Get(j, "ActionLogAddress", r.ActionLogAddress);
  env_json::Get(j, "ActionLogToken", r.ActionLogToken);
  env_json::Get(j, "OpsRedisAddress", r.OpsRedisAddress);
  env_json::Get(j, "OpsRedisPassword", r.OpsRedisPassword);
  env_json::Get(j, "LoginServerPublicHttpUrl", r.LoginServerPublicHttpUrl);
  env_json::Get(j, "WalletList", r.WalletList);
  env_json::Get(j, "LoginWhiteListInfo", r.LoginWhiteListInfo);
  env_json::Get(j, "GameServerEnv", r.GameServerEnv);
}

}  // namespace server_config
