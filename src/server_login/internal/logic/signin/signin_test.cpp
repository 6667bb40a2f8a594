/*
 * Drives the sign-in, registration, wallet-text and server-selection handlers directly, with a
 * fake connection for the client and real Redis and MongoDB stores behind them. A test builds a
 * request, hands it to a handler and reads the reply from the connection, then often reads the
 * stored account again to see what was written. The hooks decide when the later steps of a sign-in
 * run: left out, they run inside the handler call, and tests about pauses, hashing or queues put
 * their own in. Stores, hooks, limits, server list and online map are shared by the process, so
 * the fixture prepares them before a test and tests sign their connections out.
 */
#include "server_login/internal/logic/signin/signin.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cfg/cfg_data.h"
#include "cfg/error_code.h"
#include "ostrel/chanrpc.h"
#include "server_common_data/line_test_keys.h"
#include "server_common_data/line_util.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_login/internal/logic/account/account.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/dispatch/dispatch.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "server_login/internal/logic/server_list/server_list.h"
#include "server_login/internal/logic/struct_data/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_services.h"
#include "xkit_util/chain_util/chain_util.h"
#include "xkit_util/db_mgr/db_index.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/ip_to_country/ip_to_country.h"
#include "server_login/internal/server_login_mutex/server_login_mutex.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace signin {
namespace {

using login_data::testing::FakeAgent;

// The login server's own number, which goes into the ids the tests build. Game server 1 of this
// area is 5 * 65536 + 1 = 327681, and a login uuid is made as n * 64 + 5.
constexpr int32_t kArea = 5;
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// The error code as it stands in a reply head: doubled, with the lowest bit set for an error and
// clear for a warning. Code 9001010 is sent as 18002020 when it is a warning and as 18002021 when
// it is an error. Success is plain 0, so tests compare with 0 without this helper.
int32_t Wire(int32_t code, bool warning = false) { return code * 2 + (warning ? 0 : 1); }

// A wallet that signs personal messages as browser wallets do.
struct TestWallet {
  // Derives the key pair and address from one byte, so a test gets the same wallet on each run and
  // another seed gives another wallet. The seed may not be 0, because an all-zero number is not a
  // valid secp256k1 private key.
  explicit TestWallet(uint8_t seed) {
    key.fill(seed);
    ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_pubkey pub;
    EXPECT_TRUE(secp256k1_ec_pubkey_create(ctx, &pub, key.data()));
    std::array<uint8_t, 65> raw{};
    size_t len = raw.size();
    secp256k1_ec_pubkey_serialize(ctx, raw.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    // An uncompressed public key is 65 bytes: a leading 0x04 and the two 32-byte coordinates. An
    // Ethereum address hashes the coordinates alone, so the first byte is skipped.
    const auto h = chain_util::Keccak256(std::string_view(reinterpret_cast<const char*>(raw.data() + 1), 64));
    chain_util::Address20 a{};
    // The address is the last 20 bytes of the 32-byte hash, hence the start at byte 12.
    std::copy(h.begin() + 12, h.end(), a.begin());
    // The mixed-case checksum form matters: the same address in lower case is refused with
    // 9001007, as the refusal table shows.
    address = chain_util::ToChecksumAddress(a);
  }
  // The wallet owns its context through a raw pointer, so it is handed around by reference; a copy
  // would destroy the same context a second time.
  ~TestWallet() { secp256k1_context_destroy(ctx); }
  // Returns "0x" and 130 hex digits: 64 bytes of signature and one recovery byte. The text is
  // hashed with the personal-message prefix first, so the signature fits what the server checks
  // and not the bare text.
  std::string Sign(const std::string& text) const {
    const auto digest = chain_util::PersonalMessageHash(text);
    secp256k1_ecdsa_recoverable_signature sig;
    // With no nonce function given, the library derives the nonce from key and message. Signing
    // one text twice therefore gives the same signature, and the replay tests really send the same
    // message again.
    EXPECT_TRUE(secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), key.data(), nullptr, nullptr));
    std::array<uint8_t, 64> out{};
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
    static const char* hex = "0123456789abcdef";
    std::string s = "0x";
    for (uint8_t b : out) {
      s.push_back(hex[b >> 4]);
      s.push_back(hex[b & 15]);
    }
    // Wallets write the recovery id with 27 added: id 0 ends the signature in "1b" and id 1 in
    // "1c".
    const uint8_t v = static_cast<uint8_t>(recid + 27);
    s.push_back(hex[v >> 4]);
    s.push_back(hex[v & 15]);
    return s;
  }
  std::array<uint8_t, 32> key{};
  secp256k1_context* ctx = nullptr;
  std::string address;
};

// Common ground of the tests: a fresh database, an empty Redis, one open game server and hooks
// that record what they are told. Whatever a test changes in process-wide state must be set again
// in SetUp or put back in TearDown, or it reaches the next test.
class SignInTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    // A skip in the base class returns from the base's SetUp alone, so this one has to stop by
    // itself before it touches stores that are not there.
    if (IsSkipped()) return;
    env::SetServerLoginId(kArea);
    // Account sign-ins are open here because of the development setting. In production this area
    // refuses them with 9000552, which the refusal table tries by turning the setting off for one
    // case.
    env::SetIsDev(true);
    ASSERT_EQ(time_util::DoInit("UTC"), "");
    storage_mgr::DoInit(testsvc::Redis().Address(), testsvc::Redis().password, kArea);
    // FLUSHALL empties all databases of the Redis server, so the invite records in database 3 go
    // too, along with sign-in texts and version data.
    ASSERT_TRUE(storage_mgr::Client().Command({"FLUSHALL"}).ok());
    // The MongoDB connection outlives a test and is opened once; the database name set below is
    // what changes from test to test.
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 8), "");
    }
    db_mgr::DoInitLoginDBConfig(db_name_);
    account::ResetUuidBlockForTest();
    // Tests register and fail passwords from the same default address. Counts left from an earlier
    // test could pass the limits of 5 failures or 30 registrations and turn an expected answer
    // into 9000510.
    ResetFailedChecksForTest();
    server_config::LoginServer.PasswordHashIterations = 1000;
    server_config::LogicConfig.SecretPassphrase = "p";
    server_config::LogicConfig.SessionExpireTimeSec = 600;
    // SelectionErrors relies on this number: its full server reports exactly 100 online users.
    server_config::LogicConfig.OnlineUserCountLimit = 100;
    common_struct_data::VersionData v;
    // Requests built by Login carry client version 3 and so pass the version check; the tests for
    // old clients send 2 or 1. The value is stored before InitVersion runs.
    v.AppVersion = 3;
    ASSERT_EQ(storage_mgr::SetVersionInfo(v), "");
    ASSERT_EQ(mgr_server::InitVersion(), "");
    mgr_global::CreateGlobalInfo();
    auto server = std::make_shared<mgr_server::CollectionGameServer>();
    server->ServerGameId = kArea * 65536 + 1;
    server->Idx = 1;
    server->Status = 1;
    // Test clients name channel "c1", which is not listed here; the "*" entry is what lets them
    // use this server.
    server->ChannelList = {"*"};
    server->ServerGameWSAddr = "ws://127.0.0.1:1/";
    mgr_server::SetGameServerListForTest({server});
    // continueAfter and hashThen are left empty, so pauses are skipped and hashes run at once.
    // HandleLogin has then answered by the time it returns, and tests can read the reply on the
    // next line.
    Hooks h;
    h.addAgentError = [this](const login_data::AgentPtr&, const std::string& e) { agentErrors.push_back(e); };
    h.notifyNewInvitee = [this](int32_t gs, uint64_t inviterGame, uint64_t invitee) {
      notified.push_back({gs, inviterGame, invitee});
    };
    SetHooks(h);
  }
  void TearDown() override {
    // The recording hooks hold a pointer to this fixture, so they are dropped before the fixture
    // goes away. The area and the development setting are put back because some tests change them.
    SetHooks({});
    env::SetIsDev(true);
    env::SetServerLoginId(kArea);
    mgr_server::SetGameServerListForTest({});
  }

  // The hooks of SetUp plus `change`.
  void ChangeHooks(const std::function<void(Hooks&)>& change) {
    // Builds the hooks from nothing on each call instead of extending those in place. Two calls in
    // one test do not add up: the second loses what the first put in, so a test sets its changes
    // in a single call.
    Hooks h;
    h.addAgentError = [this](const login_data::AgentPtr&, const std::string& e) { agentErrors.push_back(e); };
    h.notifyNewInvitee = [this](int32_t gs, uint64_t inviterGame, uint64_t invitee) {
      notified.push_back({gs, inviterGame, invitee});
    };
    change(h);
    SetHooks(h);
  }

  // Pauses are kept here instead of on a timer; Resume ends them.
  void KeepPauses() {
    ChangeHooks([this](Hooks& h) {
      h.continueAfter = [this](std::chrono::milliseconds d, uint32_t, std::string, const login_data::AgentPtr&,
                               std::function<void()> rest) {
        // Just the wallet and LINE pause is expected through this helper. A refusal pause of an
        // account sign-in may be longer, so the test for it installs its own hook.
        EXPECT_EQ(d, kSignInPause);
        paused.push_back(std::move(rest));
      };
    });
  }
  // The continuation stays in the list after it has run. Indexes therefore keep their meaning and
  // paused.size() counts the pauses so far, but a test must resume an index once, since a second
  // call would run the sign-in's rest again.
  void Resume(size_t i) { paused.at(i)(); }

  // An account "inv" with a game account on the registered server: a real inviter.
  std::pair<uint64_t, uint64_t> MakeInviter() {
    const uint64_t inviter = RegisterAccount("inv");
    auto rec = account::GetLoginUserDataFromDBByLoginUUID(inviter);
    EXPECT_TRUE(rec.ok() && rec.value);
    // This adds the game account to the record in memory; the save below is what lets the invite
    // check find it. Its uuid is read from place 0, as a new account has no other game account.
    account::CreateUserInfoForGameServer(*rec.value, kArea * 65536 + 1);
    EXPECT_TRUE(account::SaveUserWholeWithVersion(*rec.value).ok());
    return {inviter, rec.value->GameDataList[0].GameServerUserUUID};
  }

  // Applies the index definitions of the deployed configuration to the test database. The two
  // tests that race first sign-ins call it before they start, since they count how many accounts
  // were stored.
  void EnsureIndexes() {
    std::ifstream in(std::string(XK_SOURCE_DIR) + "/resources/conf/db_index_def.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    db_mgr::DBIndexDefStc def;
    ASSERT_EQ(db_mgr::ParseDBIndexDef(ss.str(), def), "");
    ASSERT_EQ(db_mgr::TryEnsureIndexByConfig(db_name_, def), "");
  }

  // Registers through the real handler and returns the new login uuid. The checks are EXPECT
  // because a gtest ASSERT can stand only in a function that returns nothing; after a refusal the
  // result is therefore not a usable uuid.
  uint64_t RegisterAccount(const std::string& name) {
    auto agent = std::make_shared<FakeAgent>();
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(1);
    m.mutable_body()->mutable_mcs_regist_by_account_req()->set_account(name);
    m.mutable_body()->mutable_mcs_regist_by_account_req()->set_password_md5(kMd5);
    HandleRegister(m, agent);
    EXPECT_EQ(agent->Last().head().error_code(), 0);
    return agent->Last().body().msc_regist_by_account_rsp().login_server_uuid();
  }

  // A request that passes the common checks but lacks the part of its own kind, which the caller
  // adds. Sent as it is, it is refused with 9000550. Sequence 9 must come back in the reply, which
  // tells a reply from a push.
  static net_proto::CSMsg Login(int32_t type) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(9);
    auto* r = m.mutable_body()->mutable_mcs_login_req();
    r->set_login_type(static_cast<net_proto::E_LoginType>(type));
    r->mutable_login_common_data()->set_channel_id("c1");
    r->mutable_login_common_data()->set_temp_client_app_version(3);
    r->mutable_client_info()->set_imei("imei");
    return m;
  }
  static net_proto::CSMsg AccountLogin(const std::string& name, const std::string& md5) {
    auto m = Login(account::kLoginAccount);
    m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_account()->set_account(name);
    m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_account()->set_password_md5(md5);
    return m;
  }
  // Asks for the wallet's sign-in text as a client would, on a connection of its own. Until the
  // text is used or expires, asking again returns the same one.
  std::string Nonce(const std::string& addr) {
    auto agent = std::make_shared<FakeAgent>();
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(1);
    m.mutable_body()->mutable_mcs_get_nonce_req()->set_wallet_addr(addr);
    HandleGetNonce(m, agent);
    EXPECT_EQ(agent->Last().head().error_code(), 0);
    return agent->Last().body().msc_get_nonce_rsp().nonce();
  }
  static net_proto::CSMsg WalletLogin(const TestWallet& w, const std::string& nonce, std::string sig = {}) {
    auto m = Login(account::kLoginWallet);
    auto* b = m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_wallet();
    b->set_walletaddress(w.address);
    b->set_nonce(nonce);
    // Without a signature given, the wallet signs the text it sends. A request with a text the
    // server never issued thus has a correct signature, and its refusal comes from the missing
    // text.
    b->set_signature(sig.empty() ? w.Sign(nonce) : sig);
    return m;
  }

  struct Notice {
    int32_t gs;
    uint64_t inviterGame, invitee;
  };
  // What the hooks were told, in order of the calls. Nothing clears these during a test, so a test
  // that checks counts either compares with an earlier size or clears the list itself.
  std::vector<std::string> agentErrors;
  std::vector<Notice> notified;
  std::vector<std::function<void()>> paused;
};

