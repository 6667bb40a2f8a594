// The stored record of one player on this game server ("game_users", one
// document per GameUUID) with one sub-record per manager.
//
// Records are value types: copying one copies every stored field and starts
// the in-memory-only fields (NotStored) at zero, so DeepCopy() is a copy.
// A sub-record that may be missing is a std::optional (stored as null);
// lists are always present (an absent one reads as empty).
// Each manager changes only its own sub-record, on the logic thread.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfg/cfg_entry.h"
#include "server_common_data/login_records.h"
#include "server_common_data/reward_data.h"
#include "server_game/logic/struct_data/cache_data_mgr.h"
#include "server_game/logic/struct_data/record_keys.h"
#include "xkit_util/db_mgr/bson_doc.h"
#include "xkit_util/xkit/result.h"

namespace cfg {
struct CatEntry;
struct ItemEntry;
struct MapEntry;
struct MapBuildingEntry;
struct TaskSpecialEntry;
}  // namespace cfg

namespace struct_data {

// Stored-content equality: in-memory-only fields never make records differ.
template <typename T>
bool operator==(const NotStored<T>&, const NotStored<T>&) {
  return true;
}

struct UserIsNewInfo {
  bool IsSetNameFreeUsed = false;  // "IsSetNameFreeUsed"
  bool operator==(const UserIsNewInfo&) const = default;
};

// The last uuid handed out per kind of owned object; a new object takes +1.
struct UserUuidInfo {
  uint64_t CurCatUuid = 0;        // "Cat"
  uint64_t CurShipUuid = 0;       // "Ship"
  uint64_t CurMailUuid = 0;       // "Mail"
  uint64_t CurMedalUuid = 0;      // "Medal"
  uint64_t CurEventUuid = 0;      // "Event"
  uint64_t CurResPackage = 0;     // "ResPackage"
  uint64_t CurDragonUuid = 0;     // "Dragon"
  uint64_t CurVoyageLogUuid = 0;  // "VoyageLog"
  bool operator==(const UserUuidInfo&) const = default;
};

struct UserBasicDataContainer {
  std::string Name;
  uint32_t Level = 0;
  int64_t Exp = 0;
  int64_t LastLoginTime = 0;
  int64_t LastOnlineTime = 0;
  uint32_t InitCatId = 0;  // also the avatar id of the player card
  std::optional<UserIsNewInfo> IsNewInfo;
  std::optional<UserUuidInfo> UuidInfo;
  int64_t UnBannedTime = 0;  // "BannedTime": banned while not earlier than now
  int32_t BannedLevel = 0;
  int32_t BannedTotalCount = 0;
  bool Booked = false;
  bool IsLineDiscountRewardGot = false;
  bool operator==(const UserBasicDataContainer&) const = default;
};

struct SettingDataContainer {
  uint32_t Language = 0;      // "A"
  uint32_t PushSetting = 0;   // "B"
  int32_t DBVersion = 0;      // "C"
  bool IsPushBattleLog = false;  // "N"
  bool operator==(const SettingDataContainer&) const = default;
};

// What a sign-in without device data stores in every device field; it
// names no device, so nothing is looked up for it.
inline constexpr std::string_view kNoDeviceText = "unknown";
// Client-sent device text is cut to this many bytes before it is stored:
// it is kept in the last device and in each of the login records, and
// rewritten at every save.
inline constexpr size_t kMaxDeviceFieldBytes = 256;

struct DeviceData {
  std::string Imei;
  std::string OS;
  std::string DeviceName;
  std::string DeviceModel;
  std::string Graphics;
  int32_t Score = 0;
  bool operator==(const DeviceData&) const = default;
};

struct DeviceDataContainer {
  std::optional<DeviceData> Device;
  int64_t LastRefreshLoginImeiZeroTime = 0;  // "G": midnight of the last device-record refresh
  std::string LastRefreshLoginImeiInfo;      // "H": the IMEI refreshed then
  bool operator==(const DeviceDataContainer&) const = default;
};

struct RecordLoginData {
  std::optional<struct_data::DeviceData> DeviceData;
  std::string IP;
  int64_t LoginTime = 0;
  bool operator==(const RecordLoginData&) const = default;
};

struct RecordDataContainer {
  static constexpr size_t kMaxOnlineDays = 90;
  static constexpr size_t kMaxLoginRecords = 30;

