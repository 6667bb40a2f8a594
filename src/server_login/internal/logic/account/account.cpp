/*
 * Keeps the login accounts: it finds them in the database, converts them to and from BSON, creates
 * them, checks their passwords and issues their ids. An account lives as one CollectionUser that
 * is read whole, changed in memory and written back whole by SaveUserWholeWithVersion, whose
 * version number detects a competing writer. The create functions and the password upgrade change
 * memory alone, so their caller has to save afterwards. Ids come from a block of numbers shared by
 * the process under a mutex and refilled from a database counter.
 */
#include "server_login/internal/logic/account/account.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>

#include "cfg/cfg_data.h"
#include "cfg/cfg_text.h"
#include "cfg/error_code.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/random_util/random_util.h"
#include "xkit_util/wechat_sender/wechat_sender.h"
#include "xkit_util/xkit/redact.h"

namespace account {

using db_mgr::BsonDoc;
using db_mgr::BsonReader;
using db_mgr::BsonWriter;

void ToBson(const CollectionUser_GameData& r, BsonWriter& w);
void FromBson(const BsonReader& r, CollectionUser_GameData& out);
void ToBson(const DeviceInfo& r, BsonWriter& w);
void FromBson(const BsonReader& r, DeviceInfo& out);
void ToBson(const InviterUserInfoStc& r, BsonWriter& w);
void FromBson(const BsonReader& r, InviterUserInfoStc& out);
void FromBson(const BsonReader& r, CollectionUser& out);

namespace {

using db_mgr::BsonKey;
using db_mgr::BsonKeys;

// One table drives both Write and Read, so the two directions use the same keys. The key is the
// stored name and may differ from the member, as with "RegistTimeMS" and RegistMilliTime; changing
// a key would orphan the data already stored under it.
constexpr BsonKeys kGameData{
    BsonKey{"ServerID", &CollectionUser_GameData::ServerID},
    BsonKey{"GameServerUserUUID", &CollectionUser_GameData::GameServerUserUUID},
    BsonKey{"RegistTimeMS", &CollectionUser_GameData::RegistMilliTime},
    BsonKey{"LastLoginTimeMS", &CollectionUser_GameData::LastLoginMilliTime},
    BsonKey{"ProhibitEndTime", &CollectionUser_GameData::ProhibitEndTime},
};

constexpr BsonKeys kDeviceInfo{
    BsonKey{"Imei", &DeviceInfo::Imei},
    BsonKey{"CreateTime", &DeviceInfo::CreateTime},
    BsonKey{"LastLoginTime", &DeviceInfo::LastLoginTime},
    BsonKey{"Ip", &DeviceInfo::Ip},
    BsonKey{"OperatingSystem", &DeviceInfo::OperatingSystem},
    BsonKey{"DeviceName", &DeviceInfo::DeviceName},
    BsonKey{"DeviceModel", &DeviceInfo::DeviceModel},
    BsonKey{"GraphicsDeviceVersion", &DeviceInfo::GraphicsDeviceVersion},
};

constexpr BsonKeys kInviter{
    BsonKey{"LoginUuid", &InviterUserInfoStc::LoginUuid},
    BsonKey{"GameUuid", &InviterUserInfoStc::GameUuid},
};

// Login uuid block of this process.
std::mutex g_uuid_mu;
// The next number to hand out and the exclusive end of the block, both guarded by g_uuid_mu. Two
// equal values mean an empty block, so the first call after the start fetches one.
int64_t g_current_uuid = 0;
int64_t g_current_max_uuid = 0;
// One database trip covers 100 new accounts. Numbers left in the block when the process ends are
// skipped, so ids can have gaps.
constexpr int64_t kUuidIncValue = 100;

const std::string& UserColl() { return db_mgr::LoginDB.CollectionName.User; }

// There are three outcomes to tell apart: an error when the query fails or the record cannot be
// read, success with an empty optional when nobody matches, and success with the account. A caller
// that took an error for "not found" could create a second account.
Result<std::optional<CollectionUser>> FindBy(const BsonDoc& filter, std::string_view what,
                                            std::string_view value) {
  Result<std::optional<CollectionUser>> out;
  auto r = login_db::FindOne(UserColl(), filter);
  if (!r.ok()) {
    xlog::Error("GetLoginUserDataFromDB", what, value, r.error);
    out.error = r.error;
    return out;
  }
  if (!r.value) return out;
  // The account is written back whole at the sign-in or selection that
  // reads it: a value read as a default (a ban end as 0) would be stored.
  CollectionUser rec;
  // The strict reader turns a field it cannot read into an error text, and the account is then
  // withheld altogether instead of being returned half filled.
  if (auto err = FromDoc(r.value->get(), rec); !err.empty()) {
    uint64_t loginUuid = 0;  // read leniently, only to name the account
    for (const auto& f : BsonReader(r.value->get())) {
      if (f.Key() == "LoginServerUUID") loginUuid = f.UInt64();
    }
    xlog::Error(kUnreadableAccount, what, value, "loginUuid", loginUuid, err);
    out.error = fmt::format("{}: {}", kUnreadableAccount, err);
    return out;
  }
  out.value = std::move(rec);
  return out;
}

std::string B64(const unsigned char* p, size_t n) {
  // Base64 turns each started group of 3 bytes into 4 characters: a 16-byte salt needs 4 * (18 /
  // 3) = 24, a 32-byte digest 44. EVP_EncodeBlock also writes a closing zero byte, which lands on
  // the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::optional<std::string> UnB64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(3 * s.size() / 4, '\0');
  const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()),
                                  static_cast<int>(s.size()));
  if (len < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. The 24
  // characters of a 16-byte salt decode to 18 bytes, and the two '=' at the end bring that back to
  // 16. Without this the salt would differ from the one hashed and no password would match.
  size_t pad = 0;
  if (s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(len) - pad);
  return out;
}

// Returns the 32 raw bytes of PBKDF2 with HMAC-SHA256, or nullopt when OpenSSL fails, so a failure
// cannot be mistaken for a digest of zeros.
std::optional<std::string> Pbkdf2(std::string_view text, std::string_view salt, int32_t rounds) {
  std::array<unsigned char, 32> dk{};
  if (PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), rounds, EVP_sha256(),
                        static_cast<int>(dk.size()), dk.data()) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(dk.data()), dk.size());
}