// One request for each reason to refuse a sign-in, each made from a good request by changing one
// thing. The expected codes also show which check comes first, so moving a check in the handler
// can change a row.
TEST_F(SignInTest, RefusalTable) {
  RegisterAccount("bob");
  auto banned = RegisterAccount("ban1");
  auto bannedUntil = RegisterAccount("ban2");
  // An end time of -1 is a ban for ever; another value is a moment in milliseconds, here
  // 86,400,000 ms or 24 hours ahead. The two are answered with different codes, 9001018 as an
  // error and 9001014 as a warning.
  for (auto [uuid, end] : {std::pair{banned, int64_t{-1}}, std::pair{bannedUntil, time_util::Now() + 86'400'000}}) {
    auto rec = account::GetLoginUserDataFromDBByLoginUUID(uuid);
    ASSERT_TRUE(rec.ok() && rec.value);
    rec.value->ProhibitEndTime = end;
    ASSERT_TRUE(account::SaveUserWholeWithVersion(*rec.value).ok());
  }
  mgr_global::ChangeGlobalInfo(
      [](auto& g) {
        g.LoginBlackListInfo.emplace();
        g.LoginBlackListInfo->ItemList.push_back({"6.6.6.6", "bad"});
      },
      false);

  struct Case {
    std::string name;
    net_proto::CSMsg msg;
    int32_t wire;
    bool production = false;
    std::string ip = "10.0.0.1";
  };
  auto noCommon = AccountLogin("bob", kMd5);
  noCommon.mutable_body()->mutable_mcs_login_req()->clear_login_common_data();
  auto noSub = Login(account::kLoginAccount);
  auto oldVersion = AccountLogin("bob", kMd5);
  oldVersion.mutable_body()->mutable_mcs_login_req()->mutable_login_common_data()->set_temp_client_app_version(2);
  // No sign-in kind has the number 7. The protobuf enum field still carries it, so the handler has
  // to turn it down itself.
  auto kind7 = Login(7);
  auto noClient = AccountLogin("bob", kMd5);
  noClient.mutable_body()->mutable_mcs_login_req()->clear_client_info();
  const TestWallet w(7);
  auto lowerWallet = WalletLogin(w, "x");
  std::string lower = w.address;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Only the address text is changed after signing. The answer 9001007, and not 9001012 as for a
  // missing text, shows that the spelling of the address is checked before the text is looked up.
  lowerWallet.mutable_body()->mutable_mcs_login_req()->mutable_login_by_wallet()->set_walletaddress(lower);

  const Case cases[] = {
      {"no common data", noCommon, Wire(9000550)},
      {"no account part", noSub, Wire(9000550)},
      {"old client", oldVersion, Wire(9001060, true)},
      {"black-listed address", AccountLogin("bob", kMd5), Wire(9001012), false, "6.6.6.6"},
      {"unknown kind", kind7, Wire(9000550)},
      {"account road outside area 2 in production", AccountLogin("bob", kMd5), Wire(9000552), true},
      {"nine bytes", AccountLogin("123456789", kMd5), Wire(9000556)},
      {"blank name", AccountLogin("   ", kMd5), Wire(9000550)},
      {"unknown account", AccountLogin("nobody", kMd5), Wire(9001010, true)},
      {"wrong password", AccountLogin("bob", "nope"), Wire(9001001)},
      {"banned for ever", AccountLogin("ban1", kMd5), Wire(9001018)},
      {"banned until tomorrow", AccountLogin("ban2", kMd5), Wire(9001014, true)},
      {"no client info", noClient, Wire(9000550, true)},
      {"wallet not checksummed", lowerWallet, Wire(9001007)},
      {"wallet without a sign-in text", WalletLogin(w, "never issued"), Wire(9001012)},
  };
  for (const auto& c : cases) {
    // Set for each row, so the one production row does not leave its setting to the rows after it.
    env::SetIsDev(!c.production);
    auto agent = std::make_shared<FakeAgent>(c.ip);
    HandleLogin(c.msg, agent);
    const auto written = agent->Written();
    // Exactly one message is expected: a refusal must neither go unanswered nor be answered twice.
    // The ASSERT also guards the reads of written[0] below.
    ASSERT_EQ(written.size(), 1u) << c.name;
    EXPECT_EQ(written[0].head().error_code(), c.wire) << c.name;
    EXPECT_EQ(written[0].head().sequence(), 9u) << c.name;
    EXPECT_FALSE(login_data::UserOf(*agent)) << c.name;
  }
  env::SetIsDev(true);

  // A white address passes the ban.
  mgr_global::AddLoginWhiteList("7.7.7.7", "office");
  // The same banned account and password as in the table, from another address, so the white list
  // is the one thing that can let it in.
  auto white = std::make_shared<FakeAgent>("7.7.7.7");
  HandleLogin(AccountLogin("ban1", kMd5), white);
  EXPECT_EQ(white->Last().head().error_code(), 0);
}

