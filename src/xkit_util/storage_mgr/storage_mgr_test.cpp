/*
 * Runs the store against the Redis server of the fixture's base class. Each test writes through
 * the store's functions and often checks the outcome over a second connection opened by Raw, so
 * that keys, expiries and databases are seen as the server holds them. DoInit takes effect once
 * per process, which makes all fixture tests share one client and one area id. The cases cover
 * round trips, the difference between missing and failed reads, single use of nonces, refused
 * expiries and reconnecting. The last test ends a child process on purpose.
 */
#include "xkit_util/storage_mgr/storage_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <functional>
#include <thread>

#include "tests/support/test_services.h"

namespace storage_mgr {
namespace {

// The expected keys below spell this number out as "Area:7:", so the two must change together.
constexpr int32_t kArea = 7;

class StorageMgrTest : public testsvc::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    // Runs before each test, but only the first call in the process does anything. Later tests
    // therefore depend on the server keeping the address and password the first one saw.
    DoInit(redis().Address(), redis().password, kArea);
  }
  // A separate connection to look at what the store wrote.
  RedisResult Raw(const std::vector<std::string_view>& args, int db = 0) {
    // Opens a fresh connection for each call and drops it on return. The ping makes an unreachable
    // server fatal at once instead of a puzzling mismatch later.
    auto c = CreateRedisClient(redis().Address(), redis().password, db, true);
    return c->Command(args);
  }
};

