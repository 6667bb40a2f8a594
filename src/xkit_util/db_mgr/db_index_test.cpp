#include "xkit_util/db_mgr/db_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server_kit/xlog.h"
#include "tests/support/test_services.h"

namespace db_mgr {
namespace {

std::vector<std::string>* g_errors = nullptr;
std::mutex g_errors_mu;

class DbIndexTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    if (!Connected()) {
      ASSERT_EQ(Connect(mongo().Uri(), 4), "");
    }
    static bool hooked = [] {
      g_errors = new std::vector<std::string>;
      xlog::SetOptions({xlog::AddHook([](const xlog::Entry& e) {
        if (e.level != xlog::Level::Error) return;
        std::lock_guard lk(g_errors_mu);
        g_errors->emplace_back(e.message);
      })});
      return true;
    }();
    (void)hooked;
    std::lock_guard lk(g_errors_mu);
    g_errors->clear();
  }
  size_t ErrorCount() {
    std::lock_guard lk(g_errors_mu);
    return g_errors->size();
  }
  const TypeDBIndexInDB* Find(const std::vector<TypeDBIndexInDB>& list,
                              const std::vector<std::string>& keys) {
    for (const auto& i : list) {
      if (i.KeyNames == keys) return &i;
    }
    return nullptr;
  }
};

constexpr const char* kDef = R"(
CollectionInfos:
  - CollectionName: login_users
    IndexList:
      - Keys: [Account]
        SortOrders: [1]
        Unique: true
      - Keys: [Account]
        SortOrders: [-1]
        Unique: true
      - Keys: [ServerGameID, Account]
        SortOrders: [1, -1]
      - Keys: [WalletAddress]
        SortOrders: [1]
        Unique: true
        PartialFilterKeys: [LoginUuid, WalletAddress]
        PartialFilterTypes: [UInt, String]
      - Keys: [CreateAt]
        SortOrders: [1]
        ExpireAfter: 3600
)";

TEST_F(DbIndexTest, CreatesMissingIndexesWithTheirOptions) {
  DBIndexDefStc def;
  ASSERT_EQ(ParseDBIndexDef(kDef, def), "");
  ASSERT_EQ(def.CollectionInfos.at(0).IndexList.size(), 5u);
  EXPECT_EQ(TryEnsureIndexByConfig(db_name_, def), "");

  auto got = GetDBIndexInDB(db_name_, "login_users");
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.value.size(), 5u);  // _id plus four: the second entry was skipped
  const auto* account = Find(got.value, {"Account"});
  ASSERT_NE(account, nullptr);
  EXPECT_TRUE(account->Unique);
  EXPECT_TRUE(account->Sparse);
  EXPECT_EQ(account->Name, "Account_1");
  ASSERT_NE(Find(got.value, {"ServerGameID", "Account"}), nullptr);
  const auto* wallet = Find(got.value, {"WalletAddress"});
  ASSERT_NE(wallet, nullptr);
  EXPECT_FALSE(wallet->Sparse);
  EXPECT_EQ(wallet->PartialFilter,
            R"({ "LoginUuid" : { "$exists" : true, "$gt" : 0 }, )"
            R"("WalletAddress" : { "$exists" : true, "$gt" : "" } })");
  const auto* ttl = Find(got.value, {"CreateAt"});
  ASSERT_NE(ttl, nullptr);
  EXPECT_EQ(ttl->ExpireAfterSeconds, 3600);
  EXPECT_EQ(ErrorCount(), 0u);

  // The partial index is enforced only where the filter holds.
  Collection c = GetCollection(db_name_, "login_users");
  for (const char* json : {R"({"WalletAddress": "", "LoginUuid": 1})",
                           R"({"WalletAddress": "", "LoginUuid": 2})",
                           R"({"WalletAddress": "0xA", "LoginUuid": 3})"}) {
    bson_t* d = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, nullptr);
    bson_error_t err;
    EXPECT_TRUE(mongoc_collection_insert_one(c.get(), d, nullptr, nullptr, &err)) << err.message;
    bson_destroy(d);
  }
  bson_t* dup = bson_new_from_json(
      reinterpret_cast<const uint8_t*>(R"({"WalletAddress": "0xA", "LoginUuid": 4})"), -1, nullptr);
  bson_error_t err;
  EXPECT_FALSE(mongoc_collection_insert_one(c.get(), dup, nullptr, nullptr, &err));
  bson_destroy(dup);

  // A second pass creates nothing and finds nothing to report.
  EXPECT_EQ(TryEnsureIndexByConfig(db_name_, def), "");
  EXPECT_EQ(GetDBIndexInDB(db_name_, "login_users").value.size(), 5u);
  EXPECT_EQ(ErrorCount(), 0u);
}

