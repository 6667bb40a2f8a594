// Saves of the game's records fenced by the lease number, against the
// MongoDB stand-in.
#include "server_game/logic/struct_data/game_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server_config/server_config.h"
#include "server_game/logic/struct_data/server_records.h"
#include "server_game/logic/struct_data/user_data.h"
#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/db_mgr/record_store.h"

namespace struct_data {
// Named: the test sources are built as one unit.
namespace fence_test {
namespace {

constexpr int32_t kServer = 65537;
constexpr int64_t kMine = 7;

class FencedSaveTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    db_mgr::DoInitGameDBConfig(db_name_);
    server_config::GameServer.ServerGameID = kServer;
    store::ResetFenceForTest();
    store::SetOnFenced([this](const std::string& why) { fenced_.push_back(why); });
  }
  void TearDown() override { store::ResetFenceForTest(); }

  const std::string& Users() const { return db_mgr::GameDB.CollectionName.Users; }
  static db_mgr::BsonDoc ByUuid(uint64_t uuid) { return db_mgr::KeyDoc("GameUUID", uuid); }

  static UserData Player(uint64_t uuid, uint32_t level) {
    UserData u;
    u.DBVersion = 1;
    u.ServerGameID = kServer;
    u.GameUUID = uuid;
    u.Basic = UserBasicDataContainer{};
    u.Basic->Level = level;
    return u;
  }
  // Writes a player as an earlier or later holder (or an older program:
  // no number) would have stored it.
  void Store(uint64_t uuid, uint32_t level, std::optional<int64_t> fence) {
    db_mgr::BsonDoc doc = db_mgr::ToBsonDoc(Player(uuid, level));
    if (fence) doc.Writer().Int64(store::kFenceKey, *fence);
    ASSERT_EQ(store::ReplaceOneUpsert(db_name_, Users(), ByUuid(uuid), doc), "");
  }
  struct Stored {
    int64_t count = 0;
    uint32_t level = 0;
    std::optional<int64_t> fence;
  };
  Stored Read(uint64_t uuid) {
    Stored out;
    auto n = db_mgr::Count(db_mgr::GetCollection(db_name_, Users()), ByUuid(uuid));
    out.count = n.value;
    auto found = store::FindOne(db_name_, Users(), ByUuid(uuid));
    if (!found.ok() || !found.value) return out;
    UserData u;
    EXPECT_EQ(db_mgr::FromBsonStrict(found.value->Reader(), u), "")
        << "a stored number reads as before";
    if (u.Basic) out.level = u.Basic->Level;
    bson_iter_t it;
    if (bson_iter_init_find(&it, found.value->get(), store::kFenceKey))
      out.fence = bson_iter_as_int64(&it);
    return out;
  }

  std::vector<std::string> fenced_;
};

// A save lands where nothing is stored, over a record without a number
// (written before numbers existed) and over one of this or an earlier
// holder; over a later holder's record it is refused, the record stays
// whole and single, and the loss is reported once.
TEST_F(FencedSaveTest, ASaveLandsUnlessTheStoredRecordIsANewerHolders) {
  store::SetLeaseFence(kMine);
  struct Case {
    const char* what;
    bool stored;
    std::optional<int64_t> fence;
    bool lands;
  } cases[] = {
      {"nothing stored", false, std::nullopt, true},
      {"stored before numbers existed", true, std::nullopt, true},
      {"stored by an earlier holder", true, kMine - 3, true},
      {"stored by this holder", true, kMine, true},
      {"stored by a newer holder", true, kMine + 1, false},
  };
  uint64_t uuid = 4194304 + kServer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++uuid;
    if (c.stored) Store(uuid, 5, c.fence);
    UserData mine = Player(uuid, 9);
    const std::string err = mine.SaveToDatabase();
    const Stored after = Read(uuid);
    EXPECT_EQ(after.count, 1);
    if (c.lands) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(after.level, 9u);
      EXPECT_EQ(after.fence, kMine);
    } else {
      EXPECT_TRUE(store::IsFenced(err)) << err;
      EXPECT_EQ(after.level, 5u) << "the newer holder's record is left whole";
      EXPECT_EQ(after.fence, c.fence);
    }
  }
  ASSERT_EQ(fenced_.size(), 1u);
  EXPECT_TRUE(store::IsFenced(fenced_[0])) << fenced_[0];

  // The server record goes through the same rule.
  DBServerGlobalInfo g = NewServerGlobalInfo();
  g.ServerChannel = "mine";
  ASSERT_EQ(SaveSync(g), "");
  ASSERT_EQ(store::StampFence(db_name_, db_mgr::GameDB.CollectionName.GlobalInfo,
                              db_mgr::KeyDoc("ServerGameID", kServer), kMine + 2),
            "");
  g.ServerChannel = "stale";
  EXPECT_TRUE(store::IsFenced(SaveSync(g)));
  EXPECT_EQ(GetServerGlobalInfoFromDB().value.ServerChannel, "mine");
}

// A new holder marks every record of its server with its number, leaving
// later numbers and other servers alone; the highest number stored tells
// how far the counter must be raised when Redis lost it.
TEST_F(FencedSaveTest, StampingMarksThisServersRecordsAndTheHighestNumberIsFound) {
  const uint64_t base = 4194304 + kServer;
  Store(base + 1, 1, std::nullopt);
  Store(base + 2, 1, 3);
  Store(base + 3, 1, 12);
  UserData other = Player(base + 4, 1);
  other.ServerGameID = kServer + 1;
  ASSERT_EQ(store::ReplaceOneUpsert(db_name_, Users(), ByUuid(base + 4), db_mgr::ToBsonDoc(other)),
            "");
  const auto thisServer = db_mgr::KeyDoc("ServerGameID", kServer);

  auto max = store::MaxFence(db_name_, Users(), thisServer);
  ASSERT_TRUE(max.ok()) << max.error;
  EXPECT_EQ(max.value, 12);
  auto none = store::MaxFence(db_name_, db_mgr::GameDB.CollectionName.Counters, thisServer);
  ASSERT_TRUE(none.ok()) << none.error;
  EXPECT_EQ(none.value, 0);

  ASSERT_EQ(store::StampFence(db_name_, Users(), thisServer, 10), "");
  EXPECT_EQ(Read(base + 1).fence, 10);
  EXPECT_EQ(Read(base + 2).fence, 10);
  EXPECT_EQ(Read(base + 3).fence, 12);
  EXPECT_EQ(Read(base + 4).fence, std::nullopt);
}

// Once the process knows it lost its identity, nothing is written at all.
TEST_F(FencedSaveTest, AfterTheLossNoSaveIsWritten) {
  store::SetLeaseFence(kMine);
  const uint64_t uuid = 4194304 + kServer + 1;
  Store(uuid, 5, std::nullopt);
  store::RefuseFencedSaves();
  UserData mine = Player(uuid, 9);
  EXPECT_TRUE(store::IsFenced(mine.SaveToDatabase()));
  EXPECT_EQ(Read(uuid).level, 5u);
  EXPECT_EQ(fenced_.size(), 1u);
}

}  // namespace
}  // namespace fence_test
}  // namespace struct_data
