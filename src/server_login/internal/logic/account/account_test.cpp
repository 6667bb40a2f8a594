/*
 * Exercises the account code in two ways: stored behaviour runs against a MongoDB test database,
 * while the game uuid arithmetic, the ban rule and the password digests are checked without one. A
 * stored test builds a record with a Create function or by hand, saves it, and then compares what
 * a lookup or a raw document read gives back. The expected login uuids rest on the fixture's
 * setup, which fixes the login server id at 1 and drops the uuid block held in memory.
 */
#include "server_login/internal/logic/account/account.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server_kit/env.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_index.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace account {
namespace {

class AccountTest : public testsvc::MongoTest {
 protected:
  // The base setup comes first because it provides the server address and may skip the test. The
  // connection is kept between tests, so only a test that finds none connects. The uuid block
  // outlives a test in process memory: without the reset, a test would go on with numbers from an
  // earlier test's block.
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    db_mgr::DoInitLoginDBConfig(db_name_);
    env::SetServerLoginId(1);
    ResetUuidBlockForTest();
  }

  // The deployment's index file, as the login start applies it.
  void EnsureIndexes() {
    std::ifstream in(std::string(XK_SOURCE_DIR) + "/resources/conf/db_index_def.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    db_mgr::DBIndexDefStc def;
    ASSERT_EQ(db_mgr::ParseDBIndexDef(ss.str(), def), "");
    ASSERT_EQ(db_mgr::TryEnsureIndexByConfig(db_name_, def), "");
  }
};

TEST_F(AccountTest, LoginUuidsComeInBlocksOfAHundred) {
  std::vector<uint64_t> got;
  for (int i = 0; i < 101; ++i) {
    auto r = NextServerLoginUuid();
    ASSERT_TRUE(r.ok()) << r.error;
    got.push_back(r.value);
  }
  // A login uuid is the counter times 64 plus the login server id: 1 * 64 + 1 = 65, 2 * 64 + 1 =
  // 129, 100 * 64 + 1 = 6401. The 101st call needs a second block and still follows on without a
  // gap: 101 * 64 + 1 = 6465.
  EXPECT_EQ(got[0], 65u);
  EXPECT_EQ(got[1], 129u);
  EXPECT_EQ(got[2], 193u);
  EXPECT_EQ(got[99], 6401u);
  EXPECT_EQ(got[100], 6465u);

  // Another process of the area takes the next block of its own; what this
  // one has not handed out of its block is lost, never given twice.
  ResetUuidBlockForTest();
  // The 101 calls above took two blocks, 1 to 200, so the next block starts at 201 although 102 to
  // 200 were never handed out.
  auto other = NextServerLoginUuid();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value, (200u + 1) * 64 + 1);
}

TEST(GameUuid, LowBitsNameTheGameServer) {
  // The login server id in the low six bits is gone from the result: 65 leaves counter 1 and 6401
  // leaves 100, placed above the 22 bits that hold the game server id.
  EXPECT_EQ(GameUuidOf(65, 65537), (uint64_t{1} << 22) + 65537);
  EXPECT_EQ(GameUuidOf(6401, 65537), (uint64_t{100} << 22) + 65537);
}

TEST(Ban, EndTimeRule) {
  const int64_t now = 1'700'000'000'000;
  struct Case {
    int64_t end;
    bool banned;
  } cases[] = {{-1, true}, {0, false}, {now - 1000, false}, {now + 1000, true}, {now, false}};
  // The end time itself is no longer banned, and 0 needs no special case because it lies in the
  // past.
  for (const auto& c : cases) EXPECT_EQ(IsProhibitEnd(c.end, now), c.banned) << c.end;

  CollectionUser u;
  // The values follow the field order, so 42 is the game uuid and the last -1 its ban end. A game
  // uuid missing from the list, such as 43, counts as not banned.
  u.GameDataList.push_back({65537, 42, 0, 0, -1});
  EXPECT_TRUE(u.IsProhibitByGameUuid(42, now));
  EXPECT_FALSE(u.IsProhibitByGameUuid(43, now));
}

