// The area store: one Redis database (0) shared by the programs of an area.
// This is the one place that builds its keys and turns records into stored
// values and back. Open it once at start with DoInit.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server_common_data/common_struct_data.h"
#include "xkit_util/storage_mgr/redis_client.h"
#include "xkit_util/xkit/result.h"

namespace storage_mgr {

using xkit::Result;

using common_struct_data::HttpServerWhiteListData;
using common_struct_data::LoginServerAddressList;
using common_struct_data::SessionData;
using common_struct_data::VersionData;

inline constexpr std::string_view kLoginAddressVersionConfigure = "LoginAddressVersionConfigure";

// Opens the store (area id 0 or a failed PING end the process); later
// calls do nothing.
void DoInit(const std::string& address, const std::string& password, int32_t login_server_id);
// The area-store client; only valid after DoInit.
RedisClient& Client();

std::string KeyOfSession(uint64_t game_uuid);
std::string KeyOfVersion();
std::string KeyOfHttpServerWhiteList();
std::string KeyOfNotice();
std::string KeyOfLoginAddressVersionConfigure(std::string_view version);
std::string KeyOfLoginAddressVersionConfigurePattern();
std::string KeyOfGameRegistrationEnabled(int32_t game_server_id);
std::string KeyOfNonce(std::string_view wallet_address);
std::string KeyOfInviterUser(uint64_t inviter_login_uuid, uint64_t inviter_game_uuid);

// A missing key gives the default and no failure.
Result<std::string> Get(std::string_view key, std::string_view default_value);
// Keeps the key for good.
std::string Set(std::string_view key, std::string_view value);
// Keeps the key for `expiration`; a non-positive one is refused (nothing is
// stored), never taken as "for good". Likewise below for every expiry.
std::string Set(std::string_view key, std::string_view value, std::chrono::milliseconds expiration);
// The number of keys removed; a missing key is no failure.
Result<int64_t> Del(std::string_view key);
// Appends at the tail of the list under the key; the outcome is ignored.
void ListAppend(std::string_view key, std::string_view value);
// Reads and deletes the key in one command, so that two takers never both
// get the value; none when the key was missing.
Result<std::optional<std::string>> GetDel(std::string_view key);
// Stores the value only when the key does not exist; true when this call
// stored it.
Result<bool> SetIfAbsent(std::string_view key, std::string_view value,
                         std::chrono::milliseconds expiration);

// The wallet sign-in nonce: written with the caller's expiry, taken once.
std::string SetNonce(std::string_view wallet_address, std::string_view nonce,
                     std::chrono::milliseconds expiration);
// The stored nonce with its expiry renewed, or `fresh` stored when there is
// none, in one step: a nonce taken meanwhile is never written back.
Result<std::string> KeepOrMakeNonce(std::string_view wallet_address, std::string_view fresh,
                                    std::chrono::milliseconds expiration);
Result<std::optional<std::string>> TakeNonce(std::string_view wallet_address);

Result<std::optional<SessionData>> GetSession(uint64_t game_uuid);
std::string SetSession(const SessionData& session, std::chrono::milliseconds expiration);
Result<int64_t> DelSession(uint64_t game_uuid);

Result<std::optional<VersionData>> GetVersion();
std::string SetVersionInfo(const VersionData& version);

Result<std::optional<HttpServerWhiteListData>> GetHttpServerWhiteListInfo();
std::string SetHttpServerWhiteListInfo(const HttpServerWhiteListData& list);

Result<std::string> GetServerHttpInitialNotice();
std::string SetServerHttpInitialNotice(std::string_view notice);

Result<std::optional<LoginServerAddressList>> GetLoginAddressVersionConfigureByKey(
    std::string_view full_key);
// Version text -> record, for every stored version (empty values skipped).
Result<std::map<std::string, LoginServerAddressList>> GetAllLoginAddressVersionConfigure();
std::string SetLoginAddressVersionConfigure(std::string_view version,
                                            const LoginServerAddressList& list);
Result<int64_t> DelLoginAddressVersionConfigure(std::string_view version);

// True only when the stored text is exactly "true".
Result<bool> GetGameRegistrationEnabled(int32_t game_server_id);
std::string SetGameRegistrationEnabled(int32_t game_server_id, bool enabled);

// A client on another database of a server (login keeps its invitation
// bookkeeping in database 3); with_ping makes a failed PING fatal.
std::unique_ptr<RedisClient> CreateRedisClient(const std::string& address,
                                               const std::string& password, int db,
                                               bool with_ping);

}  // namespace storage_mgr

// The operations connection (database 4) that game and login hold open.
namespace redis_ops_util {

// Builds RedisForOps and pings it; a failed PING is fatal (and returned).
std::string Create(const std::string& address, const std::string& password);
void Close();
// Null before Create and after Close.
storage_mgr::RedisClient* RedisForOps();

}  // namespace redis_ops_util