// The time CRYPTO_memcmp takes does not depend on where the first difference lies, unlike ==. A
// length mismatch returns at once, since the comparison needs equal sizes.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Fills what the different kinds of account share. Nothing is stored yet, but the id is already
// spent: if a later step fails, it is not handed out again.
Result<CollectionUser> CreateUserBasicInfo(int32_t recommendServerId) {
  Result<CollectionUser> out;
  auto uuid = NextServerLoginUuid();
  if (!uuid.ok()) {
    out.error = uuid.error;
    return out;
  }
  const int64_t now = time_util::Now();
  CollectionUser& u = out.value;
  u.LoginServerUUID = uuid.value;
  u.RegistTimeMS = u.LastLoginMS = u.CreateAt = now;
  u.LastServerID = recommendServerId;
  u.EditorLoginToken = random_util::Default().RandomComplexString(8);
  return out;
}

}  // namespace

void ToBson(const CollectionUser_GameData& r, BsonWriter& w) { kGameData.Write(r, w); }
void FromBson(const BsonReader& r, CollectionUser_GameData& out) { kGameData.Read(r, out); }
void ToBson(const DeviceInfo& r, BsonWriter& w) { kDeviceInfo.Write(r, w); }
void FromBson(const BsonReader& r, DeviceInfo& out) { kDeviceInfo.Read(r, out); }
void ToBson(const InviterUserInfoStc& r, BsonWriter& w) { kInviter.Write(r, w); }
void FromBson(const BsonReader& r, InviterUserInfoStc& out) { kInviter.Read(r, out); }

// True while the ban is in force, despite the name. A negative end means a ban without end; 0
// means none, as the clock is past it. With an end of 5000 the ban holds at 4999 and is over at
// 5000.
bool IsProhibitEnd(int64_t endMs, int64_t nowMs) { return endMs < 0 || nowMs < endMs; }