TEST_F(AccountTest, VersionedSaveRefusesAStaleCopy) {
  auto made = CreateUserByWallet("0xAbC", kLoginWallet, 0);
  ASSERT_TRUE(made.ok());
  CollectionUser rec = made.value;
  ASSERT_TRUE(SaveUserWholeWithVersion(rec).ok());
  EXPECT_EQ(rec.V, 1u);

  // The copy must be taken before the next save: it keeps version 1 while the stored document
  // moves on to 2.
  CollectionUser stale = rec;  // loaded by another request
  rec.ChannelId = "first";
  ASSERT_TRUE(SaveUserWholeWithVersion(rec).ok());
  EXPECT_EQ(rec.V, 2u);

  stale.ChannelId = "lost";
  const SaveResult r = SaveUserWholeWithVersion(stale);
  EXPECT_EQ(r.status, SaveStatus::kConflict);
  EXPECT_EQ(stale.V, 1u) << "the version rises only with a write that took";

  auto stored = GetLoginUserDataFromDBByLoginUUID(rec.LoginServerUUID);
  ASSERT_TRUE(stored.ok() && stored.value);
  EXPECT_EQ(stored.value->ChannelId, "first");
  EXPECT_EQ(stored.value->V, 2u);
  // Compares all fields, so a value that was set but lost between writing and reading shows here.
  EXPECT_EQ(*stored.value, rec);
}

