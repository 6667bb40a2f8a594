// Stand-in for the player record and cache (memory only) until the record
// layer lands.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "xkit_util/xkit/result.h"

namespace game {
// A forward declaration is enough, since this header uses User only through references and
// shared_ptr.
class User;
}

namespace struct_data {

struct DeviceData {
  std::string Imei, OS, DeviceName, DeviceModel, Graphics;
  int32_t Score = 0;
};
// The last two fields belong together as a mark of the latest refresh: the day's midnight and the
// device it was made for.
struct DeviceDataContainer {
  std::optional<DeviceData> Device;
  int64_t LastRefreshLoginImeiZeroTime = 0;
  std::string LastRefreshLoginImeiInfo;
};
struct UserIsNewInfo {
  bool IsSetNameFreeUsed = false;
};
struct UserUuidInfo {
  uint64_t CurCatUuid = 0, CurShipUuid = 0, CurMailUuid = 0, CurMedalUuid = 0, CurEventUuid = 0,
           CurResPackage = 0, CurDragonUuid = 0, CurVoyageLogUuid = 0;
};
struct UserBasicDataContainer {
  std::string Name;
  uint32_t Level = 0;
  int64_t Exp = 0;
  int64_t LastLoginTime = 0;
  int64_t LastOnlineTime = 0;
  uint32_t InitCatId = 0;
  std::optional<UserIsNewInfo> IsNewInfo;
  std::optional<UserUuidInfo> UuidInfo;
  int64_t UnBannedTime = 0;
  int32_t BannedLevel = 0;
  int32_t BannedTotalCount = 0;
  bool Booked = false;
  bool IsLineDiscountRewardGot = false;
};
struct SettingDataContainer {
  uint32_t Language = 0;
  uint32_t PushSetting = 0;
  int32_t DBVersion = 0;
  bool IsPushBattleLog = false;
};
struct RecordLoginData {
  // The type is qualified because the member has the same name; unqualified, the name would change
  // its meaning inside the struct.
  std::optional<struct_data::DeviceData> DeviceData;
  std::string IP;
  int64_t LoginTime = 0;
};
struct RecordDataContainer {
  int32_t DBVersion = 0;
  std::string FirstLoginIP;
  std::string FirstLoginCountryCode;
  int64_t TempLastCalcTotalOnlineTime = 0;
  int64_t OnlineTimeCurrentLogin = 0;
  int64_t TotalOnlineTime = 0;
  int64_t LastOfflineTime = 0;
  int64_t TodayOnlineTime = 0;
  int64_t TodayTimeZoneZeroTime = 0;
  std::vector<int64_t> OnlineDayRecord;
  std::vector<RecordLoginData> LoginRecord;
  // Unset and empty are different states, so check has_value() before reading entries.
  std::optional<std::map<std::string, std::string>> CustomMap;
  int32_t TotalErrorCount = 0;
  int32_t FrequentErrorCount = 0;
  int32_t CurrentError505Count = 0;
  int32_t CurrentErrorCount = 0;
};
struct UserMixedDataContainer {
  std::string Session;
  std::string Nonce;
  int64_t NonceExpireAt = 0;
  std::string NonceWalletAddress;
};

// Basic, Setting, LastDevice, Record and Mix start unset, and NewUserData leaves them so. Code
// must fill or check one before dereferencing it, as reading through an empty optional is
// undefined behaviour.
struct UserData {
  int32_t DBVersion = 0;
  int32_t ServerGameID = 0;
  uint64_t LoginUUID = 0;
  std::string WalletAddress;
  std::string LineAccount;
  uint64_t Seed = 0;
  uint64_t GameUUID = 0;
  std::string ChannelId;
  std::optional<UserBasicDataContainer> Basic;
  std::optional<SettingDataContainer> Setting;
  std::optional<DeviceDataContainer> LastDevice;
  std::optional<RecordDataContainer> Record;
  std::optional<UserMixedDataContainer> Mix;
  bool Removed = false;
  int64_t CreateAt = 0;
  int64_t UpdateAt = 0;
  // The OnLogin declared below doesn't set this, so it stays false unless other code assigns it.
  bool TodayFirstLogin = false;

  // Returns the game id, which is also the cache key, and not LoginUUID.
  uint64_t GetUuid() const { return GameUUID; }
};

// Only builds the record; it can't be found by GetUserDataByUuid until it is passed to
// AddDataIntoCacheMap. Set GameUUID before that, because the map key isn't updated when the field
// changes later.
std::shared_ptr<UserData> NewUserData(uint64_t loginUUID, uint64_t gameUUID, std::string wallet,
                                      std::string line);

// The store's not-found failure text.
inline constexpr const char* kNotFound = "mongo: no documents in result";
// Failure gives a null pointer together with kNotFound, so test the error before using the record.
xkit::Result<std::shared_ptr<UserData>> GetUserDataByUuid(uint64_t uuid);
void AddDataIntoCacheMap(std::shared_ptr<UserData> rec);
void ForceSaveCacheData(uint64_t uuid);
// The returned list is empty, so a loop over the loaded ids runs zero times.
std::vector<uint64_t> LoadAllUserDataIntoCache();
void SaveAllGameData();
void UpdatePerSecond();
void OnDestroy();

// Inline variables have one instance for the whole program, so every source file that includes
// this header reads and changes the same maps. The functions declared here don't fill them; code
// that logs users in or out must keep them current.
inline std::unordered_map<uint64_t, std::shared_ptr<game::User>> OnlineUsersMap;
inline std::unordered_map<uint64_t, int> SimpleUserDataCacheMap;
inline std::unordered_map<std::string, uint64_t> userNameToUuidMap;
// Being a set, it counts a repeated id once.
inline std::set<uint64_t> DailyActiveUsers;
struct BasicStatisticsDataStc {
  int64_t TotalGameUser = 0;
};
inline BasicStatisticsDataStc BasicStatisticsData;
void AddAddressToUuidMap(const std::string& address, uint64_t uuid);

// Session effects.
void OnLogin(game::User& u, int64_t now);
void OnLogout(game::User& u, int64_t now);

}  // namespace struct_data