std::string ProhibitNoticeText(int64_t endMs) {
  std::string text;
  if (auto data = cfg::CsvData()) {
    if (auto item = data->ErrorCode.GetErrorCode(static_cast<uint32_t>(cfg::E_1014)); item) {
      text = cfg::GetTextByLang(item->MsgCfg, static_cast<uint32_t>(cfg::OpsLanguageType));
    }
  }
  const std::string when = time_util::GetYMD_HMS(endMs);
  // Puts the end time in place of each "##0##", which is 5 characters long. The search resumes
  // behind the inserted text, so that text is not scanned again. If the table or the entry is
  // absent, the notice stays empty.
  for (size_t p = text.find("##0##"); p != std::string::npos; p = text.find("##0##", p + when.size())) {
    text.replace(p, 5, when);
  }
  return text;
}

bool CollectionUser_GameData::IsProhibit(int64_t nowMs) const {
  return IsProhibitEnd(ProhibitEndTime, nowMs);
}

bool CollectionUser::IsProhibitLoginUuid(int64_t nowMs) const {
  return IsProhibitEnd(ProhibitEndTime, nowMs);
}

// The first entry with this id decides. An id the account does not have counts as not banned, so
// the result does not prove that the character exists.
bool CollectionUser::IsProhibitByGameUuid(uint64_t gameUuid, int64_t nowMs) const {
  for (const auto& g : GameDataList) {
    if (g.GameServerUserUUID == gameUuid) return g.IsProhibit(nowMs);
  }
  return false;
}

// The keys must match those in FromBson below. A field added on one side alone is lost: the save
// replaces the whole document, so a value that is not read and written again disappears from the
// database.
BsonDoc ToDoc(const CollectionUser& u) {
  BsonDoc doc;
  BsonWriter w = doc.Writer();
  w.Put("V", u.V)
      .Put("LoginServerUUID", u.LoginServerUUID)
      .Put("ChannelId", u.ChannelId)
      .Put("CreateLoginType", u.CreateLoginType)
      .Put("Account", u.Account)
      .Put("PasswordMD5", u.PasswordMD5)
      .Put("PasswordHash", u.PasswordHash)
      .Put("WalletAddress", u.WalletAddress)
      .Put("LineAccount", u.LineAccount)
      .Put("RegistTimeMS", u.RegistTimeMS)
      .Put("RegistImei", u.RegistImei)
      .Put("RegistIp", u.RegistIp);
  if (u.InviterUserInfo) {
    w.Put("InviterUserInfo", *u.InviterUserInfo);
  } else {
    w.Null("InviterUserInfo");
  }
  w.Put("InviteeEventPending", u.InviteeEventPending);
  w.Put("LastServerID", u.LastServerID)
      .Put("LastLoginTimeMS", u.LastLoginMS)
      .Put("LastOnlineTimeMS", u.LastOnlineTimeMS)
      .Put("FirstLoginGameServerId", u.FirstLoginGameServerId)
      .Put("GameDataList", u.GameDataList)
      .Put("deviceinfolist", u.DeviceInfoList)
      .Put("CreateAt", u.CreateAt)
      .Put("UpdateAt", u.UpdateAt)
      .Put("EditorLoginToken", u.EditorLoginToken)
      .Put("ProhibitEndTime", u.ProhibitEndTime);
  return doc;
}

