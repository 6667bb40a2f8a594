/*
 * Checks how the player record behaves in storage, in copies and over a session. FullRecord
 * supplies a populated record to the BSON and deep-copy tests, which write it with ToBsonDoc, read
 * it back with FromBson or copy it, then compare; Keys, Sub and First walk the written document.
 * Smaller tests cover the session hash, the ban limit and the nonce lifetime. The OnlineTimeTest
 * fixture passes explicit times around a fixed Tokyo midnight, so day changes don't depend on the
 * real clock, and its hook collects queued jobs without running them.
 */
#include "server_game/logic/struct_data/user_data.h"

#include <gtest/gtest.h>

#include <set>

#include "server_game/logic/struct_data/user_cache.h"
#include "server_kit/time_util.h"

namespace struct_data {
namespace {

// The text must be exactly 24 hexadecimal digits, as an ObjectId has 12 bytes and nothing here
// validates the input before the conversion.
bson_oid_t Oid(const char* hex) {
  bson_oid_t o;
  bson_oid_init_from_string(&o, hex);
  return o;
}

// A record with every stored field set to a value that differs from zero,
// and every in-memory field set too.
UserData FullRecord() {
  // The containers below are filled by position, so a member added or moved in one of those
  // structs shifts the values here. A new stored field also needs a value in this record and its
  // key in the lists of the key test.
  UserData u;
  u.DBVersion = 1;
  u.ServerGameID = 65537;
  u.LoginUUID = 0x8000000000000041ULL;  // above 2^63: keeps its bits
  u.WalletAddress = "0xabc";
  u.WalletBindPending = true;
  u.LineAccount = "line-1";
  u.Seed = 77;
  u.GameUUID = 4194304 + 65537;
  u.ChannelId = "ch";
  u.Basic = UserBasicDataContainer{"COMMANDER_ab12C", 3, 40, 1000, 2000, 101,
                                   UserIsNewInfo{true}, UserUuidInfo{1001, 1000, 1000, 1000, 1000, 1000, 7, 8},
                                   3000, 2, 5, true, true};
  // 4294967295 is the largest unsigned 32-bit value. BSON has no unsigned 32-bit type, so a field
  // written as a signed 32-bit number would come back as -1.
  u.Setting = SettingDataContainer{1, 4294967295u, 2, true};
  u.LastDevice = DeviceDataContainer{DeviceData{"imei-1", "ios", "phone", "x1", "gl", 9}, 86400000, "imei-1"};
  RecordDataContainer r;
  r.DBVersion = 2;
  r.FirstLoginIP = "1.2.3.4";
  r.FirstLoginCountryCode = "JP";
  r.TempLastCalcTotalOnlineTime = 55;
  r.OnlineTimeCurrentLogin = 66;
  r.TotalOnlineTime = 123;
  r.LastOfflineTime = 456;
  r.TodayOnlineTime = 78;
  r.TodayTimeZoneZeroTime = 86400000;
  r.OnlineDayRecord = {172800000, 86400000};
  // The second login has no device, which exercises an absent optional inside an array element;
  // the first has one with some texts empty.
  r.LoginRecord = {RecordLoginData{DeviceData{"imei-1", "ios", "", "", "", 1}, "1.2.3.4", 999},
                   RecordLoginData{std::nullopt, "5.6.7.8", 888}};
  // The empty text under k2 must survive as a present key, which differs from having no such key.
  r.CustomMap = std::map<std::string, std::string>{{"k", "v"}, {"k2", ""}};
  r.TotalErrorCount = 4;
  r.FrequentErrorCount = 1;
  r.CurrentError505Count = 2;
  r.CurrentErrorCount = 3;
  r.SyncFleetPositionContinuousErrorTotalCount = 6;
  r.InviteeLoginUuidList = {65, 129};
  u.Record = r;
  u.Mix = UserMixedDataContainer{"hash", "nonce", 1234, "0xdef"};
  // The second count is 2^55 - 1 = 36028797018963967. A double holds exact integers only up to
  // 2^53, so passing this count through floating point would change it.
  u.Item = ItemDataContainer{{ItemData{2000001, 5, true, {}}, ItemData{2000002, (1LL << 55) - 1, false, {}}},
                             ItemAutoRecoverInfo{4444}};
  // 0xfffffffff is 36 one bits, or 68719476735, so the value would be cut if it were stored in 32
  // bits.
  UserCatData cat{1001, 101, "tok", 1, 2, 3, 0xfffffffffULL, true, 7, 10, {}};
  // BSON keys are text, so these integer map keys are written as decimal strings. 4000000000 is
  // above the signed 32-bit maximum of 2147483647 and would turn negative if the conversion went
  // through int32_t.
  u.Cat = CatDataContainer{1001, {cat}, CatIdleInfo{1, 2, 3}, CatManualContainer{{{5, 2}, {4000000000u, -1}}}};
  common_struct_data::RewardNoticeData notice;
  notice.Type = common_struct_data::RewardNoticeTypeShop;
  notice.Title.Value = "title";
  notice.Reward.List = {{common_struct_data::PropTypeItem, 2000001, 0, 10}};
  notice.CreateTime = 42;
  u.RewardNotice = RewardNoticeDataContainer{{notice}};
  u.Map = MapDataContainer{2, 17, GridDataInfo{2}, MapBuildingDataContainer{{MapBuildingData{301, {}}}}, {}};
  u.Pay = PayDataContainer{{PayHistoryItem{Oid("65a1b2c3d4e5f60718293a4b"), 1700000000000}},
                           {{11, 2}, {12, 1}},
                           {"pay-1"}};
  u.Task = TaskDataContainer{TaskSpecialData{{TaskItemData{3, 501, 9, true, {}}}}};
  u.Removed = false;
  u.CreateAt = 10;
  u.UpdateAt = 20;
  u.CacheSimpleUserData = SimpleUserDataInGame{{1, "n", 1, 1, 1}, "w", 0};
  u.TodayFirstLogin = true;
  u.LastUseExchangeCodeFailTime = 5;
  u.Modified = true;
  return u;
}

// Collects the keys of one level only, without descending. The set ignores order and merges
// repeats, so a key written twice would go unnoticed here.
std::set<std::string> Keys(const db_mgr::BsonReader& r) {
  std::set<std::string> out;
  for (const auto& f : r) out.insert(std::string(f.Key()));
  return out;
}

// Finds the direct child named key by a linear scan and opens it as an array or a document
// according to its BSON type. The child must be one of these two, not a scalar. A missing key
// records a failure but doesn't stop the test: the empty reader returned lets the remaining paths
// still be checked.
db_mgr::BsonReader Sub(const db_mgr::BsonReader& r, std::string_view key) {
  for (const auto& f : r) {
    if (f.Key() == key) return f.Type() == BSON_TYPE_ARRAY ? f.Array() : f.Doc();
  }
  ADD_FAILURE() << "no key " << key;
  return {};
}

// BSON stores an array as a document whose keys are "0", "1" and so on, so the first element is
// found by name. An empty array therefore fails as a missing key.
db_mgr::BsonReader First(const db_mgr::BsonReader& array) { return Sub(array, "0"); }

// Pins the stored names, since renaming one would make records already saved under the old name
// lose that field when read.
TEST(UserDataBson, EveryStoredKeyIsWrittenUnderItsName) {
  const UserData u = FullRecord();
  const db_mgr::BsonDoc doc = db_mgr::ToBsonDoc(u);
  const db_mgr::BsonReader top = doc.Reader();

  // The path only labels a failure, while reader is the level whose direct keys are compared with
  // keys.
  struct Case {
    std::string path;
    db_mgr::BsonReader reader;
    std::set<std::string> keys;
  };
  const db_mgr::BsonReader basic = Sub(top, "Basic");
  const db_mgr::BsonReader record = Sub(top, "Record");
  const db_mgr::BsonReader cat = Sub(top, "Cat");
  const db_mgr::BsonReader map = Sub(top, "Map");
  // The sets must match exactly, so a missing key and an extra one both fail. That is also how
  // in-memory fields are kept out of storage: Seed and Modified are set in the record but don't
  // appear under top. Some keys differ from their member names, such as FIP for FirstLoginIP and
  // BannedTime for UnBannedTime. Removed is expected although its value is false, so a zero value
  // doesn't drop its key.
  const std::vector<Case> cases = {
      {"top", top,
       {"DBVersion", "ServerGameID", "LoginUUID", "WalletAddress", "WalletBindPending", "LineAccount", "GameUUID",
        "ChannelId",
        "Basic", "Setting", "LastDevice", "Record", "Mix", "Item", "Cat", "RewardNotice", "Map", "Pay",
        "Task", "Removed", "CreateAt", "UpdateAt"}},
      {"Basic", basic,
       {"Name", "Level", "Exp", "LastLoginTime", "LastOnlineTime", "InitCatId", "IsNewInfo", "UuidInfo",
        "BannedTime", "BannedLevel", "BannedTotalCount", "Booked", "IsLineDiscountRewardGot"}},
      {"Basic.IsNewInfo", Sub(basic, "IsNewInfo"), {"IsSetNameFreeUsed"}},
      {"Basic.UuidInfo", Sub(basic, "UuidInfo"),
       {"Cat", "Ship", "Mail", "Medal", "Event", "ResPackage", "Dragon", "VoyageLog"}},
      {"Setting", Sub(top, "Setting"), {"A", "B", "C", "N"}},
      {"LastDevice", Sub(top, "LastDevice"), {"Device", "G", "H"}},
      {"LastDevice.Device", Sub(Sub(top, "LastDevice"), "Device"),
       {"Imei", "OS", "DeviceName", "DeviceModel", "Graphics", "Score"}},
      {"Record", record,
       {"A", "FIP", "FCountryCode", "L", "M", "p", "q", "OnlineDayRecord", "LoginRecord", "CustomMap",
        "TotalErrorCount", "FrequentErrorCount", "SyncErrorTotalCount", "InviteeLoginUuidList"}},
      {"Record.LoginRecord.0", First(Sub(record, "LoginRecord")), {"DeviceData", "IP", "LoginTime"}},
      {"Record.CustomMap", Sub(record, "CustomMap"), {"k", "k2"}},
      {"Mix", Sub(top, "Mix"), {"Session", "Nonce", "NonceExpireAt", "NonceWalletAddress"}},
      {"Item", Sub(top, "Item"), {"List", "AutoRecoverInfo"}},
      {"Item.List.0", First(Sub(Sub(top, "Item"), "List")), {"Id", "Count", "IsNew"}},
      {"Item.AutoRecoverInfo", Sub(Sub(top, "Item"), "AutoRecoverInfo"), {"DiceNextRecoverTime"}},
      {"Cat", cat, {"SelectedCatUuid", "List", "IdleInfo", "ManualInfo"}},
      {"Cat.List.0", First(Sub(cat, "List")),
       {"UUID", "ConfigId", "TokenId", "Rarity", "Grade", "Level", "Seed", "IsNew", "DebugFrom", "CatFromType"}},
      {"Cat.IdleInfo", Sub(cat, "IdleInfo"), {"LastGotTime", "LastAddTime", "GoldCount"}},
      {"Cat.ManualInfo", Sub(cat, "ManualInfo"), {"ManualIdToLevel"}},
      {"Cat.ManualInfo.ManualIdToLevel", Sub(Sub(cat, "ManualInfo"), "ManualIdToLevel"), {"5", "4000000000"}},
      {"RewardNotice", Sub(top, "RewardNotice"), {"RewardNoticeList"}},
      {"Map", map, {"CurrentMapId", "CurrentIdx", "CurrentGrid", "BuildingContainer"}},
      {"Map.CurrentGrid", Sub(map, "CurrentGrid"), {"EventStatus"}},
      {"Map.BuildingContainer", Sub(map, "BuildingContainer"), {"BuildingList"}},
      {"Map.BuildingContainer.BuildingList.0", First(Sub(Sub(map, "BuildingContainer"), "BuildingList")), {"ID"}},
      {"Pay", Sub(top, "Pay"), {"History", "ShopPackageIdToCount", "Granted"}},
      {"Pay.History.0", First(Sub(Sub(top, "Pay"), "History")), {"id", "C"}},
      {"Pay.ShopPackageIdToCount", Sub(Sub(top, "Pay"), "ShopPackageIdToCount"), {"11", "12"}},
      {"Task", Sub(top, "Task"), {"Special"}},
      {"Task.Special", Sub(Sub(top, "Task"), "Special"), {"TaskItemList"}},
      {"Task.Special.TaskItemList.0", First(Sub(Sub(Sub(top, "Task"), "Special"), "TaskItemList")),
       {"TaskType", "ConfigId", "Value", "IsRewardGot"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Keys(c.reader), c.keys) << c.path;
}

TEST(UserDataBson, RoundTripKeepsEveryStoredFieldAndDropsTheInMemoryOnes) {
  const UserData u = FullRecord();
  const db_mgr::BsonDoc doc = db_mgr::ToBsonDoc(u);
  UserData back;
  FromBson(doc.Reader(), back);

  EXPECT_EQ(back.LoginUUID, u.LoginUUID);
  EXPECT_EQ(back.GameUUID, u.GameUUID);
  // Equality of containers is expected to skip in-memory fields: u.Record has CurrentErrorCount 3
  // while the record read back has 0, yet the two must compare equal.
  EXPECT_EQ(back.Basic, u.Basic);
  EXPECT_EQ(back.Setting, u.Setting);
  EXPECT_EQ(back.LastDevice, u.LastDevice);
  EXPECT_EQ(back.Record, u.Record);
  EXPECT_EQ(back.Mix, u.Mix);
  EXPECT_EQ(back.Item, u.Item);
  EXPECT_EQ(back.Cat, u.Cat);
  EXPECT_EQ(back.RewardNotice, u.RewardNotice);
  EXPECT_EQ(back.Map, u.Map);
  EXPECT_EQ(back.Pay, u.Pay);
  EXPECT_EQ(back.Task, u.Task);
  // Writing the result again and comparing the text covers the stored fields that have no
  // comparison above, such as WalletAddress, ChannelId and CreateAt.
  EXPECT_EQ(db_mgr::ToBsonDoc(back).Json(), doc.Json());

  // Each of these was set to something else in FullRecord, for example Seed to 77, so a default
  // here proves that the value didn't travel through the document.
  EXPECT_EQ(back.Seed.get(), 0u);
  EXPECT_FALSE(back.Modified.get());
  EXPECT_FALSE(back.TodayFirstLogin.get());
  EXPECT_EQ(back.Record->CurrentErrorCount.get(), 0);
  EXPECT_EQ(back.Record->TempLastCalcTotalOnlineTime.get(), 0);
  EXPECT_FALSE(back.CacheSimpleUserData.get().has_value());
}

TEST(UserDataBson, AbsentSubRecordsStayAbsentAndNullReadsAbsent) {
  UserData u;
  u.GameUUID = 9;
  // A container that is present but holds only defaults must come back present, unlike Task and
  // Cat, which were never set. Code that tests has_value() relies on this difference.
  u.Basic = UserBasicDataContainer{};  // no IsNewInfo, no UuidInfo
  const db_mgr::BsonDoc doc = db_mgr::ToBsonDoc(u);
  UserData back;
  FromBson(doc.Reader(), back);
  EXPECT_TRUE(back.Basic.has_value());
  EXPECT_FALSE(back.Basic->IsNewInfo.has_value());
  EXPECT_FALSE(back.Task.has_value());
  EXPECT_FALSE(back.Cat.has_value());

  // A document written by another tool without the key at all.
  db_mgr::BsonDoc bare;
  bare.Writer().Put("GameUUID", uint64_t{9});
  UserData fromBare;
  FromBson(bare.Reader(), fromBare);
  EXPECT_FALSE(fromBare.Basic.has_value());
  EXPECT_EQ(fromBare.GameUUID, 9u);
  EXPECT_FALSE(fromBare.WalletBindPending) << "a record from before the key: no binding waits";
  // The strict reader reports failure as text, so an empty result means that it accepted a
  // document holding nothing but GameUUID.
  EXPECT_EQ(struct_data::ReadStoredUserData(bare.Reader(), fromBare), "") << "and it reads strictly";
}

TEST(UserDataDeepCopy, CopiesStoredFieldsAndZeroesInMemoryOnes) {
  UserData u = FullRecord();
  u.Task.reset();
  // emplace() replaces the two entries with an empty map while keeping the optional set, so the
  // copy has to tell an empty map from an absent one.
  u.Record->CustomMap.emplace();  // empty
  const auto copyPtr = u.DeepCopyForCache();
  // c refers into the object owned by copyPtr, which must stay in scope until the last check.
  const UserData& c = static_cast<const UserData&>(*copyPtr);

  // Both sides are serialized before u is changed further down; moving this comparison below those
  // changes would make it fail.
  EXPECT_EQ(db_mgr::ToBsonDoc(c).Json(), db_mgr::ToBsonDoc(u).Json());
  EXPECT_FALSE(c.Task.has_value());
  ASSERT_TRUE(c.Record->CustomMap.has_value());
  EXPECT_TRUE(c.Record->CustomMap->empty());
  u.Record->CustomMap.reset();
  const auto absentCopy = u.DeepCopy();
  EXPECT_FALSE(absentCopy.Record->CustomMap.has_value()) << "an absent map stays absent";
  EXPECT_EQ(c.Seed.get(), 0u);
  EXPECT_FALSE(c.Modified.get());
  EXPECT_FALSE(c.CacheSimpleUserData.get().has_value());
  EXPECT_EQ(c.Record->OnlineTimeCurrentLogin.get(), 0);

  // Nothing is shared: changing the original leaves the copy alone.
  u.Cat->CatList[0].ConfigId = 999;
  u.Record->LoginRecord.clear();
  u.Pay->ShopPackageIdToCount[11] = 100;
  EXPECT_EQ(c.Cat->CatList[0].ConfigId, 101u);
  EXPECT_EQ(c.Record->LoginRecord.size(), 2u);
  EXPECT_EQ(c.Pay->ShopPackageIdToCount.at(11), 2);
}

// SetSession keeps only the result of HashSession, so a token presented later has to be hashed
// again and compared with Session; the original can't be read back from the record.
TEST(UserDataRecord, SessionIsStoredAsAHashOnly) {
  UserMixedDataContainer m;
  m.SetSession("secret-session-token");
  EXPECT_EQ(m.Session.find("secret"), std::string::npos);
  EXPECT_EQ(m.Session, HashSession("secret-session-token"));
  EXPECT_EQ(m.Session.size(), 64u);
  EXPECT_NE(HashSession("a"), HashSession("b"));
}

TEST(UserDataRecord, BanHoldsUpToAndIncludingTheUnbanTime) {
  UserData u;
  u.Basic = UserBasicDataContainer{};
  u.Basic->UnBannedTime = 5000;
  struct Case {
    int64_t now;
    bool banned;
  };
  // The limit itself still counts as banned: with UnBannedTime 5000, a check at 5000 is refused
  // and the first free millisecond is 5001.
  for (const Case& c : std::vector<Case>{{4999, true}, {5000, true}, {5001, false}}) {
    EXPECT_EQ(u.IsBanned(c.now), c.banned) << c.now;
  }
}

TEST(UserDataRecord, NonceLivesTenMinutesOfRealTime) {
  UserMixedDataContainer m;
  m.SetNonce("n1", "0xw");
  EXPECT_EQ(m.GetNonce(), "n1");
  EXPECT_EQ(m.NonceWalletAddress, "0xw");
  const int64_t exp = m.NonceExpireAt;
  // The clock is read again after SetNonce, so the remaining life may already be a little below
  // the full one. The 1000 ms of slack absorbs that delay.
  EXPECT_GE(exp - time_util::GetRealMilliSecond(), UserMixedDataContainer::kNonceLifeMs - 1000);
  // Moving the expiry one millisecond into the past avoids waiting for it. GetNonce then returns
  // an empty text, which callers must treat as having no nonce.
  m.NonceExpireAt = time_util::GetRealMilliSecond() - 1;
  EXPECT_EQ(m.GetNonce(), "");
}

}  // namespace
}  // namespace struct_data

namespace struct_data {
namespace {

// Sets only the IMEI and leaves the last-refresh fields at their defaults, so the first online
// update for this device counts as not yet refreshed.
DeviceDataContainer MakeDevice(const std::string& imei) {
  DeviceDataContainer d;
  d.Device.emplace();
  d.Device->Imei = imei;
  return d;
}

constexpr int64_t kDay = 86400000;
// 2026-01-10 00:00:00 in Tokyo (UTC+9, no daylight saving).
constexpr int64_t kMidnight = 1767970800000;

// Gives each test a fresh record with Basic and Record present, as the tests dereference both
// without checking.
class OnlineTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The day boundaries are computed in the configured zone. With another zone, kMidnight
    // wouldn't be the start of a day and the expected values would shift.
    ASSERT_EQ(time_util::DoInit("Asia/Tokyo"), "");
    u.GameUUID = 7;
    u.Basic = UserBasicDataContainer{};
    u.Record = RecordDataContainer{};
    // Stores the job's description and drops its function, so nothing is looked up. Returning true
    // tells the caller that the job was accepted.
    Hooks().AddSimpleJob = [this](uint64_t key, std::string name, bool printFailure,
                                  std::function<std::string()>) {
      jobs.push_back({key, name, printFailure});
      return true;
    };
  }
  // The installed hook captures this, so it must be removed before the fixture is destroyed, or a
  // later call would use a dangling pointer.
  void TearDown() override { Hooks() = RecordHooks{}; }