TEST_F(StorageMgrTest, KeyFormats) {
  // The first row uses the largest 64-bit unsigned number, which would print as -1 if the id
  // passed through a signed type. The registration row carries its own server id in place of the
  // area's 7.
  const std::pair<std::string, std::string> cases[] = {
      {KeyOfSession(18446744073709551615ull), "Area:7:Session:18446744073709551615"},
      {KeyOfVersion(), "Area:7:AppVersionInfo"},
      {KeyOfHttpServerWhiteList(), "Area:7:HttpServerWhiteList"},
      {KeyOfNotice(), "Area:7:InitialNotice"},
      {KeyOfLoginAddressVersionConfigure("1.0.3"), "Area:7:LoginAddressVersionConfigure:1.0.3"},
      {KeyOfLoginAddressVersionConfigurePattern(), "Area:7:LoginAddressVersionConfigure:*"},
      {KeyOfGameRegistrationEnabled(65537), "Area:65537:GameRegistration"},
      {KeyOfNonce("0xAb"), "Area:7:Nonce:0xAb"},
      {KeyOfInviterUser(453, 29360131), "Area:7:InviterUser:453:29360131"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST_F(StorageMgrTest, SessionRoundTripWithExpiry) {
  SessionData s;
  s.ServerGameId = 7 * 65536 + 1;
  s.LoginUuid = 453;
  // This is 2^53 + 1, the first whole number a double cannot hold. Were the id read through a
  // double, it would come back as a neighbouring number and the comparison below would fail.
  s.GameUuid = 9007199254740993ull;
  s.Session = "abc";
  ASSERT_EQ(SetSession(s, std::chrono::seconds(100)), "");

  auto got = GetSession(s.GameUuid);
  ASSERT_TRUE(got.ok()) << got.error;
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, s);
  // PTTL answers -1 for a key without expiry and -2 for a missing key, so a value above 0 proves
  // that an expiry was set. The upper bound is the 100 seconds in milliseconds.
  auto ttl = Raw({"PTTL", KeyOfSession(s.GameUuid)});
  EXPECT_GT(ttl.reply.integer, 0);
  EXPECT_LE(ttl.reply.integer, 100000);

  auto del = DelSession(s.GameUuid);
  // One key removed. Deleting a key that never existed, further down, gives 0 and is no failure
  // either.
  EXPECT_EQ(del.value, 1);
  got = GetSession(s.GameUuid);
  EXPECT_TRUE(got.ok());
  EXPECT_FALSE(got.value.has_value());
  EXPECT_EQ(Del("Area:7:nothing").value, 0);

  // Text that cannot be decoded must be reported as an error, not pass for a missing session.
  ASSERT_EQ(Set(KeyOfSession(5), "not json"), "");
  got = GetSession(5);
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(got.value.has_value());

  ASSERT_EQ(Set(KeyOfSession(6), ""), "");  // empty value reads as no session
  got = GetSession(6);
  EXPECT_TRUE(got.ok());
  EXPECT_FALSE(got.value.has_value());
}

TEST_F(StorageMgrTest, PlainValuesAndLists) {
  EXPECT_EQ(Get("Area:7:missing", "dflt").value, "dflt");
  // The length 8 is given because the text holds a zero byte; without it the string would end
  // after "a". The line break and "*1" would upset a command sent as plain text.
  ASSERT_EQ(Set("k", std::string("a\0b \r\n*1", 8)), "");  // binary-safe arguments
  EXPECT_EQ(Get("k", "").value, std::string("a\0b \r\n*1", 8));
  ListAppend("l", "1");
  ListAppend("l", "2");
  auto l = Raw({"LRANGE", "l", "0", "-1"});
  ASSERT_EQ(l.reply.elements.size(), 2u);
  // The second value stands at index 1 because ListAppend adds at the tail.
  EXPECT_EQ(l.reply.elements[1].str, "2");
  // A wrong-type operation is a failure returned as is.
  auto wrong = Get("l", "");
  EXPECT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error.find("WRONGTYPE"), std::string::npos);

  EXPECT_EQ(GetServerHttpInitialNotice().value, "");
  ASSERT_EQ(SetServerHttpInitialNotice("hello"), "");
  EXPECT_EQ(GetServerHttpInitialNotice().value, "hello");
}

TEST_F(StorageMgrTest, VersionWhiteListAndRegistrationFlag) {
  // Counts on a database without a version record when the test starts.
  EXPECT_FALSE(GetVersion().value.has_value());
  ASSERT_EQ(SetVersionInfo({3, "u"}), "");
  EXPECT_EQ(GetVersion().value->URL, "u");

  ASSERT_EQ(SetHttpServerWhiteListInfo({1, 2, "u", {"1.1.1.1"}}), "");
  EXPECT_EQ(GetHttpServerWhiteListInfo().value->WhiteIpList.at(0), "1.1.1.1");

  // The order matters: the null row stores nothing and tests the missing key, so it has to run
  // before another row writes the flag. "True" with a capital letter counts as false.
  const struct {
    const char* stored;
    bool want;
  } flags[] = {{nullptr, false}, {"true", true}, {"True", false}, {"false", false}};
  for (const auto& f : flags) {
    if (f.stored) {
      ASSERT_EQ(Set(KeyOfGameRegistrationEnabled(65537), f.stored), "");
    }
    auto r = GetGameRegistrationEnabled(65537);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, f.want) << (f.stored ? f.stored : "(missing)");
  }
  ASSERT_EQ(SetGameRegistrationEnabled(65538, true), "");
  EXPECT_EQ(Get("Area:65538:GameRegistration", "").value, "true");
}

TEST_F(StorageMgrTest, AllLoginAddressesByVersion) {
  LoginServerAddressList a{{"g1"}, {{"a:1", "one"}}}, b{{}, {{"b:2", "two"}}};
  ASSERT_EQ(SetLoginAddressVersionConfigure("1.0.3", a), "");
  ASSERT_EQ(SetLoginAddressVersionConfigure("2.0", b), "");
  ASSERT_EQ(Set(KeyOfLoginAddressVersionConfigure("3.0"), ""), "");  // skipped
  // Belongs to area 8, so the pattern for area 7 must not match it. Of the four keys written, two
  // remain in the result.
  ASSERT_EQ(Set("Area:8:LoginAddressVersionConfigure:9", "{}"), "");  // another area
  auto all = GetAllLoginAddressVersionConfigure();
  ASSERT_TRUE(all.ok()) << all.error;
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value.at("1.0.3"), a);
  EXPECT_EQ(all.value.at("2.0"), b);

  EXPECT_EQ(DelLoginAddressVersionConfigure("2.0").value, 1);
  // Valid JSON but not an address record. The good "1.0.3" is still stored, yet the listing has to
  // fail as a whole and return an empty map.
  ASSERT_EQ(Set(KeyOfLoginAddressVersionConfigure("bad"), "[1]"), "");
  all = GetAllLoginAddressVersionConfigure();
  EXPECT_FALSE(all.ok());
  EXPECT_TRUE(all.value.empty());
}