// Starts from a fresh record, so keys absent from an older document keep their defaults and
// nothing of the previous content of u survives. Some keys differ from their members, such as
// "LastLoginTimeMS" for LastLoginMS and "deviceinfolist" for DeviceInfoList.
void FromBson(const BsonReader& r, CollectionUser& u) {
  u = CollectionUser{};
  for (const auto& f : r) {
    const std::string_view k = f.Key();
    if (k == "V") f.Read(u.V);
    else if (k == "LoginServerUUID") f.Read(u.LoginServerUUID);
    else if (k == "ChannelId") f.Read(u.ChannelId);
    else if (k == "CreateLoginType") f.Read(u.CreateLoginType);
    else if (k == "Account") f.Read(u.Account);
    else if (k == "PasswordMD5") f.Read(u.PasswordMD5);
    else if (k == "PasswordHash") f.Read(u.PasswordHash);
    else if (k == "WalletAddress") f.Read(u.WalletAddress);
    else if (k == "LineAccount") f.Read(u.LineAccount);
    else if (k == "RegistTimeMS") f.Read(u.RegistTimeMS);
    else if (k == "RegistImei") f.Read(u.RegistImei);
    else if (k == "RegistIp") f.Read(u.RegistIp);
    else if (k == "InviterUserInfo") {
      if (!f.NullOr(BSON_TYPE_DOCUMENT)) f.Read(u.InviterUserInfo.emplace());
    } else if (k == "InviteeEventPending") f.Read(u.InviteeEventPending);
    else if (k == "LastServerID") f.Read(u.LastServerID);
    else if (k == "LastLoginTimeMS") f.Read(u.LastLoginMS);
    else if (k == "LastOnlineTimeMS") f.Read(u.LastOnlineTimeMS);
    else if (k == "FirstLoginGameServerId") f.Read(u.FirstLoginGameServerId);
    else if (k == "GameDataList") f.Read(u.GameDataList);
    else if (k == "deviceinfolist") f.Read(u.DeviceInfoList);
    else if (k == "CreateAt") f.Read(u.CreateAt);
    else if (k == "UpdateAt") f.Read(u.UpdateAt);
    else if (k == "EditorLoginToken") f.Read(u.EditorLoginToken);
    else if (k == "ProhibitEndTime") f.Read(u.ProhibitEndTime);
  }
}

std::string FromDoc(const bson_t* doc, CollectionUser& out) {
  return db_mgr::FromBsonStrict(BsonReader(doc), out);
}

Result<std::optional<CollectionUser>> GetLoginUserDataFromDBByLoginUUID(uint64_t loginUuid) {
  return FindBy(login_db::FilterU64("LoginServerUUID", loginUuid), "LoginServerUUID",
                std::to_string(loginUuid));
}
Result<std::optional<CollectionUser>> GetLoginUserDataFromDBByAccount(std::string_view account) {
  return FindBy(login_db::Filter("Account", account), "Account", account);
}
Result<std::optional<CollectionUser>> GetLoginUserDataFromDBByAddress(std::string_view address) {
  return FindBy(login_db::Filter("WalletAddress", address), "WalletAddress", address);
}
Result<std::optional<CollectionUser>> GetLoginUserDataFromDBByLine(std::string_view lineAccount) {
  return FindBy(login_db::Filter("LineAccount", lineAccount), "LineAccount", lineAccount);
}

// A failed query fails the call, but one unreadable account is logged and left out so that it does
// not hold up the others. A good result can therefore be shorter than the number of matches.
Result<std::vector<CollectionUser>> GetAccountsWithInviteeEventPending() {
  Result<std::vector<CollectionUser>> out;
  BsonDoc filter;
  filter.Writer().Bool("InviteeEventPending", true);
  auto r = login_db::FindMany(UserColl(), filter);
  if (!r.ok()) {
    out.error = r.error;
    return out;
  }
  for (const auto& d : r.value) {
    CollectionUser rec;
    if (auto err = FromDoc(d.get(), rec); !err.empty()) {
      xlog::Error(kUnreadableAccount, "InviteeEventPending", err);
      continue;
    }
    out.value.push_back(std::move(rec));
  }
  return out;
}

std::string ClearInviteeEventPending(uint64_t loginUuid) {
  BsonDoc update;
  // Sets this one field and leaves V alone, so a whole save in progress elsewhere does not run
  // into a version conflict because of it.
  update.Writer().Doc("$set", [](BsonWriter& w) { w.Bool("InviteeEventPending", false); });
  return login_db::UpdateOne(UserColl(), login_db::FilterU64("LoginServerUUID", loginUuid), update).error;
}

