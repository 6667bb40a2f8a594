// The sample index file covers the queries the programs run, and the
// stand-in (like MongoDB) creates every index it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_index.h"

namespace server_config {
namespace {

// Comes from the build, so the sample file is found from any working directory.
const std::string kIndexRepoRoot = XK_SOURCE_DIR;

// The result points into def, so it is valid only while that definition's collection list stays
// unchanged; an unknown name gives nullptr.
const db_mgr::DBCollectionInfo* FindCollection(const db_mgr::DBIndexDefStc& def,
                                               const std::string& name) {
  for (const auto& c : def.CollectionInfos) {
    if (c.CollectionName == name) return &c;
  }
  return nullptr;
}

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(SampleIndexes, EveryQueryHasAnIndexThatLeadsWithItsField) {
  db_mgr::DoInitDBIndexDef(kIndexRepoRoot);
  const auto& def = db_mgr::DBIndexDef;
  // Each row pairs a filter field with the uniqueness its index must have, so a unique index
  // turned into a plain one fails the test as well.
  struct Query {
    const char* collection;
    const char* field;  // what the filter matches on
    bool unique;
  } queries[] = {
      {"login_users", "LoginServerUUID", true},
      {"login_users", "Account", true},
      {"login_users", "WalletAddress", true},
      {"login_users", "LineAccount", true},
      {"login_users", "GameDataList.ServerID", false},  // purge of a server's game accounts
      {"login_imei_record", "Imei", true},
      {"login_game_servers", "ID", true},
      {"login_server_config", "KeyName", true},
      {"game_users", "GameUUID", true},
      {"game_users", "ServerGameID", false},  // a game server loads its players at start
      {"game_global_info", "ServerGameID", true},
      {"game_counters", "ServerGameID", true},
      {"common_pay", "PaymentId", false},
      {"common_pay", "ServerGameID", false},
  };
  for (const auto& q : queries) {
    const auto* c = FindCollection(def, q.collection);
    ASSERT_NE(c, nullptr) << q.collection;
    // Only the leading key counts, since MongoDB can serve a filter from the front of a compound
    // index but not from a later key alone. If several indexes lead with the field, the first
    // one's uniqueness is compared.
    const auto it = std::find_if(c->IndexList.begin(), c->IndexList.end(), [&](const auto& i) {
      return !i.Keys.empty() && i.Keys.front() == q.field;
    });
    ASSERT_NE(it, c->IndexList.end()) << q.collection << " " << q.field;
    EXPECT_EQ(it->Unique, q.unique) << q.collection << " " << q.field;
  }

  // The development purge deletes a game server's documents from exactly
  // the collections with a "ServerGameID" index key.
  std::set<std::string> purged;
  for (const auto& c : def.CollectionInfos) {
    for (const auto& i : c.IndexList) {
      for (const auto& k : i.Keys) {
        // Here a key in any position counts, and case is ignored, so adding such a key to another
        // collection's index changes the set and fails this test.
        if (Lower(k) == "servergameid") purged.insert(c.CollectionName);
      }
    }
  }
  // The set is sorted and free of duplicates, so the expected names stand in alphabetical order.
  EXPECT_THAT(purged, ::testing::ElementsAre("common_pay", "game_counters", "game_global_info",
                                             "game_users"));
}

class SampleIndexStoreTest : public testsvc::MongoTest {};

TEST_F(SampleIndexStoreTest, EveryIndexIsCreatedOnceOnly) {
  // The connection outlives a single test, so it is opened only if none exists yet.
  if (!db_mgr::Connected()) {
    ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
  }
  db_mgr::DoInitDBIndexDef(kIndexRepoRoot);
  const auto& def = db_mgr::DBIndexDef;
  // The second pass runs against indexes that already exist: it must succeed again and leave the
  // same number, which shows that repeating the call at each start adds nothing.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(db_mgr::TryEnsureIndexByConfig(db_name_, def), "") << "pass " << pass;
    for (const auto& c : def.CollectionInfos) {
      auto got = db_mgr::GetDBIndexInDB(db_name_, c.CollectionName);
      ASSERT_TRUE(got.ok()) << got.error;
      // MongoDB adds the _id index by itself, so a collection with two configured indexes reports
      // three. A smaller number would mean that two definitions collapsed into one or that one was
      // not created.
      EXPECT_EQ(got.value.size(), c.IndexList.size() + 1) << c.CollectionName;  // and _id
    }
  }
}

}  // namespace
}  // namespace server_config
