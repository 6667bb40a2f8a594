// The record layer against the MongoDB stand-in.
#include "server_game/logic/struct_data/user_cache.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "cfg/error_code.h"
#include "server_common_data/records_bson.h"
#include "server_config/server_config.h"
#include "server_game/logic/struct_data/game_store.h"
#include "server_game/logic/struct_data/server_records.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "tests/support/test_services.h"
#include "tests/support/log_capture.h"
#include "tests/support/program_process.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace struct_data {
namespace {

// Sets only the name and the level; the other fields keep their defaults, which is why tests that
// care about them assign them afterwards.
UserBasicDataContainer MakeBasic(const std::string& name, uint32_t level) {
  UserBasicDataContainer b;
  b.Name = name;
  b.Level = level;
  return b;
}

// Device is optional, so it has to be emplaced before its Imei can be assigned through the arrow.
DeviceDataContainer MakeCacheDevice(const std::string& imei) {
  DeviceDataContainer d;
  d.Device.emplace();
  d.Device->Imei = imei;
  return d;
}

// Two different server ids, so that a record stored under the second one shows whether the start
// fill filters by server.
constexpr int32_t kServer = 65537;
constexpr int32_t kOtherServer = 65538;

using testsvc::LogCapture;

// Gives each test a freshly built record layer on a test database. SetUp connects, sets the
// config, drops what an earlier test left and builds new pools; TearDown drops them again. The
// package state is global, so a test that skipped this would see the players, names and counters
// of the one before it.
class RecordLayerTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before the database is used.
    if (IsSkipped()) return;
    // The connection outlives a single test, so it is opened only when none is there. An empty
    // string from Connect means success.
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    db_mgr::DoInitGameDBConfig(db_name_);
    db_mgr::DoInitLoginDBConfig(db_name_);
    ASSERT_EQ(time_util::DoInit("UTC"), "");
    server_config::GameServer.ServerGameID = kServer;
    server_config::LogicConfig.UserDataCacheMaxCount = 100;
    ResetForTest();
    DoInitWith({}, std::make_unique<db_save_mgr::DBSaveMgr>(100, 2), std::make_unique<worker::WorkerMgr>(10, 1));
    // Cleared last, so that the log counts in a test start at zero and leave out the lines of the
    // start itself.
    LogCapture::Get().Clear();
  }
  void TearDown() override {
    ResetForTest();
    // The flag is a global, and a test that stops at a failed ASSERT in its repair part would
    // otherwise leave it on for the next test, whose lookups would then cache nothing.
    IsInForceRepairGameData = false;
  }

  // Builds a stored-style record without touching the cache. The login id is the game id without
  // its low 22 bits: (77 << 22) + 65537 gives 77, while the small ids used in most tests give 0.
  // With withBasic false the record has no Basic part, which makes it incomplete for the start
  // fill.
  static UserData Stored(uint64_t uuid, int32_t server, const std::string& name, bool withBasic = true) {
    UserData u;
    u.DBVersion = 1;
    u.ServerGameID = server;
    u.GameUUID = uuid;
    u.LoginUUID = uuid >> 22;
    if (withBasic) u.Basic = MakeBasic(name, 1);
    u.Record = RecordDataContainer{};
    return u;
  }
  // Saves a temporary copy, so the caller's record stays as it was. A failed ASSERT here ends only
  // this helper; the calling test is marked as failed but goes on.
  static void Write(const UserData& u) { ASSERT_EQ(UserData(u).SaveToDatabase(), ""); }
  // Waits for every queued save, then starts fresh pools for the next step.
  static void Drain() {
    DBSaveMgr().OnDestroy();
  }
};