TEST_F(StorageMgrTest, ANonceIsTakenOnce) {
  ASSERT_EQ(SetNonce("0xAb", "n-1", std::chrono::seconds(60)), "");
  auto ttl = Raw({"PTTL", KeyOfNonce("0xAb")});
  EXPECT_GT(ttl.reply.integer, 0);
  EXPECT_LE(ttl.reply.integer, 60000);

  // Many takers at once: exactly one gets the nonce.
  std::atomic<int> got{0}, none{0};
  std::vector<std::thread> takers;
  // Eight threads share the store's one client. The first GETDEL to reach the server removes the
  // key, and the other seven find it missing, which is success without a value.
  for (int i = 0; i < 8; ++i) {
    takers.emplace_back([&] {
      auto r = TakeNonce("0xAb");
      EXPECT_TRUE(r.ok()) << r.error;
      if (r.value) {
        EXPECT_EQ(*r.value, "n-1");
        ++got;
      } else {
        ++none;
      }
    });
  }
  // The threads use got and none by reference, so all must have ended before the counts are read
  // and the variables go away.
  for (auto& t : takers) t.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(none, 7);
  EXPECT_EQ(Raw({"EXISTS", KeyOfNonce("0xAb")}).reply.integer, 0);

  ListAppend("list", "1");
  auto wrong = GetDel("list");  // a failure, not "missing"
  EXPECT_FALSE(wrong.ok());
}

TEST_F(StorageMgrTest, SetIfAbsentStoresOnlyTheFirst) {
  // Both steps use the same key. The second must report false and leave "first" in place, still
  // with an expiry.
  const struct {
    const char* value;
    std::chrono::milliseconds expiry;
    bool want_stored;
    const char* want_value;
    bool want_ttl;
  } steps[] = {
      {"first", std::chrono::seconds(60), true, "first", true},
      {"second", std::chrono::seconds(30), false, "first", true},
  };
  for (const auto& s : steps) {
    auto r = SetIfAbsent("Area:7:Lock", s.value, s.expiry);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value, s.want_stored) << s.value;
    EXPECT_EQ(Get("Area:7:Lock", "").value, s.want_value);
    EXPECT_EQ(Raw({"PTTL", "Area:7:Lock"}).reply.integer > 0, s.want_ttl);
  }
  // A key of its own, so that the 30 seconds are this call's expiry and not the 60 left from the
  // steps above.
  auto timed = SetIfAbsent("Area:7:Timed", "v", std::chrono::seconds(30));
  ASSERT_TRUE(timed.ok()) << timed.error;
  EXPECT_TRUE(timed.value);
  auto ttl = Raw({"PTTL", "Area:7:Timed"}).reply.integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 30000);
}