  struct Job {
    uint64_t key;
    std::string name;
    bool printFailure;
  };
  UserData u;
  std::vector<Job> jobs;
};

TEST_F(OnlineTimeTest, OnlineDaysKeepOneMidnightPerDayNewestFirstAtMostNinety) {
  // One second after midnight and the last millisecond of the same day both map to kMidnight, so
  // the list keeps one entry while LastOnlineTime still moves to the later time.
  u.SetLastOnlineTime(kMidnight + 1000);
  u.SetLastOnlineTime(kMidnight + kDay - 1);
  EXPECT_EQ(u.Record->OnlineDayRecord, std::vector<int64_t>{kMidnight});
  EXPECT_EQ(u.Basic->LastOnlineTime, kMidnight + kDay - 1);

  // Days 1 to 90 follow day 0, which makes 91 different days. With room for 90, day 0 falls off,
  // leaving day 90 at the front and day 1 at the back.
  for (int d = 1; d <= 90; ++d) u.SetLastOnlineTime(kMidnight + d * kDay + 5);
  const auto& days = u.Record->OnlineDayRecord;
  ASSERT_EQ(days.size(), 90u);
  EXPECT_EQ(days.front(), kMidnight + 90 * kDay);
  EXPECT_EQ(days.back(), kMidnight + kDay) << "the 91st day drops the oldest";
}

TEST_F(OnlineTimeTest, OnlineTimeCountsIntervalsAndRestartsTheDayTotalAtMidnight) {
  u.OnLogin(kMidnight - 60000);  // one minute before midnight
  EXPECT_EQ(u.Record->LastOfflineTime, 0);
  u.CalcTotalOnlineTime(kMidnight - 30000);
  EXPECT_EQ(u.Record->TotalOnlineTime, 30000);
  EXPECT_EQ(u.Record->TodayOnlineTime, 30000);
  EXPECT_EQ(u.Record->TodayTimeZoneZeroTime, kMidnight - kDay);

  // Across midnight the whole interval counts for the new day.
  u.CalcTotalOnlineTime(kMidnight + 10000);
  EXPECT_EQ(u.Record->TotalOnlineTime, 70000);
  EXPECT_EQ(u.Record->TodayOnlineTime, 40000);
  EXPECT_EQ(u.Record->TodayTimeZoneZeroTime, kMidnight);
  EXPECT_EQ(u.Record->OnlineTimeCurrentLogin.get(), 70000);

  // A clock that went back changes nothing.
  u.CalcTotalOnlineTime(kMidnight);
  EXPECT_EQ(u.Record->TotalOnlineTime, 70000);

  // Logout counts the last open interval too: 10000 ms since the mark at kMidnight + 10000 gives
  // 80000. Had the earlier backward call moved that mark to kMidnight, the total would be 90000.
  u.OnLogout(kMidnight + 20000);
  EXPECT_EQ(u.Record->TotalOnlineTime, 80000);
  EXPECT_EQ(u.Record->LastOfflineTime, kMidnight + 20000);
  EXPECT_EQ(u.Basic->LastOnlineTime, kMidnight + 20000);
}

// Without a login there is no start mark. Counting from zero would add the whole time since 1970,
// 1767970800000 ms, to the total.
TEST_F(OnlineTimeTest, CountingBeforeAnyLoginChangesNothing) {
  u.CalcTotalOnlineTime(kMidnight);
  EXPECT_EQ(u.Record->TotalOnlineTime, 0);
}

TEST_F(OnlineTimeTest, FirstLoginOfTheDayFollowsTheLastLogout) {
  struct Case {
    int64_t lastOffline;
    bool first;
  };
  // Zero means no logout yet and counts as a first login; one millisecond before midnight belongs
  // to the previous day, and 5 ms after it to the current one. The same record logs in three times
  // at the same moment, so the answer must come from LastOfflineTime and not from an earlier
  // login.
  for (const Case& c : std::vector<Case>{{0, true}, {kMidnight - 1, true}, {kMidnight + 5, false}}) {
    u.Record->LastOfflineTime = c.lastOffline;
    u.OnLogin(kMidnight + 10000);
    EXPECT_EQ(u.TodayFirstLogin.get(), c.first) << c.lastOffline;
  }
}

TEST_F(OnlineTimeTest, DeviceRecordRefreshIsQueuedOncePerDayAndDevice) {
  u.LastDevice = MakeDevice("imei-1");
  u.SetLastOnlineTime(kMidnight + 1);
  u.SetLastOnlineTime(kMidnight + 2);
  ASSERT_EQ(jobs.size(), 1u);
  // The day's midnight serves as the job key, so it is the same for every update within that day.
  EXPECT_EQ(jobs[0].key, static_cast<uint64_t>(kMidnight));
  EXPECT_EQ(jobs[0].name, "RefreshLoginImeiInfo");
  EXPECT_FALSE(jobs[0].printFailure);

  u.LastDevice->Device->Imei = "imei-2";  // another device the same day
  u.SetLastOnlineTime(kMidnight + 3);
  EXPECT_EQ(jobs.size(), 2u);
  u.SetLastOnlineTime(kMidnight + kDay);  // next day
  EXPECT_EQ(jobs.size(), 3u);

  // No IMEI, or the placeholder a sign-in without device data stores: no
  // device to look up, so never queued (each lookup would fail and alert).
  for (const char* none : {"", "unknown"}) {
    // Both times fall on days without a queued refresh, so a real IMEI would add jobs here. The
    // count staying at 3 shows that the device text alone prevents it.
    u.LastDevice->Device->Imei = none;
    u.SetLastOnlineTime(kMidnight + 2 * kDay);
    u.SetLastOnlineTime(kMidnight + 3 * kDay);
    EXPECT_EQ(jobs.size(), 3u) << '"' << none << '"';
  }
}

}  // namespace
}  // namespace struct_data