TEST_F(RecordLayerTest, StartFillCachesCompleteRecordsOfThisServerOnly) {
  UserData removed = Stored(3, kServer, "gone");
  removed.Removed = true;
  UserData walletOwner = Stored(5, kServer, "w");
  walletOwner.WalletAddress = "0xw";
  // Of these six, 2 has no Basic part, 3 is removed and 4 belongs to the other server, which
  // leaves 1, 5 and 6. Players 1 and 6 share a name: 6 loses the name in the index but is still
  // loaded and counted.
  for (const UserData& u : {Stored(1, kServer, "dup"), Stored(2, kServer, "", false), removed,
                            Stored(4, kOtherServer, "other"), walletOwner, Stored(6, kServer, "dup")}) {
    Write(u);
  }

  const std::vector<uint64_t> uuids = LoadAllUserDataIntoCache();
  EXPECT_EQ(uuids, (std::vector<uint64_t>{1, 5, 6}));
  EXPECT_EQ(BasicStatisticsData.TotalGameUser, 3);
  EXPECT_EQ(SimpleUserDataCacheMap.size(), 3u);
  EXPECT_EQ(UserCacheDataMgr().Size(), 3u);
  EXPECT_EQ(GetUuidByName("dup"), 1u) << "a name stored twice keeps its first owner";
  // One warning, for player 6; player 1 took the name without one.
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Warn, "name stored twice"), 1);
  EXPECT_EQ(GetUserDataByAddress("0xw").value->GameUUID, 5u);
  EXPECT_EQ(GetUserDataByAddress("0xnone").error, cfg::Err_1010.message());
  // Loaded records are due for a save.
  EXPECT_TRUE(GetUserDataFromCache(1, false)->Modified.get());
}

TEST_F(RecordLayerTest, LookupsReadTheDatabaseAndCacheUnlessRepairing) {
  Write(Stored(10, kServer, "a"));
  Write(Stored(11, kServer, "b"));
  UserData removed = Stored(12, kServer, "c");
  removed.Removed = true;
  Write(removed);

  // Player 11 is used only for the repair read, so that player 10 is still uncached when the
  // normal lookup below is tested.
  IsInForceRepairGameData = true;
  auto repair = GetUserDataByUuid(11);
  ASSERT_TRUE(repair.ok()) << repair.error;
  EXPECT_FALSE(UserCacheDataMgr().Contains(11)) << "the repair pass reads without caching";
  IsInForceRepairGameData = false;

  auto got = GetUserDataByUuid(10);
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.value->Basic->Name, "a");
  EXPECT_TRUE(UserCacheDataMgr().Contains(10));
  // Compares the two shared pointers, not the contents: both callers must hold the same object, or
  // a change made through one would be missing from the other.
  EXPECT_EQ(GetUserDataByUuid(10).value, got.value) << "the second lookup is the cached record";

  struct Case {
    uint64_t uuid;
    const char* why;
  };
  // Player 12 has a document marked as removed and 99 has none; a caller gets the same error for
  // both and no record.
  for (const Case& c : std::vector<Case>{{12, "removed"}, {99, "never stored"}}) {
    auto r = GetUserDataByUuid(c.uuid);
    EXPECT_TRUE(IsNotFound(r.error)) << c.why << ": " << r.error;
    EXPECT_FALSE(r.value) << c.why;
  }
  // A missing player is an ordinary answer, so the lookups above must not have logged it as an
  // error.
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "[GetUserDataByUuid]"), 0);
}

TEST_F(RecordLayerTest, ASavedRecordReadsBackEqual) {
  // The second argument is the game id. It is built as login id 77 shifted left by 22 plus the
  // server id, so both parts can be taken out of it again.
  auto u = NewUserData(77, (77ULL << 22) + kServer, "0xa", "line");
  u->Basic = MakeBasic("n", 2);
  u->Record = RecordDataContainer{};
  u->Record->CustomMap.emplace()["x"] = "y";
  u->Cat = NewCatContainer(123);
  UserCacheDataMgr().AddDataIntoCacheMap(u);
  UserCacheDataMgr().ForceSaveCacheData(u->GameUUID);
  // The save runs on a pool thread, so the read below could come before the write without this
  // wait.
  Drain();

  // Reads the database directly. GetUserDataByUuid would find the player in the cache and return
  // the very object that was saved, and the comparisons would prove nothing.
  auto back = GetUserDataFromDB(u->GameUUID);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.value->ServerGameID, kServer);
  EXPECT_EQ(back.value->Basic, u->Basic);
  EXPECT_EQ(back.value->Record, u->Record);
  EXPECT_EQ(back.value->Cat, u->Cat);
  EXPECT_GT(back.value->UpdateAt, 0);
  EXPECT_EQ(u->UpdateAt, 0) << "only the copy is stamped";
}