TEST_F(SignInTest, SecondSignInKicksTheFirstAndRefusesRepeat) {
  RegisterAccount("kim");
  auto first = std::make_shared<FakeAgent>();
  HandleLogin(AccountLogin("kim", kMd5), first);
  ASSERT_EQ(first->Last().head().error_code(), 0);
  ASSERT_TRUE(login_data::UserOf(*first));

  auto again = std::make_shared<FakeAgent>();
  // The connection is already signed in, so the repeat is refused with 9001003. It must not be
  // taken for a sign-in at another place, which would throw out the connection's own user.
  HandleLogin(AccountLogin("kim", kMd5), first);
  EXPECT_EQ(first->Last().head().error_code(), Wire(9001003));

  auto second = std::make_shared<FakeAgent>();
  HandleLogin(AccountLogin("kim", kMd5), second);
  EXPECT_EQ(second->Last().head().error_code(), 0);
  // The notice is pushed to the first connection while the second signs in, and so stands after
  // the refusal of the repeat. Its user is gone afterwards, but the client can sign in again
  // without connecting anew.
  EXPECT_TRUE(first->Last().body().has_msc_login_at_other_place());
  EXPECT_FALSE(login_data::UserOf(*first));
  EXPECT_FALSE(first->closed()) << "the kicked connection stays open";
  // The online map belongs to the process. Without the sign-out this user would stay in it after
  // the test.
  UserLogout(*second);
}

TEST_F(SignInTest, EditorTokenMismatchCountsAnAgentError) {
  const uint64_t uuid = RegisterAccount("ed");
  auto rec = account::GetLoginUserDataFromDBByLoginUUID(uuid);
  ASSERT_TRUE(rec.ok() && rec.value);
  auto m = Login(account::kLoginToken);
  m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_token()->set_login_uuid(uuid);
  m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_token()->set_token("wrongtok");
  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(m, agent);
  // A wrong token gets the general 9000550 and counts one error on the connection. The connection
  // stays usable: the same request with the stored token signs in below.
  EXPECT_EQ(agent->Last().head().error_code(), Wire(9000550));
  EXPECT_EQ(agentErrors.size(), 1u);

  // Registration has already given the account its token, so nothing has to be saved before this
  // sign-in.
  m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_token()->set_token(rec.value->EditorLoginToken);
  HandleLogin(m, agent);
  EXPECT_EQ(agent->Last().head().error_code(), 0);
  UserLogout(*agent);
}

TEST_F(SignInTest, WalletSignInTextIsSingleUse) {
  const TestWallet w(3);
  const std::string text = Nonce(w.address);
  EXPECT_EQ(Nonce(w.address), text) << "a text stays until used or expired";

  auto bad = std::make_shared<FakeAgent>();
  std::string sig = w.Sign(text);
  // Keeps "0x" and 128 digits, which cuts off the recovery byte. The sign-in is refused, yet the
  // text is not used up, because the next request signs in with it.
  sig.resize(2 + 128);  // 64 bytes
  HandleLogin(WalletLogin(w, text, sig), bad);
  EXPECT_EQ(bad->Last().head().error_code(), Wire(9001012));

  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(WalletLogin(w, text), agent);
  ASSERT_EQ(agent->Last().head().error_code(), 0);
  EXPECT_TRUE(agent->Last().body().msc_login_rsp().is_new_account());
  UserLogout(*agent);

  auto replay = std::make_shared<FakeAgent>();
  // Byte for byte the message that just signed in. The signature is still correct; it fails
  // because the first sign-in took the text out of the store.
  HandleLogin(WalletLogin(w, text), replay);
  EXPECT_EQ(replay->Last().head().error_code(), Wire(9001012));
  EXPECT_NE(Nonce(w.address), text) << "a new text after use";
}

// Requests for a wallet's text (anyone who knows the address may send them)
// racing its sign-in never store the used text again: a signed message
// signs in once.
TEST_F(SignInTest, NonceRequestsRacingASignInNeverRestoreTheUsedText) {
  const TestWallet w(31);
  std::atomic<bool> stop{false};
  // The askers request the text without a break, so that some request falls between the sign-in's
  // reading of the text and its removal. A request that wrote back the text it had read would then
  // bring a used one to life.
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      net_proto::CSMsg m;
      m.mutable_head()->set_sequence(1);
      m.mutable_body()->mutable_mcs_get_nonce_req()->set_wallet_addr(w.address);
      while (!stop) HandleGetNonce(m, std::make_shared<FakeAgent>());
    });
  }
  // Counted and checked after the threads are joined. An ASSERT in this loop would leave the
  // function with threads still running, and destroying a joinable std::thread ends the process.
  int replayed = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string text = Nonce(w.address);
    auto first = std::make_shared<FakeAgent>();
    HandleLogin(WalletLogin(w, text), first);
    EXPECT_EQ(first->Last().head().error_code(), 0) << "round " << round;
    UserLogout(*first);
    auto replay = std::make_shared<FakeAgent>();
    HandleLogin(WalletLogin(w, text), replay);
    if (replay->Last().head().error_code() == 0) {
      ++replayed;
      UserLogout(*replay);
    }
  }
  stop = true;
  for (auto& t : askers) t.join();
  EXPECT_EQ(replayed, 0);
  // PTTL answers in milliseconds, with -2 for a missing key and -1 for one without expiry. The
  // comparison therefore also proves that a text is stored and that it will expire.
  auto ttl = storage_mgr::Client().Command({"PTTL", storage_mgr::KeyOfNonce(w.address)});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl.reply.integer, 890'000) << "a request renews the stored text's expiry";
}