  int32_t DBVersion = 0;              // "A"
  std::string FirstLoginIP;           // "FIP"
  std::string FirstLoginCountryCode;  // "FCountryCode"
  NotStored<int64_t> TempLastCalcTotalOnlineTime;  // online time counted up to here
  NotStored<int64_t> OnlineTimeCurrentLogin;       // ms in the current session
  int64_t TotalOnlineTime = 0;        // "L", ms
  int64_t LastOfflineTime = 0;        // "M"; 0 while online
  int64_t TodayOnlineTime = 0;        // "p", ms on the day of TodayTimeZoneZeroTime
  int64_t TodayTimeZoneZeroTime = 0;  // "q"
  std::vector<int64_t> OnlineDayRecord;  // midnights, newest first, at most 90
  std::vector<RecordLoginData> LoginRecord;  // newest first, at most 30
  std::optional<std::map<std::string, std::string>> CustomMap;  // created empty for a new player
  int32_t TotalErrorCount = 0;
  int32_t FrequentErrorCount = 0;
  NotStored<int32_t> CurrentError505Count;
  NotStored<int32_t> CurrentErrorCount;
  NotStored<int32_t> SyncFleetPositionContinuousErrorCount;
  int32_t SyncFleetPositionContinuousErrorTotalCount = 0;  // "SyncErrorTotalCount"
  std::vector<uint64_t> InviteeLoginUuidList;

  // FirstLoginIP and its country code (geo lookup).
  void SetFirstLoginIpAddr(const std::string& ip);
  bool operator==(const RecordDataContainer&) const = default;
};

struct UserMixedDataContainer {
  // A hash of the session text of the latest sign-in, never the text itself:
  // nothing reads it back, and a stored session must not be usable.
  std::string Session;
  std::string Nonce;
  int64_t NonceExpireAt = 0;  // real clock, ms
  std::string NonceWalletAddress;

  static constexpr int64_t kNonceLifeMs = 600000;

  void SetSession(std::string_view session);
  // "" once the nonce has expired (real clock).
  std::string GetNonce() const;
  void SetNonce(std::string nonce, std::string walletAddress);
  bool operator==(const UserMixedDataContainer&) const = default;
};

// A hex SHA-256 of a session text, as kept in Mix.Session.
std::string HashSession(std::string_view session);

struct ItemData {
  uint32_t Id = 0;
  int64_t Count = 0;
  bool IsNew = false;
  NotStored<cfg::EntryHolder<cfg::ItemEntry>> Entry;

  cfg::EntryPtr<cfg::ItemEntry> GetConfig();
  bool operator==(const ItemData&) const = default;
};

struct ItemAutoRecoverInfo {
  int64_t DiceNextRecoverTime = 0;
  bool operator==(const ItemAutoRecoverInfo&) const = default;
};

struct ItemDataContainer {
  std::vector<ItemData> ItemList;  // "List"
  std::optional<ItemAutoRecoverInfo> AutoRecoverInfo;
  bool operator==(const ItemDataContainer&) const = default;
};

struct UserCatData {
  uint64_t UUID = 0;
  uint32_t ConfigId = 0;
  std::string TokenId;
  int32_t RarityOnChain = 0;  // "Rarity"
  int32_t GradeOnChain = 0;   // "Grade"
  int32_t LevelOnChain = 0;   // "Level"
  uint64_t Seed = 0;
  bool IsNew = false;
  uint32_t DebugFrom = 0;  // grant source (FromType)
  int32_t CatFromType = 0;
  NotStored<cfg::EntryHolder<cfg::CatEntry>> Entry;

  cfg::EntryPtr<cfg::CatEntry> GetConfig();
  bool operator==(const UserCatData&) const = default;
};

struct CatIdleInfo {
  int64_t LastGotTime = 0;
  int64_t LastAddTime = 0;
  int64_t GoldCount = 0;
  bool operator==(const CatIdleInfo&) const = default;
};

struct CatManualContainer {
  std::map<uint32_t, int32_t> ManualIdToLevel;
  bool operator==(const CatManualContainer&) const = default;
};

struct CatDataContainer {
  uint64_t SelectedCatUuid = 0;
  std::vector<UserCatData> CatList;  // "List"
  std::optional<CatIdleInfo> IdleInfo;
  std::optional<CatManualContainer> ManualInfo;
  bool operator==(const CatDataContainer&) const = default;
};
// No cats, idle times at now, an empty collection.
CatDataContainer NewCatContainer(int64_t now);

struct RewardNoticeDataContainer {
  std::vector<common_struct_data::RewardNoticeData> RewardNoticeList;
  void Clear() { RewardNoticeList.clear(); }
  bool operator==(const RewardNoticeDataContainer&) const = default;
};

struct GridDataInfo {
  int32_t EventStatus = 0;  // E_MapGridEvent
  void Reset() { EventStatus = 0; }
  bool operator==(const GridDataInfo&) const = default;
};

struct MapBuildingData {
  uint32_t ID = 0;  // row of the building table
  NotStored<cfg::EntryHolder<cfg::MapBuildingEntry>> Entry;

