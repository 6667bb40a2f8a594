/*
 * Keeps the data of one area in Redis through a single shared client. DoInit has to come first: it
 * fixes the area id and opens the client, and the calls below then use both without a lock of
 * their own. Typed records pass through GetRecord and SetRecord, which turn objects into text and
 * back and rest on the plain Get and Set. A failed command comes back to the caller as error text,
 * while a failed start ends the process. The second namespace holds a separate client on database
 * 4, which can be replaced or closed while running, so a mutex guards its pointer.
 */
#include "xkit_util/storage_mgr/storage_mgr.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "server_kit/xlog.h"

namespace storage_mgr {
namespace {

std::unique_ptr<RedisClient> g_client;
// Goes into the keys. It stays 0 until DoInit, so a key built earlier would begin with "Area:0:".
int32_t g_area_id = 0;
std::once_flag g_once;

// Every command on the area store gets its client here. The dereference relies on Fatal ending the
// process.
RedisClient& C() {
  if (!g_client) xlog::Fatal("storage_mgr used before DoInit");
  return *g_client;
}

// Reads a JSON record: an empty or missing value is no record and no failure.
template <typename T, typename Decoder>
Result<std::optional<T>> GetRecord(std::string_view key, Decoder decode) {
  // There are three outcomes to tell apart: an error, no error with an empty optional (no record),
  // and no error with a record.
  Result<std::optional<T>> out;
  auto text = Get(key, "");
  if (!text.ok()) {
    out.error = text.error;
    return out;
  }
  // Get was given "" as default, so a missing key and a stored empty value meet here, before the
  // decoder could reject empty text.
  if (text.value.empty()) return out;
  auto d = decode(text.value);
  if (!d.ok()) {
    out.error = d.error;
    return out;
  }
  out.value = std::move(d.record);
  return out;
}

// A key meant to expire is never stored without an expiry: a non-positive
// one (an overflowed or unset setting) is refused.
std::string CheckExpiry(std::chrono::milliseconds expiration) {
  if (expiration.count() > 0) return {};
  return fmt::format("expiry must be above 0 ms, got {} ms: nothing stored", expiration.count());
}

// Without an expiry the record is kept for good.
template <typename T>
std::string SetRecord(std::string_view key, const T& record,
                      std::optional<std::chrono::milliseconds> expiration) {
  // Encoding finishes before any command is sent, so a record that cannot be encoded leaves the
  // stored value as it was.
  std::string text;
  try {
    text = record.Encode();
  } catch (const std::exception& e) {
    xlog::Error("encode record for", key, "failed:", e.what());
    return e.what();
  }
  // An expiry that is present but zero or negative still goes to the expiring Set and is refused
  // there; only an absent one means "for good".
  return expiration ? Set(key, text, *expiration) : Set(key, text);
}

}  // namespace

void DoInit(const std::string& address, const std::string& password, int32_t login_server_id) {
  // Only the first call's arguments count. Callers arriving at the same time wait until it has
  // finished, so none of them returns before the client is ready.
  std::call_once(g_once, [&] {
    // Checked before the client is built, so a zero id stops the process without needing a server.
    if (login_server_id == 0) xlog::Fatal("error _loginServerId is 0");
    g_area_id = login_server_id;
    g_client = std::make_unique<RedisClient>(RedisClient::Options{address, password, 0});
    if (auto e = g_client->Ping(); !e.empty()) xlog::Fatal("redis ping", address, e);
  });
}

RedisClient& Client() { return C(); }

std::string KeyOfSession(uint64_t game_uuid) {
  return fmt::format("Area:{}:Session:{}", g_area_id, game_uuid);
}
std::string KeyOfVersion() { return fmt::format("Area:{}:AppVersionInfo", g_area_id); }
std::string KeyOfHttpServerWhiteList() {
  return fmt::format("Area:{}:HttpServerWhiteList", g_area_id);
}
std::string KeyOfNotice() { return fmt::format("Area:{}:InitialNotice", g_area_id); }
std::string KeyOfLoginAddressVersionConfigure(std::string_view version) {
  return fmt::format("Area:{}:{}:{}", g_area_id, kLoginAddressVersionConfigure, version);
}
std::string KeyOfLoginAddressVersionConfigurePattern() {
  return fmt::format("Area:{}:{}:*", g_area_id, kLoginAddressVersionConfigure);
}
std::string KeyOfGameRegistrationEnabled(int32_t game_server_id) {
  // The number after "Area:" is the given game server id here, not the area id of DoInit: 65537
  // gives "Area:65537:GameRegistration".
  return fmt::format("Area:{}:GameRegistration", game_server_id);
}
std::string KeyOfNonce(std::string_view wallet_address) {
  return fmt::format("Area:{}:Nonce:{}", g_area_id, wallet_address);
}
std::string KeyOfInviterUser(uint64_t inviter_login_uuid, uint64_t inviter_game_uuid) {
  return fmt::format("Area:{}:InviterUser:{}:{}", g_area_id, inviter_login_uuid,
                     inviter_game_uuid);
}

Result<std::string> Get(std::string_view key, std::string_view default_value) {
  RedisResult r = C().Command({"GET", key});
  if (!r.ok()) return {std::move(r.reply.str), std::move(r.error)};
  // Only a missing key takes the default; a stored empty string is returned as empty.
  if (r.reply.kind == RedisReply::Kind::Nil) return {std::string(default_value), {}};
  return {std::move(r.reply.str), {}};
}

std::string Set(std::string_view key, std::string_view value) { return C().Command({"SET", key, value}).error; }

std::string Set(std::string_view key, std::string_view value, std::chrono::milliseconds expiration) {
  if (auto e = CheckExpiry(expiration); !e.empty()) return e;
  // The arguments are views, so the text of the number needs a variable that outlives the command.
  // 1500 ms is sent as SET key value PX 1500, which sets value and expiry together and never
  // leaves the key without an expiry.
  const std::string px = std::to_string(expiration.count());
  return C().Command({"SET", key, value, "PX", px}).error;
}

Result<int64_t> Del(std::string_view key) {
  RedisResult r = C().Command({"DEL", key});
  return {r.reply.integer, std::move(r.error)};
}

// Not idempotent: sending RPUSH again after a lost reply could append the value twice.
void ListAppend(std::string_view key, std::string_view value) {
  (void)C().Command({"RPUSH", key, value}, /*idempotent=*/false);
}

// Neither command may be sent twice: a lost reply would turn a taken
// nonce into "missing" or a stored key into "already there".
Result<std::optional<std::string>> GetDel(std::string_view key) {
  RedisResult r = C().Command({"GETDEL", key}, /*idempotent=*/false);
  if (!r.ok()) return {std::nullopt, std::move(r.error)};
  // A missing key is success without a value. A stored empty string differs from it: it comes back
  // as a present, empty text.
  if (r.reply.kind == RedisReply::Kind::Nil) return {};
  return {std::move(r.reply.str), {}};
}

Result<bool> SetIfAbsent(std::string_view key, std::string_view value,
                         std::chrono::milliseconds expiration) {
  if (auto e = CheckExpiry(expiration); !e.empty()) return {false, std::move(e)};
  const std::string px = std::to_string(expiration.count());
  // NX and PX travel in one command, so the key cannot exist without its expiry. After a lost
  // reply the caller gets an error although the key may have been stored; the expiry then limits
  // how long it stays.
  RedisResult r = C().Command({"SET", key, value, "NX", "PX", px}, /*idempotent=*/false);
  if (!r.ok()) return {false, std::move(r.error)};
  return {r.reply.kind == RedisReply::Kind::Status, {}};  // "OK", or nil when present
}

std::string SetNonce(std::string_view wallet_address, std::string_view nonce,
                     std::chrono::milliseconds expiration) {
  return Set(KeyOfNonce(wallet_address), nonce, expiration);
}

Result<std::string> KeepOrMakeNonce(std::string_view wallet_address, std::string_view fresh,
                                    std::chrono::milliseconds expiration) {
  // Redis runs a script as one step, so a GETDEL from TakeNonce falls before or after it, never
  // between its GET and its PEXPIRE or SET. With "n-1" stored and "n-2" as fresh, the reply is
  // "n-1" with a renewed expiry and "n-2" is dropped.
  static constexpr std::string_view kScript = R"(
local v = redis.call('GET', KEYS[1])
if v then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return v
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return ARGV[1])";
  if (auto e = CheckExpiry(expiration); !e.empty()) return {{}, std::move(e)};
  const std::string key = KeyOfNonce(wallet_address);
  const std::string px = std::to_string(expiration.count());
  // The "1" says that one key follows: key becomes KEYS[1], fresh ARGV[1] and px ARGV[2].
  RedisResult r = C().Command({"EVAL", kScript, "1", key, fresh, px});
  if (!r.ok()) return {{}, std::move(r.error)};
  // Both branches of the script return a string, so another kind of reply is reported as a failure
  // instead of being passed on as a nonce.
  if (r.reply.kind != RedisReply::Kind::String) return {{}, "nonce script: unexpected reply"};
  return {std::move(r.reply.str), {}};
}