// Six clients sign in with one new wallet at once, and whoever comes second must find the account
// the first one made. Clients share the current text and a text works once, so losing is normal
// and a client asks again.
TEST_F(SignInTest, ConcurrentFirstWalletSignInsMakeOneAccount) {
  EnsureIndexes();
  const TestWallet w(9);
  constexpr int kClients = 6;
  std::vector<uint64_t> uuids(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // The bound keeps a failing run from looping for ever. A client that never gets in leaves
      // its uuid at 0, which the count of zeros below reports. Each thread writes its own element,
      // so the vector needs no lock.
      for (int attempt = 0; attempt < 200 && uuids[i] == 0; ++attempt) {
        const std::string text = Nonce(w.address);
        auto agent = std::make_shared<FakeAgent>();
        HandleLogin(WalletLogin(w, text), agent);
        // The first message is the reply. Last() could be the notice that another client's sign-in
        // has meanwhile thrown this one out.
        const auto written = agent->Written();
        if (!written.empty() && written.front().head().error_code() == 0) {
          uuids[i] = written.front().body().msc_login_rsp().login_server_uuid();
          UserLogout(*agent);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::set<uint64_t> distinct(uuids.begin(), uuids.end());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(distinct.count(0), 0u);
  // The clients agreeing on one uuid is not enough: a second account that nobody was told of would
  // show up only in the stored count.
  auto n = login_db::Count("login_users", login_db::Filter("WalletAddress", w.address));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, 1);
}

// A wrong password counts against its connection (the dispatch closes it at
// the fourth counted error) and against its client address: past the limit
// of a minute that address's account sign-ins are refused (E_510) without a
// hash, the right password included. Other addresses sign in as before.
TEST_F(SignInTest, WrongPasswordsCountPerConnectionAndPerAddress) {
  RegisterAccount("pw");
  int hashes = 0;
  ChangeHooks([&](Hooks& h) {
    // Stands in for the hashing workers and counts how often a password is really hashed. Work and
    // rest still run in order within the call, so the reply is there when HandleLogin returns.
    h.hashThen = [&](uint32_t, std::string, const login_data::AgentPtr&, std::function<void()> work,
                     std::function<void()> rest) {
      ++hashes;
      work();
      rest();
    };
  });
  auto guesser = std::make_shared<FakeAgent>("10.9.0.1");
  for (int i = 0; i < kFailedChecksPerAddress; ++i) {
    HandleLogin(AccountLogin("pw", "not-the-password"), guesser);
    EXPECT_EQ(guesser->Last().head().error_code(), Wire(9001001));
  }
  EXPECT_EQ(hashes, kFailedChecksPerAddress);
  // Five errors on one connection are possible because this hook just records them. The connection
  // would otherwise be closed at the fourth.
  ASSERT_EQ(agentErrors.size(), static_cast<size_t>(kFailedChecksPerAddress));
  EXPECT_EQ(agentErrors.front(), "password not match");

  const struct {
    const char* ip;
    std::string md5;
    int32_t code;
    int hashes;
  } cases[] = {
      {"10.9.0.1", "not-the-password", Wire(9000510), 0},
      {"10.9.0.1", kMd5, Wire(9000510), 0},  // the owner from that address waits the minute out
      {"10.9.0.2", kMd5, 0, 1},
  };
  // The table runs in order on the five failures made above. Both requests from the first address
  // are refused with 0 hashes, even with the right password, while the same account from the
  // second address costs one hash and signs in. The limit thus belongs to the address and not to
  // the account.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.md5);
    hashes = 0;
    auto agent = std::make_shared<FakeAgent>(c.ip);
    HandleLogin(AccountLogin("pw", c.md5), agent);
    EXPECT_EQ(agent->Last().head().error_code(), c.code);
    EXPECT_EQ(hashes, c.hashes);
    EXPECT_EQ(login_data::UserOf(*agent) != nullptr, c.code == 0);
    UserLogout(*agent);
  }
  // Refusals count as connection errors too: guessing on closes the connection.
  EXPECT_EQ(agentErrors.size(), static_cast<size_t>(kFailedChecksPerAddress) + 2);
  EXPECT_EQ(agentErrors.back(), "too many failed password checks");
}

// A refusal past the address's limit is answered only after a pause that
// holds no worker, so guessers cannot keep the client workers busy; the
// answer and the connection error come when the pause ends.
TEST_F(SignInTest, RefusalPastTheAddressLimitComesAfterAPause) {
  RegisterAccount("slow");
  std::vector<std::chrono::milliseconds> pauses;
  ChangeHooks([&](Hooks& h) {
    h.hashThen = [](uint32_t, std::string, const login_data::AgentPtr&, std::function<void()> work,
                    std::function<void()> rest) {
      work();
      rest();
    };
    // Keeps the length of the pause and the rest of the request without running it, so the test
    // can look at the connection while the refusal is still waiting.
    h.continueAfter = [&](std::chrono::milliseconds d, uint32_t, std::string, const login_data::AgentPtr&,
                          std::function<void()> rest) {
      pauses.push_back(d);
      paused.push_back(std::move(rest));
    };
  });
  auto guesser = std::make_shared<FakeAgent>("10.9.1.1");
  for (int i = 0; i < kFailedChecksPerAddress; ++i) HandleLogin(AccountLogin("slow", "not-the-password"), guesser);
  EXPECT_TRUE(pauses.empty()) << "failures within the limit are answered at once";
  const size_t written = guesser->Written().size();
  const size_t errors = agentErrors.size();

  HandleLogin(AccountLogin("slow", "not-the-password"), guesser);
  ASSERT_EQ(pauses.size(), 1u);
  // The pause varies between 500 and 1000 ms, both ends included, so a range is checked and not
  // one value.
  EXPECT_GE(pauses[0], kRefusalPause);
  EXPECT_LE(pauses[0], 2 * kRefusalPause);
  EXPECT_EQ(guesser->Written().size(), written);
  EXPECT_EQ(agentErrors.size(), errors);

  // The reply and the counted error both belong to the continuation. Were the error counted before
  // the pause, the sizes compared above would already differ.
  Resume(0);
  ASSERT_EQ(guesser->Written().size(), written + 1);
  EXPECT_EQ(guesser->Last().head().error_code(), Wire(9000510));
  ASSERT_EQ(agentErrors.size(), errors + 1);
  EXPECT_EQ(agentErrors.back(), "too many failed password checks");
}

// Checks of one address running at once are bounded too, so a burst sent at
// once is not all hashed before its failures are known; a check that passes
// frees its place, one that fails counts toward the minute's limit.
TEST_F(SignInTest, PasswordChecksAtOnceAreBoundedPerAddress) {
  RegisterAccount("burst");
  std::vector<std::function<void()>> held;
  ChangeHooks([&](Hooks& h) {
    h.hashThen = [&](uint32_t, std::string, const login_data::AgentPtr&, std::function<void()> work,
                     std::function<void()> rest) {
      // Holds back both steps, so the checks stay unfinished and keep their places until the test
      // runs them. This is how a burst looks to the limiter before its first hash is done.
      held.push_back([work = std::move(work), rest = std::move(rest)] {
        work();
        rest();
      });
    };
  });
  for (const std::string& md5 : {std::string("not-the-password"), kMd5}) {
    SCOPED_TRACE(md5);
    const std::string ip = "10.9.1." + std::to_string(md5.size());
    std::vector<std::shared_ptr<FakeAgent>> agents;
    // Runs one time more than the limit, 17 requests for 16 places. The last is refused at once
    // and never reaches the hash hook, which is why 16 are held.
    for (int i = 0; i <= kChecksAtOncePerAddress; ++i) {
      agents.push_back(std::make_shared<FakeAgent>(ip));
      HandleLogin(AccountLogin("burst", md5), agents.back());
    }
    ASSERT_EQ(held.size(), static_cast<size_t>(kChecksAtOncePerAddress));
    EXPECT_EQ(agents.back()->Last().head().error_code(), Wire(9000510));
    // Checks already let in are finished even after the address has passed five failures, so all
    // 16 wrong ones get 9001001 and not 9000510. In the second round the sign-ins follow one
    // another on one account and throw each other out; the notice carries code 0 as well, so the
    // check below holds for them too.
    for (auto& f : held) f();
    held.clear();
    const bool right = md5 == kMd5;
    for (int i = 0; i < kChecksAtOncePerAddress; ++i) {
      EXPECT_EQ(agents[i]->Last().head().error_code(), right ? 0 : Wire(9001001));
      UserLogout(*agents[i]);
    }
    auto later = std::make_shared<FakeAgent>(ip);
    // Sent with the right password in both rounds. After 16 failures it is refused without a hash;
    // after 16 successes the places are free again and it is hashed.
    HandleLogin(AccountLogin("burst", kMd5), later);
    EXPECT_EQ(held.size(), right ? 1u : 0u) << "hashed only when the address is under its limit";
    for (auto& f : held) f();
    held.clear();
    ASSERT_FALSE(later->Written().empty());
    EXPECT_EQ(later->Last().head().error_code(), right ? 0 : Wire(9000510));
    UserLogout(*later);
  }
}

TEST_F(SignInTest, PasswordMovesToTheNewFormAtSignIn) {
  // An account as stored before password hashes: the client's MD5 text is in the record and there
  // is no hash. The uuid is 4242 * 64 + 5 = 271493.
  account::CollectionUser old;
  old.LoginServerUUID = 4242 * 64 + kArea;
  old.Account = "legacy";
  old.PasswordMD5 = kMd5;
  ASSERT_TRUE(account::SaveUserWholeWithVersion(old).ok());
  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(AccountLogin("legacy", kMd5), agent);
  ASSERT_EQ(agent->Last().head().error_code(), 0);
  UserLogout(*agent);
  auto stored = account::GetLoginUserDataFromDBByAccount("legacy");
  ASSERT_TRUE(stored.ok() && stored.value);
  EXPECT_TRUE(stored.value->PasswordMD5.empty());
  EXPECT_TRUE(account::VerifyPasswordHash(stored.value->PasswordHash, kMd5));
  // A save raises the version by one, so the setup made version 1 and the sign-in version 2.
  // Moving the password must share the sign-in's own save; a write of its own would give 3.
  EXPECT_EQ(stored.value->V, 2u);
}

TEST_F(SignInTest, InviteNeedsARealInviter) {
  const uint64_t inviter = RegisterAccount("inv");
  auto rec = account::GetLoginUserDataFromDBByLoginUUID(inviter);
  ASSERT_TRUE(rec.ok() && rec.value);
  account::CreateUserInfoForGameServer(*rec.value, kArea * 65536 + 1);
  ASSERT_TRUE(account::SaveUserWholeWithVersion(*rec.value).ok());
  const uint64_t gameUuid = rec.value->GameDataList[0].GameServerUserUUID;

  struct Case {
    std::string name;
    uint64_t login, game;
    bool accepted;
  } cases[] = {
      {"unknown inviter", 999 * 64 + kArea, gameUuid, false},
      {"not the inviter's game account", inviter, gameUuid + (1u << 22), false},
      {"game server not registered", inviter, account::GameUuidOf(inviter, kArea * 65536 + 9), false},
      {"real inviter", inviter, gameUuid, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row invites a new account, so an inviter stored by one row cannot hide what the next
    // does.
    const std::string name = "new" + std::to_string(n++);
    RegisterAccount(name);
    auto m = AccountLogin(name, kMd5);
    m.mutable_body()->mutable_mcs_login_req()->mutable_inviter_info()->set_login_user_uuid(c.login);
    m.mutable_body()->mutable_mcs_login_req()->mutable_inviter_info()->set_game_user_uuid(c.game);
    notified.clear();
    auto agent = std::make_shared<FakeAgent>();
    HandleLogin(m, agent);
    // A bad inviter is dropped and does not fail the sign-in; the invitee gets in with code 0 and
    // simply has no inviter stored.
    ASSERT_EQ(agent->Last().head().error_code(), 0) << c.name;
    UserLogout(*agent);
    auto invitee = account::GetLoginUserDataFromDBByAccount(name);
    ASSERT_TRUE(invitee.ok() && invitee.value);
    EXPECT_EQ(invitee.value->InviterUserInfo.has_value(), c.accepted) << c.name;
    // The pending mark is saved together with the inviter, so a notice that gets lost on its way
    // still leaves a trace in the record.
    EXPECT_EQ(invitee.value->InviteeEventPending, c.accepted) << c.name << ": stored with the inviter, until answered";
    EXPECT_EQ(notified.size(), c.accepted ? 1u : 0u) << c.name;
  }
  // Inviting oneself is ignored too.
  auto self = AccountLogin("inv", kMd5);
  self.mutable_body()->mutable_mcs_login_req()->mutable_inviter_info()->set_login_user_uuid(inviter);
  self.mutable_body()->mutable_mcs_login_req()->mutable_inviter_info()->set_game_user_uuid(gameUuid);
  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(self, agent);
  EXPECT_EQ(agent->Last().head().error_code(), 0);
  UserLogout(*agent);
  auto stored = account::GetLoginUserDataFromDBByLoginUUID(inviter);
  EXPECT_FALSE(stored.value->InviterUserInfo.has_value());
}

TEST_F(SignInTest, InviteBookkeepingCountsEachKind) {
  auto redis = storage_mgr::CreateRedisClient(testsvc::Redis().Address(), testsvc::Redis().password, 3, true);
  // The inviter's uuid is 65 + 64 = 129, which is the end of the key read below; the 5 in that key
  // is this server's area. LINE invitees have a counter of their own, while wallet and account
  // invitees share the other one.
  RecordInvite(*redis, 65 + 64, 77, 1000, account::kLoginLine);
  RecordInvite(*redis, 65 + 64, 77, 1001, account::kLoginWallet);
  RecordInvite(*redis, 65 + 64, 77, 1002, account::kLoginAccount);
  auto got = redis->Command({"GET", "invite_info:5:loginUuid:129"});
  ASSERT_TRUE(got.ok());
  auto j = nlohmann::json::parse(got.reply.str);
  EXPECT_EQ(j["line_user"], 1);
  EXPECT_EQ(j["other_user"], 2);
  EXPECT_EQ(j["line_user_login_uuid_list"], nlohmann::json({1000}));
  EXPECT_EQ(j["other_user_login_uuid_list"], nlohmann::json({1001, 1002}));
  // The second half of the bookkeeping is in the area's own store, not in database 3. Its list
  // takes the three invitees without telling kinds apart.
  auto list = storage_mgr::Client().Command({"LRANGE", storage_mgr::KeyOfInviterUser(129, 77), "0", "-1"});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.reply.elements.size(), 3u);
}


// Two login processes' worth of writers, each with its own connection,
// record invitees of one inviter at once: every one is counted and listed.
TEST_F(SignInTest, InviteCountersAddUpAcrossWriters) {
  constexpr int kWriters = 2, kThreads = 4, kEach = 50;
  std::vector<std::unique_ptr<storage_mgr::RedisClient>> clients;
  for (int i = 0; i < kWriters; ++i) {
    // Separate clients matter here: writers on one connection could be put in order by the client
    // itself, which would hide a record that is read, changed and written back in separate steps.
    clients.push_back(storage_mgr::CreateRedisClient(testsvc::Redis().Address(), testsvc::Redis().password, 3, true));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters * kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        // Numbers the invitees without overlap: thread i takes 50 ids from 1,000,000 + i * 50, so
        // 8 threads make 1,000,000 to 1,000,399. Odd k are LINE sign-ins and even k wallet ones,
        // which gives 200 of each.
        const uint64_t invitee = 1'000'000 + static_cast<uint64_t>(i * kEach + k);
        RecordInvite(*clients[i % kWriters], 65 + 64 * 2, 78, invitee, k % 2 ? account::kLoginLine : account::kLoginWallet);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto got = clients[0]->Command({"GET", "invite_info:5:loginUuid:193"});
  ASSERT_TRUE(got.ok());
  const auto j = nlohmann::json::parse(got.reply.str);
  constexpr int kTotal = kWriters * kThreads * kEach;
  EXPECT_EQ(j["line_user"], kTotal / 2);
  EXPECT_EQ(j["other_user"], kTotal / 2);
  // Both lists go into one set. 400 different ids mean that none was overwritten by a writer that
  // had read an older list, and the counters above must agree with them.
  std::set<uint64_t> listed;
  for (const char* list : {"line_user_login_uuid_list", "other_user_login_uuid_list"}) {
    for (const auto& v : j[list]) listed.insert(v.get<uint64_t>());
  }
  EXPECT_EQ(listed.size(), static_cast<size_t>(kTotal));
}

// The record keeps the form other readers know, whatever writer stored it
// last: members that are null or missing are set, login uuids beyond 2^53
// stay exact, and a record that is no such object is left alone.
TEST_F(SignInTest, InviteRecordKeepsItsForm) {
  auto redis = storage_mgr::CreateRedisClient(testsvc::Redis().Address(), testsvc::Redis().password, 3, true);
  // At 2^60 a double can hold only multiples of 256, so this number would come back as 2^60 if it
  // passed through floating point. Finding the 5 intact shows that the uuid stays an integer on
  // the whole way.
  const uint64_t big = (uint64_t{1} << 60) + 5;
  const struct {
    const char* name;
    const char* stored;  // nullptr: none
    // Members of the kind not being counted are kept as they are, not filled in: "{}" gets the two
    // LINE members alone, while a record made from nothing has all four. The null list counts as
    // empty, and its counter goes from 2 to 3.
    nlohmann::json want;
  } cases[] = {
      {"none", nullptr,
       {{"line_user", 1}, {"line_user_login_uuid_list", {big}}, {"other_user", 0},
        {"other_user_login_uuid_list", nlohmann::json::array()}}},
      {"spaced, null list", R"({ "line_user" : 2 , "line_user_login_uuid_list" : null, "other_user": 7, "other_user_login_uuid_list": [9] })",
       {{"line_user", 3}, {"line_user_login_uuid_list", {big}}, {"other_user", 7},
        {"other_user_login_uuid_list", {9}}}},
      {"missing members", R"({"other_user":1,"other_user_login_uuid_list":[4]})",
       {{"line_user", 1}, {"line_user_login_uuid_list", {big}}, {"other_user", 1},
        {"other_user_login_uuid_list", {4}}}},
      {"empty object", "{}", {{"line_user", 1}, {"line_user_login_uuid_list", {big}}}},
      {"a list to add to", R"({"line_user":1,"line_user_login_uuid_list":[3]})",
       {{"line_user", 2}, {"line_user_login_uuid_list", {3, big}}}},
  };
  const std::string key = "invite_info:5:loginUuid:257";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(redis->Command({"DEL", key}).ok());
    if (c.stored) {
      ASSERT_TRUE(redis->Command({"SET", key, c.stored}).ok());
    }
    RecordInvite(*redis, 257, 79, big, account::kLoginLine);
    auto got = redis->Command({"GET", key});
    ASSERT_TRUE(got.ok());
    // Compares parsed values, so spacing and the order of members do not matter.
    EXPECT_EQ(nlohmann::json::parse(got.reply.str), c.want) << got.reply.str;
  }
  // An array, a text that is not JSON and a counter that is a string. The stored bytes must be the
  // same afterwards, so the record is not replaced by a fresh one either.
  for (const char* bad : {"[1,2]", "not json", R"({"line_user":"x"})"}) {
    ASSERT_TRUE(redis->Command({"SET", key, bad}).ok());
    RecordInvite(*redis, 257, 79, big, account::kLoginLine);
    auto got = redis->Command({"GET", key});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.reply.str, bad);
  }
}

