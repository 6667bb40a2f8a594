// The account extras through a connection that keeps what it is sent: nonce,
// wallet binding (signed with a key made here), reservations, the LINE
// discount reward and custom data.
#include "server_game/logic/mgrs/user_extras_mgr/user_extras_mgr.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <deque>

#include "cfg/cfg_data.h"
#include "cfg/cfg_test_util.h"
#include "cfg/error_code.h"
#include "server_game/logic/mgrs/global/global_mgr.h"
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"
#include "server_game/logic/mgrs/user_basic_mgr/user_basic_mgr.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/recording_agent_for_test.h"
#include "server_kit/time_util.h"
#include "xkit_util/chain_util/chain_util.h"

namespace game::mgrs::user_extras_mgr {
namespace {

// The fixed time handed to the game context and the cache manager. Nonce expiry follows the real
// clock instead, so the nonce tests work with GetRealMilliSecond.
constexpr int64_t kNow = 1'700'000'000'000;
// The sequence that NewPlayer puts on its users; replies are expected to carry it back.
constexpr uint32_t kSeq = 7;

using SentAgent = game::testing::RecordingAgent;

// Keeps the save requests instead of writing them.
class KeptSaves : public struct_data::ISaveQueue {
 public:
  // Uuids in the order their saves were requested. The data itself is dropped, and the true
  // returned by Add reports the save as accepted.
  std::vector<uint64_t> keys;
  bool Add(const std::string&, uint64_t key, std::unique_ptr<db_save_mgr::DatabaseData>) override {
    keys.push_back(key);
    return true;
  }
};

// A wallet key of the test's own, signing as a browser wallet does.
class Wallet {
 public:
  // The key bytes are i * seed + 1 cut to eight bits, so a seed gives the same key on each run:
  // seed 7 starts 1, 8, 15. The address is the last 20 bytes of the Keccak-256 hash of the public
  // key, written in checksum form because the handlers refuse plain lower case.
  explicit Wallet(uint8_t seed) {
    ctx_ = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(i * seed + 1);
    secp256k1_pubkey pub;
    EXPECT_TRUE(secp256k1_ec_pubkey_create(ctx_, &pub, key_));
    unsigned char raw[65];
    size_t len = sizeof raw;
    secp256k1_ec_pubkey_serialize(ctx_, raw, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    // The first byte of an uncompressed key marks its format and is not part of the hash, so
    // hashing starts at raw + 1 and takes the 64 bytes of the two coordinates.
    const auto h = chain_util::Keccak256(std::string_view(reinterpret_cast<char*>(raw + 1), 64));
    chain_util::Address20 a{};
    std::copy(h.end() - 20, h.end(), a.begin());
    address = chain_util::ToChecksumAddress(a);
  }
  ~Wallet() { secp256k1_context_destroy(ctx_); }
  // The destructor frees the context, so a copy would free the same one twice.
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  // Gives "0x" and 130 hex digits: 64 bytes of signature followed by one recovery byte. That last
  // byte lets the checker work out the signing key, and so the address, from the signature and the
  // text.
  std::string Sign(std::string_view msg) const {
    const auto h = chain_util::PersonalMessageHash(msg);
    secp256k1_ecdsa_recoverable_signature sig;
    EXPECT_TRUE(secp256k1_ecdsa_sign_recoverable(ctx_, &sig, h.data(), key_, nullptr, nullptr));
    unsigned char out[65];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx_, out, &recid, &sig);
    // Ethereum signatures count the recovery id from 27, so an id of 0 is written as 1b and an id
    // of 1 as 1c.
    out[64] = static_cast<unsigned char>(recid + 27);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "0x";
    for (unsigned char c : out) {
      s.push_back(kHex[c >> 4]);
      s.push_back(kHex[c & 15]);
    }
    return s;
  }

  std::string address;

