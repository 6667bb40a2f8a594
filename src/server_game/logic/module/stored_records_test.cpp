// Stored records the game reads and writes back whole: a value it cannot
// take is refused, naming the key, and nothing is written over it. Its own
// records stop the start; a device record is left alone.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "server_config/server_config.h"
#include "server_game/logic/module/game_start.h"
#include "server_game/logic/struct_data/game_store.h"
#include "server_game/logic/struct_data/server_records.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_common_data/records_bson.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/worker/worker_mgr.h"

namespace game_stored_records {
namespace {

using game::LoadServerRecordAndClock;
using game::TryCreateBasicDBInfo;

constexpr int32_t kServer = 65541;
using W = db_mgr::BsonWriter;

class StoredRecordsTest : public testsvc::MongoTest {
 protected:
  // A skip in the base SetUp returns from that function alone, hence the check here before the
  // database is touched.
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    // The connection belongs to the process and is kept between tests; the database names are set
    // again for each one.
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    db_mgr::DoInitGameDBConfig(db_name_);
    ASSERT_EQ(time_util::DoInit("UTC"), "");
    server_config::GameServer.ServerGameID = kServer;
    server_config::GameServer.DBWorkCount = 1;
    // In this style the child process starts the test again from the top, so SetUp and the lines
    // before the death statement run there too. A plain fork would be risky with the threads this
    // process may have.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { struct_data::ResetForTest(); }

  static db_mgr::BsonDoc ThisServer() {
    db_mgr::BsonDoc f;
    f.Writer().Int32("ServerGameID", kServer);
    return f;
  }
  // The stored document of a collection, byte for byte.
  std::string Bytes(const char* coll, const db_mgr::BsonDoc& filter = ThisServer()) {
    // The expectation records a failure but does not stop the test, so the empty return below
    // keeps a missing document from being dereferenced.
    auto d = struct_data::store::FindOne(db_name_, coll, filter);
    EXPECT_TRUE(d.ok() && d.value) << coll;
    if (!d.ok() || !d.value) return {};
    // The length is passed explicitly because BSON contains zero bytes.
    return std::string(reinterpret_cast<const char*>(bson_get_data(d.value->get())), d.value->get()->len);
  }
  // Stores `good` with `key` replaced by what `put` appends.
  void StoreWithBad(const char* coll, const db_mgr::BsonDoc& good, const char* key,
                    const std::function<void(W&)>& put, const db_mgr::BsonDoc& filter = ThisServer()) {
    // Copies every top-level key but the excluded one, so the replacement lands at the end of the
    // document and not in its old place. `put` must append that same key, or the document simply
    // lacks it.
    bson_t* out = bson_new();
    bson_copy_to_excluding_noinit(good.get(), out, key, nullptr);
    db_mgr::BsonDoc doc = db_mgr::BsonDoc::Adopt(out);
    W w = doc.Writer();
    put(w);
    // Replaces the whole document, so nothing of the previous case's bad value remains; the upsert
    // lets the first case create it.
    ASSERT_EQ(struct_data::store::ReplaceOneUpsert(db_name_, coll, filter, doc), "");
  }
};

// The fatal line goes to stderr too, where a death test looks.
void FatalToStderr() {
  // Called inside the death statements, so the hook is installed in the child process and the
  // parent's logging stays as it was.
  xlog::SetOptions({xlog::AddHook([](const xlog::Entry& e) {
    if (e.level == xlog::Level::Fatal) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(e.message.size()), e.message.data());
    }
  })});
}

// `key` and `named` differ for nested values: replacing PirateRobItem must be reported as
// PirateRobItem.0.Second, where 0 is the array index. `named` also goes into a regular expression,
// in which its dots match any character.
struct BadValue {
  const char* what;
  const char* key;    // the top-level key replaced
  const char* named;  // the dotted key the failure names
  std::function<void(W&)> put;
};