TEST_F(SignInTest, SelectionErrors) {
  const int32_t open = kArea * 65536 + 1;
  const int32_t maint = kArea * 65536 + 2;
  const int32_t full = kArea * 65536 + 3;
  const int32_t closedReg = kArea * 65536 + 4;
  auto make = [](int32_t id, int32_t status, int32_t online) {
    auto s = std::make_shared<mgr_server::CollectionGameServer>();
    s->ServerGameId = id;
    // The low 16 bits of a server id are its number within the area: 327682 & 0xFFFF = 2.
    s->Idx = id & 0xFFFF;
    s->Status = status;
    s->ChannelList = {"*"};
    s->ServerGameWSAddr = "ws://127.0.0.1:1/";
    s->OnlineUsersCount = online;
    return s;
  };
  mgr_server::SetGameServerListForTest(
      {make(open, 1, 0), make(maint, 8, 0), make(full, 1, 100), make(closedReg, 1, 0)});
  // The flag set to true for this server is what the 9001017 case below rests on. The other three
  // servers have no flag stored.
  ASSERT_EQ(storage_mgr::SetGameRegistrationEnabled(closedReg, true), "");

  auto select = [](int32_t server, uint64_t gameUuid = 0) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(4);
    m.mutable_body()->mutable_mcs_select_server_req()->set_server_id(server);
    m.mutable_body()->mutable_mcs_select_server_req()->set_game_uuid(gameUuid);
    return m;
  };
  auto signedIn = [&](const std::string& name) {
    auto agent = std::make_shared<FakeAgent>();
    HandleLogin(AccountLogin(name, kMd5), agent);
    EXPECT_EQ(agent->Last().head().error_code(), 0) << name;
    return agent;
  };

  // A connection that never signed in gets 9001004 even for an open server.
  auto stranger = std::make_shared<FakeAgent>();
  mgr_server::HandleSelectServer(select(open), stranger);
  EXPECT_EQ(stranger->Last().head().error_code(), Wire(9001004));

  const uint64_t uuid = RegisterAccount("sel");
  auto agent = signedIn("sel");
  struct Case {
    std::string name;
    int32_t server;
    uint64_t gameUuid;
    int32_t wire;
  } before[] = {
      {"unknown server", kArea * 65536 + 77, 0, Wire(9001061)},
      {"maintenance, not white", maint, 0, Wire(9001062)},
      {"full", full, 0, Wire(9001013)},
      {"registration closed", closedReg, 0, Wire(9001017)},
      {"a uuid that is not the player's", open, account::GameUuidOf(uuid, open) + (1u << 22), Wire(9000550, true)},
  };
  for (const auto& c : before) {
    mgr_server::HandleSelectServer(select(c.server, c.gameUuid), agent);
    EXPECT_EQ(agent->Last().head().error_code(), c.wire) << c.name;
  }
  // Read from the database and not from the connection, since a refused selection that had saved a
  // game account would show there.
  auto rec = account::GetLoginUserDataFromDBByLoginUUID(uuid);
  ASSERT_TRUE(rec.ok() && rec.value);
  EXPECT_TRUE(rec.value->GameDataList.empty()) << "refusals write nothing";

  mgr_server::HandleSelectServer(select(open), agent);
  ASSERT_EQ(agent->Last().head().error_code(), 0);
  const uint64_t gameUuid = agent->Last().body().msc_select_server_rsp().game_user_uuid();
  // The game uuid follows from the login uuid and the server id alone, so the test can work it out
  // beforehand.
  EXPECT_EQ(gameUuid, account::GameUuidOf(uuid, open));

  // The same server answered 9001062 for maintenance before the player had a game account. Now
  // 9001019 comes first, so the place of the first account is checked before the server's state.
  mgr_server::HandleSelectServer(select(maint), agent);
  EXPECT_EQ(agent->Last().head().error_code(), Wire(9001019)) << "first account is on another server";

  // A white login uuid passes maintenance and the online limit.
  mgr_global::ChangeGlobalInfo([&](auto& g) { g.LoginWhiteUUIDList.push_back(uuid); }, false);
  mgr_server::HandleSelectServer(select(open, gameUuid), agent);
  EXPECT_EQ(agent->Last().head().error_code(), 0);

  // Banned game accounts.
  for (auto [end, wire] : {std::pair{int64_t{-1}, Wire(9001018)},
                           std::pair{time_util::Now() + 3'600'000, Wire(9001014)}}) {
    // Loaded again for each ban, because a save needs the current version and the saves before
    // this one have moved it on.
    rec = account::GetLoginUserDataFromDBByLoginUUID(uuid);
    rec.value->GameDataList[0].ProhibitEndTime = end;
    ASSERT_TRUE(account::SaveUserWholeWithVersion(*rec.value).ok());
    // A timed ban of a game account is sent as an error here, while the same code for a banned
    // login account is a warning.
    mgr_server::HandleSelectServer(select(open), agent);
    EXPECT_EQ(agent->Last().head().error_code(), wire) << end;
  }
  UserLogout(*agent);
}


