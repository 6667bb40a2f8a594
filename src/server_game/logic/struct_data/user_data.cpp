/*
 * Maps the nested record of one player to and from BSON through constexpr key tables, and
 * implements the record's loading, saving and session bookkeeping. A load goes from
 * GetUserDataFromDB through ReadStoredUserData, which decodes strictly; a save writes the whole
 * record back as one document. OnLogin sets the online-time mark, periodic saves and OnLogout
 * count time from that mark and move it forward, so OnLogin has to come first. Updating the last
 * online time also drives a once-a-day refresh of the login database's device record, done on a
 * job worker that posts its one change of the player record back to the logic thread.
 */
#include "server_game/logic/struct_data/user_data.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "cfg/cfg_data.h"
#include "server_common_data/records_bson.h"
#include "server_config/server_config.h"
#include "server_game/logic/struct_data/game_store.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_kit/log_limit.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/xkit/redact.h"
#include "xkit_util/ip_to_country/ip_to_country.h"
#include "xkit_util/random_util/random_util.h"

namespace struct_data {

using db_mgr::BsonKey;
using db_mgr::BsonReader;
using db_mgr::BsonWriter;

namespace {

// The strings in these tables are the names found in stored documents. Renaming a C++ member is
// free, but changing a string makes existing documents read as if the field were missing.
constexpr RecordKeys kUserIsNewInfo{BsonKey{"IsSetNameFreeUsed", &UserIsNewInfo::IsSetNameFreeUsed}};

constexpr RecordKeys kUserUuidInfo{
    BsonKey{"Cat", &UserUuidInfo::CurCatUuid},
    BsonKey{"Ship", &UserUuidInfo::CurShipUuid},
    BsonKey{"Mail", &UserUuidInfo::CurMailUuid},
    BsonKey{"Medal", &UserUuidInfo::CurMedalUuid},
    BsonKey{"Event", &UserUuidInfo::CurEventUuid},
    BsonKey{"ResPackage", &UserUuidInfo::CurResPackage},
    BsonKey{"Dragon", &UserUuidInfo::CurDragonUuid},
    BsonKey{"VoyageLog", &UserUuidInfo::CurVoyageLogUuid},
};

// UnBannedTime is stored as "BannedTime": the stored number is the moment the ban ends, as
// IsBanned compares it with now, not the moment it began.
constexpr RecordKeys kUserBasic{
    BsonKey{"Name", &UserBasicDataContainer::Name},
    BsonKey{"Level", &UserBasicDataContainer::Level},
    BsonKey{"Exp", &UserBasicDataContainer::Exp},
    BsonKey{"LastLoginTime", &UserBasicDataContainer::LastLoginTime},
    BsonKey{"LastOnlineTime", &UserBasicDataContainer::LastOnlineTime},
    BsonKey{"InitCatId", &UserBasicDataContainer::InitCatId},
    BsonKey{"IsNewInfo", &UserBasicDataContainer::IsNewInfo},
    BsonKey{"UuidInfo", &UserBasicDataContainer::UuidInfo},
    BsonKey{"BannedTime", &UserBasicDataContainer::UnBannedTime},
    BsonKey{"BannedLevel", &UserBasicDataContainer::BannedLevel},
    BsonKey{"BannedTotalCount", &UserBasicDataContainer::BannedTotalCount},
    BsonKey{"Booked", &UserBasicDataContainer::Booked},
    BsonKey{"IsLineDiscountRewardGot", &UserBasicDataContainer::IsLineDiscountRewardGot},
};

// Short keys are scoped to their own sub-document, so they may repeat elsewhere with another
// meaning: "A" is the language here but the version number in kRecord.
constexpr RecordKeys kSetting{
    BsonKey{"A", &SettingDataContainer::Language},
    BsonKey{"B", &SettingDataContainer::PushSetting},
    BsonKey{"C", &SettingDataContainer::DBVersion},
    BsonKey{"N", &SettingDataContainer::IsPushBattleLog},
};

constexpr RecordKeys kDeviceData{
    BsonKey{"Imei", &DeviceData::Imei},
    BsonKey{"OS", &DeviceData::OS},
    BsonKey{"DeviceName", &DeviceData::DeviceName},
    BsonKey{"DeviceModel", &DeviceData::DeviceModel},
    BsonKey{"Graphics", &DeviceData::Graphics},
    BsonKey{"Score", &DeviceData::Score},
};

constexpr RecordKeys kDeviceContainer{
    BsonKey{"Device", &DeviceDataContainer::Device},
    BsonKey{"G", &DeviceDataContainer::LastRefreshLoginImeiZeroTime},
    BsonKey{"H", &DeviceDataContainer::LastRefreshLoginImeiInfo},
};

constexpr RecordKeys kRecordLogin{
    BsonKey{"DeviceData", &RecordLoginData::DeviceData},
    BsonKey{"IP", &RecordLoginData::IP},
    BsonKey{"LoginTime", &RecordLoginData::LoginTime},
};

// Keys are case-sensitive, so "L" and "M" must not be changed to match the lower-case "p" and "q".
// The NotStored counters and the online-time mark have no entry here, which is why they do not
// survive a reload.
constexpr RecordKeys kRecord{
    BsonKey{"A", &RecordDataContainer::DBVersion},
    BsonKey{"FIP", &RecordDataContainer::FirstLoginIP},
    BsonKey{"FCountryCode", &RecordDataContainer::FirstLoginCountryCode},
    BsonKey{"L", &RecordDataContainer::TotalOnlineTime},
    BsonKey{"M", &RecordDataContainer::LastOfflineTime},
    BsonKey{"p", &RecordDataContainer::TodayOnlineTime},
    BsonKey{"q", &RecordDataContainer::TodayTimeZoneZeroTime},
    BsonKey{"OnlineDayRecord", &RecordDataContainer::OnlineDayRecord},
    BsonKey{"LoginRecord", &RecordDataContainer::LoginRecord},
    BsonKey{"CustomMap", &RecordDataContainer::CustomMap},
    BsonKey{"TotalErrorCount", &RecordDataContainer::TotalErrorCount},
    BsonKey{"FrequentErrorCount", &RecordDataContainer::FrequentErrorCount},
    BsonKey{"SyncErrorTotalCount", &RecordDataContainer::SyncFleetPositionContinuousErrorTotalCount},
    BsonKey{"InviteeLoginUuidList", &RecordDataContainer::InviteeLoginUuidList},
};

// Session holds the output of HashSession, while the nonce is stored as plain text together with
// its expiry and wallet address.
constexpr RecordKeys kMix{
    BsonKey{"Session", &UserMixedDataContainer::Session},
    BsonKey{"Nonce", &UserMixedDataContainer::Nonce},
    BsonKey{"NonceExpireAt", &UserMixedDataContainer::NonceExpireAt},
    BsonKey{"NonceWalletAddress", &UserMixedDataContainer::NonceWalletAddress},
};

constexpr RecordKeys kItem{
    BsonKey{"Id", &ItemData::Id},
    BsonKey{"Count", &ItemData::Count},
    BsonKey{"IsNew", &ItemData::IsNew},
};

constexpr RecordKeys kItemAutoRecover{
    BsonKey{"DiceNextRecoverTime", &ItemAutoRecoverInfo::DiceNextRecoverTime}};

constexpr RecordKeys kItemContainer{
    BsonKey{"List", &ItemDataContainer::ItemList},
    BsonKey{"AutoRecoverInfo", &ItemDataContainer::AutoRecoverInfo},
};

constexpr RecordKeys kCat{
    BsonKey{"UUID", &UserCatData::UUID},
    BsonKey{"ConfigId", &UserCatData::ConfigId},
    BsonKey{"TokenId", &UserCatData::TokenId},
    BsonKey{"Rarity", &UserCatData::RarityOnChain},
    BsonKey{"Grade", &UserCatData::GradeOnChain},
    BsonKey{"Level", &UserCatData::LevelOnChain},
    BsonKey{"Seed", &UserCatData::Seed},
    BsonKey{"IsNew", &UserCatData::IsNew},
    BsonKey{"DebugFrom", &UserCatData::DebugFrom},
    BsonKey{"CatFromType", &UserCatData::CatFromType},
};

constexpr RecordKeys kCatIdle{
    BsonKey{"LastGotTime", &CatIdleInfo::LastGotTime},
    BsonKey{"LastAddTime", &CatIdleInfo::LastAddTime},
    BsonKey{"GoldCount", &CatIdleInfo::GoldCount},
};

constexpr RecordKeys kCatManual{BsonKey{"ManualIdToLevel", &CatManualContainer::ManualIdToLevel}};

constexpr RecordKeys kCatContainer{
    BsonKey{"SelectedCatUuid", &CatDataContainer::SelectedCatUuid},
    BsonKey{"List", &CatDataContainer::CatList},
    BsonKey{"IdleInfo", &CatDataContainer::IdleInfo},
    BsonKey{"ManualInfo", &CatDataContainer::ManualInfo},
};

constexpr RecordKeys kRewardNoticeContainer{
    BsonKey{"RewardNoticeList", &RewardNoticeDataContainer::RewardNoticeList}};

constexpr RecordKeys kGrid{BsonKey{"EventStatus", &GridDataInfo::EventStatus}};

constexpr RecordKeys kBuilding{BsonKey{"ID", &MapBuildingData::ID}};

constexpr RecordKeys kBuildingContainer{
    BsonKey{"BuildingList", &MapBuildingDataContainer::BuildingList}};

constexpr RecordKeys kMap{
    BsonKey{"CurrentMapId", &MapDataContainer::CurrentMapId},
    BsonKey{"CurrentIdx", &MapDataContainer::CurrentIdx},
    BsonKey{"CurrentGrid", &MapDataContainer::CurrentGrid},
    BsonKey{"BuildingContainer", &MapDataContainer::BuildingContainer},
};

constexpr RecordKeys kPayHistory{
    BsonKey{"id", &PayHistoryItem::PayDocObjectID},
    BsonKey{"C", &PayHistoryItem::CreateAt},
};

// The map and both lists are saved in the same document as the player's items, so a grant and its
// payment id reach the database in one replacement.
constexpr RecordKeys kPay{
    BsonKey{"History", &PayDataContainer::HistoryList},
    BsonKey{"ShopPackageIdToCount", &PayDataContainer::ShopPackageIdToCount},
    BsonKey{"Granted", &PayDataContainer::GrantedPaymentIds},
};

constexpr RecordKeys kTaskItem{
    BsonKey{"TaskType", &TaskItemData::TaskType},
    BsonKey{"ConfigId", &TaskItemData::ConfigId},
    BsonKey{"Value", &TaskItemData::Value},
    BsonKey{"IsRewardGot", &TaskItemData::IsRewardGot},
};

constexpr RecordKeys kTaskSpecial{BsonKey{"TaskItemList", &TaskSpecialData::TaskItemList}};

constexpr RecordKeys kTask{BsonKey{"Special", &TaskDataContainer::Special}};

// Top level of the stored document. "GameUUID", "ServerGameID" and "Removed" are also spelled out
// as literals in the filters of SaveToDatabase and GetUserDataFromDB and in ReadStoredUserData, so
// a renamed key has to change there too. Seed, TodayFirstLogin, Modified and the cached summary
// are left out and live in memory only.
constexpr RecordKeys kUserData{
    BsonKey{"DBVersion", &UserData::DBVersion},
    BsonKey{"ServerGameID", &UserData::ServerGameID},
    BsonKey{"LoginUUID", &UserData::LoginUUID},
    BsonKey{"WalletAddress", &UserData::WalletAddress},
    BsonKey{"WalletBindPending", &UserData::WalletBindPending},
    BsonKey{"LineAccount", &UserData::LineAccount},
    BsonKey{"GameUUID", &UserData::GameUUID},
    BsonKey{"ChannelId", &UserData::ChannelId},
    BsonKey{"Basic", &UserData::Basic},
    BsonKey{"Setting", &UserData::Setting},
    BsonKey{"LastDevice", &UserData::LastDevice},
    BsonKey{"Record", &UserData::Record},
    BsonKey{"Mix", &UserData::Mix},
    BsonKey{"Item", &UserData::Item},
    BsonKey{"Cat", &UserData::Cat},
    BsonKey{"RewardNotice", &UserData::RewardNotice},
    BsonKey{"Map", &UserData::Map},
    BsonKey{"Pay", &UserData::Pay},
    BsonKey{"Task", &UserData::Task},
    BsonKey{"Removed", &UserData::Removed},
    BsonKey{"CreateAt", &UserData::CreateAt},
    BsonKey{"UpdateAt", &UserData::UpdateAt},
};

}  // namespace

// Reading first resets the target to a fresh T, so a key absent from the document leaves the
// default instead of a value from the target's earlier use. A new record type needs a key table, a
// line below and a declaration in the header.
#define STRUCT_DATA_BSON_IMPL(T, table)                                   \
  void ToBson(const T& rec, BsonWriter& w) { table.Write(rec, w); } \
  void FromBson(const BsonReader& r, T& out) {                     \
    out = T{};                                                     \
    table.Read(r, out);                                            \
  }
STRUCT_DATA_BSON_IMPL(UserIsNewInfo, kUserIsNewInfo)
STRUCT_DATA_BSON_IMPL(UserUuidInfo, kUserUuidInfo)
STRUCT_DATA_BSON_IMPL(UserBasicDataContainer, kUserBasic)
STRUCT_DATA_BSON_IMPL(SettingDataContainer, kSetting)
STRUCT_DATA_BSON_IMPL(DeviceData, kDeviceData)
STRUCT_DATA_BSON_IMPL(DeviceDataContainer, kDeviceContainer)
STRUCT_DATA_BSON_IMPL(RecordLoginData, kRecordLogin)
STRUCT_DATA_BSON_IMPL(RecordDataContainer, kRecord)
STRUCT_DATA_BSON_IMPL(UserMixedDataContainer, kMix)
STRUCT_DATA_BSON_IMPL(ItemData, kItem)
STRUCT_DATA_BSON_IMPL(ItemAutoRecoverInfo, kItemAutoRecover)
STRUCT_DATA_BSON_IMPL(ItemDataContainer, kItemContainer)
STRUCT_DATA_BSON_IMPL(UserCatData, kCat)
STRUCT_DATA_BSON_IMPL(CatIdleInfo, kCatIdle)
STRUCT_DATA_BSON_IMPL(CatManualContainer, kCatManual)
STRUCT_DATA_BSON_IMPL(CatDataContainer, kCatContainer)
STRUCT_DATA_BSON_IMPL(RewardNoticeDataContainer, kRewardNoticeContainer)
STRUCT_DATA_BSON_IMPL(GridDataInfo, kGrid)
STRUCT_DATA_BSON_IMPL(MapBuildingData, kBuilding)
STRUCT_DATA_BSON_IMPL(MapBuildingDataContainer, kBuildingContainer)
STRUCT_DATA_BSON_IMPL(MapDataContainer, kMap)
STRUCT_DATA_BSON_IMPL(PayHistoryItem, kPayHistory)
STRUCT_DATA_BSON_IMPL(PayDataContainer, kPay)
STRUCT_DATA_BSON_IMPL(TaskItemData, kTaskItem)
STRUCT_DATA_BSON_IMPL(TaskSpecialData, kTaskSpecial)
STRUCT_DATA_BSON_IMPL(TaskDataContainer, kTask)
STRUCT_DATA_BSON_IMPL(UserData, kUserData)
#undef STRUCT_DATA_BSON_IMPL

bool PayHistoryItem::operator==(const PayHistoryItem& o) const {
  // bson_oid_t is a plain C struct without operator==, so this comparison cannot be defaulted like
  // those of the other records.
  return bson_oid_equal(&PayDocObjectID, &o.PayDocObjectID) && CreateAt == o.CreateAt;
}

// ---- sub-record operations

void RecordDataContainer::SetFirstLoginIpAddr(const std::string& ip) {
  // Overwrites whatever was stored; nothing here checks that this is the first login, so the
  // caller decides that. Address and country are set together so that they describe the same
  // login.
  FirstLoginIP = ip;
  FirstLoginCountryCode = ip_to_country::IpToCountryIsoCode(ip);
}

// The digest is written as two lower-case hex digits per byte, high half first, so the 32 bytes of
// SHA-256 become 64 characters. A byte 0xa7, for example, gives index 10 and then index 7,
// appended as "a7".
std::string HashSession(std::string_view session) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(session.data(), session.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

void UserMixedDataContainer::SetSession(std::string_view session) { Session = HashSession(session); }

std::string UserMixedDataContainer::GetNonce() const {
  // The expiry moment itself still counts as valid. A nonce set at 1,000,000 expires at 1,600,000:
  // it is returned at that millisecond and reads as empty one millisecond later. The stored fields
  // are not cleared.
  return NonceExpireAt < time_util::GetRealMilliSecond() ? std::string() : Nonce;
}

void UserMixedDataContainer::SetNonce(std::string nonce, std::string walletAddress) {
  Nonce = std::move(nonce);
  // Each call replaces the previous nonce and starts a full ten minutes again; only the latest
  // nonce and its wallet address are kept.
  NonceExpireAt = time_util::GetRealMilliSecond() + kNonceLifeMs;
  NonceWalletAddress = std::move(walletAddress);
}

void PayDataContainer::AddItem(const bson_oid_t& id) {
  HistoryList.push_back({id, time_util::GetRealMilliSecond()});
}

CatDataContainer NewCatContainer(int64_t now) {
  CatDataContainer c;
  // Both times start at now because a zero would read as 1970. The values follow the member order
  // LastGotTime, LastAddTime, GoldCount, so reordering the struct changes their meaning.
  c.IdleInfo = CatIdleInfo{now, now, 0};
  c.ManualInfo = CatManualContainer{};
  return c;
}

// ---- table lookups

namespace {
// Builds a lookup for one configuration table, chosen by member pointer, so the GetConfig methods
// share the same handling of missing data. The tables are fetched when the lookup runs, not when
// it is built, so it sees the data current at that time. The explicit return type lets the nullptr
// branch and the Get branch agree.
template <typename Coll>
auto FetchFrom(Coll cfg::DataStc::*table) {
  return [table](uint32_t id) -> decltype(((*cfg::CsvData()).*table).Get(id)) {
    auto data = cfg::CsvData();
    if (!data) return nullptr;
    return ((*data).*table).Get(id);
  };
}
}  // namespace

// The row is cached in Entry, which is neither stored nor copied, so a loaded or copied record
// starts without one and looks it up on demand.
cfg::EntryPtr<cfg::ItemEntry> ItemData::GetConfig() {
  return Entry.get().Get(Id, FetchFrom(&cfg::DataStc::Item));
}
cfg::EntryPtr<cfg::CatEntry> UserCatData::GetConfig() {
  return Entry.get().Get(ConfigId, FetchFrom(&cfg::DataStc::Cat));
}
cfg::EntryPtr<cfg::MapEntry> MapDataContainer::GetConfig() {
  return Entry.get().Get(CurrentMapId, FetchFrom(&cfg::DataStc::Map));
}
cfg::EntryPtr<cfg::MapBuildingEntry> MapBuildingData::GetConfig() {
  return Entry.get().Get(ID, FetchFrom(&cfg::DataStc::MapBuilding));
}
cfg::EntryPtr<cfg::TaskSpecialEntry> TaskItemData::GetConfig() {
  auto& e = Entry.get();
  // Looks the row up when none is held or the held one is marked dirty. If the lookup finds
  // nothing, Entry becomes null and the next call tries again. The held row is not compared with
  // ConfigId, so code that changes the id of an existing item must also clear Entry.
  if (!e || e->IsDirty.load(std::memory_order_relaxed)) e = FetchFrom(&cfg::DataStc::TaskSpecial)(ConfigId);
  return e;
}

// ---- the record

std::shared_ptr<UserData> NewUserData(uint64_t loginUUID, uint64_t gameUUID,
                                      std::string walletAddress, std::string lineAccount) {
  // The sub-records stay empty optionals at this point, which is why the session methods below
  // test Basic, Record and LastDevice before using them.
  auto u = std::make_shared<UserData>();
  u->DBVersion = UserData::kDBVersion;
  u->ServerGameID = server_config::GameServer.ServerGameID;
  u->LoginUUID = loginUUID;
  u->GameUUID = gameUUID;
  u->WalletAddress = std::move(walletAddress);
  u->LineAccount = std::move(lineAccount);
  u->CreateAt = time_util::Now();
  return u;
}

std::string UserData::String() const { return fmt::format("user (uuid: {})", GameUUID); }

// Leaves the public summary behind under the player's id, so name, level and avatar remain
// available after the full record has gone. It is rebuilt from the record at this moment, the last
// one at which that is possible here.
void UserData::BeforeRemovingFromCache() { SimpleUserDataCacheMap[GameUUID] = GetSimpleUserData(); }

void UserData::BeforeSavingCacheData() {
  // Brings the counters up to now so that the save includes the running session. An offline player
  // is skipped: OnLogout has already counted the session, and advancing further would count time
  // spent offline.
  if (!IsUserOnline(GameUUID)) return;
  const int64_t now = time_util::Now();
  SetLastOnlineTime(now);
  CalcTotalOnlineTime(now);
}

// The record of an online player stays in the cache, since the session keeps changing it.
bool UserData::CanBeRemovedFromCache() const { return !IsUserOnline(GameUUID); }

std::unique_ptr<ICacheableData> UserData::DeepCopyForCache() const {
  // The copy can be written out while the logic thread goes on changing the original. Its
  // NotStored fields are zero, which does no harm to a save because none of them is in the key
  // tables.
  return std::make_unique<UserData>(*this);
}

// An online player always counts as modified, because BeforeSavingCacheData advances the online
// times at each save even if nothing else changed.
bool UserData::IsModified() const { return IsUserOnline(GameUUID) || Modified; }

std::string UserData::SaveToDatabase() {
  db_mgr::AddToContextInfo(fmt::format("SaveToDatabase_UserData: {}", GameUUID));
  // Stamped before the record is turned into BSON below, so the stored document carries the time
  // of this save.
  UpdateAt = time_util::Now();
  db_mgr::BsonDoc filter;
  filter.Writer().Put("GameUUID", GameUUID);
  std::string err = store::ReplaceOneFenced(
      db_mgr::GameDB.DBName, db_mgr::GameDB.CollectionName.Users, filter, db_mgr::ToBsonDoc(*this));
  if (!err.empty()) xlog::Error(err, "[SaveToDatabase_UserData]", GameUUID);
  return err;
}

void UserData::OnLogin(int64_t now) {
  if (Record) {
    // Online time is counted from here. The mark is not stored, so a freshly loaded record has 0
    // until this line runs, and CalcTotalOnlineTime refuses to count from 0.
    Record->TempLastCalcTotalOnlineTime = now;
    // Must be read before the next line clears LastOfflineTime. A new player has 0 there, which
    // falls on a day in 1970, so the first login ever also counts as the first of the day.
    TodayFirstLogin = !time_util::IsSameDay(now, Record->LastOfflineTime);
    Record->LastOfflineTime = 0;
  }
  SetLastOnlineTime(now);
  // The cast through uint32_t keeps the seed within 32 bits although the field has 64.
  // GetSimpleUserData passes it on, so the public summary changes with each login.
  Seed = static_cast<uint64_t>(
      static_cast<uint32_t>(random_util::Default().RandomInt64(0, 4294967295LL)));
}

void UserData::OnLogout(int64_t now) {
  // Counts the stretch since the last save or login; the parts before it were added by
  // BeforeSavingCacheData, so nothing is counted twice.
  CalcTotalOnlineTime(now);
  if (Record) Record->LastOfflineTime = now;
  SetLastOnlineTime(now);
}

void UserData::SetLastOnlineTime(int64_t now) {
  if (Basic) Basic->LastOnlineTime = now;
  if (Record) {
    auto& days = Record->OnlineDayRecord;
    const int64_t d = time_util::GetSameDayZeroMilliSecond(now);
    // Searches the whole list rather than just its front, so a day already recorded is not added
    // again even if the clock steps back. A new day goes to the front, and a 91st entry pushes the
    // oldest off the end.
    if (std::find(days.begin(), days.end(), d) == days.end()) {
      days.insert(days.begin(), d);
      if (days.size() > RecordDataContainer::kMaxOnlineDays) days.resize(RecordDataContainer::kMaxOnlineDays);
    }
  }
  TryRefreshLoginImeiRecord(now);
}

void UserData::CalcTotalOnlineTime(int64_t now) {
  if (!Record) return;
  RecordDataContainer& r = *Record;
  const int64_t last = r.TempLastCalcTotalOnlineTime;
  if (last == 0) {
    xlog::Error("CalcTotalOnlineTime error", GameUUID, "", last);
    return;
  }
  const int64_t dt = now - last;
  // If the clock went backwards nothing is counted and the mark stays, so counting resumes once
  // now has passed the old mark again.
  if (dt < 0) {
    xlog::Error("CalcTotalOnlineTime error", GameUUID, "", last, dt);
    return;
  }
  // With a mark of 1,000,000 and now at 1,300,000, each total grows by 300,000 ms and the mark
  // moves to 1,300,000. A second call with the same now therefore adds 0.
  r.TotalOnlineTime += dt;
  r.OnlineTimeCurrentLogin = r.OnlineTimeCurrentLogin + dt;
  r.TempLastCalcTotalOnlineTime = now;
  // The day changes before the interval is added, so an interval that crosses midnight goes
  // entirely to the new day: a mark at 23:58 and a call at 00:03 leave five minutes in
  // TodayOnlineTime.
  if (!time_util::IsSameDay(now, r.TodayTimeZoneZeroTime)) {
    r.TodayOnlineTime = 0;
    r.TodayTimeZoneZeroTime = time_util::GetSameDayZeroMilliSecond(now);
  }
  r.TodayOnlineTime += dt;
}

namespace {
constexpr const char* kRefreshJobName = "RefreshLoginImeiInfo";

// On a job worker: touches only the login database, then hands its one
// change of the player record to the logic thread.
std::string RefreshLoginImeiInfo(uint64_t gameUUID, const std::string& imei, int64_t dayZero) {
  // The same filter serves the read and the write back, so both address the document of this IMEI.
  db_mgr::BsonDoc filter;
  filter.Writer().Text("Imei", imei);
  const auto& login = db_mgr::LoginDB;
  auto found = store::FindOne(login.DBName, login.CollectionName.ImeiRecord, filter);
  // On a database error the day's mark on the player stays set, so this device is normally not
  // tried again until the next day. Only the not-found case below takes the mark back.
  if (!found.ok()) {
    xlog::Error("RefreshLoginImeiInfo error", gameUUID, imei, found.error);
    return found.error;
  }
  if (!found.value) {
    // The client skipped login's first packet: its doing, and repeated at
    // each timed save.
    xlog::WarnLimitedF("RefreshLoginImeiInfo error 似乎是客户端没有发注first pkg？！ {} {} {}", gameUUID,
                       xkit::EscapeForLog(imei, kMaxDeviceFieldBytes), kNotFound);
    // Clearing the mark makes the next TryRefreshLoginImeiRecord queue the job again the same day.
    // The lambda carries only the id and looks the player up when it runs, because the record may
    // have left the cache by then.
    auto reset = [gameUUID] {
      auto rec = GetUserDataFromCache(gameUUID, false);
      if (rec && rec->LastDevice) rec->LastDevice->LastRefreshLoginImeiZeroTime = 0;
    };
    if (Hooks().RunOnLogicThread) {
      Hooks().RunOnLogicThread(std::move(reset));
    } else {
      xlog::Error("RefreshLoginImeiInfo: no logic thread to reset the refresh mark", gameUUID);
    }
    return kNotFound;
  }
  // Written back whole below: a value read as a default would replace the
  // stored one.
  common_struct_data::CollectionImeiRecordInfo rec;
  if (auto bad = db_mgr::FromBsonStrict(found.value->Reader(), rec); !bad.empty()) {
    std::string err = "stored CollectionImeiRecordInfo unreadable: " + bad;
    xlog::Error("RefreshLoginImeiInfo error", gameUUID, imei, err);
    return err;
  }
  rec.SetLastOnlineTime(dayZero, dayZero);
  rec.UpdateAt = dayZero;
  // If the document disappeared since it was read, the upsert inserts it again from the decoded
  // copy instead of failing.
  if (auto err = store::ReplaceOneUpsert(login.DBName, login.CollectionName.ImeiRecord, filter,
                                         db_mgr::ToBsonDoc(rec));
      !err.empty()) {
    xlog::Error(err, "[UpdateImei]", imei);
    return err;
  }
  return {};
}
}  // namespace

void UserData::TryRefreshLoginImeiRecord(int64_t now) {
  if (!LastDevice) return;
  DeviceDataContainer& dev = *LastDevice;
  const std::string imei = dev.Device ? dev.Device->Imei : std::string();
  const int64_t d = time_util::GetSameDayZeroMilliSecond(now);
  // Day and IMEI must both match to skip the work, so changing to another device during the day
  // triggers a refresh of its own.
  if (dev.LastRefreshLoginImeiZeroTime == d && dev.LastRefreshLoginImeiInfo == imei) return;
  // The mark is set before the job is queued, so the saves that follow on the same day do not
  // queue it again. It is set for a missing or unknown device as well, which then costs just this
  // comparison until the day or the device changes.
  dev.LastRefreshLoginImeiZeroTime = d;
  dev.LastRefreshLoginImeiInfo = imei;
  if (imei.empty() || imei == kNoDeviceText) return;
  auto& add = Hooks().AddSimpleJob;
  if (!add) return;
  // A job the full pool drops is not tried again that day.
  add(static_cast<uint64_t>(d), kRefreshJobName, false,
      [uuid = GameUUID, imei, d] { return RefreshLoginImeiInfo(uuid, imei, d); });
}

void UserData::Ban(const std::string& reason, const std::string& detail) const {
  xlog::Error("try ban ", GameUUID, reason, detail);
}

// Rewrites the summary on each call, so it follows changes of name or level without any
// invalidation. The reference points into this record: it is valid no longer than the record, and
// a later call changes what it shows. Without Basic the name is empty and level and avatar are 0.
const SimpleUserDataInGame& UserData::GetSimpleUserData() {
  auto& s = CacheSimpleUserData.get();
  if (!s) s.emplace();
  s->DisplayDataObj.UserUuid = GameUUID;
  s->DisplayDataObj.UserName = Basic ? Basic->Name : std::string();
  s->DisplayDataObj.UserLevel = Basic ? Basic->Level : 0;
  s->DisplayDataObj.AvatarID = Basic ? Basic->InitCatId : 0;
  s->DisplayDataObj.Seed = Seed;
  s->WalletAddress = WalletAddress;
  return *s;
}

xkit::Result<std::shared_ptr<UserData>> GetUserDataFromDB(uint64_t gameUUID) {
  xkit::Result<std::shared_ptr<UserData>> out;
  db_mgr::BsonDoc filter;
  // A player of another server, or one marked as removed, does not match the filter and is
  // reported as kNotFound, just like an id that does not exist.
  filter.Writer()
      .Put("ServerGameID", server_config::GameServer.ServerGameID)
      .Put("GameUUID", gameUUID)
      .Bool("Removed", false);
  auto found = store::FindOne(db_mgr::GameDB.DBName, db_mgr::GameDB.CollectionName.Users, filter);
  if (!found.ok()) {
    xlog::Error("GetUserDataFromDB error", found.error);
    out.error = found.error;
    return out;
  }
  if (!found.value) {
    out.error = kNotFound;
    return out;
  }
  // Decoded into a new object that is handed out only after success, so a caller never receives a
  // partly read player.
  auto rec = std::make_shared<UserData>();
  if (auto err = ReadStoredUserData(found.value->Reader(), *rec); !err.empty()) {
    xlog::Error("GetUserDataFromDB error", err);
    out.error = std::move(err);
    return out;
  }
  out.value = std::move(rec);
  return out;
}

// On failure the document is scanned a second time for the id, so the message does not depend on
// how far the decoding of out got. An id of 0 in the message can mean that the document has no
// GameUUID at all.
std::string ReadStoredUserData(const db_mgr::BsonReader& doc, UserData& out) {
  std::string err = db_mgr::FromBsonStrict(doc, out);
  if (err.empty()) return err;
  uint64_t uuid = 0;  // read leniently, only to name the player
  for (const db_mgr::BsonField& f : doc) {
    if (f.Key() == "GameUUID") uuid = f.UInt64();
  }
  return fmt::format("stored player {} unreadable: {}", uuid, err);
}

}  // namespace struct_data