// A key meant to expire is never stored for good: a non-positive expiry (an
// overflowed or unset setting) is refused and nothing is written, also over
// a value already there.
TEST_F(StorageMgrTest, ANonPositiveExpiryIsRefusedAndStoresNothing) {
  SessionData s;
  s.ServerGameId = 7 * 65536 + 1;
  s.GameUuid = 77;
  s.Session = "abc";
  // Each row pairs a writing function with the key it writes, so one loop can check them all. The
  // session's row works only while GameUuid is 77, as in its key.
  const struct {
    const char* name;
    std::string key;
    std::function<std::string(std::chrono::milliseconds)> store;
  } writes[] = {
      {"Set", "Area:7:Plain", [](auto e) { return Set("Area:7:Plain", "v", e); }},
      {"SetIfAbsent", "Area:7:Lock", [](auto e) { return SetIfAbsent("Area:7:Lock", "v", e).error; }},
      {"SetSession", KeyOfSession(77), [&s](auto e) { return SetSession(s, e); }},
      {"SetNonce", KeyOfNonce("0xCd"), [](auto e) { return SetNonce("0xCd", "n", e); }},
      {"KeepOrMakeNonce", KeyOfNonce("0xEf"), [](auto e) { return KeepOrMakeNonce("0xEf", "n", e).error; }},
  };
  for (const auto& w : writes) {
    // Zero, just below it, and the lowest 64-bit number, as an overflow might leave.
    for (const auto expiry : {std::chrono::milliseconds(0), std::chrono::milliseconds(-1),
                              std::chrono::milliseconds(std::numeric_limits<int64_t>::min())}) {
      SCOPED_TRACE(std::string(w.name) + " " + std::to_string(expiry.count()));
      EXPECT_EQ(w.store(expiry),
                "expiry must be above 0 ms, got " + std::to_string(expiry.count()) + " ms: nothing stored");
      EXPECT_EQ(Raw({"EXISTS", w.key}).reply.integer, 0);
    }
    // A refused write leaves a key that is there as it was.
    ASSERT_EQ(w.store(std::chrono::seconds(60)), "") << w.name;
    // After a good write of 60 seconds a refused one must change nothing. The time left has to
    // stay above 0, so the key was neither deleted nor made permanent, and not exceed this
    // reading, so it was not renewed.
    const auto ttl = Raw({"PTTL", w.key}).reply.integer;
    EXPECT_EQ(w.store(std::chrono::milliseconds(0)).empty(), false) << w.name;
    EXPECT_GT(Raw({"PTTL", w.key}).reply.integer, 0) << w.name;
    EXPECT_LE(Raw({"PTTL", w.key}).reply.integer, ttl) << w.name;
  }
}

TEST_F(StorageMgrTest, SecondDoInitChangesNothing) {
  // Had this call taken effect, the key would start with "Area:9:" and the ping would go to
  // another address.
  DoInit("127.0.0.1:1", "other", 9);
  EXPECT_EQ(KeyOfVersion(), "Area:7:AppVersionInfo");
  EXPECT_EQ(Client().Ping(), "");
}

TEST_F(StorageMgrTest, ReconnectsAfterTheServerDropsTheConnection) {
  ASSERT_EQ(Set("k", "v"), "");
  // Closes the ordinary client connections except the one asking, so the store's shared connection
  // is among them. The Get afterwards succeeds because a read may be sent again over a new
  // connection.
  auto killed = Raw({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  ASSERT_TRUE(killed.ok()) << killed.error;
  ASSERT_GE(killed.reply.integer, 1);
  EXPECT_EQ(Get("k", "").value, "v");
}

TEST_F(StorageMgrTest, OpsAndFactoryClientsUseTheirDatabases) {
  ASSERT_EQ(redis_ops_util::Create(redis().Address(), redis().password), "");
  ASSERT_NE(redis_ops_util::RedisForOps(), nullptr);
  ASSERT_TRUE(redis_ops_util::RedisForOps()->Command({"SET", "ops", "4"}).ok());
  EXPECT_EQ(Raw({"GET", "ops"}, 4).reply.str, "4");
  // The same key in database 0 is missing, which shows that the operations client wrote to
  // database 4 only.
  EXPECT_EQ(Raw({"GET", "ops"}, 0).reply.kind, RedisReply::Kind::Nil);
  redis_ops_util::Close();
  EXPECT_EQ(redis_ops_util::RedisForOps(), nullptr);

  auto db3 = CreateRedisClient(redis().Address(), redis().password, 3, true);
  ASSERT_TRUE(db3->Command({"SET", "inv", "3"}).ok());
  EXPECT_EQ(Raw({"GET", "inv"}, 3).reply.str, "3");

  // Created without the ping, because a failed one would end the test process. The error text must
  // not repeat the password, since such texts end up in logs.
  auto bad = CreateRedisClient(redis().Address(), "wrong-password", 0, false);
  const std::string err = bad->Ping();
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err.find("wrong-password"), std::string::npos);
}

TEST(StorageMgrDeathTest, AreaZeroEndsTheProcess) {
  // In this style the child starts the test binary anew for this test alone, so the once flag in
  // DoInit is unset there, whatever ran before. The area check comes before the connection, so no
  // server is needed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DoInit("127.0.0.1:1", "", 0), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace storage_mgr