TEST_F(AccountTest, StoredKeysAsWritten) {
  auto made = CreateUserByLineAccount("U123", kLoginLine, 65537);
  ASSERT_TRUE(made.ok());
  made.value.DeviceInfoList.push_back({"imei", 1, 2, "1.2.3.4", "os", "dn", "dm", "gv"});
  made.value.GameDataList.push_back({65537, 99, 5, 6, 0});
  ASSERT_TRUE(SaveUserWholeWithVersion(made.value).ok());
  // Reads the raw document instead of using the account lookup: a wrong key used by both writer
  // and reader would survive a round trip unnoticed.
  auto doc = login_db::FindOne("login_users", login_db::FilterU64("LoginServerUUID", made.value.LoginServerUUID));
  ASSERT_TRUE(doc.ok() && doc.value);
  const std::string json = doc.value->Json();
  for (const char* key : {"\"deviceinfolist\"", "\"LastLoginTimeMS\"", "\"RegistTimeMS\"",
                          "\"EditorLoginToken\"", "\"GameServerUserUUID\"", "\"LastServerID\" : 65537"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
  EXPECT_EQ(made.value.EditorLoginToken.size(), 8u);
}

// The invitee-event mark: absent in accounts written before it (nothing
// pending, read strictly), found while set, and cleared alone (the version
// stays, so a sign-in holding the account still saves it).
TEST_F(AccountTest, InviteeEventMarkIsOptionalFoundAndClearedAlone) {
  db_mgr::BsonDoc old;
  old.Writer().UInt64("LoginServerUUID", 65).UInt64("V", 1).Put("Account", std::string("old"));
  ASSERT_TRUE(login_db::InsertOne("login_users", old).ok());
  auto read = GetLoginUserDataFromDBByLoginUUID(65);
  ASSERT_TRUE(read.ok() && read.value) << read.error;
  EXPECT_FALSE(read.value->InviteeEventPending);

  CollectionUser marked;
  // The account with uuid 65 stays in the collection, so finding exactly one account also shows
  // that a missing mark does not match.
  marked.LoginServerUUID = 129;
  marked.InviterUserInfo = InviterUserInfoStc{65, 7};
  marked.InviteeEventPending = true;
  ASSERT_TRUE(SaveUserWholeWithVersion(marked).ok());
  auto found = GetAccountsWithInviteeEventPending();
  ASSERT_TRUE(found.ok()) << found.error;
  ASSERT_EQ(found.value.size(), 1u);
  EXPECT_EQ(found.value[0].LoginServerUUID, 129u);

  EXPECT_EQ(ClearInviteeEventPending(129), "");
  auto cleared = GetLoginUserDataFromDBByLoginUUID(129);
  ASSERT_TRUE(cleared.ok() && cleared.value);
  EXPECT_FALSE(cleared.value->InviteeEventPending);
  // The version is still 1, which is what lets the save below succeed; that save writes the mark
  // back, as this copy still has it set.
  EXPECT_EQ(cleared.value->V, marked.V);
  EXPECT_TRUE(GetAccountsWithInviteeEventPending().value.empty());
  EXPECT_TRUE(SaveUserWholeWithVersion(marked).ok()) << "a holder of the account still saves it";
}

TEST_F(AccountTest, ConcurrentFirstSignInsHitTheUniqueIndex) {
  // Without the unique index both inserts would succeed, since the two records have different
  // login uuids and version 0.
  EnsureIndexes();
  auto a = CreateUserByWallet("0xSame", kLoginWallet, 0);
  auto b = CreateUserByWallet("0xSame", kLoginWallet, 0);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(SaveUserWholeWithVersion(a.value).ok());
  const SaveResult r = SaveUserWholeWithVersion(b.value);
  EXPECT_EQ(r.status, SaveStatus::kDuplicate) << r.error;
  EXPECT_EQ(b.value.V, 0u);

  // Accounts without a wallet or name never collide.
  auto c = CreateUserByLineAccount("U1", kLoginLine, 0);
  auto d = CreateUserByLineAccount("U2", kLoginLine, 0);
  ASSERT_TRUE(SaveUserWholeWithVersion(c.value).ok());
  EXPECT_TRUE(SaveUserWholeWithVersion(d.value).ok());
}

TEST(Password, DigestAndMigrationFromTheOldForm) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string h = HashPassword(md5, 1000);
  EXPECT_TRUE(h.starts_with("pbkdf2-sha256$1000$")) << h;
  EXPECT_TRUE(VerifyPasswordHash(h, md5));
  EXPECT_FALSE(VerifyPasswordHash(h, md5 + "0"));
  // Two digests of the same text differ by their salt, so a password can only be checked through
  // VerifyPasswordHash, not by comparing digests.
  EXPECT_NE(HashPassword(md5, 1000), h) << "salted";
  for (const char* broken : {"", "pbkdf2-sha256$", "pbkdf2-sha256$x$AAAA$AAAA", "md5$1$a$b"}) {
    EXPECT_FALSE(VerifyPasswordHash(broken, md5)) << broken;
  }

  CollectionUser old;
  old.PasswordMD5 = md5;  // as older servers and outside tools stored it
  // The wrong text is tried first, while the old form is still there, to show that a failed check
  // changes nothing in the record.
  EXPECT_FALSE(CheckAndUpgradePassword(old, "wrong", 1000));
  EXPECT_EQ(old.PasswordMD5, md5);
  EXPECT_TRUE(old.PasswordHash.empty());
  EXPECT_TRUE(CheckAndUpgradePassword(old, md5, 1000));
  EXPECT_TRUE(old.PasswordMD5.empty());
  EXPECT_TRUE(VerifyPasswordHash(old.PasswordHash, md5));
  // From now on the new form is checked.
  EXPECT_TRUE(CheckAndUpgradePassword(old, md5, 1000));
  EXPECT_FALSE(CheckAndUpgradePassword(old, "wrong", 1000));
}

TEST_F(AccountTest, RegistrationCounterSeededOnceThenRaised) {
  for (int i = 0; i < 3; ++i) {
    auto u = CreateUserByLineAccount("L" + std::to_string(i), kLoginLine, 0);
    ASSERT_TRUE(SaveUserWholeWithVersion(u.value).ok());
  }
  ASSERT_EQ(SeedTotalUserCount(), "");
  ASSERT_EQ(SeedTotalUserCount(), "");  // a second start keeps the counter
  // Raises the counter without a new account: 3 counted by the seed plus 1 gives 4. A second seed
  // that added its count again would end at 7.
  CheckTotalUserCount();
  auto doc = login_db::FindOne("login_counters", login_db::Filter("_id", kUserCountKey));
  ASSERT_TRUE(doc.ok() && doc.value);
  EXPECT_NE(doc.value->Json().find("\"Seq\" : 4"), std::string::npos) << doc.value->Json();
}

}  // namespace
}  // namespace account