// Stored players a lenient read would turn into zeros that the next save
// writes back: each read path refuses them and names the player and the key.
struct BadPlayer {
  const char* what;
  // The dotted path the error must name; a list element appears by its index, counted from zero.
  const char* key;
  bson_t* (*extra)();  // the fields added to a valid player of this server
};
// Each entry breaks a single field and is otherwise well formed, so a refusal can only come from
// that field. The lambdas capture nothing, which lets them convert to the plain function pointer
// in BadPlayer.
const BadPlayer kBadPlayers[] = {
    {"text where a number is kept", "Basic.Level",
     [] { return BCON_NEW("Basic", "{", "Name", BCON_UTF8("p"), "Level", BCON_UTF8("3"), "}"); }},
    {"fractional double", "Basic.Exp",
     [] { return BCON_NEW("Basic", "{", "Name", BCON_UTF8("p"), "Exp", BCON_DOUBLE(2.5), "}"); }},
    {"array where a document is kept", "Basic",
     [] { return BCON_NEW("Basic", "[", BCON_INT32(1), "]"); }},
    {"document inside a list of numbers", "Record.OnlineDayRecord.1",
     [] {
       // The list holds the number 1 and then an empty document, so the bad element has index 1
       // and the path ends in ".1".
       return BCON_NEW("Basic", "{", "Name", BCON_UTF8("p"), "}", "Record", "{", "OnlineDayRecord", "[",
                       BCON_INT64(1), "{", "}", "]", "}");
     }},
    {"number where a map is kept", "Record.CustomMap",
     [] { return BCON_NEW("Basic", "{", "}", "Record", "{", "CustomMap", BCON_INT32(0), "}"); }},
};

// The document made by extra is handed over to BsonDoc, which frees it. The id, server and Removed
// fields added here make it a player that both the lookup and the start fill select.
db_mgr::BsonDoc BadPlayerDoc(uint64_t uuid, const BadPlayer& c) {
  db_mgr::BsonDoc doc = db_mgr::BsonDoc::Adopt(c.extra());
  doc.Writer().Put("GameUUID", uuid).Put("ServerGameID", kServer).Bool("Removed", false);
  return doc;
}

// Writes the document as it is, without going through UserData, whose typed fields could not hold
// these values. The upsert replaces an earlier document with the same id, which the start-fill
// test uses to put a good player in place of a bad one.
void StoreRaw(const std::string& db, uint64_t uuid, const db_mgr::BsonDoc& doc) {
  db_mgr::BsonDoc filter;
  filter.Writer().Put("GameUUID", uuid);
  ASSERT_EQ(store::ReplaceOneUpsert(db, "game_users", filter, doc), "");
}

TEST_F(RecordLayerTest, AMistypedStoredPlayerIsRefusedAtSignInAndNeverWrittenBack) {
  uint64_t uuid = 500;
  for (const BadPlayer& c : kBadPlayers) {
    ++uuid;
    const db_mgr::BsonDoc doc = BadPlayerDoc(uuid, c);
    StoreRaw(db_name_, uuid, doc);
    // Cleared for each case, so that an error line of an earlier case cannot satisfy the count
    // below.
    LogCapture::Get().Clear();
    auto got = GetUserDataByUuid(uuid);
    EXPECT_FALSE(got.ok()) << c.what;
    // Not-found would tell the caller that there is no such player, although a document with real
    // data is stored.
    EXPECT_FALSE(IsNotFound(got.error)) << c.what;
    EXPECT_NE(got.error.find(std::to_string(uuid)), std::string::npos) << c.what << ": " << got.error;
    // The key is searched with its quotes, so for the case whose key is just Basic, a message
    // naming "Basic.Level" does not pass.
    EXPECT_NE(got.error.find(std::string("\"") + c.key + "\""), std::string::npos) << c.what << ": " << got.error;
    EXPECT_FALSE(UserCacheDataMgr().Contains(uuid)) << c.what;
    EXPECT_GE(LogCapture::Get().Count(xlog::Level::Error, c.key), 1) << c.what;
  }
  OnDestroy();  // the shutdown saves write every cached player
  db_mgr::BsonDoc filter;
  // The id is raised before its first use, so 501 is the first case, the one with Level stored as
  // the text "3".
  filter.Writer().Put("GameUUID", uint64_t{501});
  auto stored = store::FindOne(db_name_, "game_users", filter);
  ASSERT_TRUE(stored.ok() && stored.value);
  bson_iter_t it, level;
  ASSERT_TRUE(bson_iter_init(&it, stored.value->get()) && bson_iter_find_descendant(&it, "Basic.Level", &level));
  EXPECT_EQ(bson_iter_type(&level), BSON_TYPE_UTF8) << "the stored text is left as it was";
}

