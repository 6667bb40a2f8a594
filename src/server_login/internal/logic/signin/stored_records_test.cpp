// Stored records the login server reads and writes back whole, holding a
// value it cannot take: the account's sign-in and selection are refused as
// a server fault, the area record and the game-server list are not loaded,
// and the stored bytes stay as they were.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cfg/error_code.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_login/internal/logic/account/account.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "server_login/internal/logic/server_list/server_list.h"
#include "server_login/internal/logic/signin/signin.h"
#include "server_login/internal/logic/struct_data/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace login_stored_records {
namespace {

using signin::HandleLogin;
using signin::SetHooks;
using signin::UserLogout;

using login_data::testing::FakeAgent;
using testsvc::LogCapture;

// Checks that a stored document with one mistyped field makes its reader fail with an error naming
// that field, rather than being read as some default and saved over. The fixture prepares Redis,
// the database, the version record and a one-server list. Each test then saves a valid record
// through the ordinary code, swaps one key with WithBad and writes the result straight into the
// collection. The real handlers or loaders run against it, and the stored document is compared
// before and after. Well-typed records are loaded too, which shows that the refusals come from the
// bad value and not from the setup.
constexpr int32_t kArea = 6;
// The area sits above the low 16 bits and the server's number within it below: 6 * 65536 + 1 =
// 393217.
constexpr int32_t kGameServer = kArea * 65536 + 1;

// The code as the answer's head carries it: doubled, with the low bit set for an error and clear
// for a warning, so 7 becomes 15, or 14 as a warning. Success is a plain 0 and is compared without
// this function.
int32_t Wire(int32_t code, bool warning = false) { return code * 2 + (warning ? 0 : 1); }

class LoginStoredRecordsTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it is checked here before the
    // services are used.
    if (IsSkipped()) return;
    env::SetServerLoginId(kArea);
    env::SetIsDev(true);
    ASSERT_EQ(time_util::DoInit("UTC"), "");
    storage_mgr::DoInit(testsvc::Redis().Address(), testsvc::Redis().password, kArea);
    // Has to come before the version record is stored below, which it would otherwise wipe.
    ASSERT_TRUE(storage_mgr::Client().Command({"FLUSHALL"}).ok());
    // The connection outlives a test and is reused by the next one; the database configuration
    // after it is applied for each test either way.
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    db_mgr::DoInitLoginDBConfig(db_name_);
    account::ResetUuidBlockForTest();
    server_config::LogicConfig.SessionExpireTimeSec = 600;
    server_config::LogicConfig.OnlineUserCountLimit = 100;
    common_struct_data::VersionData v;
    // The same version that TokenLogin sends. It is stored before InitVersion runs, because that
    // call needs the record.
    v.AppVersion = 3;
    ASSERT_EQ(storage_mgr::SetVersionInfo(v), "");
    ASSERT_EQ(mgr_server::InitVersion(), "");
    mgr_global::CreateGlobalInfo();
    auto server = std::make_shared<mgr_server::CollectionGameServer>();
    server->ServerGameId = kGameServer;
    server->Idx = 1;
    server->Status = 1;
    // The accounts here use channel c1, which is not listed by name; the successful selection at
    // the end of the first test relies on this entry admitting it.
    server->ChannelList = {"*"};
    server->ServerGameWSAddr = "ws://127.0.0.1:1/";
    mgr_server::SetGameServerListForTest({server});
    SetHooks({});
  }
  void TearDown() override { mgr_server::SetGameServerListForTest({}); }

  // A well-formed account with a game account and a device, as saved.
  static account::CollectionUser Good(uint64_t uuid) {
    account::CollectionUser u;
    u.LoginServerUUID = uuid;
    u.Account = "acct" + std::to_string(uuid);
    u.EditorLoginToken = "tok";
    u.ChannelId = "c1";
    u.ProhibitEndTime = -1;  // banned for ever: a zero read would lift it
    account::CreateUserInfoForGameServer(u, kGameServer);
    u.DeviceInfoList.push_back({"imei", 1, 2, "10.0.0.1", "os", "name", "model", "gpu"});
    return u;
  }

  // The raw stored document of an account.
  std::string StoredBytes(uint64_t uuid) {
    auto d = login_db::FindOne("login_users", login_db::FilterU64("LoginServerUUID", uuid));
    EXPECT_TRUE(d.ok() && d.value);
    if (!d.ok() || !d.value) return {};
    // Built with an explicit length, since BSON contains zero bytes. Raw bytes also reveal a
    // changed value type or key order, which comparing decoded fields could miss.
    return std::string(reinterpret_cast<const char*>(bson_get_data(d.value->get())), d.value->get()->len);
  }

  // Carries the token, channel and device of Good and the version stored by SetUp, so a well-typed
  // account that is not banned signs in with it.
  static net_proto::CSMsg TokenLogin(uint64_t uuid) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(9);
    auto* r = m.mutable_body()->mutable_mcs_login_req();
    r->set_login_type(static_cast<net_proto::E_LoginType>(account::kLoginToken));
    r->mutable_login_common_data()->set_channel_id("c1");
    r->mutable_login_common_data()->set_temp_client_app_version(3);
    r->mutable_client_info()->set_imei("imei");
    r->mutable_login_by_token()->set_login_uuid(uuid);
    r->mutable_login_by_token()->set_token("tok");
    return m;
  }
  static net_proto::CSMsg Select() {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(4);
    m.mutable_body()->mutable_mcs_select_server_req()->set_server_id(kGameServer);
    return m;
  }
};