TEST_F(DbIndexTest, ExistingIndexWithOtherOptionsIsReportedNotReplaced) {
  DBIndexDefStc first, second;
  ASSERT_EQ(ParseDBIndexDef(R"(
CollectionInfos:
  - CollectionName: game_users
    IndexList:
      - {Keys: [Uid], SortOrders: [1], Unique: true}
      - {Keys: [At], SortOrders: [1], ExpireAfter: 60}
)",
                            first),
            "");
  ASSERT_EQ(ParseDBIndexDef(R"(
CollectionInfos:
  - CollectionName: game_users
    IndexList:
      - {Keys: [Uid], SortOrders: [1], Unique: false}
      - {Keys: [At], SortOrders: [1], ExpireAfter: 120}
)",
                            second),
            "");
  EXPECT_EQ(TryEnsureIndexByConfig(db_name_, first), "");
  EXPECT_EQ(ErrorCount(), 0u);
  EXPECT_EQ(TryEnsureIndexByConfig(db_name_, second), "");
  EXPECT_EQ(ErrorCount(), 2u);
  auto got = GetDBIndexInDB(db_name_, "game_users");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.size(), 3u);
  EXPECT_TRUE(Find(got.value, {"Uid"})->Unique);  // left as it was
  EXPECT_EQ(Find(got.value, {"At"})->ExpireAfterSeconds, 60);
}

TEST(DbIndexDef, LoadingTheFile) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "h6_index_root";
  std::filesystem::remove_all(root);
  DoInitDBIndexDef(root.string());  // missing file: a warning and no indexes
  EXPECT_TRUE(DBIndexDef.CollectionInfos.empty());

  std::filesystem::create_directories(root / "resources/conf");
  std::ofstream(root / "resources/conf/db_index_def.yaml") << kDef;
  DoInitDBIndexDef(root.string());
  ASSERT_EQ(DBIndexDef.CollectionInfos.size(), 1u);
  EXPECT_EQ(DBIndexDef.CollectionInfos[0].IndexList[3].PartialFilterTypes.at(1), "String");
  EXPECT_EQ(DBIndexDef.CollectionInfos[0].IndexList[4].ExpireAfter, 3600);
  std::filesystem::remove_all(root);
}

TEST(DbIndexDefDeathTest, InconsistentEntriesStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto root = std::filesystem::path(::testing::TempDir()) / "h6_index_bad";
  std::filesystem::create_directories(root / "resources/conf");
  const std::pair<const char*, const char*> bad[] = {
      {"sort orders", "CollectionInfos: [{CollectionName: a, IndexList: [{Keys: [x, y], SortOrders: [1]}]}]"},
      {"filter types", "CollectionInfos: [{CollectionName: a, IndexList: [{Keys: [x], SortOrders: [1], PartialFilterKeys: [y]}]}]"},
      {"not yaml", "CollectionInfos: [{"},
  };
  for (const auto& [what, text] : bad) {
    std::ofstream(root / "resources/conf/db_index_def.yaml") << text;
    EXPECT_EXIT(DoInitDBIndexDef(root.string()), ::testing::ExitedWithCode(1), "") << what;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace db_mgr