  cfg::EntryPtr<cfg::MapBuildingEntry> GetConfig();
  bool operator==(const MapBuildingData&) const = default;
};

struct MapBuildingDataContainer {
  std::vector<MapBuildingData> BuildingList;
  bool operator==(const MapBuildingDataContainer&) const = default;
};

struct MapDataContainer {
  uint32_t CurrentMapId = 0;
  int32_t CurrentIdx = 0;
  std::optional<GridDataInfo> CurrentGrid;
  std::optional<MapBuildingDataContainer> BuildingContainer;
  NotStored<cfg::EntryHolder<cfg::MapEntry>> Entry;

  cfg::EntryPtr<cfg::MapEntry> GetConfig();
  bool operator==(const MapDataContainer&) const = default;
};

struct PayHistoryItem {
  bson_oid_t PayDocObjectID{};  // "id"
  int64_t CreateAt = 0;         // "C", real clock ms
  bool operator==(const PayHistoryItem& o) const;
};

struct PayDataContainer {
  std::vector<PayHistoryItem> HistoryList;  // "History"
  std::map<uint32_t, int64_t> ShopPackageIdToCount;
  // Payment ids whose package was granted, saved with the grant: a grant is
  // recognised after a restart ("Granted"; older records have none).
  std::vector<std::string> GrantedPaymentIds;

  // Appends the payment document with the real clock's now.
  void AddItem(const bson_oid_t& id);
  bool operator==(const PayDataContainer&) const = default;
};

struct TaskItemData {
  int32_t TaskType = 0;  // E_TaskType
  uint32_t ConfigId = 0;
  int64_t Value = 0;
  bool IsRewardGot = false;
  NotStored<cfg::EntryPtr<cfg::TaskSpecialEntry>> Entry;

  // Fetched again only when there is none or a reload marked it dirty.
  cfg::EntryPtr<cfg::TaskSpecialEntry> GetConfig();
  bool operator==(const TaskItemData&) const = default;
};

struct TaskSpecialData {
  std::vector<TaskItemData> TaskItemList;
  bool operator==(const TaskSpecialData&) const = default;
};

struct TaskDataContainer {
  std::optional<TaskSpecialData> Special;
  bool operator==(const TaskDataContainer&) const = default;
};

// The cached public summary of a player (memory only).
struct SimpleUserDataInGame {
  common_struct_data::UserDisplayData DisplayDataObj;  // "A"
  std::string WalletAddress;                           // "B"
  int64_t JoinServerTime = 0;                          // "F", left 0
  bool operator==(const SimpleUserDataInGame&) const = default;
};

struct UserData final : public ICacheableData {
  static constexpr int32_t kDBVersion = 1;

  int32_t DBVersion = 0;
  int32_t ServerGameID = 0;
  uint64_t LoginUUID = 0;
  std::string WalletAddress;
  // The wallet binding is not yet answered by login: sent again after a start.
  bool WalletBindPending = false;
  std::string LineAccount;
  NotStored<uint64_t> Seed;  // drawn at each login
  uint64_t GameUUID = 0;
  std::string ChannelId;
  std::optional<UserBasicDataContainer> Basic;
  std::optional<SettingDataContainer> Setting;
  std::optional<DeviceDataContainer> LastDevice;
  std::optional<RecordDataContainer> Record;
  std::optional<UserMixedDataContainer> Mix;
  std::optional<ItemDataContainer> Item;
  std::optional<CatDataContainer> Cat;
  std::optional<RewardNoticeDataContainer> RewardNotice;
  std::optional<MapDataContainer> Map;
  std::optional<PayDataContainer> Pay;
  std::optional<TaskDataContainer> Task;
  bool Removed = false;
  int64_t CreateAt = 0;
  int64_t UpdateAt = 0;
  NotStored<std::optional<SimpleUserDataInGame>> CacheSimpleUserData;
  NotStored<bool> TodayFirstLogin;
  NotStored<int64_t> LastUseExchangeCodeFailTime;
  NotStored<bool> Modified;