 private:
  secp256k1_context* ctx_ = nullptr;
  unsigned char key_[32];
};

// Holds its own references to the record and the agent that the user also points to. A test can
// therefore still read both after the user has been taken out of OnlineUsersMap.
struct Player {
  std::shared_ptr<UserData> rec;
  std::shared_ptr<User> user;
  std::shared_ptr<SentAgent> agent;
};

class Extras : public ::testing::Test {
 protected:
  // Builds the shared state from nothing, as BindingRefusals calls it again for each of its cases.
  // What is left in globals or in the fixture's own lists would otherwise leak from one case into
  // the next.
  void SetUp() override {
    // Static, so the sample tables are loaded once for the whole run, however often SetUp is
    // called.
    static auto tables = cfg::LoadDataStc(cfg::testing::SampleCsvDir(), cfg::testing::SampleMaps());
    cfg::SetCsvData(tables);
    GameContext ctx;
    ctx.nowMs = [] { return kNow; };
    ctx.isDev = [] { return false; };
    SetCtx(ctx);
    ASSERT_EQ(time_util::DoInit("UTC"), "");
    struct_data::ResetForTest();
    struct_data::CacheDataManager::Options opts;
    // The cache manager gets a plain pointer to a member of this fixture, so TearDown has to reset
    // struct_data while the fixture still exists.
    opts.Saves = &saves;
    opts.Now = [] { return kNow; };
    struct_data::DoInitWith(std::move(opts), std::make_unique<db_save_mgr::DBSaveMgr>(10, 1),
                            std::make_unique<worker::WorkerMgr>(10, 1));
    trigger_support::ResetForTest();
    trigger_support::RegisterOnWalletBind([this](UserData& r) { boundTriggers.push_back(r.GameUUID); });
    global_mgr::Ins.GlobalInfo = {};
    user_basic_mgr::TotalBindWalletCount = 0;
    loginHolds = {false, ""};
    lookups.clear();
    background.clear();
    notices.clear();
    boundTriggers.clear();
    saves.keys.clear();
    auto& svc = Svc();
    // Records the address before answering, so a test can see what was looked up, and returns
    // whatever loginHolds says at the time the job runs.
    svc.loginAccountHolds = [this](const std::string& a) {
      lookups.push_back(a);
      return loginHolds;
    };
    // Keeps the work instead of running it. A test can change the state between the request and
    // its completion, and nothing goes on until it calls Finish.
    svc.runInBackground = [this](std::function<void()> job, std::function<void()> done) {
      background.emplace_back(std::move(job), std::move(done));
    };
    svc.notifyLoginOfBinding = [this](uint64_t game, uint64_t login, const std::string& line,
                                      const std::string& a) {
      // Checks that the two uuids of a notice belong to the same player, by reading the record
      // from the cache at the moment the notice is given.
      EXPECT_EQ(struct_data::GetUserDataFromCache(game, false)->LoginUUID, login);
      notices.push_back({login, line, a});
    };
    // Comes last because NewPlayer writes into the online map and the cache, which were reset and
    // set up above.
    me = NewPlayer(91, "line-91");
  }
  void TearDown() override {
    // The hooks and the wallet trigger hold this, so they are removed before the fixture goes; a
    // later call would otherwise reach a destroyed object.
    Svc() = {};
    trigger_support::ResetForTest();
    struct_data::ResetForTest();
    global_mgr::Ins.GlobalInfo = {};
    user_basic_mgr::TotalBindWalletCount = 0;
  }

  Player NewPlayer(uint64_t uuid, std::string line) {
    Player p;
    p.rec = std::make_shared<UserData>();
    p.rec->GameUUID = uuid;
    // The login uuid differs from the game uuid, 910 for player 91, so a mix-up of the two shows
    // up in the notices.
    p.rec->LoginUUID = uuid * 10;
    p.rec->LineAccount = std::move(line);
    p.rec->Basic.emplace();
    p.rec->Mix.emplace();
    p.rec->Item.emplace();
    p.rec->Record.emplace().CustomMap.emplace();
    p.agent = std::make_shared<SentAgent>();
    p.user = std::make_shared<User>();
    p.user->GameUUID = uuid;
    p.user->MyUserData = p.rec;
    p.user->Agent = p.agent;
    p.user->CurrentOptSequence = kSeq;
    // Both entries are needed: FinishBind finds the user through the online map, and the notice
    // hook reads the record from the cache.
    struct_data::OnlineUsersMap[uuid] = p.user;
    struct_data::AddDataIntoCacheMap(p.rec);
    return p;
  }