TEST_F(RecordLayerTest, AMistypedStoredPlayerStopsTheStartFill) {
  // The pools have running threads, and a plain fork copies only the calling thread, so locks held
  // by others could stay locked in the child. The threadsafe style starts the test program again
  // for the child instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fatal line goes to stderr too, where the death test looks.
  auto toStderr = [] {
    xlog::SetOptions({xlog::AddHook([](const xlog::Entry& e) {
      if (e.level == xlog::Level::Fatal) std::fprintf(stderr, "%.*s\n", static_cast<int>(e.message.size()), e.message.data());
    })});
  };
  Write(Stored(600, kServer, "fine"));
  uint64_t uuid = 600;
  for (const BadPlayer& c : kBadPlayers) {
    ++uuid;
    StoreRaw(db_name_, uuid, BadPlayerDoc(uuid, c));
    // Both the id and the key must appear in the output, in this order, so the fatal line says
    // which player to look at. toStderr runs only in the child, so the parent's log options are
    // not changed.
    EXPECT_EXIT(
        {
          toStderr();
          LoadAllUserDataIntoCache();
        },
        ::testing::ExitedWithCode(1), std::to_string(uuid) + ".*" + c.key)
        << c.what;
    // Replaces the bad player with a valid one, so the next case is the only bad document when its
    // fill runs. The name contains the id, so no duplicate names arise.
    StoreRaw(db_name_, uuid, db_mgr::ToBsonDoc(Stored(uuid, kServer, "p" + std::to_string(uuid))));
  }
  // Well-typed data in the narrower types older writers used still reads.
  db_mgr::BsonDoc narrow = db_mgr::BsonDoc::Adopt(
      BCON_NEW("Basic", "{", "Name", BCON_UTF8("narrow"), "Level", BCON_INT32(4), "Exp", BCON_DOUBLE(7.0),
               "LastLoginTime", BCON_INT32(9), "BannedLevel", BCON_NULL, "}"));
  narrow.Writer().Put("GameUUID", uint64_t{700}).Put("ServerGameID", kServer).Bool("Removed", false).Int32("DBVersion", 1);
  StoreRaw(db_name_, 700, narrow);
  const auto uuids = LoadAllUserDataIntoCache();
  // Player 600, the five players that were bad and then replaced, and player 700: seven in all.
  EXPECT_EQ(uuids.size(), 1u + std::size(kBadPlayers) + 1u);
  const auto rec = GetUserDataFromCache(700, false);
  ASSERT_TRUE(rec && rec->Basic);
  EXPECT_EQ(rec->Basic->Level, 4u);
  // The stored double 7.0 is accepted because it is a whole number; 2.5 in the same field is
  // refused above.
  EXPECT_EQ(rec->Basic->Exp, 7);
  EXPECT_EQ(rec->Basic->LastLoginTime, 9);
  EXPECT_EQ(rec->DBVersion, 1);
}

TEST_F(RecordLayerTest, ShutdownWritesEveryCachedPlayer) {
  for (uint64_t id = 20; id < 30; ++id) {
    // No server id is passed in, so the query below finds these players only if NewUserData filled
    // in the configured one.
    auto u = NewUserData(id, id, "", "");
    u->Basic = MakeBasic("p" + std::to_string(id), 0);
    u->Record = RecordDataContainer{};
    UserCacheDataMgr().AddDataIntoCacheMap(u);
  }
  OnDestroy();
  size_t n = 0;
  db_mgr::BsonDoc filter;
  filter.Writer().Put("ServerGameID", kServer);
  ASSERT_EQ(store::ForEach(db_name_, "game_users", filter,
                           [&](const db_mgr::BsonReader&) {
                             ++n;
                             // The callback reports an error by its text; the empty string lets
                             // the walk go on to the next document.
                             return std::string();
                           }),
            "");
  EXPECT_EQ(n, 10u);
}

TEST_F(RecordLayerTest, NameIndexKeepsTheFirstOwner) {
  EXPECT_TRUE(AddNameToUuidMap("taken", 1));
  // A refused name changes nothing, so the lookup below still gives player 1.
  EXPECT_FALSE(AddNameToUuidMap("taken", 2));
  EXPECT_FALSE(AddNameToUuidMap("", 3));
  EXPECT_EQ(GetUuidByName("taken"), 1u);
}