// Each case expects exit status 1 with the quoted key on stderr, then compares the stored bytes
// with those read before the start.
TEST_F(StoredRecordsTest, AMistypedServerRecordStopsTheStartAndIsNotOverwritten) {
  const BadValue cases[] = {
      {"a clock offset kept as text", "TimeOffsetMilliSecond", "TimeOffsetMilliSecond",
       [](W& w) { w.Text("TimeOffsetMilliSecond", "3600000"); }},
      {"a bool where a number is kept", "ServerOpenMilliTime", "ServerOpenMilliTime",
       [](W& w) { w.Bool("ServerOpenMilliTime", true); }},
      {"a fractional double where an integer is kept", "BookUserCount", "BookUserCount",
       [](W& w) { w.Double("BookUserCount", 2.5); }},
      {"a number where a bool is kept", "EnableActionLog", "EnableActionLog",
       [](W& w) { w.Int32("EnableActionLog", 1); }},
      {"a robbed item's count kept as text", "PirateRobItem", "PirateRobItem.0.Second",
       [](W& w) {
         // First is well typed here, so the failure can come from Second alone.
         w.Array("PirateRobItem", [](db_mgr::BsonArrayWriter& a) {
           a.Doc([](W& p) { p.Int32("First", 1).Text("Second", "many"); });
         });
       }},
  };
  const db_mgr::BsonDoc good = db_mgr::ToBsonDoc(struct_data::NewServerGlobalInfo());
  for (const BadValue& c : cases) {
    // Built from the good record each time, so a case has exactly one bad key.
    StoreWithBad("game_global_info", good, c.key, c.put);
    const std::string before = Bytes("game_global_info");
    EXPECT_EXIT(
        {
          FatalToStderr();
          TryCreateBasicDBInfo();
          LoadServerRecordAndClock();
        },
        ::testing::ExitedWithCode(1), std::string("\"") + c.named + "\"")
        << c.what;
    EXPECT_EQ(Bytes("game_global_info"), before) << c.what << ": the start wrote over it";
  }

  // Numbers in the narrower types older writers used still read.
  StoreWithBad("game_global_info", good, "TimeOffsetMilliSecond",
               [](W& w) { w.Int32("TimeOffsetMilliSecond", 5000); });
  // Read in this process and not in a child, since this call hands back an error instead of ending
  // the program.
  auto rec = struct_data::GetServerGlobalInfoFromDB();
  ASSERT_TRUE(rec.ok()) << rec.error;
  EXPECT_EQ(rec.value.TimeOffsetMilliSecond, 5000);
}

// The block is read by the record layer's DoInit, so that call alone stands for the start here.
// The 1e30 case is a whole number, which makes it a test of the range check and not of the
// fraction check.
TEST_F(StoredRecordsTest, AMistypedCounterBlockStopsTheStartAndIsNotOverwritten) {
  struct_data::DBGameCounterData block;
  block.ServerGameID = kServer;
  block.BattleUUID = 1000;
  block.EventUUID = 2000;
  const db_mgr::BsonDoc good = db_mgr::ToBsonDoc(block);
  const BadValue cases[] = {
      {"a counter kept as text", "BattleUUID", "BattleUUID", [](W& w) { w.Text("BattleUUID", "1000"); }},
      {"a bool where a counter is kept", "EventUUID", "EventUUID", [](W& w) { w.Bool("EventUUID", true); }},
      {"a fractional counter", "EventUUID", "EventUUID", [](W& w) { w.Double("EventUUID", 2000.5); }},
      {"a time out of its field's range", "CreateAt", "CreateAt", [](W& w) { w.Double("CreateAt", 1e30); }},
  };
  for (const BadValue& c : cases) {
    StoreWithBad("game_counters", good, c.key, c.put);
    const std::string before = Bytes("game_counters");
    EXPECT_EXIT(
        {
          FatalToStderr();
          struct_data::DoInit();
        },
        ::testing::ExitedWithCode(1), std::string("\"") + c.named + "\"")
        << c.what;
    EXPECT_EQ(Bytes("game_counters"), before) << c.what;
  }

  // A well-typed block (a whole double included) reads and skips ahead.
  StoreWithBad("game_counters", good, "EventUUID", [](W& w) { w.Double("EventUUID", 2000.0); });
  // Both counters resume 300 past what was stored: 1000 becomes 1300, and the whole double 2000.0
  // becomes 2300.
  struct_data::DoInit();
  EXPECT_EQ(struct_data::DBGameCounterDataObj().BattleUUID, 1300u);
  EXPECT_EQ(struct_data::DBGameCounterDataObj().EventUUID, 2300u);
}