// Writes the account if nobody else has saved it since it was read. With V at 7, the filter asks
// for id and V 7 while the new document carries 8; a second writer that also read 7 then matches
// nothing and gets kConflict. V 0 marks an account not saved before, which is matched by id alone
// and inserted if absent. On failure rec is unchanged.
SaveResult SaveUserWholeWithVersion(CollectionUser& rec) {
  const uint64_t currentV = rec.V;
  xlog::InfoF("SaveUserWhole loginUuid:{} line:{}  address:{} v:{}", rec.LoginServerUUID,
              rec.LineAccount, rec.WalletAddress, currentV);
  CollectionUser next = rec;
  next.V = currentV + 1;
  next.UpdateAt = time_util::Now();
  const BsonDoc doc = ToDoc(next);
  SaveResult out;
  if (currentV != 0) {
    BsonDoc filter;
    filter.Writer().UInt64("LoginServerUUID", rec.LoginServerUUID).UInt64("V", currentV);
    auto r = login_db::ReplaceOne(UserColl(), filter, doc, false);
    if (!r.ok()) {
      // A duplicate key means another document already holds a value that must be unique. It gets
      // its own status and a mere warning, so the caller can tell it from a database failure.
      out.status = r.value.duplicate_key ? SaveStatus::kDuplicate : SaveStatus::kError;
      out.error = r.error;
      if (r.value.duplicate_key) {
        xlog::Warn("SaveUserWhole duplicate key", rec.LoginServerUUID, r.error);
      } else {
        xlog::Error("SaveUserWhole error", rec.LoginServerUUID, r.error);
      }
      return out;
    }
    // No match means that the stored version has moved on or the document is gone. The caller must
    // read the account again before retrying, as this copy is out of date.
    if (r.value.matched == 0) {
      xlog::Warn("SaveUserWhole version conflict loginUuid:", rec.LoginServerUUID, "v:", currentV);
      out.status = SaveStatus::kConflict;
      out.error = "version conflict";
      return out;
    }
  } else {
    auto r = login_db::ReplaceOne(UserColl(), login_db::FilterU64("LoginServerUUID", rec.LoginServerUUID),
                                  doc, true);
    if (!r.ok()) {
      out.status = r.value.duplicate_key ? SaveStatus::kDuplicate : SaveStatus::kError;
      out.error = r.error;
      if (r.value.duplicate_key) {
        xlog::Warn("SaveUser duplicate key", rec.LoginServerUUID, r.error);
      } else {
        xlog::Error("SaveUser error", r.error);
      }
      return out;
    }
  }
  // The caller's copy takes over the stored version, so it can be saved again. With the old number
  // its next save would conflict with this one.
  rec.V = next.V;
  rec.UpdateAt = next.UpdateAt;
  return out;
}

// Issues an id made of a running number and the area in the low 6 bits. If the counter returns
// 100, the block runs from 0 to 99; number 0 in area 3 gives (0 + 1) * 64 + 3 = 67. The area must
// stay below 64, or it would spill into the running number. The lock is held during the database
// call, so other callers wait for the new block instead of fetching their own.
Result<uint64_t> NextServerLoginUuid() {
  Result<uint64_t> out;
  std::lock_guard lk(g_uuid_mu);
  if (g_current_uuid >= g_current_max_uuid) {
    auto s = db_mgr::NextSeq(db_mgr::LoginDB.DBName, db_mgr::LoginDB.CollectionName.Counters,
                             "LoginServerUUID", kUuidIncValue);
    if (!s.ok()) {
      xlog::Error("NextServerLoginUuid", s.error);
      out.error = s.error;
      return out;
    }
    g_current_max_uuid = s.value;
    g_current_uuid = s.value - kUuidIncValue;
    xlog::Info("NextServerLoginUuid", s.value);
  }
  const int64_t c = g_current_uuid++;
  const int32_t area = env::GetServerLoginId();
  if (area == 0) xlog::Fatal("server_login id not initialized");
  out.value = (static_cast<uint64_t>(c) + 1) * 64 + static_cast<uint64_t>(area);
  return out;
}

void ResetUuidBlockForTest() {
  std::lock_guard lk(g_uuid_mu);
  g_current_uuid = g_current_max_uuid = 0;
}