TEST_F(RecordLayerTest, DeviceRecordRefresh) {
  // Midnight of the current day in milliseconds; the refresh stores this value and not the exact
  // time.
  const int64_t day = time_util::GetSameDayZeroMilliSecond(time_util::Now());
  common_struct_data::CollectionImeiRecordInfo dev;
  dev.Imei = "imei-ok";
  db_mgr::BsonDoc f;
  f.Writer().Text("Imei", "imei-ok");
  ASSERT_EQ(store::ReplaceOneUpsert(db_name_, "login_imei_record", f, db_mgr::ToBsonDoc(dev)), "");

  std::vector<std::function<void()>> handedBack;
  std::mutex mu;
  // Called from the job worker, hence the mutex. It keeps the function instead of running it, so
  // the test can look at the record before and after. It captures locals by reference, so the job
  // pool must be stopped before this test returns.
  Hooks().RunOnLogicThread = [&](std::function<void()> fn) {
    std::lock_guard lk(mu);
    handedBack.push_back(std::move(fn));
  };

  auto known = NewUserData(1, 30, "", "");
  known->Basic = UserBasicDataContainer{};
  known->Record = RecordDataContainer{};
  known->LastDevice = MakeCacheDevice("imei-ok");
  auto unknown = NewUserData(2, 31, "", "");
  unknown->Basic = UserBasicDataContainer{};
  unknown->Record = RecordDataContainer{};
  unknown->LastDevice = MakeCacheDevice("imei-missing");
  UserCacheDataMgr().AddDataIntoCacheMap(unknown);

  // Each call marks the device as refreshed today and queues a job for its login record.
  known->SetLastOnlineTime(time_util::Now());
  unknown->SetLastOnlineTime(time_util::Now());
  // Waits for both jobs, so that what follows reads the database and handedBack with no worker
  // still at work.
  WorkerMgr().OnDestroy();

  auto stored = store::FindOne(db_name_, "login_imei_record", f);
  ASSERT_TRUE(stored.ok() && stored.value);
  auto rec = db_mgr::FromBsonDoc<common_struct_data::CollectionImeiRecordInfo>(stored.value->get());
  EXPECT_EQ(rec.OnlineDayRecord, std::vector<int64_t>{day});
  EXPECT_EQ(rec.UpdateAt, day);

  // The missing record: the reset of the mark is done on the logic thread.
  ASSERT_EQ(handedBack.size(), 1u);
  EXPECT_EQ(unknown->LastDevice->LastRefreshLoginImeiZeroTime, day);
  // Run by the test in place of the logic thread. The mark set when the job was queued goes back
  // to 0, so the day no longer counts as refreshed for this device.
  handedBack[0]();
  EXPECT_EQ(unknown->LastDevice->LastRefreshLoginImeiZeroTime, 0);
}

// Adds nothing to the fixture; it only groups the server record tests under their own name.
class ServerRecordsTest : public RecordLayerTest {};

TEST_F(ServerRecordsTest, GlobalInfoIsWrittenAndReadBack) {
  EXPECT_TRUE(IsNotFound(GetServerGlobalInfoFromDB().error));
  DBServerGlobalInfo g = NewServerGlobalInfo();
  EXPECT_EQ(g.ServerOpenMilliTime, g.ServerCreateMilliTime);
  EXPECT_TRUE(g.EnableActionLog);
  g.ServerChannel = "c1";
  g.RobItemList = {{1, 2}};
  g.TotalBindWalletCount = 9;
  ASSERT_EQ(SaveSync(g), "");
  auto back = GetServerGlobalInfoFromDB();
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.value.ServerChannel, "c1");
  EXPECT_EQ(back.value.ServerOpenMilliTime, g.ServerOpenMilliTime);
  EXPECT_EQ(back.value.RobItemList, g.RobItemList);
  EXPECT_EQ(back.value.TotalBindWalletCount.get(), 0) << "not stored";
  EXPECT_EQ(back.value.UpdateAt, 0) << "only the asynchronous save stamps it";

  // The save is queued under a type name and the server id, and goes through the pool, unlike
  // SaveSync above, which writes before it returns.
  DBSaveMgr().AddPendingSaveData("db_server_global_info", kServer, NewGlobalInfoSave(back.value));
  Drain();
  EXPECT_GT(GetServerGlobalInfoFromDB().value.UpdateAt, 0);
}