// The good document with `key` replaced by what `put` appends.
db_mgr::BsonDoc WithBad(const db_mgr::BsonDoc& good, const char* key,
                        const std::function<void(db_mgr::BsonWriter&)>& put) {
  // The noinit copy needs a target that is already initialised, which bson_new gives. The copy
  // leaves out the top-level key and `put` appends its replacement, so the key moves to the end;
  // without the exclusion the document would hold it twice.
  bson_t* out = bson_new();
  bson_copy_to_excluding_noinit(good.get(), out, key, nullptr);
  db_mgr::BsonDoc doc = db_mgr::BsonDoc::Adopt(out);
  db_mgr::BsonWriter w = doc.Writer();
  put(w);
  return doc;
}

// Takes each bad account through the two paths that read it, sign-in and server selection, on
// separate connections. Good is banned for ever, so expecting E_500 also tells an unreadable
// record apart from an ordinary ban.
TEST_F(LoginStoredRecordsTest, AMistypedValueRefusesSignInAndSelectionAndIsNeverWrittenBack) {
  using W = db_mgr::BsonWriter;
  struct Case {
    const char* what;
    const char* key;  // the top-level key replaced
    // Differs from `key` for nested values: replacing GameDataList with a bad first entry has to
    // be reported as GameDataList.0.ProhibitEndTime, where 0 is the array index.
    std::string named;  // the dotted key the failure names
    std::function<void(W&)> put;
  };
  // The numeric cases have the right kind of value but no exact fit: 1 << 40 is 1099511627776,
  // above the 32-bit limit of 2147483647, and 1.5 could become an integer only by losing its
  // fraction.
  const Case cases[] = {
      {"a ban end kept as text", "ProhibitEndTime", "ProhibitEndTime",
       [](W& w) { w.Text("ProhibitEndTime", "-1"); }},
      {"a bool where a number is kept", "LastServerID", "LastServerID",
       [](W& w) { w.Bool("LastServerID", true); }},
      {"an integer out of its field's range", "LastServerID", "LastServerID",
       [](W& w) { w.Int64("LastServerID", int64_t{1} << 40); }},
      {"a fractional double where an integer is kept", "RegistTimeMS", "RegistTimeMS",
       [](W& w) { w.Double("RegistTimeMS", 1.5); }},
      {"a game account's ban end kept as text", "GameDataList", "GameDataList.0.ProhibitEndTime",
       [](W& w) {
         w.Array("GameDataList", [](db_mgr::BsonArrayWriter& a) {
           a.Doc([](W& g) { g.Int32("ServerID", kGameServer).Text("ProhibitEndTime", "forever"); });
         });
       }},
      {"a device's time kept as text", "deviceinfolist", "deviceinfolist.0.CreateTime",
       [](W& w) {
         w.Array("deviceinfolist", [](db_mgr::BsonArrayWriter& a) {
           a.Doc([](W& d) { d.Text("Imei", "imei").Text("CreateTime", "yesterday"); });
         });
       }},
      {"an inviter kept as text", "InviterUserInfo", "InviterUserInfo",
       [](W& w) { w.Text("InviterUserInfo", "someone"); }},
      {"a version kept as text", "V", "V", [](W& w) { w.Text("V", "3"); }},
  };
  // Steps of 64 keep the remainder at kArea, so the uuids differ only above the low six bits: 6406
  // here, 6470 for the first case and 6918 for the eighth.
  uint64_t uuid = 64 * 100 + kArea;
  for (const Case& c : cases) {
    uuid += 64;
    account::CollectionUser good = Good(uuid);
    ASSERT_TRUE(account::SaveUserWholeWithVersion(good).ok()) << c.what;
    // CollectionUser cannot hold a value of the wrong type, so the bad document is made from the
    // BSON form and put into the collection without passing through the account code.
    const db_mgr::BsonDoc bad = WithBad(account::ToDoc(good), c.key, c.put);
    ASSERT_TRUE(login_db::ReplaceOne("login_users", login_db::FilterU64("LoginServerUUID", uuid), bad, false).ok());
    const std::string before = StoredBytes(uuid);
    // Cleared for each case, so that the error count below covers this account alone.
    LogCapture::Get().Clear();

    auto signingIn = std::make_shared<FakeAgent>();
    HandleLogin(TokenLogin(uuid), signingIn);
    // Last gives an empty message with code 0 when nothing was written, so a missing answer fails
    // here too.
    EXPECT_EQ(signingIn->Last().head().error_code(), Wire(cfg::E_500)) << c.what;
    EXPECT_FALSE(login_data::UserOf(*signingIn)) << c.what;

    // A connection signed in before the value went bad selects a server.
    auto selecting = std::make_shared<FakeAgent>();
    // Signs in directly, without HandleLogin, which would refuse this account. The new User has no
    // stored record, so the selection cannot start from a good copy in memory and has to read the
    // bad document.
    ASSERT_TRUE(login_data::SignIn(*selecting, std::make_shared<login_data::User>(uuid, "c1", selecting)));
    mgr_server::HandleSelectServer(Select(), selecting);
    EXPECT_EQ(selecting->Last().head().error_code(), Wire(cfg::E_500)) << c.what;
    EXPECT_FALSE(selecting->Last().body().has_msc_select_server_rsp()) << c.what;
    // OnlineUsersMap is shared by the whole process and would keep this user after the case ends.
    UserLogout(*selecting);

    EXPECT_EQ(StoredBytes(uuid), before) << c.what << ": nothing is written back";
    // The opening quote matters: "ProhibitEndTime" in quotes does not match inside
    // "GameDataList.0.ProhibitEndTime", so the full path has to be logged.
    const std::string quoted = "\"" + c.named + "\"";
    // At least two entries: one from the refused sign-in and one from the refused selection.
    EXPECT_GE(LogCapture::Get().Count(xlog::Level::Error, std::string(account::kUnreadableAccount)), 2) << c.what;
    bool namesIt = false;
    {
      std::lock_guard lk(LogCapture::Get().mu);
      for (const auto& [level, line] : LogCapture::Get().lines) {
        // Key and uuid have to stand in the same error line; found in separate lines, they would
        // not tie the field to the account.
        namesIt |= level == xlog::Level::Error && line.find(quoted) != std::string::npos &&
                   line.find(std::to_string(uuid)) != std::string::npos;
      }
    }
    EXPECT_TRUE(namesIt) << c.what << ": the log names the account and " << quoted;
  }

  // The same account, well typed again (an int32 where an int64 is kept
  // included), signs in and selects as before.
  account::CollectionUser fine = Good(uuid += 64);
  // Lifts the ban that Good sets, which would otherwise refuse this sign-in.
  fine.ProhibitEndTime = 0;
  ASSERT_TRUE(account::SaveUserWholeWithVersion(fine).ok());
  // An int32 fits an int64 field without loss, so it has to be accepted; the 7 is looked for again
  // after sign-in and selection have run.
  const db_mgr::BsonDoc narrow =
      WithBad(account::ToDoc(fine), "RegistTimeMS", [](W& w) { w.Int32("RegistTimeMS", 7); });
  ASSERT_TRUE(login_db::ReplaceOne("login_users", login_db::FilterU64("LoginServerUUID", uuid), narrow, false).ok());
  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(TokenLogin(uuid), agent);
  ASSERT_EQ(agent->Last().head().error_code(), 0);
  mgr_server::HandleSelectServer(Select(), agent);
  EXPECT_EQ(agent->Last().head().error_code(), 0);
  EXPECT_TRUE(agent->Last().body().has_msc_select_server_rsp());
  UserLogout(*agent);
  auto stored = account::GetLoginUserDataFromDBByLoginUUID(uuid);
  ASSERT_TRUE(stored.ok() && stored.value) << stored.error;
  EXPECT_EQ(stored.value->RegistTimeMS, 7);
}

