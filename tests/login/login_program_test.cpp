/*
 * Runs the login program as a child process and checks it from outside: by its inner HTTP route,
 * its answers on the client port, its log, and the records it leaves in Redis and MongoDB. The
 * fixture empties Redis and points this process at the test's own database; the options give the
 * program the same database, so both sides see the same records. A test seeds the version record,
 * starts the program, talks to it through LoginClient or PostJson, then stops it and expects exit
 * status 0. Seeding has to come before the start, because without a version record the program
 * reports "fail".
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "server_common_data/common_struct_data.h"
#include "server_login/internal/logic/account/account.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "server_http_initial/test_http_util.h"
#include "tests/login/login_process.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace login_test {
namespace {

// Game server ids carry the area above the low 16 bits and the server's index below: area 5, index
// 0 gives 5 * 65536 = 327680.
constexpr int32_t kDefaultServer = kArea * 65536;

// The error code as it stands in a reply head: doubled, with the low bit set for an error and
// clear for a warning. 9001005 becomes 18002011 as an error, and 9001060 becomes 18002120 as a
// warning. Integer division by two gives the plain code back in both cases.
int32_t Wire(int32_t code, bool warning = false) { return code * 2 + (warning ? 0 : 1); }

class LoginProgramTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    // A skip raised in the base class only returns from the base SetUp, so it has to be checked
    // here before the services are used.
    if (IsSkipped()) return;
    storage_mgr::DoInit(testsvc::Redis().Address(), testsvc::Redis().password, kArea);
    // Clears version records, sessions and anything else left by an earlier test, so each test
    // starts with no version record until it calls SeedVersion.
    ASSERT_TRUE(storage_mgr::Client().Command({"FLUSHALL"}).ok());
    // The MongoDB connection outlives a single test and is opened once for the process; what
    // changes for each test is the database name set below.
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    db_mgr::DoInitLoginDBConfig(db_name_);
  }
  // Call this before LoginProcess::Start. The value is also what the client version of a sign-in
  // is compared with, so AccountLogin must carry a matching one to pass.
  void SeedVersion(int32_t v) {
    common_struct_data::VersionData d;
    d.AppVersion = v;
    ASSERT_EQ(storage_mgr::SetVersionInfo(d), "");
  }
  LoginOptions Options() {
    LoginOptions o;
    o.area = kArea;
    // Sharing the fixture's database name is what lets a test read the program's stored accounts
    // and servers directly.
    o.db_name = db_name_;
    return o;
  }
};

// Decrypts with the openssl command line, so the check does not depend on the project's own cipher
// code. Both arguments are pasted into a shell command: b64 must be plain base64, and pass must
// hold no spaces or shell characters. The trailing newline from printf matters, as openssl's
// base64 reader expects ended lines, and "-md md5" fixes the key derivation whatever the installed
// default is. If the command cannot be started the result is empty.
std::string OpensslDecrypt(const std::string& b64, const std::string& pass) {
  const std::string cmd = "printf '%s\\n' '" + b64 + "' | openssl enc -d -aes-256-cbc -md md5 -a -pass pass:" + pass;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 256> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  return out;
}

net_proto::CSMsg Register(const std::string& account, const std::string& md5) {
  net_proto::CSMsg m;
  auto* r = m.mutable_body()->mutable_mcs_regist_by_account_req();
  r->set_account(account);
  r->set_password_md5(md5);
  return m;
}

// The default version 1 suits tests that call SeedVersion(1); a test that seeds another value has
// to pass its own.
net_proto::CSMsg AccountLogin(const std::string& account, const std::string& md5, int32_t version = 1) {
  net_proto::CSMsg m;
  auto* r = m.mutable_body()->mutable_mcs_login_req();
  r->mutable_login_common_data()->set_channel_id("7");
  r->mutable_login_common_data()->set_temp_client_app_version(version);
  r->mutable_client_info()->set_imei("imei-1");
  r->set_login_type(net_proto::Account);
  r->mutable_login_by_account()->set_account(account);
  r->mutable_login_by_account()->set_password_md5(md5);
  return m;
}

TEST_F(LoginProgramTest, EnvironmentRouteAndOrderlyStop) {
  SeedVersion(1);
  LoginProcess p(Options());
  ASSERT_EQ(p.Start(), "success") << p.Log();
  const std::string token = p.options().auth_token;

  auto r = PostJson(p.http_port(), "/inner/getEnvConfig", R"({"GameServerIdx": 0})", token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["ServerLoginId"], kArea);
  EXPECT_EQ(j["GameServerEnv"]["WSBindAddr"], p.game_ws_bind());
  EXPECT_EQ(j["GameServerEnv"]["ServerStatus"], 1);
  EXPECT_EQ(j["GameServerEnv"]["DisplayName"]["Value"], "Quillmark_0");
  ASSERT_EQ(j["WalletList"].size(), 1u);
  EXPECT_EQ(j["WalletList"][0]["Address"], "0xabc");
  EXPECT_EQ(j["WalletList"][0]["PrivateKey"], "") << "private keys never leave the login server";
  EXPECT_TRUE(j["LoginWhiteListInfo"].is_object());

  // 70000 does not fit the 16 bits an index has in a server id. The request is still well formed,
  // so the answer is 200 with a null environment and not a parameter error.
  r = PostJson(p.http_port(), "/inner/getEnvConfig", R"({"GameServerIdx": 70000})", token);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(r.body)["GameServerEnv"].is_null());

  r = PostJson(p.http_port(), "/inner/getEnvConfig", "not json", token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"msg", "param error"}}));

  // 4294967296 is 2^32, which would turn into 0 if cut to 32 bits and so name the default server.
  // It has to be refused as a bad parameter instead.
  r = PostJson(p.http_port(), "/inner/getEnvConfig", R"({"GameServerIdx": 4294967296})", token);
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"msg", "param error"}}));

  r = PostJson(p.http_port(), "/inner/getEnvConfig", R"({"GameServerIdx": 0})", std::nullopt);
  EXPECT_EQ(r.status, 401);
  r = PostJson(p.http_port(), "/inner/getEnvConfig", R"({"GameServerIdx": 0})", std::string("wrong"));
  EXPECT_EQ(r.status, 401);

  // The login port has the header limit of the other outside ports.
  http_test::ExpectHugeHeadersRefused(static_cast<uint16_t>(p.http_port()), "/info", [&] { return p.Log(); });

  // First start: the area record and the default game server were stored.
  auto area = login_db::FindOne("login_server_config", login_db::Filter("KeyName", "global_info"));
  ASSERT_TRUE(area.ok() && area.value);
  // The stored key begins with a space. The search text includes the opening quote, so a record
  // whose key lacks that space does not match.
  EXPECT_NE(area.value->Json().find("\" LoginWhiteUUIDList\""), std::string::npos) << area.value->Json();
  auto servers = login_db::FindMany("login_game_servers", db_mgr::BsonDoc());
  ASSERT_TRUE(servers.ok());
  EXPECT_EQ(servers.value.size(), 1u);

  EXPECT_EQ(p.Stop(), 0);
  EXPECT_NE(p.Log().find("Server Closed"), std::string::npos);
}

// SetUp has flushed Redis and SeedVersion is left out on purpose, so the program finds no version
// record at its start.
TEST_F(LoginProgramTest, StopsAtStartWithoutVersionRecord) {
  LoginProcess p(Options());
  EXPECT_EQ(p.Start(), "fail");
  EXPECT_NE(p.Log().find("get version is nil"), std::string::npos) << p.Log();
}

TEST_F(LoginProgramTest, RegisterSignInSelectWritesSession) {
  SeedVersion(3);
  LoginProcess p(Options());
  ASSERT_EQ(p.Start(), "success") << p.Log();
  LoginClient c(p.tcp_port());

  auto reg = c.Call(Register(" alice ", "0123456789abcdef0123456789abcdef"));
  // Prints only the last 6000 characters of the log; the size test keeps the subtraction from
  // wrapping below zero when the log is shorter.
  ASSERT_TRUE(reg) << p.Log().substr(p.Log().size() > 6000 ? p.Log().size() - 6000 : 0);
  ASSERT_EQ(reg->head().error_code(), 0);
  const uint64_t loginUuid = reg->body().msc_regist_by_account_rsp().login_server_uuid();
  // The area can be read back from a login uuid as its remainder by 64, here 5.
  EXPECT_EQ(loginUuid % 64, static_cast<uint64_t>(kArea));

  // The same name again is taken.
  auto again = c.Call(Register("alice", "x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->head().error_code(), Wire(9001005));

  // An old client version is warned, a wrong password refused.
  auto old = c.Call(AccountLogin("alice", "0123456789abcdef0123456789abcdef", 2));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->head().error_code(), Wire(9001060, true));
  auto bad = c.Call(AccountLogin("alice", "ffff", 3));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->head().error_code(), Wire(9001001));

  auto login = c.Call(AccountLogin("alice", "0123456789abcdef0123456789abcdef", 3));
  ASSERT_TRUE(login);
  ASSERT_EQ(login->head().error_code(), 0);
  const auto& lr = login->body().msc_login_rsp();
  EXPECT_EQ(lr.login_server_uuid(), loginUuid);
  ASSERT_EQ(lr.servers_size(), 1);
  EXPECT_EQ(lr.servers(0).id(), kDefaultServer);
  EXPECT_EQ(OpensslDecrypt(lr.servers(0).wsaddress(), "dev-secret-passphrase"), p.game_ws_addr());

  net_proto::CSMsg sel;
  sel.mutable_body()->mutable_mcs_select_server_req()->set_server_id(kDefaultServer);
  sel.mutable_body()->mutable_mcs_select_server_req()->mutable_client_info()->set_imei("imei-1");
  // No game server has reported to this login server yet: none is handed out.
  auto s = c.Call(sel);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->head().error_code(), Wire(9001062));
  // The lambda stores each reply in s, so after the loop s is the reply that ended it. Halving
  // drops the error bit: 18002125 / 2 = 9001062, the code SelectOnceHeard retries on. A missing
  // reply gives -1, which ends the loop and fails the comparison.
  ASSERT_EQ(SelectOnceHeard(kArea, kDefaultServer, [&] {
              s = c.Call(sel);
              return s ? s->head().error_code() / 2 : -1;
            }),
            0);
  const uint64_t gameUuid = s->body().msc_select_server_rsp().game_user_uuid();
  EXPECT_EQ(gameUuid, account::GameUuidOf(loginUuid, kDefaultServer));
  const std::string session = s->body().msc_select_server_rsp().session();
  EXPECT_EQ(session.size(), 12u);

  auto stored = storage_mgr::GetSession(gameUuid);
  ASSERT_TRUE(stored.ok() && stored.value);
  EXPECT_EQ(stored.value->ServerGameId, kDefaultServer);
  EXPECT_EQ(stored.value->LoginUuid, loginUuid);
  EXPECT_EQ(stored.value->GameUuid, gameUuid);
  EXPECT_EQ(stored.value->Session, session);
  EXPECT_EQ(stored.value->Imei, "imei-1");
  EXPECT_EQ(stored.value->ChannelId, "7");
  EXPECT_EQ(stored.value->FirstEnterGameServerId, kDefaultServer);
  // The session expires 600 seconds after it is written; the lower bound leaves a slow machine a
  // few seconds between the write and this read.
  auto ttl = storage_mgr::Client().Command({"TTL", storage_mgr::KeyOfSession(gameUuid)});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl.reply.integer, 590);
  EXPECT_LE(ttl.reply.integer, 600);

  auto rec = account::GetLoginUserDataFromDBByLoginUUID(loginUuid);
  ASSERT_TRUE(rec.ok() && rec.value);
  ASSERT_EQ(rec.value->GameDataList.size(), 1u);
  EXPECT_EQ(rec.value->GameDataList[0].GameServerUserUUID, gameUuid);
  // The password text from the client is not kept in the record: the MD5 field stays empty and
  // only a hash that verifies against it is stored.
  EXPECT_TRUE(rec.value->PasswordMD5.empty());
  EXPECT_TRUE(account::VerifyPasswordHash(rec.value->PasswordHash, "0123456789abcdef0123456789abcdef"));

  // Selecting again with the account's own game uuid takes the same account.
  sel.mutable_body()->mutable_mcs_select_server_req()->set_game_uuid(gameUuid);
  s = c.Call(sel);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->head().error_code(), 0);
  EXPECT_EQ(s->body().msc_select_server_rsp().game_user_uuid(), gameUuid);
  rec = account::GetLoginUserDataFromDBByLoginUUID(loginUuid);
  ASSERT_TRUE(rec.ok() && rec.value);
  // A second selection reuses the existing game entry; a size of 2 would mean that the account had
  // been given another one on the same server.
  EXPECT_EQ(rec.value->GameDataList.size(), 1u);

  EXPECT_EQ(p.Stop(), 0);
}

TEST_F(LoginProgramTest, SequenceErrorsCloseTheConnectionAtTheFourth) {
  SeedVersion(1);
  LoginProcess p(Options());
  ASSERT_EQ(p.Start(), "success") << p.Log();

  LoginClient c(p.tcp_port());
  net_proto::CSMsg empty;  // no body case
  auto r = c.Call(empty);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head().error_code(), Wire(9000550));
  EXPECT_EQ(r->head().sequence(), 1u);

  // Goes out with sequence 2, after the empty message took 1. The repeats further down use 2
  // again, which is why they count as sequence errors.
  net_proto::CSMsg test;
  auto* t = test.mutable_body()->mutable_mcs_test_req();
  t->set_t_bool(true);
  t->set_t_int32(5);
  t->set_t_int64(-6);
  t->set_t_uint64(7);
  t->set_t_string("eight");
  r = c.Call(test);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body().msc_test_rsp().t_bool());
  // The int32 field was sent as 5 but is expected back as 0, while the other four fields return as
  // sent.
  EXPECT_EQ(r->body().msc_test_rsp().t_int32(), 0);
  EXPECT_EQ(r->body().msc_test_rsp().t_int64(), -6);
  EXPECT_EQ(r->body().msc_test_rsp().t_uint64(), 7u);
  EXPECT_EQ(r->body().msc_test_rsp().t_string(), "eight");

  // Repeated sequences get no reply; the fourth counted error closes.
  for (int i = 0; i < 3; ++i) c.Send(test, 2);
  EXPECT_FALSE(c.Recv(std::chrono::milliseconds(300)));
  c.Send(test, 2);
  EXPECT_TRUE(c.Closed(std::chrono::seconds(5)));
  EXPECT_EQ(p.Stop(), 0);
}

net_proto::CSMsg Ping() {
  net_proto::CSMsg m;
  // Calling the mutable accessor is enough to select the ping case of the body; without it the
  // message would have no body case at all.
  m.mutable_body()->mutable_mcs_ping();
  return m;
}

// Waits for a pong (other messages are skipped); false on time-out.
bool Pong(LoginClient& c, std::chrono::milliseconds wait) {
  // One deadline covers all reads, so a stream of other messages cannot stretch the wait. Each
  // Recv gets only the time left, and is told not to skip pongs, which it does by default.
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = c.Recv(left, false);
    if (!m) return false;
    if (m->body().has_msc_pong()) return true;
  }
}

// Large messages without a handler before sign-in: the log keeps one cut
// line for them all, and the connection still serves.
TEST_F(LoginProgramTest, LargeUnhandledMessagesBarelyGrowTheLog) {
  SeedVersion(1);
  LoginProcess p(Options());
  ASSERT_EQ(p.Start(), "success") << p.Log();
  LoginClient c(p.tcp_port());
  net_proto::CSMsg unhandled;
  // 120 * 1024 bytes sent 40 times is about 4.9 MB, well above the 1 MB the whole log may reach at
  // the end.
  unhandled.mutable_body()->mutable_mcs_bind_wallet_req()->set_walletaddress(std::string(120 * 1024, 'A'));
  for (int i = 0; i < 40; ++i) c.Send(unhandled);
  // Sent last on the same connection, so its pong shows that the large messages before it have
  // been read. The program is then stopped before its log is measured, so no line is still to
  // come.
  c.Send(Ping());
  EXPECT_TRUE(Pong(c, std::chrono::seconds(20))) << "the messages before it were read";
  ASSERT_EQ(p.Stop(), 0);

  const std::string out = p.Log();
  size_t lines = 0, at = 0, longest = 0;
  for (size_t pos = 0; pos < out.size();) {
    // When the last line has no newline, find returns npos and min turns that into the log's size;
    // the step past it then ends the loop.
    const size_t end = std::min(out.find('\n', pos), out.size());
    longest = std::max(longest, end - pos);
    pos = end + 1;
  }
  while ((at = out.find("handleMsg not handle", at)) != std::string::npos) ++lines, ++at;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << "the console and the file: one line each for 40 messages";
  EXPECT_LT(longest, 8u * 1024) << "client text is cut";
  EXPECT_LT(out.size(), 1024u * 1024) << "40 x 120 KB sent";
}

// A flood of wallet sign-ins that pass the common checks and fail later
// pauses on timers, not on workers: meanwhile another client signs in and
// pings are answered at once.
TEST_F(LoginProgramTest, WalletFloodDoesNotStallOtherClients) {
  using namespace std::chrono_literals;
  SeedVersion(1);
  LoginProcess p(Options());
  ASSERT_EQ(p.Start(), "success") << p.Log();
  // Registers before the flood starts, so that only the sign-in itself is timed under load.
  LoginClient player(p.tcp_port());
  auto reg = player.Call(Register("steady", "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(reg && reg->head().error_code() == 0);

  // Channel, version and device are filled in properly, so the request gets past the common checks
  // and reaches the pause; only then does the bad wallet address matter.
  net_proto::CSMsg garbage;
  auto* g = garbage.mutable_body()->mutable_mcs_login_req();
  g->mutable_login_common_data()->set_channel_id("7");
  g->mutable_login_common_data()->set_temp_client_app_version(1);
  g->mutable_client_info()->set_imei("flood");
  g->set_login_type(net_proto::Wallet);
  g->mutable_login_by_wallet()->set_walletaddress("0xnot-an-address");
  g->mutable_login_by_wallet()->set_nonce("n");
  g->mutable_login_by_wallet()->set_signature("s");

  // 300 a second for 5 s, spread over many connections: the gate lets each
  // connection have only a few requests in flight, so one connection alone
  // would mostly slow itself. Each comes from an address of its own, as from
  // many hosts: one address holding them all would meet login's bound on
  // paused requests per address on a slow machine, and be closed as a flooder.
  constexpr int kConns = 100;
  std::vector<std::unique_ptr<LoginClient>> flood;
  for (int i = 0; i < kConns; ++i)
    flood.push_back(std::make_unique<LoginClient>(p.tcp_port(), "127.0.3." + std::to_string(i + 1)));
  std::atomic<bool> flooding{true};
  std::thread sender([&] {
    const auto start = std::chrono::steady_clock::now();
    // 1500 requests at 300 a second last 5 seconds, 15 for each of the 100 connections. Send times
    // are counted from the start and not from the previous send, so a thread that falls behind
    // catches up in a burst.
    for (int n = 0; n < 1500; ++n) {
      std::this_thread::sleep_until(start + n * std::chrono::microseconds(1'000'000 / 300));
      try {
        flood[static_cast<size_t>(n % kConns)]->Send(garbage);
      } catch (const std::exception&) {
        // A connection closed as a flooder (a late sender bursts): the
        // server defending itself, not what this test looks at.
      }
    }
    flooding = false;
  });

  LoginClient pinger(p.tcp_port());
  std::this_thread::sleep_for(3s);
  // Read before the timed calls, about 3 seconds into the 5 of the flood.
  const bool stillFlooding = flooding;
  const auto t0 = std::chrono::steady_clock::now();
  pinger.Send(Ping());
  // Waits much longer than the 3 seconds allowed below, so a slow answer shows up as a measured
  // time and not just as a missing pong.
  const bool ponged = Pong(pinger, 20s);
  const auto pingTime = std::chrono::steady_clock::now() - t0;
  const auto t1 = std::chrono::steady_clock::now();
  auto login = player.Call(AccountLogin("steady", "0123456789abcdef0123456789abcdef", 1));
  const auto loginTime = std::chrono::steady_clock::now() - t1;
  // Must come before the first ASSERT below: a failing ASSERT returns from the test, and
  // destroying a thread that has not been joined ends the process.
  sender.join();

  ASSERT_TRUE(ponged);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->head().error_code(), 0);
  EXPECT_TRUE(stillFlooding) << "the checks ran while the flood went on";
  // Generous bounds: a logic thread stalled on the pool takes about 6 s here.
  EXPECT_LT(pingTime, 3s);
  EXPECT_LT(loginTime, 3s);
  // The flood's requests are answered after their pause, as the address is bad.
  auto answer = flood[0]->Recv(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->head().error_code(), Wire(9001007));
  EXPECT_EQ(p.Stop(), 0);
}

// The heartbeat as wired: pings keep a connection, and the sweep closes a
// silent one through the normal close, which signs its user out.
TEST_F(LoginProgramTest, HeartbeatKeepsPingingConnectionsAndClosesSilentOnes) {
  using namespace std::chrono_literals;
  SeedVersion(1);
  LoginOptions o = Options();
  // A short interval and a low count let the sweep act within the five seconds of the loop below;
  // the values reach the program through the local file of logic_config.yaml.
  o.logic_local_yaml = {{"HeartBeatIntervalSecond", "1"}, {"HeartBeatCount", "2"}};
  LoginProcess p(o);
  ASSERT_EQ(p.Start(), "success") << p.Log();
  LoginClient pinging(p.tcp_port());
  LoginClient silent(p.tcp_port());
  auto reg = silent.Call(Register("quiet", "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(reg && reg->head().error_code() == 0);
  auto login = silent.Call(AccountLogin("quiet", "0123456789abcdef0123456789abcdef", 1));
  ASSERT_TRUE(login && login->head().error_code() == 0);

  const auto end = std::chrono::steady_clock::now() + 5s;
  bool silentClosed = false;
  while (std::chrono::steady_clock::now() < end) {
    pinging.Send(Ping());
    ASSERT_TRUE(Pong(pinging, 5s));
    // Closed waits up to half a second while the silent connection is open, which also paces the
    // pings. Once it has closed, the short circuit skips further waiting.
    silentClosed = silentClosed || silent.Closed(500ms);
  }
  EXPECT_TRUE(silentClosed);
  pinging.Send(Ping());
  EXPECT_TRUE(Pong(pinging, 5s)) << "the pinging connection is still open";

  // Signed out by the close: a new sign-in of the account tells no one else.
  LoginClient again(p.tcp_port());
  auto second = again.Call(AccountLogin("quiet", "0123456789abcdef0123456789abcdef", 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->head().error_code(), 0);
  const std::string log = p.Log();
  EXPECT_NE(log.find("User Timeout"), std::string::npos);
  // The whole run's log is searched, so this covers the second sign-in: had the timed-out
  // connection still held the account, that sign-in would have displaced it.
  EXPECT_EQ(log.find("login at other place"), std::string::npos);
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace login_test
