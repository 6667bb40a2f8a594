// Login accounts ("login_users"): the record and its stored keys, lookups,
// the versioned save, login-uuid blocks, game uuids, password digests, the
// creation of accounts and game accounts, and the registration milestone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xkit_util/db_mgr/bson_doc.h"
#include "xkit_util/xkit/result.h"

namespace account {

using xkit::Result;

// Sign-in kinds (E_LoginType).
inline constexpr int32_t kLoginAccount = 0;
inline constexpr int32_t kLoginToken = 1;
inline constexpr int32_t kLoginWallet = 2;
inline constexpr int32_t kLoginLine = 3;

struct CollectionUser_GameData {
  int32_t ServerID = 0;                // "ServerID"
  uint64_t GameServerUserUUID = 0;     // "GameServerUserUUID"
  int64_t RegistMilliTime = 0;         // "RegistTimeMS"
  int64_t LastLoginMilliTime = 0;      // "LastLoginTimeMS"
  int64_t ProhibitEndTime = 0;         // "ProhibitEndTime"

  bool IsProhibit(int64_t nowMs) const;
  bool operator==(const CollectionUser_GameData&) const = default;
};

struct DeviceInfo {
  std::string Imei;
  int64_t CreateTime = 0;
  int64_t LastLoginTime = 0;
  std::string Ip;
  std::string OperatingSystem;
  std::string DeviceName;
  std::string DeviceModel;
  std::string GraphicsDeviceVersion;
  bool operator==(const DeviceInfo&) const = default;
};

struct InviterUserInfoStc {
  uint64_t LoginUuid = 0;  // "LoginUuid"
  uint64_t GameUuid = 0;   // "GameUuid"
  bool operator==(const InviterUserInfoStc&) const = default;
};

struct CollectionUser {
  uint64_t V = 0;
  uint64_t LoginServerUUID = 0;
  std::string ChannelId;
  int32_t CreateLoginType = 0;
  std::string Account;
  // The client's MD5 text as older servers and outside tools stored it; it
  // is replaced by PasswordHash at the next sign-in.
  std::string PasswordMD5;
  // Salted PBKDF2-SHA256 of the client's MD5 text (see HashPassword).
  std::string PasswordHash;
  std::string WalletAddress;
  std::string LineAccount;
  int64_t RegistTimeMS = 0;
  std::string RegistImei;
  std::string RegistIp;
  std::optional<InviterUserInfoStc> InviterUserInfo;
  // The inviter's game server has not yet answered the event of this
  // invitee: it is sent again after a start ("InviteeEventPending"; absent
  // in records written before it: nothing pending).
  bool InviteeEventPending = false;
  int32_t LastServerID = 0;
  int64_t LastLoginMS = 0;  // stored as "LastLoginTimeMS"
  int64_t LastOnlineTimeMS = 0;
  int32_t FirstLoginGameServerId = 0;
  std::vector<CollectionUser_GameData> GameDataList;
  std::vector<DeviceInfo> DeviceInfoList;  // stored as "deviceinfolist"
  int64_t CreateAt = 0;
  int64_t UpdateAt = 0;
  std::string EditorLoginToken;
  int64_t ProhibitEndTime = 0;

  bool IsProhibitLoginUuid(int64_t nowMs) const;
  bool IsProhibitByGameUuid(uint64_t gameUuid, int64_t nowMs) const;
  bool operator==(const CollectionUser&) const = default;
};

// Negative: banned for ever; otherwise banned while now < end.
bool IsProhibitEnd(int64_t endMs, int64_t nowMs);
// The text of a ban until a time (E_1014): the operations language's text of
// the code with "##0##" replaced by the local end time; empty without a text.
std::string ProhibitNoticeText(int64_t endMs);

db_mgr::BsonDoc ToDoc(const CollectionUser& rec);
// Reads a stored account strictly (see db_mgr::FromBsonStrict): empty on
// success, else the failure naming the key (out is then reset).
std::string FromDoc(const bson_t* doc, CollectionUser& out);

// No document: an empty optional and no failure; a database failure, or a
// stored account that cannot be read strictly, is a failure (logged at error
// level, naming the account and the key), never "not found".
Result<std::optional<CollectionUser>> GetLoginUserDataFromDBByLoginUUID(uint64_t loginUuid);
// The failure text of such an unreadable account starts with this.
inline constexpr std::string_view kUnreadableAccount = "stored account unreadable";
Result<std::optional<CollectionUser>> GetLoginUserDataFromDBByAccount(std::string_view account);
Result<std::optional<CollectionUser>> GetLoginUserDataFromDBByAddress(std::string_view address);
Result<std::optional<CollectionUser>> GetLoginUserDataFromDBByLine(std::string_view lineAccount);

// Accounts whose invitee event waits for the game server's answer.
Result<std::vector<CollectionUser>> GetAccountsWithInviteeEventPending();
// Marks the account's invitee event answered (that key alone: the account's
// version is kept, so a sign-in saving it meanwhile is not refused; one that
// writes the mark back only sends the event once more after a start).
std::string ClearInviteeEventPending(uint64_t loginUuid);

enum class SaveStatus {
  kOk,
  kConflict,   // another writer saved first (or the document is gone)
  kDuplicate,  // a unique index refused the write (concurrent first sign-ins)
  kError,      // the database failed
};
struct SaveResult {
  SaveStatus status = SaveStatus::kOk;
  std::string error;
  bool ok() const { return status == SaveStatus::kOk; }
};
// V == 0 inserts the record (by login uuid); otherwise the stored document
// must still carry version V. The record's V rises only when the write took.
SaveResult SaveUserWholeWithVersion(CollectionUser& rec);

// Login uuids from blocks of 100 of the counter "LoginServerUUID".
Result<uint64_t> NextServerLoginUuid();
void ResetUuidBlockForTest();
uint64_t GameUuidOf(uint64_t loginUuid, int32_t gameServerId);

// Password digests: "pbkdf2-sha256$<rounds>$<salt b64>$<digest b64>".
std::string HashPassword(std::string_view md5Text, int32_t iterations);
bool VerifyPasswordHash(std::string_view stored, std::string_view md5Text);
// Constant-time comparison with the old stored form.
bool VerifyLegacyPasswordMd5(std::string_view storedMd5, std::string_view md5Text);
// Checks a presented MD5 text against whichever form the record holds; on a
// match with the old form, moves the record to the new one (the caller's
// save stores it).
bool CheckAndUpgradePassword(CollectionUser& rec, std::string_view md5Text, int32_t iterations);

// New unsaved records. recommendServerId: the first recommended game server.
Result<CollectionUser> CreateUserByAccountAndPasswordMd5(std::string_view account,
                                                         std::string_view passwordMd5,
                                                         int32_t recommendServerId,
                                                         int32_t iterations);
Result<CollectionUser> CreateUserByWallet(std::string_view walletAddress, int32_t loginType,
                                          int32_t recommendServerId);
Result<CollectionUser> CreateUserByLineAccount(std::string_view lineAccount, int32_t loginType,
                                               int32_t recommendServerId);
CollectionUser_GameData& CreateUserInfoForGameServer(CollectionUser& rec, int32_t gameServerId);

// Registration milestone: an operator alert at every 5000th account. The
// number comes from a counter raised once per new account, so checking costs
// one small update instead of a collection scan.
void CheckTotalUserCount();
// At start: seeds the counter from one count of the collection when absent.
std::string SeedTotalUserCount();
inline constexpr std::string_view kUserCountKey = "LoginUserCount";
inline constexpr int64_t kUserCountAlertStep = 5000;

}  // namespace account