Result<std::optional<std::string>> TakeNonce(std::string_view wallet_address) {
  return GetDel(KeyOfNonce(wallet_address));
}

Result<std::optional<SessionData>> GetSession(uint64_t game_uuid) {
  return GetRecord<SessionData>(KeyOfSession(game_uuid), common_struct_data::DecodeSessionData);
}
std::string SetSession(const SessionData& session, std::chrono::milliseconds expiration) {
  // The key comes from the GameUuid inside the record, so that field must be set before the call;
  // GetSession and DelSession find the record by the same number.
  return SetRecord(KeyOfSession(session.GameUuid), session, expiration);
}
Result<int64_t> DelSession(uint64_t game_uuid) { return Del(KeyOfSession(game_uuid)); }

Result<std::optional<VersionData>> GetVersion() {
  return GetRecord<VersionData>(KeyOfVersion(), common_struct_data::DecodeVersionData);
}
std::string SetVersionInfo(const VersionData& version) {
  return SetRecord(KeyOfVersion(), version, std::nullopt);
}

Result<std::optional<HttpServerWhiteListData>> GetHttpServerWhiteListInfo() {
  return GetRecord<HttpServerWhiteListData>(KeyOfHttpServerWhiteList(),
                                            common_struct_data::DecodeHttpServerWhiteListData);
}
std::string SetHttpServerWhiteListInfo(const HttpServerWhiteListData& list) {
  return SetRecord(KeyOfHttpServerWhiteList(), list, std::nullopt);
}