// Loading moves each counter 300 past its stored value: 1000 becomes 1300 and 2000 becomes 2300.
// Ids that an earlier run gave out after its last save, as long as they lie within that gap, are
// therefore not given out again.
TEST_F(ServerRecordsTest, CounterBlockSkipsIdsAtStartAndSavesOnlyWhenChanged) {
  ASSERT_EQ(CreateDefaultDBGameCounterItem(), "");
  // A copy, so the stored numbers can be set without changing the live counter block.
  DBGameCounterData stored = DBGameCounterDataObj();
  stored.BattleUUID = 1000;
  stored.EventUUID = 2000;
  ASSERT_EQ(stored.SaveToDatabase(), "");

  LoadDBGameCounterDataFromDB();
  EXPECT_EQ(DBGameCounterDataObj().BattleUUID, 1300u);
  EXPECT_EQ(DBGameCounterDataObj().EventUUID, 2300u);
  DBGameCounterDataObj().TrySaveToDatabase();  // not dirty: nothing
  Drain();
  auto read = [&] {
    db_mgr::BsonDoc f;
    f.Writer().Put("ServerGameID", kServer);
    auto doc = store::FindOne(db_name_, "game_counters", f);
    return db_mgr::FromBsonDoc<DBGameCounterData>(doc.value->get());
  };
  // Loading moves the counters only in memory; the database keeps 1000 until something marks the
  // block as dirty.
  EXPECT_EQ(read().BattleUUID, 1000u);

  // Drain has stopped the save pool, so the next save needs a newly built layer.
  ResetForTest();
  DoInitWith({}, std::make_unique<db_save_mgr::DBSaveMgr>(100, 1), std::make_unique<worker::WorkerMgr>(10, 1));
  DBGameCounterDataObj().SetDirty();  // the first change after start saves at once
  Drain();
  // The database held 1000 until here, so 1300 shows that the save started by SetDirty has
  // arrived.
  EXPECT_EQ(read().BattleUUID, 1300u);
}

// A server without a counter document is not an error: the counters start at 0 and get the same
// step of 300.
TEST_F(ServerRecordsTest, CounterBlockNotFoundStartsBlank) {
  LoadDBGameCounterDataFromDB();
  EXPECT_EQ(DBGameCounterDataObj().BattleUUID, 300u);
}

// Unlike a missing document, a failed read must end the start, since going on with blank counters
// could give out ids already in use.
TEST_F(ServerRecordsTest, CounterBlockReadErrorIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The disconnect happens in the child process, so the parent keeps its connection for later
  // tests. The empty pattern matches any output; only the exit code is checked.
  EXPECT_EXIT(
      {
        db_mgr::Disconnect();
        LoadDBGameCounterDataFromDB();
      },
      ::testing::ExitedWithCode(1), "");
}

// The stop's final saves while the database does not answer (its server
// stopped with SIGSTOP, as on an operator's bad day): failed saves are tried
// again until it answers, with a line saying how many players wait, and
// every player is stored; a second stop signal ends the wait and the
// players left are counted.
class FinalSavesTest : public RecordLayerTest {
 protected:
  static constexpr int kPlayers = 10;
  // Short driver time-outs, so that a paused database fails saves quickly;
  // none: the driver's own, as the program runs.
  virtual std::string UriOptions() const { return "/?serverSelectionTimeoutMS=500&connectTimeoutMS=300"; }
  virtual int32_t SocketTimeoutMs() const { return 300; }
  virtual int32_t SaveQueueSlots() const { return 100; }