// A selection starts from the record its connection stored last, and only
// while no one else has saved the account since: a write from elsewhere
// (here one that drops the game accounts) is seen, not refused on the old copy.
TEST_F(SignInTest, SelectionStartsFromTheStoredRecordOnlyWhileItIsCurrent) {
  const int32_t first = kArea * 65536 + 1;
  const int32_t second = kArea * 65536 + 2;
  auto make = [](int32_t id) {
    auto s = std::make_shared<mgr_server::CollectionGameServer>();
    s->ServerGameId = id;
    s->Idx = id & 0xFFFF;
    s->Status = 1;
    s->ChannelList = {"*"};
    s->ServerGameWSAddr = "ws://127.0.0.1:1/";
    return s;
  };
  mgr_server::SetGameServerListForTest({make(first), make(second)});
  auto select = [](int32_t server) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(4);
    m.mutable_body()->mutable_mcs_select_server_req()->set_server_id(server);
    return m;
  };
  auto stored = [](uint64_t uuid) {
    auto r = account::GetLoginUserDataFromDBByLoginUUID(uuid);
    EXPECT_TRUE(r.ok() && r.value);
    // An empty record stands in for a failed read, so the helper returns something after reporting
    // the failure and the comparisons that follow fail too.
    return r.value.value_or(account::CollectionUser{});
  };

  const uint64_t uuid = RegisterAccount("kept");
  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(AccountLogin("kept", kMd5), agent);
  ASSERT_EQ(agent->Last().head().error_code(), 0);
  auto user = login_data::UserOf(*agent);
  ASSERT_TRUE(user && user->StoredRecord());
  // Compares the whole record with the database, version included. A kept copy that lagged behind
  // would make the next selection start from old data or lose its save.
  EXPECT_EQ(*user->StoredRecord(), stored(uuid)) << "the sign-in keeps what it stored";

  mgr_server::HandleSelectServer(select(first), agent);
  ASSERT_EQ(agent->Last().head().error_code(), 0);
  EXPECT_EQ(*user->StoredRecord(), stored(uuid)) << "the selection keeps what it stored";
  EXPECT_EQ(stored(uuid).GameDataList.size(), 1u);

  // Another writer drops the game account: the player may now start on the
  // second server, which the kept copy (first account on the first) refuses.
  auto rec = stored(uuid);
  // Nothing tells the connection about this change, so its kept copy still has the game account on
  // the first server. Going by that copy would answer 9001019.
  rec.GameDataList.clear();
  ASSERT_TRUE(account::SaveUserWholeWithVersion(rec).ok());
  mgr_server::HandleSelectServer(select(second), agent);
  ASSERT_EQ(agent->Last().head().error_code(), 0);
  EXPECT_EQ(agent->Last().body().msc_select_server_rsp().game_user_uuid(), account::GameUuidOf(uuid, second));
  const auto now = stored(uuid);
  ASSERT_EQ(now.GameDataList.size(), 1u);
  EXPECT_EQ(now.GameDataList[0].ServerID, second);
  // Saving also sets the new version in rec, so rec.V is what the other writer stored. One more
  // means that the selection built on that state and saved once.
  EXPECT_EQ(now.V, rec.V + 1);
  EXPECT_EQ(*user->StoredRecord(), now);
  UserLogout(*agent);
}

TEST_F(SignInTest, ConcurrentFirstLineSignInsMakeOneAccount) {
  EnsureIndexes();
  const auto key = line_util::test_keys::MakeEcKey("kid-1");
  line_util::LineSettings settings;
  settings.ChannelID = "chan";
  // The public key is handed over in the settings, so the tokens signed here can be checked
  // against it without asking LINE.
  settings.KeySetJwks = line_util::test_keys::Jwks({&key});
  line_util::SetLineSettings(settings);
  // Token times are in seconds while the clock gives milliseconds. The token is good for 600
  // seconds.
  const int64_t now = time_util::GetRealMilliSecond() / 1000;
  const std::string token = line_util::test_keys::MakeToken(
      key, {{"iss", "https://access.line.me"}, {"sub", "U-line-1"}, {"aud", "chan"}, {"iat", now}, {"exp", now + 600}});

  auto bad = Login(account::kLoginLine);
  // One character too many at the end spoils the signature part; the header and claims are those
  // of the good token.
  bad.mutable_body()->mutable_mcs_login_req()->mutable_login_by_line()->set_id_token(token + "x");
  auto refused = std::make_shared<FakeAgent>();
  HandleLogin(bad, refused);
  EXPECT_EQ(refused->Last().head().error_code(), Wire(9001012));

  constexpr int kClients = 6;
  std::vector<uint64_t> uuids(kClients);
  std::vector<int32_t> codes(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto m = Login(account::kLoginLine);
      // All six send the same token. It is not used up like a wallet text, so one try per client
      // is enough and each of them has to succeed.
      m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_line()->set_id_token(token);
      auto agent = std::make_shared<FakeAgent>();
      HandleLogin(m, agent);
      // The reply, not a later push from a sign-in that kicked this one.
      for (const auto& w : agent->Written()) {
        // Replies carry the request's sequence 9 and pushes carry 0. If a client got no reply its
        // uuid stays 0, and the set below then has a second member.
        if (w.head().sequence() != 0) {
          codes[i] = w.head().error_code();
          uuids[i] = w.body().msc_login_rsp().login_server_uuid();
        }
      }
      UserLogout(*agent);
    });
  }
  for (auto& t : threads) t.join();
  // Every sign-in ends on the one stored account; a lost version race is
  // retried on the stored record, not answered as an error.
  std::set<uint64_t> signedIn;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(codes[i], 0) << i;
    signedIn.insert(uuids[i]);
  }
  EXPECT_EQ(signedIn.size(), 1u);
  auto n = login_db::Count("login_users", login_db::Filter("LineAccount", "U-line-1"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, 1);
}

// A sign-in that names an inviter hands the invite notice to the logic
// thread. With the logic queue full and the logic thread waiting for the
// exclusive lock, that hand-over may not wait: the sign-in ends, the lock
// goes to the logic thread, and its queue drains.
TEST_F(SignInTest, InviteNoticeNeverWaitsOnAFullLogicQueue) {
  using namespace std::chrono_literals;
  const auto [inviter, gameUuid] = MakeInviter();
  RegisterAccount("newbie");
  // Room for one task, which the filler takes. The invite notice thus meets a full queue that
  // nobody empties, because the logic thread is still waiting for the lock.
  ostrel::chanrpc::Server logic(1);
  dispatch::RegisterRunOnLogic(logic);
  std::atomic<int> ranOnLogic{0};
  ASSERT_TRUE(dispatch::PostToLogic(logic, "filler", [&] { ++ranOnLogic; }));
  ChangeHooks([&](Hooks& h) {
    h.notifyNewInvitee = [&](int32_t, uint64_t, uint64_t) {
      dispatch::PostToLogic(logic, "SyncOnNewInviteeEvent", [&] { ++ranOnLogic; });
    };
  });

  auto& lock = server_login_mutex::RWMutexForAllLogic();
  auto agent = std::make_shared<FakeAgent>();
  auto m = AccountLogin("newbie", kMd5);
  m.mutable_body()->mutable_mcs_login_req()->mutable_inviter_info()->set_login_user_uuid(inviter);
  m.mutable_body()->mutable_mcs_login_req()->mutable_inviter_info()->set_game_user_uuid(gameUuid);
  std::promise<void> inHandler;
  auto worker = std::async(std::launch::async, [&] {
    // Held shared as on a real client worker. The handler starts only when the logic thread is
    // queued for the exclusive lock: if posting then waited for room, the worker would wait for
    // the logic thread and the logic thread for the worker's lock.
    std::shared_lock lk(lock);
    inHandler.set_value();
    while (lock.WaitingWriters() == 0) std::this_thread::sleep_for(1ms);
    HandleLogin(m, agent);
  });
  inHandler.get_future().wait();
  // Takes the exclusive lock before it empties the queue, and so cannot help a worker that is
  // stuck in the hand-over.
  auto logicThread = std::async(std::launch::async, [&] {
    { std::unique_lock lk(lock); }  // a bus message
    while (auto ci = logic.ChanCall().TryPop()) logic.Exec(*ci);
  });
  const bool done = worker.wait_for(10s) == std::future_status::ready &&
                    logicThread.wait_for(10s) == std::future_status::ready;
  if (!done) {  // free the stuck worker so the test can end
    while (auto ci = logic.ChanCall().TryPop()) logic.Exec(*ci);
  }
  // Comes after the queue has been emptied, because a future from std::async waits in its
  // destructor and a stuck worker would hang the test instead of failing it.
  ASSERT_TRUE(done);
  EXPECT_EQ(agent->Last().head().error_code(), 0);
  // The filler is sure to run. The notice may find no room and be dropped, so one run is enough
  // here.
  EXPECT_GE(ranOnLogic, 1);
  UserLogout(*agent);
}