  // The background look-ups handed out so far, each job then its completion.
  void Finish() {
    // Takes entries from the front, so look-ups complete in the order they were asked for. An
    // entry is moved out and removed before it runs, so a completion could add further work and
    // this loop would run that too.
    while (!background.empty()) {
      auto [job, done] = std::move(background.front());
      background.pop_front();
      job();
      done();
    }
  }

  // A nonce as the nonce request stores it, valid for ten minutes.
  std::string GiveNonce(Player& p, const Wallet& w) {
    // The nonce comes from the real handler, whose reply stays in agent->sent. Tests that count
    // replies therefore clear that list after calling this.
    net_proto::CSGetNonceReq req;
    req.set_wallet_addr(w.address);
    EXPECT_TRUE(HandleGetNonce(*p.user, req));
    return p.agent->sent.back().body().msc_get_nonce_rsp().nonce();
  }

  net_proto::CSBindWalletReq BindReq(const Wallet& w, const std::string& nonce) {
    net_proto::CSBindWalletReq req;
    req.set_walletaddress(w.address);
    req.set_nonce(nonce);
    // The signature covers exactly the nonce passed in. A case that changes the nonce afterwards
    // has to sign again unless the stale signature is what it wants to test.
    req.set_signature(w.Sign(nonce));
    return req;
  }

  // The reply head tells errors from warnings by the lowest bit: a code of 5 arrives as 11 when
  // sent as an error and as 10 when sent as a warning.
  static int32_t Err(int32_t code) { return code * 2 + 1; }
  static int32_t Warning(int32_t code) { return code * 2; }

  struct Notice {
    uint64_t login;
    std::string line, address;
  };