  void SetUp() override {
#ifndef XK_MONGO_STANDIN
    GTEST_SKIP() << "the MongoDB stand-in is not built";
#else
    RecordLayerTest::SetUp();
    if (IsSkipped()) return;
    // A stand-in of its own, to pause.
    const int port = testsvc::FreeLoopbackPort();
    standin_ = testsvc::ChildProcess({XK_MONGO_STANDIN, "--bind", "127.0.0.1", "--port", std::to_string(port)});
    db_mgr::Disconnect();
    const std::string uri = "mongodb://127.0.0.1:" + std::to_string(port) + UriOptions();
    std::string err = "not tried";
    // The new process may not be listening yet, so connecting is tried up to 100 times, with a
    // pause of 100 ms after each failure.
    for (int i = 0; i < 100 && !err.empty(); ++i) {
      err = db_mgr::Connect(uri, 4, SocketTimeoutMs());
      if (!err.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(err, "");
    // The base SetUp already built a layer; it is replaced by one whose save pool gets the cache's
    // retry policy, which the stop tests rely on.
    ResetForTest();
    DoInitWith({}, std::make_unique<db_save_mgr::DBSaveMgr>(SaveQueueSlots(), 2, CacheDataManager::kRetryPolicy),
               std::make_unique<worker::WorkerMgr>(10, 1));
    for (uint64_t u = 1; u <= kPlayers; ++u) {
      auto rec = std::make_shared<UserData>(Stored(u, kServer, "p" + std::to_string(u)));
      rec->Basic->Level = 7;  // newer than anything stored
      AddDataIntoCacheMap(rec);
    }
#endif
  }
  // The order matters. The database must run again first, or a stop still waiting for it would
  // never end and join would hang. The stopping thread must be joined before the base TearDown
  // drops the state it uses. The check of the pid covers a skipped test: kill with 0 or a negative
  // pid signals whole groups of processes.
  void TearDown() override {
    if (standin_.pid() > 0) ::kill(standin_.pid(), SIGCONT);
    if (stopping_.joinable()) stopping_.join();
    RecordLayerTest::TearDown();
    db_mgr::Disconnect();  // the next test connects to the shared stand-in
    standin_.Stop();
  }

  // Pauses the database, starts the stop, and returns once saves failed.
  void StopWithTheDatabasePaused() {
    // A paused process keeps its connections open but answers nothing, so saves fail by time-out
    // and not by a refused connection.
    ASSERT_EQ(::kill(standin_.pid(), SIGSTOP), 0);
    // OnDestroy blocks until the saves are done or given up, so it needs its own thread while the
    // test goes on to wake the database or give up.
    stopping_ = std::thread([] { OnDestroy(); });
    ASSERT_TRUE(WaitForLog("DBSaveMgr retry save type: UserCacheDataMgr"));
  }
  // Looks every 20 ms for up to 60 s and returns as soon as the text appears; the long limit costs
  // time only when the line never comes.
  static bool WaitForLog(std::string_view text) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (LogCapture::Get().Any(text)) return true;
    }
    return false;
  }
  // Gives -1 when the player cannot be read or has no Basic part, so a missing player can never
  // pass for level 7.
  static int StoredLevel(uint64_t uuid) {
    auto r = GetUserDataFromDB(uuid);
    return r.ok() && r.value->Basic ? static_cast<int>(r.value->Basic->Level) : -1;
  }

  testsvc::ChildProcess standin_;
  std::thread stopping_;
};

TEST_F(FinalSavesTest, APausedDatabaseIsWaitedForAndEveryPlayerIsStored) {
  StopWithTheDatabasePaused();
  // The progress line comes every 5 s while saves wait.
  ASSERT_TRUE(WaitForLog("still unsaved, waiting for the database"));
  // Still all ten players, since no write can finish while the database is paused.
  EXPECT_TRUE(LogCapture::Get().Any("final saves: 10 players and"));
  ASSERT_EQ(::kill(standin_.pid(), SIGCONT), 0);
  // The stop returns by itself here, because nothing gave up the wait; only then is StopResult
  // final.
  stopping_.join();
  EXPECT_FALSE(StopResult().AnythingUnsaved());
  for (uint64_t u = 1; u <= kPlayers; ++u) EXPECT_EQ(StoredLevel(u), 7) << u;
}

TEST_F(FinalSavesTest, ASecondStopSignalEndsTheWaitAndCountsThePlayersLeft) {
  StopWithTheDatabasePaused();
  // Called from the test's thread while OnDestroy waits in the other one, as a signal would arrive
  // during a real stop.
  GiveUpFinalSaves();
  stopping_.join();
  EXPECT_EQ(StopResult().unsavedPlayers.size(), static_cast<size_t>(kPlayers));
  EXPECT_TRUE(LogCapture::Get().Any("final saves given up at a second stop signal"));
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "final saves: 10 players and 0 other records not saved"), 1);
}