Result<std::string> GetServerHttpInitialNotice() {
  auto r = Get(KeyOfNotice(), "");
  // On failure Get hands on the reply's text as the value, and for a Redis error reply that is the
  // error message. Clearing it keeps that message from being shown as a notice.
  if (!r.ok()) r.value.clear();
  return r;
}
std::string SetServerHttpInitialNotice(std::string_view notice) {
  return Set(KeyOfNotice(), notice);
}

Result<std::optional<LoginServerAddressList>> GetLoginAddressVersionConfigureByKey(
    std::string_view full_key) {
  return GetRecord<LoginServerAddressList>(full_key,
                                           common_struct_data::DecodeLoginServerAddressList);
}

Result<std::map<std::string, LoginServerAddressList>> GetAllLoginAddressVersionConfigure() {
  Result<std::map<std::string, LoginServerAddressList>> out;
  const std::string pattern = KeyOfLoginAddressVersionConfigurePattern();
  RedisResult keys = C().Command({"KEYS", pattern});
  if (!keys.ok()) {
    out.error = keys.error;
    return out;
  }
  // The pattern without its final "*" is what each found key starts with. For area 7 it is 36
  // characters long, and cutting them from "Area:7:LoginAddressVersionConfigure:1.0.3" leaves the
  // map key "1.0.3". The view points into pattern, which must outlive the loop.
  const std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - 1);
  for (const auto& k : keys.reply.elements) {
    auto rec = GetLoginAddressVersionConfigureByKey(k.str);
    // One unreadable record fails the whole call, and the map is emptied so that no caller takes a
    // partial list for the full one.
    if (!rec.ok()) {
      out.error = rec.error;
      out.value.clear();
      return out;
    }
    // The value is empty, or the key was deleted between KEYS and this read.
    if (!rec.value) continue;
    out.value[k.str.substr(prefix.size())] = std::move(*rec.value);
  }
  return out;
}

std::string SetLoginAddressVersionConfigure(std::string_view version,
                                            const LoginServerAddressList& list) {
  return SetRecord(KeyOfLoginAddressVersionConfigure(version), list, std::nullopt);
}

Result<int64_t> DelLoginAddressVersionConfigure(std::string_view version) {
  return Del(KeyOfLoginAddressVersionConfigure(version));
}

Result<bool> GetGameRegistrationEnabled(int32_t game_server_id) {
  // A server without a stored flag reads as "false", so registration is off until somebody turns
  // it on.
  auto r = Get(KeyOfGameRegistrationEnabled(game_server_id), "false");
  if (!r.ok()) return {false, std::move(r.error)};
  return {r.value == "true", {}};
}

std::string SetGameRegistrationEnabled(int32_t game_server_id, bool enabled) {
  return Set(KeyOfGameRegistrationEnabled(game_server_id), enabled ? "true" : "false");
}

std::unique_ptr<RedisClient> CreateRedisClient(const std::string& address,
                                               const std::string& password, int db,
                                               bool with_ping) {
  auto c = std::make_unique<RedisClient>(RedisClient::Options{address, password, db});
  // Without the ping nothing here checks the connection, and a wrong address or password shows
  // only in the result of a later command.
  if (with_ping) {
    if (auto e = c->Ping(); !e.empty()) xlog::Fatal("redis ping", address, "db", db, e);
  }
  return c;
}

}  // namespace storage_mgr

namespace redis_ops_util {
namespace {
// Guards the pointer g_ops, not the commands sent through the client, which has its own lock.
std::mutex g_mu;
std::unique_ptr<storage_mgr::RedisClient> g_ops;
}  // namespace

std::string Create(const std::string& address, const std::string& password) {
  auto c = std::make_unique<storage_mgr::RedisClient>(
      storage_mgr::RedisClient::Options{address, password, 4});
  std::string e = c->Ping();
  if (!e.empty()) {
    xlog::Fatal("ops redis ping", address, e);
  }
  // Taken only after the ping, so a slow connection does not hold up RedisForOps. A repeated
  // Create destroys the previous client here.
  std::lock_guard lk(g_mu);
  g_ops = std::move(c);
  return e;
}

void Close() {
  std::lock_guard lk(g_mu);
  g_ops.reset();
}

storage_mgr::RedisClient* RedisForOps() {
  std::lock_guard lk(g_mu);
  // Ownership stays here: the pointer is good until the next Create or Close, and callers must
  // have finished with it by then.
  return g_ops.get();
}

}  // namespace redis_ops_util