// A bad device record must not stop the game, so no child process is needed: the refresh runs in a
// worker job, and the test looks for an error in the log and unchanged bytes.
TEST_F(StoredRecordsTest, AMistypedDeviceRecordIsNotRefreshed) {
  db_mgr::DoInitLoginDBConfig(db_name_);
  struct_data::ResetForTest();
  struct_data::DoInitWith({}, std::make_unique<db_save_mgr::DBSaveMgr>(100, 1),
                          std::make_unique<worker::WorkerMgr>(10, 1));
  common_struct_data::CollectionImeiRecordInfo dev;
  dev.Imei = "dev-1";
  dev.OtherDataList.push_back({"c1", 1, 2, "os", "name", "model", "gpu", 5});
  dev.OnlineDayRecord = {86'400'000};
  const db_mgr::BsonDoc good = db_mgr::ToBsonDoc(dev);
  // Device records are found by Imei and not by server id, so this filter replaces the helpers'
  // default one.
  db_mgr::BsonDoc byImei;
  byImei.Writer().Text("Imei", "dev-1");
  const BadValue cases[] = {
      {"a day kept as text", "OnlineDayRecord", "OnlineDayRecord.0",
       [](W& w) { w.Array("OnlineDayRecord", [](db_mgr::BsonArrayWriter& a) { a.Put("today"); }); }},
      {"a bool where a time is kept", "LastUpdateTime", "LastUpdateTime",
       [](W& w) { w.Bool("LastUpdateTime", true); }},
      {"a score out of its field's range", "OtherDataList", "OtherDataList.0.Score",
       [](W& w) {
         // 1 << 40 is 1099511627776, a whole number far over the 2147483647 a signed 32-bit
         // integer can hold.
         w.Array("OtherDataList", [](db_mgr::BsonArrayWriter& a) {
           a.Doc([](W& e) { e.Text("ChannelId", "c1").Int64("Score", int64_t{1} << 40); });
         });
       }},
      {"a fractional double where a time is kept", "CreateAt", "CreateAt",
       [](W& w) { w.Double("CreateAt", 0.5); }},
  };
  uint64_t gameUuid = 90;
  for (const BadValue& c : cases) {
    StoreWithBad("login_imei_record", good, c.key, c.put, byImei);
    const std::string before = Bytes("login_imei_record", byImei);
    // Cleared for each case, so the count below cannot be met by an earlier case's error.
    testsvc::LogCapture::Get().Clear();
    // A fresh player for each case, with ids 91 to 94. Its device's Imei matches the stored
    // record, and setting the last online time is what starts the refresh.
    auto player = struct_data::NewUserData(1, ++gameUuid, "", "");
    player->Basic = struct_data::UserBasicDataContainer{};
    player->Record = struct_data::RecordDataContainer{};
    player->LastDevice.emplace();
    player->LastDevice->Device.emplace();
    player->LastDevice->Device->Imei = "dev-1";
    player->SetLastOnlineTime(time_util::Now());
    // Closing the pool waits for the job, so the comparison below cannot run ahead of a late
    // write.
    struct_data::WorkerMgr().OnDestroy();  // the refresh job has run
    EXPECT_EQ(Bytes("login_imei_record", byImei), before) << c.what;
    EXPECT_GE(testsvc::LogCapture::Get().Count(xlog::Level::Error, std::string("\"") + c.named + "\""), 1)
        << c.what;
    // The closed pool is of no more use, so the next case gets a new record layer.
    struct_data::ResetForTest();
    struct_data::DoInitWith({}, std::make_unique<db_save_mgr::DBSaveMgr>(100, 1),
                            std::make_unique<worker::WorkerMgr>(10, 1));
  }
}

}  // namespace
}  // namespace game_stored_records