// The same stop as the program makes it, with the driver's own time-outs
// (a write to the paused database waits 10 s and more): players evicted
// while the database stopped answering, device-record refreshes queued on
// the job pool, the counter block to save, and save queues too short for
// the final saves, so that the stop waits for room. A second stop signal
// ends the stop within seconds: no queued save or job is begun, and every
// player whose last change is not stored is named, the evicted ones
// included.
class FinalSavesDriverTimeoutsTest : public FinalSavesTest {
 protected:
  std::string UriOptions() const override { return ""; }
  int32_t SocketTimeoutMs() const override { return db_mgr::kDefaultSocketTimeoutMs; }
  // Room for the evicted players' saves on either worker, not for the
  // final saves on both.
  int32_t SaveQueueSlots() const override { return 3; }
};

TEST_F(FinalSavesDriverTimeoutsTest, ASecondStopSignalEndsTheStopInSecondsNamingEveryPlayerLeft) {
  constexpr int kRefreshes = 5;
  std::vector<uint64_t> all;
  for (uint64_t u = 1; u <= kPlayers; ++u) all.push_back(u);
  // Paused before the eviction, so that none of the evicted players can be stored before the stop
  // begins.
  ASSERT_EQ(::kill(standin_.pid(), SIGSTOP), 0);
  // Four players leave the cache: their saves wait on the paused database.
  server_config::LogicConfig.UserDataCacheMaxCount = kPlayers - 4;
  UserCacheDataMgr().PopDataFromCacheMap();
  size_t evicted = 0;
  // An evicted player stays visible to Inspect until its save is done. value_or covers a player
  // without an entry, which then counts as 0.
  for (uint64_t u : all) evicted += UserCacheDataMgr().Inspect(u).value_or(CacheDataManager::EntryInfo{}).PendingRemoval;
  ASSERT_EQ(evicted, 4u);
  // Device-record refreshes, all on one job worker (keyed by the day).
  for (uint64_t u = 1; u <= kRefreshes; ++u) {
    // Asks for removed records too, since some of these players may be among the evicted ones.
    auto rec = GetUserDataFromCache(u, true);
    ASSERT_TRUE(rec);
    rec->LastDevice = MakeCacheDevice("imei-" + std::to_string(u));
    rec->SetLastOnlineTime(time_util::Now());
  }
  // Sets the flag directly, because SetDirty could save at once; this way the block is still
  // waiting to be saved when the stop begins.
  DBGameCounterDataObj().IsDirty = true;

  stopping_ = std::thread([] { OnDestroy(); });
  // One waiting caller means that OnDestroy is stuck for want of a slot. Giving up earlier would
  // not test that a blocked caller is released as well.
  ASSERT_TRUE(testsvc::PollUntil([] { return DBSaveMgr().WaitingCallers() == 1; }, std::chrono::seconds(60)))
      << "the final saves wait for room";
  const auto gaveUp = std::chrono::steady_clock::now();
  GiveUpFinalSaves();
  stopping_.join();
  const auto took = std::chrono::steady_clock::now() - gaveUp;
  // Minutes before: every queued save and job waited out the time-out.
  EXPECT_LT(took, std::chrono::seconds(20));

  const StopOutcome& out = StopResult();
  // The ids come sorted, so the list can be compared directly with 1 to 10.
  EXPECT_EQ(out.unsavedPlayers, all) << "the evicted players too";
  EXPECT_EQ(out.unsavedOthers, 1u) << "the counter block";
  // Five refreshes share one worker, so at most one had begun and at least four are dropped.
  EXPECT_GE(out.droppedJobs, static_cast<size_t>(kRefreshes - 1)) << "at most one refresh was running";
  // The save workers are still inside writes that the paused database does not answer, and the
  // stop does not wait for them.
  EXPECT_TRUE(out.workersLeftRunning);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "final saves: 10 players and 1 other records not saved"), 1);
  EXPECT_EQ(NameUnsavedPlayers(out.unsavedPlayers), "1 2 3 4 5 6 7 8 9 10");
}

// Needs no database. The tail appears only when ids are left out: three ids with limit 3 have
// none, while five ids with limit 2 give two ids and a rest of 5 - 2 = 3.
TEST(NameUnsavedPlayers, CutAfterTheLimitWithTheCountOfTheRest) {
  const struct {
    std::vector<uint64_t> ids;
    size_t limit;
    std::string want;
  } cases[] = {
      {{}, 300, ""},
      {{7}, 300, "7"},
      {{1, 2, 3}, 3, "1 2 3"},
      {{1, 2, 3, 4, 5}, 2, "1 2 and 3 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(NameUnsavedPlayers(c.ids, c.limit), c.want) << c.want;
}

}  // namespace
}  // namespace struct_data