  KeptSaves saves;
  Player me;
  Wallet wallet{7};
  Wallet otherWallet{11};
  // What the fake look-up answers: the value first, then the error text. A non-empty text makes it
  // a failed look-up, whatever the value is.
  xkit::Result<bool> loginHolds{false, ""};
  std::vector<std::string> lookups;
  // Pairs of job and completion that wait for Finish.
  std::deque<std::pair<std::function<void()>, std::function<void()>>> background;
  std::vector<Notice> notices;
  std::vector<uint64_t> boundTriggers;
};

TEST_F(Extras, NonceIsKeptAndExtendedWhileValidAndRenewedAfter) {
  net_proto::CSGetNonceReq req;
  std::string lower = wallet.address;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // If the address had no capital letters, its lower-case form would be the valid address itself
  // and the refusal below would test nothing.
  ASSERT_NE(lower, wallet.address) << "the test key's address has capitals";
  req.set_wallet_addr(lower);
  EXPECT_FALSE(HandleGetNonce(*me.user, req));
  EXPECT_EQ(me.agent->sent.back().head().error_code(), Err(cfg::E_1007));
  // A refused address leaves no nonce behind, since the handler checks it before it touches the
  // record.
  EXPECT_TRUE(me.rec->Mix->Nonce.empty());

  const std::string first = GiveNonce(me, wallet);
  EXPECT_EQ(first.rfind("Please sign this message to bind wallet.\nTimestamp: ", 0), 0u) << first;
  EXPECT_EQ(me.agent->sent.back().head().sequence(), kSeq);
  EXPECT_EQ(me.rec->Mix->Nonce, first);
  EXPECT_EQ(me.rec->Mix->NonceWalletAddress, wallet.address);

  // One second is left, so the nonce still counts as valid. The next request has to keep the text
  // and move the expiry to ten minutes from now, 600'000 ms; the check for 590'000 allows ten
  // seconds for a slow run.
  me.rec->Mix->NonceExpireAt = time_util::GetRealMilliSecond() + 1000;
  EXPECT_EQ(GiveNonce(me, otherWallet), first) << "the same text while valid";
  EXPECT_GE(me.rec->Mix->NonceExpireAt, time_util::GetRealMilliSecond() + 590'000) << "moved";
  EXPECT_EQ(me.rec->Mix->NonceWalletAddress, otherWallet.address);

  const std::string old = "Please sign this message to bind wallet.\nTimestamp: 1";
  me.rec->Mix->Nonce = old;
  // One millisecond in the past is enough to expire it. The old text carries timestamp 1, so a
  // renewed nonce can be told apart by its larger number.
  me.rec->Mix->NonceExpireAt = time_util::GetRealMilliSecond() - 1;
  const std::string renewed = GiveNonce(me, wallet);
  EXPECT_NE(renewed, old);
  // The timestamp is whatever follows the last space of the text.
  EXPECT_GT(std::stoll(renewed.substr(renewed.rfind(' ') + 1)), 1);
  EXPECT_EQ(me.rec->Mix->Nonce, renewed);
}

TEST_F(Extras, BindingSucceedsWithEveryEffect) {
  struct Case {
    const char* name;
    std::string line;
    // How far BookCount rises. The binding itself succeeds in both cases, and just the count
    // depends on the LINE account.
    int64_t countRise;
  };
  const Case cases[] = {
      {"LINE player: counted", "line-91", 1},
      {"player without LINE: not counted, as at start", "", 0},
  };
  uint64_t uuid = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Player p = NewPlayer(++uuid, c.line);
    // The uuids 501 and 502 give seeds 104 and 105, so the cases use different wallets. With a
    // shared one, the second case would be refused because the first player holds the address.
    Wallet w(static_cast<uint8_t>(uuid % 200 + 3));
    // Compared as a difference, because both cases run in one fixture and the first one leaves its
    // binding in the count.
    const int64_t before = BookCount();
    saves.keys.clear();
    notices.clear();
    boundTriggers.clear();
    const std::string nonce = GiveNonce(p, w);
    p.agent->sent.clear();
    EXPECT_FALSE(CSBindWalletReq(*p.user, BindReq(w, nonce)));
    EXPECT_TRUE(p.agent->sent.empty()) << "answered once the look-up is back";
    // The answer has to carry the sequence copied when the request came in, 7, and not the 99 the
    // user holds by now.
    p.user->CurrentOptSequence = 99;  // the next request is being handled meanwhile
    Finish();
    ASSERT_EQ(p.agent->sent.size(), 1u);
    EXPECT_TRUE(p.agent->sent[0].body().has_msc_bind_wallet_rsp());
    EXPECT_EQ(p.agent->sent[0].head().error_code(), 0);
    EXPECT_EQ(p.agent->sent[0].head().sequence(), kSeq);
    EXPECT_EQ(lookups.back(), w.address);
    EXPECT_EQ(p.rec->WalletAddress, w.address);
    EXPECT_TRUE(p.rec->WalletBindPending) << "saved with the binding until login answers";
    EXPECT_EQ(struct_data::FindUuidByAddress(w.address), p.rec->GameUUID);
    // Exactly one forced save, for this player. A missing save or a second one would both fail
    // here.
    EXPECT_EQ(saves.keys, std::vector<uint64_t>{p.rec->GameUUID});
    EXPECT_EQ(boundTriggers, std::vector<uint64_t>{p.rec->GameUUID});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].login, p.rec->LoginUUID);
    EXPECT_EQ(notices[0].line, c.line);
    EXPECT_EQ(notices[0].address, w.address);
    EXPECT_EQ(BookCount(), before + c.countRise);
    EXPECT_EQ(p.rec->Mix->Nonce, nonce) << "the nonce stays until it expires";
  }
}