  UserData() = default;
  UserData(const UserData&) = default;  // the deep copy: NotStored fields start at zero
  UserData(UserData&&) = default;
  UserData& operator=(const UserData&) = default;
  UserData& operator=(UserData&&) = default;
  ~UserData() override = default;

  UserData DeepCopy() const { return *this; }
  bool operator==(const UserData&) const = default;

  uint64_t GetUuid() const override { return GameUUID; }
  // "user (uuid: %d)"
  std::string String() const;

  // ---- the cache's view of the record (logic thread; SaveToDatabase on a copy)
  void BeforeRemovingFromCache() override;
  void BeforeSavingCacheData() override;
  bool CanBeRemovedFromCache() const override;
  std::unique_ptr<ICacheableData> DeepCopyForCache() const override;
  bool IsModified() const override;
  std::string SaveToDatabase() override;
  void SetModifiedStatus(bool flag) override { Modified = flag; }
  std::string TypeName() const override { return "*struct_data.UserData"; }

  // ---- session effects (the online player object calls these)
  // Start of a session: online-time mark, first-login-of-the-day flag,
  // last online time and a new Seed.
  void OnLogin(int64_t now);
  // End of a session: online time, last offline time, last online time.
  void OnLogout(int64_t now);

  void SetLastOnlineTime(int64_t now);
  void CalcTotalOnlineTime(int64_t now);
  void TryRefreshLoginImeiRecord(int64_t now);

  bool IsBanned(int64_t now) const { return Basic && Basic->UnBannedTime >= now; }
  // Only logs "try ban ".
  void Ban(const std::string& reason, const std::string& detail) const;

  // The summary, created on first use and refreshed from the record.
  const SimpleUserDataInGame& GetSimpleUserData();
};

// A new record of this server: DBVersion 1, the four values, CreateAt now;
// the managers' InitUser hooks fill the sub-records.
std::shared_ptr<UserData> NewUserData(uint64_t loginUUID, uint64_t gameUUID,
                                      std::string walletAddress, std::string lineAccount);

// ---- stored form
void ToBson(const UserData& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, UserData& out);
#define STRUCT_DATA_BSON(T)                              \
  void ToBson(const T& rec, db_mgr::BsonWriter& w); \
  void FromBson(const db_mgr::BsonReader& r, T& out);
STRUCT_DATA_BSON(UserIsNewInfo)
STRUCT_DATA_BSON(UserUuidInfo)
STRUCT_DATA_BSON(UserBasicDataContainer)
STRUCT_DATA_BSON(SettingDataContainer)
STRUCT_DATA_BSON(DeviceData)
STRUCT_DATA_BSON(DeviceDataContainer)
STRUCT_DATA_BSON(RecordLoginData)
STRUCT_DATA_BSON(RecordDataContainer)
STRUCT_DATA_BSON(UserMixedDataContainer)
STRUCT_DATA_BSON(ItemData)
STRUCT_DATA_BSON(ItemAutoRecoverInfo)
STRUCT_DATA_BSON(ItemDataContainer)
STRUCT_DATA_BSON(UserCatData)
STRUCT_DATA_BSON(CatIdleInfo)
STRUCT_DATA_BSON(CatManualContainer)
STRUCT_DATA_BSON(CatDataContainer)
STRUCT_DATA_BSON(RewardNoticeDataContainer)
STRUCT_DATA_BSON(GridDataInfo)
STRUCT_DATA_BSON(MapBuildingData)
STRUCT_DATA_BSON(MapBuildingDataContainer)
STRUCT_DATA_BSON(MapDataContainer)
STRUCT_DATA_BSON(PayHistoryItem)
STRUCT_DATA_BSON(PayDataContainer)
STRUCT_DATA_BSON(TaskItemData)
STRUCT_DATA_BSON(TaskSpecialData)
STRUCT_DATA_BSON(TaskDataContainer)
#undef STRUCT_DATA_BSON

// Reads a stored player strictly (db_mgr::FromBsonStrict): empty on success,
// else the failure naming the player id and the key. A record that fails
// must never be cached or saved, since the save replaces the document whole.
std::string ReadStoredUserData(const db_mgr::BsonReader& doc, UserData& out);

// One stored player of this server that is not removed; the error
// kNotFound when there is none (not logged), any other error (an unreadable
// document included) logged.
xkit::Result<std::shared_ptr<UserData>> GetUserDataFromDB(uint64_t gameUUID);

}  // namespace struct_data