// Does the same for two records read by loaders instead of handlers. A loader reports failure as
// text and success as an empty string, and a failed load has to leave both the database and the
// data in memory as they were.
TEST_F(LoginStoredRecordsTest, AMistypedAreaRecordOrServerEntryIsNotLoaded) {
  using W = db_mgr::BsonWriter;
  // The area record and the server entry have to be in the database before the cases run, since
  // each case replaces an existing document.
  ASSERT_EQ(mgr_global::SaveGlobalInfo(), "");
  mgr_server::CollectionGameServer entry;
  entry.ServerGameId = kGameServer;
  entry.Idx = 1;
  entry.ChannelList = {"*"};
  entry.ServerGameWSAddr = "ws://127.0.0.1:1/";
  ASSERT_EQ(mgr_server::UpsertGameServerInfoToDatabase(entry), "");
  struct Case {
    const char* what;
    const char* coll;
    db_mgr::BsonDoc filter;
    db_mgr::BsonDoc good;
    const char* key;
    std::string named;
    std::function<void(W&)> put;
    std::function<std::string()> load;  // the real reader; its failure text
  };
  auto areaFilter = [] { return login_db::Filter("KeyName", db_mgr::LoginDB.CollectionConfigKey.GlobalInfo); };
  auto areaDoc = [] { return mgr_global::ToDoc(*mgr_global::GlobalInfo()); };
  auto serverFilter = [] { return login_db::FilterI32("ID", kGameServer); };
  auto loadArea = [] { return mgr_global::DoCheck(); };
  auto loadServers = [] { return mgr_server::RefreshFromDB(); };
  Case cases[] = {
      {"an announcement counter kept as text", "login_server_config", areaFilter(), areaDoc(),
       "LoginAnnouncementUUIDCounter", "LoginAnnouncementUUIDCounter",
       [](W& w) { w.Text("LoginAnnouncementUUIDCounter", "12"); }, loadArea},
      {"a white list kept as text", "login_server_config", areaFilter(), areaDoc(), "LoginWhiteListInfo",
       "LoginWhiteListInfo", [](W& w) { w.Text("LoginWhiteListInfo", "10.0.0.1"); }, loadArea},
      {"a status kept as text", "login_game_servers", serverFilter(), mgr_server::ToDoc(entry), "Status", "Status",
       [](W& w) { w.Text("Status", "1"); }, loadServers},
      {"an open time as a fractional double", "login_game_servers", serverFilter(), mgr_server::ToDoc(entry),
       "OpenMilliTime", "OpenMilliTime", [](W& w) { w.Double("OpenMilliTime", 0.25); }, loadServers},
  };
  for (Case& c : cases) {
    const db_mgr::BsonDoc bad = WithBad(c.good, c.key, c.put);
    ASSERT_TRUE(login_db::ReplaceOne(c.coll, c.filter, bad, false).ok()) << c.what;
    // Reads through the case's own filter, so one helper serves both collections; the JSON text is
    // enough to compare the document before and after.
    auto raw = [&] {
      auto d = login_db::FindOne(c.coll, c.filter);
      return d.ok() && d.value ? d.value->Json() : std::string();
    };
    const std::string before = raw();
    // Taken before the load, so that a failed one can be shown to have replaced neither the area
    // record nor the server list.
    const auto areaBefore = mgr_global::GlobalInfo();
    const auto listBefore = mgr_server::GameServerList();
    const std::string err = c.load();
    EXPECT_NE(err.find("\"" + c.named + "\""), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(raw(), before) << c.what << ": nothing is written back";
    EXPECT_EQ(mgr_global::GlobalInfo(), areaBefore) << c.what << ": the record in use stays";
    EXPECT_EQ(mgr_server::GameServerList(), listBefore) << c.what << ": the list in use stays";
    // Puts the good document back, which proves that the bad key alone blocked the load and gives
    // the next case on the same record a sound start.
    ASSERT_TRUE(login_db::ReplaceOne(c.coll, c.filter, c.good, false).ok());
    EXPECT_EQ(c.load(), "") << c.what << ": well typed again, it loads";
  }
}

}  // namespace
}  // namespace login_stored_records