TEST_F(Extras, BindingRefusals) {
  std::string lower = wallet.address;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    // Runs after a valid nonce was issued and a valid request was built, and spoils one condition.
    // The refusal can then be put down to that condition alone.
    std::function<void(net_proto::CSBindWalletReq&)> arrange;
    int32_t code;
    // Tells the two stages apart: false when CSBindWalletReq refuses at once, true when the
    // refusal comes from FinishBind after the look-up.
    bool lookedUp;
  };
  const Case cases[] = {
      {"already bound", [&](auto&) { me.rec->WalletAddress = otherWallet.address; }, cfg::E_1079, false},
      {"held by another player of this server",
       [&](auto&) { struct_data::AddAddressToUuidMap(wallet.address, 12345); }, cfg::E_1078, false},
      {"held by a login account", [&](auto&) { loginHolds = {true, ""}; }, cfg::E_1078, true},
      {"login account look-up failed",
       [&](auto&) { loginHolds = {false, "No suitable servers found"}; }, cfg::E_500, true},
      {"lower-case address", [&](auto& r) { r.set_walletaddress(lower); }, cfg::E_1007, false},
      // Every login account without a wallet holds "": the address is checked
      // before it is looked up.
      {"empty address",
       [&](auto& r) {
         // The fake look-up is set to claim the address is held. Had the empty address been looked
         // up, the answer would be E_1078, so E_1007 shows that the format check came first.
         r.set_walletaddress("");
         loginHolds = {true, ""};
       },
       cfg::E_1007, false},
      {"nonce expired, signature good",
       [&](auto&) { me.rec->Mix->NonceExpireAt = time_util::GetRealMilliSecond() - 1; }, cfg::E_1012,
       true},
      {"nonce differs from the stored one",
       [&](auto& r) {
         // Signed again over the changed text, so the signature is good and the comparison with
         // the stored nonce is what refuses.
         r.set_nonce(r.nonce() + "0");
         r.set_signature(wallet.Sign(r.nonce()));
       },
       cfg::E_1012, true},
      {"no nonce in the request", [&](auto& r) { r.set_nonce(""); }, cfg::E_1012, true},
      {"no nonce stored", [&](auto&) { me.rec->Mix.reset(); }, cfg::E_1012, true},
      {"signed by another key",
       [&](auto& r) { r.set_signature(otherWallet.Sign(r.nonce())); }, cfg::E_1012, true},
      {"signature over another text", [&](auto& r) { r.set_signature(wallet.Sign("hello")); },
       cfg::E_1012, true},
      {"signature not hex", [&](auto& r) { r.set_signature("0xzz"); }, cfg::E_1012, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a new state inside one test. The cases reach me and loginHolds through the
    // fixture, so they act on the player made by this SetUp and not on the one before.
    TearDown();
    SetUp();
    auto req = BindReq(wallet, GiveNonce(me, wallet));
    me.agent->sent.clear();
    c.arrange(req);
    // Read after arrange, because some cases set the wallet or the address map themselves. The
    // comparison below then shows what the handler changed.
    const std::string walletBefore = me.rec->WalletAddress;
    const auto heldBefore = struct_data::FindUuidByAddress(wallet.address);
    EXPECT_FALSE(CSBindWalletReq(*me.user, req));
    // The size is checked before Finish empties the queue.
    EXPECT_EQ(background.size(), c.lookedUp ? 1u : 0u);
    Finish();
    ASSERT_EQ(me.agent->sent.size(), 1u);
    EXPECT_EQ(me.agent->sent[0].head().error_code(), Err(c.code));
    EXPECT_EQ(me.agent->sent[0].head().sequence(), kSeq);
    EXPECT_EQ(me.rec->WalletAddress, walletBefore);
    EXPECT_EQ(struct_data::FindUuidByAddress(wallet.address), heldBefore);
    EXPECT_TRUE(saves.keys.empty());
    EXPECT_TRUE(boundTriggers.empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(BookCount(), 0);
  }
}

TEST_F(Extras, CompletionChecksAgainWhatChangedDuringTheLookUp) {
  // Two players race for one address; one player sends the binding twice.
  Player rival = NewPlayer(92, "line-92");
  // Both nonces are fetched before the first binding, and each player signs the text that was
  // issued to them, so the requests are valid on their own and compete just for the address.
  const auto mine = BindReq(wallet, GiveNonce(me, wallet));
  const auto theirs = BindReq(wallet, GiveNonce(rival, wallet));
  me.agent->sent.clear();
  rival.agent->sent.clear();
  // All three pass the first check, as nothing is stored before Finish. They then complete in this
  // order: the first binds, the repeat finds its player already bound and gets E_1079, and the
  // rival finds the address taken and gets E_1078.
  CSBindWalletReq(*me.user, mine);
  CSBindWalletReq(*me.user, mine);
  CSBindWalletReq(*rival.user, theirs);
  EXPECT_EQ(background.size(), 3u);
  Finish();
  EXPECT_EQ(me.rec->WalletAddress, wallet.address);
  ASSERT_EQ(me.agent->sent.size(), 2u);
  EXPECT_TRUE(me.agent->sent[0].body().has_msc_bind_wallet_rsp());
  EXPECT_EQ(me.agent->sent[1].head().error_code(), Err(cfg::E_1079));
  ASSERT_EQ(rival.agent->sent.size(), 1u);
  EXPECT_EQ(rival.agent->sent[0].head().error_code(), Err(cfg::E_1078));
  EXPECT_TRUE(rival.rec->WalletAddress.empty());
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(BookCount(), 1);

  // A player who left before the answer: nothing changes, nothing is sent.
  Player gone = NewPlayer(93, "line-93");
  const auto req = BindReq(otherWallet, GiveNonce(gone, otherWallet));
  gone.agent->sent.clear();
  CSBindWalletReq(*gone.user, req);
  // Leaving is played by removing the user from the online map, where FinishBind looks. The record
  // lives on through gone, so the test can still check that nothing was written to it.
  struct_data::OnlineUsersMap.erase(93);
  Finish();
  EXPECT_TRUE(gone.agent->sent.empty());
  EXPECT_TRUE(gone.rec->WalletAddress.empty());
  EXPECT_FALSE(struct_data::FindUuidByAddress(otherWallet.address));
}

TEST_F(Extras, BookingCountsOnceAndAddsFakeAndBindings) {
  // The three parts differ in size, so each can be seen in the total of 1013.
  global_mgr::Ins.GlobalInfo.BookUserCount = 10;
  global_mgr::Ins.GlobalInfo.BookUserCountFake = 1000;
  user_basic_mgr::TotalBindWalletCount = 3;
  EXPECT_TRUE(CSGetBookInfoReq(*me.user, {}));
  EXPECT_EQ(me.agent->sent.back().body().msc_get_book_info_rsp().count(), 1013);
  EXPECT_TRUE(CSBookReq(*me.user, {}));
  // One more than the total before, which shows that the reservation is counted before the reply
  // is built.
  EXPECT_EQ(me.agent->sent.back().body().msc_book_rsp().count(), 1014);
  EXPECT_EQ(me.agent->sent.back().head().sequence(), kSeq);
  EXPECT_TRUE(me.rec->Basic->Booked);
  EXPECT_EQ(global_mgr::Ins.GlobalInfo.BookUserCount, 11);

  EXPECT_FALSE(CSBookReq(*me.user, {}));
  EXPECT_EQ(me.agent->sent.back().head().error_code(), Warning(cfg::E_1090));
  // The refused repeat must leave the counter at 11.
  EXPECT_EQ(global_mgr::Ins.GlobalInfo.BookUserCount, 11);

  // The total belongs to the server and not to a player, so someone who has not reserved sees the
  // same 1014.
  Player other = NewPlayer(92, "");
  EXPECT_TRUE(CSGetBookInfoReq(*other.user, {}));
  EXPECT_EQ(other.agent->sent.back().body().msc_get_book_info_rsp().count(), 1014);
}

TEST_F(Extras, LineDiscountRewardOnce) {
  EXPECT_TRUE(CSGetLineDiscountRewardReq(*me.user, {}));
  const auto& rsp = me.agent->sent.back();
  EXPECT_EQ(rsp.head().sequence(), kSeq);
  const auto& shown = rsp.body().msc_get_line_discount_reward_rsp().display_reward();
  ASSERT_EQ(shown.list_size(), 1);
  EXPECT_EQ(shown.list(0).type(), net_proto::Item);
  EXPECT_EQ(shown.list(0).configid(), ItemID_Diamond);
  EXPECT_EQ(shown.list(0).count(), 100);
  // The reply and the player's items come from separate calls in the handler, so the shown amount
  // and the held amount are checked on their own.
  EXPECT_EQ(user_item_mgr::Ins.GetItemCount(*me.rec, ItemID_Diamond), 100);
  EXPECT_TRUE(me.rec->Basic->IsLineDiscountRewardGot);

  EXPECT_FALSE(CSGetLineDiscountRewardReq(*me.user, {}));
  EXPECT_EQ(me.agent->sent.back().head().error_code(), Warning(cfg::E_1111));
  // Still 100 and not 200: the second request was stopped before the grant.
  EXPECT_EQ(user_item_mgr::Ins.GetItemCount(*me.rec, ItemID_Diamond), 100);
}

TEST_F(Extras, CustomDataLimitsAndKeys) {
  struct Case {
    const char* name;
    std::string key, value;
    bool ok;
  };
  // Each size limit is tested with a pair, the last length that passes and the first that fails.
  // The key with a NUL passes its length of 3 to the constructor, which would otherwise stop at
  // the NUL and leave the valid key "a". The truncated key ends after two bytes of a three-byte
  // character.
  const Case cases[] = {
      {"value of 10,000 bytes", "a", std::string(10000, 'v'), true},
      {"value of 10,001 bytes", "a", std::string(10001, 'v'), false},
      {"key of 128 bytes", std::string(128, 'k'), "v", true},
      {"key of 129 bytes", std::string(129, 'k'), "v", false},
      {"UTF-8 key", "名前", "v", true},
      {"dotted key", "a.b", "v", true},
      {"$ not leading", "a$", "v", true},
      {"empty key", "", "v", false},
      {"leading $", "$set", "v", false},
      {"NUL inside", std::string("a\0b", 3), "v", false},
      {"invalid UTF-8", "k\xff", "v", false},
      {"truncated UTF-8", "k\xe5\x90", "v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& map = *me.rec->Record->CustomMap;
    // Emptied for each case, because an entry kept from an accepted one would fail the check for
    // an empty map after a refusal.
    map.clear();
    net_proto::CSSetCustomDataReq req;
    req.set_key(c.key);
    req.set_value(c.value);
    EXPECT_EQ(CSSetCustomDataReq(*me.user, req), c.ok);
    const auto& last = me.agent->sent.back();
    EXPECT_EQ(last.head().sequence(), kSeq);
    if (c.ok) {
      EXPECT_TRUE(last.body().has_msc_set_custom_data_rsp());
      EXPECT_EQ(map.at(c.key), c.value);
    } else {
      EXPECT_EQ(last.head().error_code(), Err(cfg::E_550));
      EXPECT_TRUE(map.empty());
    }
  }
}

TEST_F(Extras, CustomMapFullAndRemoval) {
  // This reference holds until CustomMap is reset near the end of the test; after that the map has
  // to be reached through me.rec again.
  auto& map = *me.rec->Record->CustomMap;
  for (int i = 0; i < 200; ++i) map["k" + std::to_string(i)] = "v";
  // Clears the earlier replies, so a test can tell that the request it just sent was answered
  // exactly once.
  auto set = [&](std::string key, std::string value) {
    net_proto::CSSetCustomDataReq req;
    req.set_key(std::move(key));
    req.set_value(std::move(value));
    me.agent->sent.clear();
    return CSSetCustomDataReq(*me.user, req);
  };
  // A full map still takes a new value for a key it has, as the number of entries does not grow.
  EXPECT_TRUE(set("k5", "changed"));
  EXPECT_EQ(map.at("k5"), "changed");
  EXPECT_FALSE(set("new", "v"));
  ASSERT_EQ(me.agent->sent.size(), 1u) << "a full map is answered";
  EXPECT_EQ(me.agent->sent[0].head().error_code(), Err(cfg::E_550));
  EXPECT_FALSE(map.contains("new"));
  EXPECT_EQ(map.size(), 200u);

  // Removing k5 leaves 199 entries, and the key refused a moment ago then fits as the 200th.
  EXPECT_TRUE(set("k5", ""));
  EXPECT_FALSE(map.contains("k5"));
  EXPECT_TRUE(set("new", "v"));
  EXPECT_EQ(map.size(), 200u);

  // A key stored before keys were checked can still be removed.
  map.erase("new");
  // Written straight into the map, because the handler would refuse to store a key that starts
  // with $.
  map["$legacy"] = "v";
  EXPECT_TRUE(set("$legacy", ""));
  EXPECT_FALSE(map.contains("$legacy"));

  // A record without a custom map gets one.
  me.rec->Record->CustomMap.reset();
  EXPECT_TRUE(set("x", "y"));
  EXPECT_EQ(me.rec->Record->CustomMap->at("x"), "y");
}

}  // namespace
}  // namespace game::mgrs::user_extras_mgr