// Wallet and LINE sign-ins pause after the common checks, so a request they
// refuse is answered at once; account sign-ins do not pause.
TEST_F(SignInTest, PauseComesAfterTheCommonChecks) {
  KeepPauses();
  const TestWallet w(11);
  auto oldClient = WalletLogin(w, "x");
  oldClient.mutable_body()->mutable_mcs_login_req()->mutable_login_common_data()->set_temp_client_app_version(1);
  auto noWallet = Login(account::kLoginWallet);
  // An outdated version and a missing wallet part are found without looking at the wallet data, so
  // neither may cost a pause.
  for (const auto& [msg, wire] : {std::pair{oldClient, Wire(9001060, true)}, std::pair{noWallet, Wire(9000550)}}) {
    auto agent = std::make_shared<FakeAgent>();
    HandleLogin(msg, agent);
    EXPECT_EQ(agent->Last().head().error_code(), wire);
  }
  EXPECT_TRUE(paused.empty());

  auto junk = WalletLogin(w, "x");
  // A malformed address is judged after the pause, so trying addresses costs the same time as
  // trying signatures.
  junk.mutable_body()->mutable_mcs_login_req()->mutable_login_by_wallet()->set_walletaddress("0xjunk");
  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(junk, agent);
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_TRUE(agent->Written().empty()) << "answered after the pause";
  Resume(0);
  EXPECT_EQ(agent->Last().head().error_code(), Wire(9001007));

  RegisterAccount("acc");
  auto direct = std::make_shared<FakeAgent>();
  HandleLogin(AccountLogin("acc", kMd5), direct);
  EXPECT_EQ(direct->Last().head().error_code(), 0);
  // Still 1 from the wallet request: the account sign-in added no pause.
  EXPECT_EQ(paused.size(), 1u);
  UserLogout(*direct);
}

// A sign-in ends only on an open connection that is still signed out.
TEST_F(SignInTest, SignInEndsOnlyOnAnOpenSignedOutConnection) {
  KeepPauses();
  const TestWallet a(21), b(22);
  // The online map is shared by the process and need not be empty, so the checks compare with its
  // size at the start.
  const size_t online = login_data::OnlineUsersMap().Len();

  // Closed while its sign-in waits: the close is handled first, as the
  // gate does; the sign-in then leaves no online entry.
  auto closing = std::make_shared<FakeAgent>();
  HandleLogin(WalletLogin(a, Nonce(a.address)), closing);
  // The sign-out finds no user yet, since the sign-in is still waiting. Nothing would clean up
  // after a sign-in that finished later, so it has to notice the closed connection itself.
  closing->Close();
  UserLogout(*closing);
  Resume(0);
  EXPECT_FALSE(login_data::UserOf(*closing));
  EXPECT_EQ(login_data::OnlineUsersMap().Len(), online);

  // Two sign-ins on one connection: the first to end wins, the other is
  // refused and leaves nothing behind.
  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(WalletLogin(a, Nonce(a.address)), agent);
  HandleLogin(WalletLogin(b, Nonce(b.address)), agent);
  ASSERT_EQ(paused.size(), 3u);
  // Place 0 is the sign-in of the closed connection, so 1 and 2 are the two of this one. Both were
  // accepted while the connection was signed out, which means it must be checked again at the end.
  Resume(1);
  ASSERT_EQ(agent->Last().head().error_code(), 0);
  const uint64_t first = agent->Last().body().msc_login_rsp().login_server_uuid();
  Resume(2);
  EXPECT_EQ(agent->Last().head().error_code(), Wire(9001003));
  auto user = login_data::UserOf(*agent);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->GetLoginServerUUID(), first);
  // One entry more, not two: the refused sign-in must not leave its user in the map, because the
  // connection's sign-out removes only the user it holds.
  EXPECT_EQ(login_data::OnlineUsersMap().Len(), online + 1);
  UserLogout(*agent);
  EXPECT_EQ(login_data::OnlineUsersMap().Len(), online);
}

// The kick-off of an older sign-in signs out the user it looked up, not
// whoever holds that connection by then.
TEST_F(SignInTest, KickOffSignsOutOnlyTheUserItLookedUp) {
  auto agent = std::make_shared<FakeAgent>();
  // Both users name the same connection, but only the second is signed in on it. This is the state
  // when a kick-off looks up a user and the connection changes hands before it acts.
  auto old = std::make_shared<login_data::User>(1001, "c", agent);
  auto now = std::make_shared<login_data::User>(1002, "c", agent);
  ASSERT_TRUE(login_data::SignIn(*agent, now));
  login_data::OnlineUsersMap().Set(1001, old);  // a stale entry naming this connection
  TryKickOffUserLoginAtOtherPlace(1001);
  EXPECT_EQ(login_data::UserOf(*agent), now);
  EXPECT_TRUE(agent->Written().empty()) << "the connection's own user is not told";
  // The entry was put in by hand, and signing out the connection concerns its present user, so
  // this one is removed separately.
  login_data::DeleteUserOnline(old);
  UserLogout(*agent);
}

TEST_F(SignInTest, IdTokenWithoutSubjectIsRefused) {
  RegisterAccount("plain");  // its LINE account is empty
  const auto key = line_util::test_keys::MakeEcKey("kid-2");
  line_util::LineSettings settings;
  settings.ChannelID = "chan";
  settings.KeySetJwks = line_util::test_keys::Jwks({&key});
  line_util::SetLineSettings(settings);
  const int64_t now = time_util::GetRealMilliSecond() / 1000;
  auto m = Login(account::kLoginLine);
  // The token is correctly signed and in date; only its subject is empty. Looking up an account by
  // that empty text could match the one registered above and sign a stranger in to it.
  m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_line()->set_id_token(line_util::test_keys::MakeToken(
      key, {{"iss", "https://access.line.me"}, {"sub", ""}, {"aud", "chan"}, {"iat", now}, {"exp", now + 600}}));
  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(m, agent);
  EXPECT_EQ(agent->Last().head().error_code(), Wire(9001012));
  EXPECT_FALSE(login_data::UserOf(*agent));
}