// Drops the 6 area bits of the login id and makes room for 22 bits of server id. Login id 67 on
// server 5 gives (1 << 22) + 5 = 4194309. A server id of 2^22 or more would run into the account
// part.
uint64_t GameUuidOf(uint64_t loginUuid, int32_t gameServerId) {
  return ((loginUuid >> 6) << 22) + static_cast<uint32_t>(gameServerId);
}

// The result has the form "pbkdf2-sha256$rounds$salt$digest", with salt and digest in base64. The
// input is the MD5 text of the password, not the password itself. A fresh random salt makes equal
// passwords give different results. An empty string means failure and must not be stored as a
// digest.
std::string HashPassword(std::string_view md5Text, int32_t iterations) {
  if (iterations < 1) iterations = 1;
  std::array<unsigned char, 16> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
  const std::string saltText(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto dk = Pbkdf2(md5Text, saltText, iterations);
  if (!dk) return {};
  return fmt::format("pbkdf2-sha256${}${}${}", iterations, B64(salt.data(), salt.size()),
                     B64(reinterpret_cast<const unsigned char*>(dk->data()), dk->size()));
}

// Rounds and salt are taken from the stored text, so digests made with an earlier round count
// still verify after the setting changes. Text of any other form gives false.
bool VerifyPasswordHash(std::string_view stored, std::string_view md5Text) {
  constexpr std::string_view kPrefix = "pbkdf2-sha256$";
  if (stored.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = stored.substr(kPrefix.size());
  const auto p1 = rest.find('$');
  if (p1 == std::string_view::npos) return false;
  const auto p2 = rest.find('$', p1 + 1);
  if (p2 == std::string_view::npos) return false;
  int32_t rounds = 0;
  for (char c : rest.substr(0, p1)) {
    // The limit is tested before the multiplication: at most 100,000,000 * 10 + 9 = 1,000,000,009
    // can result, which fits in int32_t. An empty number leaves rounds at 0 and is refused below.
    if (c < '0' || c > '9' || rounds > 100'000'000) return false;
    rounds = rounds * 10 + (c - '0');
  }
  if (rounds < 1) return false;
  auto salt = UnB64(rest.substr(p1 + 1, p2 - p1 - 1));
  auto want = UnB64(rest.substr(p2 + 1));
  if (!salt || !want) return false;
  auto got = Pbkdf2(md5Text, *salt, rounds);
  return got && ConstantTimeEqual(*got, *want);
}

bool VerifyLegacyPasswordMd5(std::string_view storedMd5, std::string_view md5Text) {
  // An account without an MD5 value must fail here, since an empty stored text would otherwise
  // equal an empty input.
  return !storedMd5.empty() && ConstantTimeEqual(storedMd5, md5Text);
}

// While an MD5 value is present it alone decides, and a match replaces it with the stronger digest
// in rec. The caller has to save rec for the change to last.
bool CheckAndUpgradePassword(CollectionUser& rec, std::string_view md5Text, int32_t iterations) {
  if (!rec.PasswordMD5.empty()) {
    if (!VerifyLegacyPasswordMd5(rec.PasswordMD5, md5Text)) return false;
    std::string hash = HashPassword(md5Text, iterations);
    // If hashing fails, the MD5 value stays and the sign-in still succeeds; clearing it would
    // leave the account with no password to check. The next sign-in tries again.
    if (!hash.empty()) {
      rec.PasswordHash = std::move(hash);
      rec.PasswordMD5.clear();
    }
    return true;
  }
  return VerifyPasswordHash(rec.PasswordHash, md5Text);
}

Result<CollectionUser> CreateUserByAccountAndPasswordMd5(std::string_view account,
                                                         std::string_view passwordMd5,
                                                         int32_t recommendServerId,
                                                         int32_t iterations) {
  auto out = CreateUserBasicInfo(recommendServerId);
  if (!out.ok()) return out;
  out.value.CreateLoginType = kLoginAccount;
  out.value.Account = std::string(account);
  out.value.PasswordHash = HashPassword(passwordMd5, iterations);
  // The error is set while the value stays filled, so callers must test ok() before they save the
  // account.
  if (out.value.PasswordHash.empty()) out.error = "password digest failed";
  xlog::Info("createUserByAccountAndPasswordMd5", out.value.LoginServerUUID, xkit::EscapeForLog(account, 64));
  return out;
}

// No password field is set, so CheckAndUpgradePassword returns false for such an account. The
// login type comes from the caller, unlike the fixed kLoginAccount above.
Result<CollectionUser> CreateUserByWallet(std::string_view walletAddress, int32_t loginType,
                                          int32_t recommendServerId) {
  auto out = CreateUserBasicInfo(recommendServerId);
  if (!out.ok()) return out;
  out.value.CreateLoginType = loginType;
  out.value.WalletAddress = std::string(walletAddress);
  xlog::InfoF("CreateUserByWallet loginUuid: {}, ethAddress: {}", out.value.LoginServerUUID,
              walletAddress);
  return out;
}

Result<CollectionUser> CreateUserByLineAccount(std::string_view lineAccount, int32_t loginType,
                                               int32_t recommendServerId) {
  auto out = CreateUserBasicInfo(recommendServerId);
  if (!out.ok()) return out;
  out.value.CreateLoginType = loginType;
  out.value.LineAccount = std::string(lineAccount);
  xlog::InfoF("CreateUserByLineAccount loginUuid: {}, lineAccount: {}", out.value.LoginServerUUID,
              lineAccount);
  return out;
}

// Appends without looking for an existing entry, so the caller must first make sure that the
// server is not in the list. The returned reference points into the vector and is invalid once
// another entry is added.
CollectionUser_GameData& CreateUserInfoForGameServer(CollectionUser& rec, int32_t gameServerId) {
  xlog::Info("login new game server", rec.LoginServerUUID, xkit::EscapeForLog(rec.Account, 64), gameServerId);
  CollectionUser_GameData g;
  g.ServerID = gameServerId;
  g.RegistMilliTime = time_util::Now();
  g.GameServerUserUUID = GameUuidOf(rec.LoginServerUUID, gameServerId);
  rec.GameDataList.push_back(g);
  return rec.GameDataList.back();
}

// Adds 1 to the stored count as well as checking it, so it belongs once at each new account. The
// counter gives concurrent callers different values, so a multiple of the step is noticed by one
// of them. A failure is logged and does not disturb the sign-up.
void CheckTotalUserCount() {
  auto n = db_mgr::NextSeq(db_mgr::LoginDB.DBName, db_mgr::LoginDB.CollectionName.Counters,
                           kUserCountKey, 1);
  if (!n.ok()) {
    xlog::Error("CheckTotalUserCount", n.error);
    return;
  }
  if (n.value > 0 && n.value % kUserCountAlertStep == 0) {
    wechat_sender::NotifyFromSite("login.userCount", fmt::format("Login 服注册人数达到：{}", n.value));
  }
}

// Gives the counter its starting value from the accounts already stored. Once the counter exists
// it is left alone, so repeated starts do not reset it. Returns the failure text, or an empty
// string.
std::string SeedTotalUserCount() {
  const std::string& counters = db_mgr::LoginDB.CollectionName.Counters;
  auto existing = login_db::FindOne(counters, login_db::Filter("_id", kUserCountKey));
  if (!existing.ok()) return existing.error;
  if (existing.value) return {};
  auto count = login_db::Count(UserColl(), BsonDoc());
  if (!count.ok()) return count.error;
  BsonDoc doc;
  const int64_t now = time_util::Now();
  doc.Writer()
      .Text("_id", kUserCountKey)
      .Int64("Seq", count.value)
      .Int64("CreateAt", now)
      .Int64("UpdateAt", now);
  auto r = login_db::InsertOne(counters, doc);
  // Another login server of the area seeded it first: fine.
  if (!r.ok() && !r.value.duplicate_key) return r.error;
  xlog::Info("SeedTotalUserCount", count.value);
  return {};
}

}  // namespace account