// ID tokens a hostile client shapes: one longer than any LINE token is
// refused before it is decoded (a header nested 48,000 deep once overflowed
// the stack), one nested past the bound before it is parsed, a signing
// method that is no text without being turned back into text, and one whose
// text breaks the line is logged escaped, on one line.
TEST_F(SignInTest, HostileIdTokenHeadersAreRefusedAndLoggedEscaped) {
  const auto key = line_util::test_keys::MakeEcKey("kid-h");
  line_util::LineSettings settings;
  settings.ChannelID = "chan";
  settings.KeySetJwks = line_util::test_keys::Jwks({&key});
  line_util::SetLineSettings(settings);
  const int64_t now = time_util::GetRealMilliSecond() / 1000;
  const nlohmann::json claims = {
      {"iss", "https://access.line.me"}, {"sub", "U-hostile"}, {"aud", "chan"}, {"iat", now}, {"exp", now + 600}};
  // Puts alg into the header as raw JSON, so a case can be a list or a nested value and not just a
  // text. The signature is made over exactly this header, which leaves the alg value as the one
  // reason to refuse.
  const auto token = [&](const std::string& alg) {
    const std::string header = R"({"kid":"kid-h","typ":"JWT","alg":)" + alg + "}";
    const std::string input =
        line_util::test_keys::B64Url(header) + "." + line_util::test_keys::B64Url(claims.dump());
    return input + "." + line_util::test_keys::B64Url(line_util::test_keys::Sign(key, input));
  };
  // nested(2) gives "[[1]]". At 48,000 the brackets alone are 96,000 bytes, so the length limit
  // catches it before the depth is looked at; the second case is short enough to reach the depth
  // check.
  const auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  const struct {
    const char* name;
    std::string alg;
    const char* logged;
  } cases[] = {
      {"48,000 deep", nested(48'000), "token longer than 8192 bytes"},
      {"past the depth bound", nested(line_util::kMaxTokenJsonDepth + 1), "malformed token header"},
      {"a list", "[\"ES256\"]", "signing method is not a text"},
      {"a line break", "\"HS256\\nFORGED error line\"", "unexpected signing method: HS256\\x0aFORGED"},
  };
  auto& logs = testsvc::LogCapture::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the count of one warning and the search for its reason look at
    // this request alone.
    logs.Clear();
    auto m = Login(account::kLoginLine);
    m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_line()->set_id_token(token(c.alg));
    auto agent = std::make_shared<FakeAgent>();
    HandleLogin(m, agent);
    EXPECT_EQ(agent->Last().head().error_code(), Wire(9001012));
    EXPECT_FALSE(login_data::UserOf(*agent));
    EXPECT_EQ(logs.Count(xlog::Level::Warn, "loginByLine, verify token failed"), 1);
    EXPECT_TRUE(logs.Any(c.logged));
    std::lock_guard lk(logs.mu);
    for (const auto& [level, line] : logs.lines) {
      if (line.find("loginByLine") == std::string::npos) continue;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      // Bounds the line as well, so a client cannot fill the log by putting a long text into its
      // token.
      EXPECT_LT(line.size(), 512u);
    }
  }
  // The same header with a text method signs in.
  auto m = Login(account::kLoginLine);
  m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_line()->set_id_token(token("\"ES256\""));
  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(m, agent);
  EXPECT_EQ(agent->Last().head().error_code(), 0);
  UserLogout(*agent);
}

// Only areas below 10 and area 11 block countries; a white address passes.
TEST_F(SignInTest, CountryBlockByArea) {
  ip_to_country::DoInit(std::string(XK_SOURCE_DIR) + "/resources/data/GeoLite2-Country.mmdb");
  // Within the address range the other rows use, so its row in area 5 shows that the white list
  // wins over the country.
  mgr_global::AddLoginWhiteList("2001:db8:bad::7", "office");
  const struct {
    int32_t area;
    std::string ip;
    bool blocked;
  } cases[] = {
      {1, "2001:db8:bad::1", true},  {9, "2001:db8:bad::1", true},   {11, "2001:db8:bad::1", true},
      {10, "2001:db8:bad::1", false}, {12, "2001:db8:bad::1", false}, {5, "2001:db8:bad::7", false},
      {5, "192.0.2.1", false},
  };
  for (const auto& c : cases) {
    env::SetServerLoginId(c.area);
    auto agent = std::make_shared<FakeAgent>(c.ip);
    HandleLogin(AccountLogin("nobody", kMd5), agent);
    // The account does not exist, so 9001010 means the request got past the country check. Areas
    // 9, 10, 11 and 12 stand on both sides of the limits of the rule.
    EXPECT_EQ(agent->Last().head().error_code(), c.blocked ? Wire(9000512) : Wire(9001010, true))
        << c.area << " " << c.ip;
  }
}

// The device list: a new IMEI goes first, at most 30 are kept, a known IMEI
// gets its last sign-in time, and the registration IMEI and address are set
// once. Device texts are stored at most 256 bytes long, whole characters.
TEST_F(SignInTest, DeviceList) {
  const uint64_t uuid = RegisterAccount("dev");
  auto rec = account::GetLoginUserDataFromDBByLoginUUID(uuid);
  ASSERT_TRUE(rec.ok() && rec.value);
  rec.value->RegistIp.clear();  // as for an account made by an older server
  ASSERT_TRUE(account::SaveUserWholeWithVersion(*rec.value).ok());
  // Signs in once with the given device and returns the record as stored afterwards, so the checks
  // below see what was saved and not what a connection holds.
  auto signIn = [&](const std::string& imei, const std::string& ip, const std::string& name = "n") {
    auto m = AccountLogin("dev", kMd5);
    m.mutable_body()->mutable_mcs_login_req()->mutable_client_info()->set_imei(imei);
    m.mutable_body()->mutable_mcs_login_req()->mutable_client_info()->set_device_name(name);
    auto agent = std::make_shared<FakeAgent>(ip);
    HandleLogin(m, agent);
    EXPECT_EQ(agent->Last().head().error_code(), 0) << imei;
    UserLogout(*agent);
    auto got = account::GetLoginUserDataFromDBByLoginUUID(uuid);
    EXPECT_TRUE(got.ok() && got.value);
    return *got.value;
  };
  auto r = signIn("imei-0", "10.0.0.2");
  EXPECT_EQ(r.RegistImei, "imei-0");
  // With imei-0 this makes 31 devices for 30 places. Newest first, the list then runs from imei-30
  // down to imei-1, and the first device is out although it stays the registration IMEI.
  for (int i = 1; i <= 30; ++i) r = signIn("imei-" + std::to_string(i), "10.0.0.3");
  ASSERT_EQ(r.DeviceInfoList.size(), 30u);
  EXPECT_EQ(r.DeviceInfoList.front().Imei, "imei-30");
  EXPECT_EQ(r.DeviceInfoList.back().Imei, "imei-1") << "the oldest went out";
  EXPECT_EQ(r.DeviceInfoList.front().Ip, "10.0.0.3");
  EXPECT_EQ(r.RegistImei, "imei-0") << "set once";
  EXPECT_TRUE(r.RegistIp.empty()) << "an existing account's registration address stays";

  const int64_t before = r.DeviceInfoList[5].LastLoginTime;
  const std::string known = r.DeviceInfoList[5].Imei;
  // The times are in milliseconds and the check asks for a later one, so the clock must have moved
  // on. The device at place 5 here is imei-25.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r = signIn(known, "10.0.0.4");
  EXPECT_EQ(r.DeviceInfoList.size(), 30u);
  EXPECT_EQ(r.DeviceInfoList[5].Imei, known) << "a known device keeps its place";
  EXPECT_GT(r.DeviceInfoList[5].LastLoginTime, before);

  // 300 bytes of IMEI; a name of 2-byte characters that crosses the cap.
  const std::string longImei(300, 'i');
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xc3\xa9";
  r = signIn(longImei, "10.0.0.5", "x" + name);
  EXPECT_EQ(r.DeviceInfoList.front().Imei, longImei.substr(0, login_data::kMaxDeviceTextBytes));
  // The name is one byte and 200 characters of two bytes, 401 in all. With a cap of 256, 1 + 127 *
  // 2 = 255 bytes fit; byte 256 would be half a character and is left out.
  EXPECT_EQ(r.DeviceInfoList.front().DeviceName, ("x" + name).substr(0, 255));
}

// A new wallet account takes the registration address of its first sign-in.
TEST_F(SignInTest, NewAccountTakesTheRegistrationAddress) {
  const TestWallet w(31);
  auto agent = std::make_shared<FakeAgent>("10.9.9.9");
  // The wallet is unknown in this test's database, so this first sign-in makes the account. One
  // that existed before keeps its registration address, even an empty one, as the device list test
  // shows.
  HandleLogin(WalletLogin(w, Nonce(w.address)), agent);
  ASSERT_EQ(agent->Last().head().error_code(), 0);
  UserLogout(*agent);
  auto got = account::GetLoginUserDataFromDBByAddress(w.address);
  ASSERT_TRUE(got.ok() && got.value);
  EXPECT_EQ(got.value->RegistIp, "10.9.9.9");
  EXPECT_EQ(got.value->RegistImei, "imei");
}

// The ban notice carries the end time in the head's text, in place of
// "##0##", for sign-in and selection alike.
TEST_F(SignInTest, BanTextCarriesTheEndTime) {
  auto tables = std::make_shared<cfg::DataStc>("", nullptr);
  auto i18n = std::make_shared<cfg::CfgTextI18nEntry>();
  i18n->ZH = "banned until ##0##.";
  auto text = std::make_shared<cfg::TextEntry>();
  text->IDStr = "error_9001014";
  text->i18n_Cfg = i18n;
  auto item = std::make_shared<cfg::ErrorCodeCfgItem>();
  item->ID = cfg::E_1014;
  item->MsgCfg = text;
  tables->ErrorCode.ErrorCodeMap[cfg::E_1014] = item;
  // Puts in a table with this one error text. The tables are shared by the process, so the test
  // takes them out again once both texts are checked.
  cfg::SetCsvData(tables);

  const uint64_t uuid = RegisterAccount("banned");
  auto agent = std::make_shared<FakeAgent>();
  HandleLogin(AccountLogin("banned", kMd5), agent);
  ASSERT_EQ(agent->Last().head().error_code(), 0);
  // The ban is stored behind the back of the signed-in connection. The selection below must read
  // it from the database, as the user on the connection was loaded before it.
  auto rec = account::GetLoginUserDataFromDBByLoginUUID(uuid);
  const int64_t end = time_util::Now() + 86'400'000;
  rec.value->ProhibitEndTime = end;
  ASSERT_TRUE(account::SaveUserWholeWithVersion(*rec.value).ok());
  // The text is built from the same end value that was stored, with the formatter called on it, so
  // the check does not depend on the day it runs.
  const std::string want = "banned until " + time_util::GetYMD_HMS(end) + ".";

  // Selection by the connection signed in before the ban.
  net_proto::CSMsg sel;
  sel.mutable_head()->set_sequence(4);
  sel.mutable_body()->mutable_mcs_select_server_req()->set_server_id(kArea * 65536 + 1);
  mgr_server::HandleSelectServer(sel, agent);
  EXPECT_EQ(agent->Last().head().error_code(), Wire(9001014, true));
  EXPECT_EQ(agent->Last().head().msg(), want);
  UserLogout(*agent);

  auto again = std::make_shared<FakeAgent>();
  HandleLogin(AccountLogin("banned", kMd5), again);
  EXPECT_EQ(again->Last().head().error_code(), Wire(9001014, true));
  EXPECT_EQ(again->Last().head().msg(), want);
  cfg::SetCsvData(nullptr);

  // Loaded again so that the save starts from the current version.
  rec = account::GetLoginUserDataFromDBByLoginUUID(uuid);
  rec.value->ProhibitEndTime = -1;
  ASSERT_TRUE(account::SaveUserWholeWithVersion(*rec.value).ok());
  auto forEver = std::make_shared<FakeAgent>("7.7.7.8");
  // A connection that escaped the kick still gets no session.
  ASSERT_TRUE(login_data::SignIn(*forEver, std::make_shared<login_data::User>(uuid, "c1", forEver)));
  mgr_server::HandleSelectServer(sel, forEver);
  EXPECT_EQ(forEver->Last().head().error_code(), Wire(9001018));
  // The same connection is refused before this line and accepted after it, so the white list is
  // looked up at each selection and not remembered from the sign-in.
  mgr_global::AddLoginWhiteList("7.7.7.8", "office");
  mgr_server::HandleSelectServer(sel, forEver);
  EXPECT_EQ(forEver->Last().head().error_code(), 0) << "a white address passes the ban";
  UserLogout(*forEver);
}

}  // namespace
}  // namespace signin
