// Sign-ins of one account through the real login program: its workers and
// hashing workers make concurrent sign-ins race for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_common_data/common_struct_data.h"
#include "server_login/internal/logic/account/account.h"
#include "server_login/internal/logic/signin/signin.h"
#include "tests/login/login_process.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace login_test {
namespace {

constexpr int32_t kE1001 = 9001001 * 2 + 1;
constexpr int32_t kE1004 = 9001004 * 2 + 1;
constexpr int32_t kE1012 = 9001012 * 2 + 1;
constexpr int32_t kE510 = 9000510 * 2 + 1;
constexpr int32_t kSelectedServer = kArea * 65536;
const std::string kPassword = "0123456789abcdef0123456789abcdef";

class LoginSignInTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    storage_mgr::DoInit(testsvc::Redis().Address(), testsvc::Redis().password, kArea);
    ASSERT_TRUE(storage_mgr::Client().Command({"FLUSHALL"}).ok());
    common_struct_data::VersionData v;
    v.AppVersion = 1;
    ASSERT_EQ(storage_mgr::SetVersionInfo(v), "");
    LoginOptions o;
    o.db_name = db_name_;
    p_ = std::make_unique<LoginProcess>(o);
    ASSERT_EQ(p_->Start(), "success") << p_->Log();
    LoginClient c(p_->tcp_port());
    net_proto::CSMsg reg;
    reg.mutable_body()->mutable_mcs_regist_by_account_req()->set_account("racer");
    reg.mutable_body()->mutable_mcs_regist_by_account_req()->set_password_md5(kPassword);
    auto r = c.Call(reg);
    ASSERT_TRUE(r && r->head().error_code() == 0);
  }
  void TearDown() override {
    if (p_) {
      EXPECT_EQ(p_->Stop(), 0);
    }
  }

  static net_proto::CSMsg Common(net_proto::E_LoginType type) {
    net_proto::CSMsg m;
    auto* r = m.mutable_body()->mutable_mcs_login_req();
    r->mutable_login_common_data()->set_channel_id("7");
    r->mutable_login_common_data()->set_temp_client_app_version(1);
    r->mutable_client_info()->set_imei("imei-race");
    r->set_login_type(type);
    return m;
  }
  static net_proto::CSMsg SignIn(const std::string& password, const std::string& account = "racer") {
    net_proto::CSMsg m = Common(net_proto::Account);
    auto* r = m.mutable_body()->mutable_mcs_login_req();
    r->mutable_login_by_account()->set_account(account);
    r->mutable_login_by_account()->set_password_md5(password);
    return m;
  }
  // Well formed, with no sign-in text asked for: refused (E_1012) after the pause.
  static net_proto::CSMsg WalletSignIn() {
    net_proto::CSMsg m = Common(net_proto::Wallet);
    auto* w = m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_wallet();
    w->set_walletaddress("0x52908400098527886E0F7030069857D2E4169EE7");
    w->set_nonce("n");
    w->set_signature("0x00");
    return m;
  }
  static net_proto::CSMsg LineSignIn() {
    net_proto::CSMsg m = Common(net_proto::Line);
    m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_line()->set_id_token("not.a.token");
    return m;
  }
  static net_proto::CSMsg Register(const std::string& account) {
    net_proto::CSMsg m;
    m.mutable_body()->mutable_mcs_regist_by_account_req()->set_account(account);
    m.mutable_body()->mutable_mcs_regist_by_account_req()->set_password_md5(kPassword);
    return m;
  }
  // Waits (up to 10 s) for the program's log to hold `text`.
  bool Logged(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (p_->Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  size_t LogCount(const std::string& text) {
    const std::string log = p_->Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  static net_proto::CSMsg Select() {
    net_proto::CSMsg m;
    m.mutable_body()->mutable_mcs_select_server_req()->set_server_id(kArea * 65536);
    return m;
  }

  std::unique_ptr<LoginProcess> p_;
};

// One connection as a client sees it: the replies it waits for, and the
// sign-in-elsewhere notices that arrive meanwhile.
struct Conn {
  explicit Conn(int port) : c(port) {}
  // The reply to `seq`; notices before it are counted.
  std::optional<net_proto::CSMsg> Reply(uint32_t seq) {
    for (;;) {
      auto m = c.Recv();
      if (!m) return std::nullopt;
      if (m->body().has_msc_login_at_other_place()) {
        ++displaced;
        continue;
      }
      if (m->head().sequence() == seq) return m;
    }
  }
  // Notices that arrived after the last reply.
  void DrainNotices() {
    while (auto m = c.Recv(std::chrono::milliseconds(300))) displaced += m->body().has_msc_login_at_other_place();
  }
  LoginClient c;
  int displaced = 0;
};

// Ten sign-ins of one account at once each pass (a lost version race is no
// error for the client); the later wins, so one connection holds the account
// at the end and every other was told. A later, eleventh sign-in leaves none
// of the ten signed in.
TEST_F(LoginSignInTest, TheLaterOfRacingSignInsWins) {
  constexpr int kRacers = 10;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kRacers; ++i) conns.push_back(std::make_unique<Conn>(p_->tcp_port()));
  std::vector<uint32_t> seqs;
  for (auto& c : conns) seqs.push_back(c->c.Send(SignIn(kPassword)));
  for (int i = 0; i < kRacers; ++i) {
    auto r = conns[i]->Reply(seqs[i]);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->head().error_code(), 0) << i;
    EXPECT_EQ(conns[i]->displaced, 0) << "a notice before the connection's own answer: " << i;
  }

  const auto holders = [&] {
    int n = 0;
    for (auto& c : conns) {
      auto r = c->Reply(c->c.Send(Select()));
      EXPECT_TRUE(r);
      if (r && r->head().error_code() != kE1004) ++n;
    }
    return n;
  };
  EXPECT_EQ(holders(), 1);
  int told = 0;
  for (auto& c : conns) told += c->displaced;
  EXPECT_EQ(told, kRacers - 1);

  Conn later(p_->tcp_port());
  auto r = later.Reply(later.c.Send(SignIn(kPassword)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head().error_code(), 0);
  EXPECT_EQ(holders(), 0);
  for (auto& c : conns) c->DrainNotices();
  told = 0;
  for (auto& c : conns) told += c->displaced;
  EXPECT_EQ(told, kRacers);
  auto own = later.Reply(later.c.Send(Select()));
  ASSERT_TRUE(own);
  EXPECT_NE(own->head().error_code(), kE1004);
}

// Wrong passwords close their connection at the fourth counted error, as
// wrong editor tokens do; past the limit of its address a sign-in is refused
// without a password check, even with the right password.
TEST_F(LoginSignInTest, WrongPasswordsCloseTheConnectionAndThenTheAddressWaits) {
  LoginClient guesser(p_->tcp_port());
  for (int i = 0; i < 3; ++i) {
    auto r = guesser.Call(SignIn("ffff"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->head().error_code(), kE1001);
  }
  guesser.Send(SignIn("ffff"));
  EXPECT_TRUE(guesser.Closed(std::chrono::seconds(10)));

  LoginClient again(p_->tcp_port());
  auto r = again.Call(SignIn("ffff"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head().error_code(), kE1001) << "the fifth failure of the address";
  r = again.Call(SignIn(kPassword));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head().error_code(), 9000510 * 2 + 1);
  EXPECT_NE(p_->Log().find("too many failed password checks"), std::string::npos);
}


// Each failure is counted before it is answered: a guesser that sends the
// right password as soon as its fifth failure is answered is refused. Many
// addresses guess at once, so answers and counts race on every worker.
TEST_F(LoginSignInTest, TheRightPasswordRightAfterTheFifthFailureIsRefused) {
  constexpr int kAddresses = 12;
  struct Outcome {
    std::vector<int32_t> codes;  // of the five failures, then of the right password
    bool closedAtFourth = false;
  };
  std::vector<Outcome> out(kAddresses);
  std::vector<std::thread> guessers;
  for (int a = 0; a < kAddresses; ++a) {
    guessers.emplace_back([&, a] {
      const std::string from = "127.0.1." + std::to_string(a + 1);
      Outcome& o = out[a];
      LoginClient first(p_->tcp_port(), from);
      for (int i = 0; i < 3; ++i) {
        auto r = first.Call(SignIn("ffff"));
        o.codes.push_back(r ? r->head().error_code() : -1);
      }
      first.Send(SignIn("ffff"));
      o.closedAtFourth = first.Closed(std::chrono::seconds(20));
      LoginClient second(p_->tcp_port(), from);
      for (const std::string& pw : {std::string("ffff"), kPassword}) {
        auto r = second.Call(SignIn(pw));
        o.codes.push_back(r ? r->head().error_code() : -1);
      }
    });
  }
  for (auto& t : guessers) t.join();
  for (int a = 0; a < kAddresses; ++a) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(out[a].closedAtFourth);
    EXPECT_EQ(out[a].codes, (std::vector<int32_t>{kE1001, kE1001, kE1001, kE1001, kE510}));
  }
}

// One connection pipelining wallet sign-ins, or many connections of one
// address, cannot take the pause every wallet and LINE sign-in waits: past
// its own bound the flood is refused (E_510) and closed, while another
// address, asking at the same time, gets its usual answers. The refusals
// write limited warnings.
TEST_F(LoginSignInTest, AFloodOfPausedSignInsLeavesOtherAddressesTheirAnswers) {
  struct Case {
    const char* what;
    std::string from;
    int connections;
    int each;  // requests sent at once on each connection
  };
  const Case cases[] = {
      {"one connection pipelining", "127.0.2.1", 1, 1500},
      {"many connections of one address", "127.0.2.2", 300, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<LoginClient>> flood;
    for (int i = 0; i < c.connections; ++i) flood.push_back(std::make_unique<LoginClient>(p_->tcp_port(), c.from));
    for (auto& f : flood) {
      try {
        f->SendPipelined(WalletSignIn(), c.each);
      } catch (const std::exception&) {
        // Closed while still sending: the flooder is gone.
      }
    }
    // Once the pipelining connection has its first answer (or its close),
    // its requests have reached the pauses; the others ask meanwhile.
    std::optional<net_proto::CSMsg> first;
    if (c.connections == 1) first = flood[0]->Recv(std::chrono::seconds(10));
    LoginClient other(p_->tcp_port(), "127.0.2.9");
    for (const auto& m : {WalletSignIn(), LineSignIn()}) {
      auto r = other.Call(m);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->head().error_code(), kE1012) << "the usual answer, not a refusal";
    }

    // Each flood connection ends answered as usual (E_1012) or refused
    // (E_510, unless its close overtook the answer) and closed.
    int usual = 0, closed = 0;
    for (auto& f : flood) {
      int mine = 0;
      for (int got = 0; got < c.each; ++got) {
        auto r = std::exchange(first, std::nullopt);
        if (!r) r = f->Recv(std::chrono::seconds(10));
        if (!r) break;  // closed
        const int32_t code = r->head().error_code();
        EXPECT_TRUE(code == kE1012 || code == kE510) << code;
        mine += code == kE1012;
      }
      usual += mine;
      if (mine < c.each) closed += f->Closed(std::chrono::seconds(10));
    }
    if (c.connections == 1) {
      EXPECT_EQ(closed, 1) << "closed as a flooder; its paused requests are never answered";
    } else {
      EXPECT_EQ(usual + closed, c.connections);
      EXPECT_GT(closed, 0) << "past the address's bound";
      EXPECT_GT(usual, 0) << "requests within the bound keep their usual answer";
    }
  }
  EXPECT_LE(LogCount("too many paused requests"), 2u) << "limited warnings";
}

// A selection racing a later sign-in of the same account: the older
// connection either gets its session before it is told it signed in
// elsewhere, or no session at all, and then none is stored for it.
TEST_F(LoginSignInTest, ASelectionRacingASignInGetsNoSessionAfterTheNotice) {
  constexpr int kRounds = 40;
  int sessions = 0, refusedSelections = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Conn older(p_->tcp_port());
    auto in = older.Reply(older.c.Send(SignIn(kPassword)));
    ASSERT_TRUE(in);
    ASSERT_EQ(in->head().error_code(), 0);
    const uint64_t loginUuid = in->body().msc_login_rsp().login_server_uuid();
    const uint64_t gameUuid = account::GameUuidOf(loginUuid, kSelectedServer);
    ReportOnline(kArea, kSelectedServer);
    ASSERT_TRUE(storage_mgr::DelSession(gameUuid).ok());

    Conn later(p_->tcp_port());
    uint32_t selSeq = 0, inSeq = 0;
    if (round % 2 == 0) {
      selSeq = older.c.Send(Select());
      inSeq = later.c.Send(SignIn(kPassword));
    } else {
      inSeq = later.c.Send(SignIn(kPassword));
      selSeq = older.c.Send(Select());
    }
    auto sel = older.Reply(selSeq);
    ASSERT_TRUE(sel);
    const int toldBefore = older.displaced;
    auto won = later.Reply(inSeq);
    ASSERT_TRUE(won);
    EXPECT_EQ(won->head().error_code(), 0);
    older.DrainNotices();
    EXPECT_EQ(older.displaced, 1);

    auto stored = storage_mgr::GetSession(gameUuid);
    ASSERT_TRUE(stored.ok());
    if (sel->head().error_code() == 0) {
      ++sessions;
      EXPECT_EQ(toldBefore, 0) << "a session answered after the sign-in-elsewhere notice";
      ASSERT_TRUE(stored.value);
      EXPECT_EQ(stored.value->Session, sel->body().msc_select_server_rsp().session());
    } else {
      refusedSelections += sel->head().error_code() == kE1004;
      EXPECT_FALSE(stored.value) << "a session stored for a connection signed out before it was written";
    }
  }
  // Both ends of the race were seen (the server is heard from every round).
  EXPECT_GT(sessions + refusedSelections, kRounds / 2);
}

// Registrations from one address are limited like failed password checks:
// a flood from many connections of one address makes the limit's number of
// accounts and is then refused (E_510), while another address registers and
// signs in as usual meanwhile.
TEST_F(LoginSignInTest, ARegistrationFloodFromOneAddressLeavesOthersAlone) {
  constexpr int kConnections = 20;
  constexpr int kEach = 4;
  std::atomic<int> made{0}, refused{0}, other{0};
  std::vector<std::thread> flood;
  for (int c = 0; c < kConnections; ++c) {
    flood.emplace_back([&, c] {
      LoginClient f(p_->tcp_port(), "127.0.3.1");
      for (int i = 0; i < kEach; ++i) {
        auto r = f.Call(Register("f" + std::to_string(c * kEach + i)));
        if (!r) return;  // closed for going on past the limit
        const int32_t code = r->head().error_code();
        (code == 0 ? made : code == kE510 ? refused : other)++;
      }
    });
  }
  LoginClient honest(p_->tcp_port(), "127.0.3.2");
  auto reg = honest.Call(Register("honest"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->head().error_code(), 0);
  auto in = honest.Call(SignIn(kPassword, "honest"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->head().error_code(), 0);
  for (auto& t : flood) t.join();

  EXPECT_EQ(made, signin::kRegistrationsPerAddress);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(Logged("too many registrations"));
}

// Account names a client chose are logged escaped: a newline in one cannot
// start a log line of its own.
TEST_F(LoginSignInTest, AccountNamesAreLoggedEscaped) {
  LoginClient c(p_->tcp_port());
  auto reg = c.Call(Register("b\nERROR"));
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->head().error_code(), 0);
  for (const std::string& name : {std::string("a\nERROR"), std::string("b\nERROR")}) {
    LoginClient s(p_->tcp_port());
    auto r = s.Call(SignIn(kPassword, name));
    ASSERT_TRUE(r);
  }
  for (const char* text : {"account not found a\\x0aERROR", "regist account", "Account:b\\x0aERROR"}) {
    EXPECT_TRUE(Logged(text)) << text;
  }
  std::istringstream log(p_->Log());
  for (std::string line; std::getline(log, line);) {
    EXPECT_FALSE(line == "ERROR" || line.starts_with("ERROR ") || line.starts_with("ERROR\t")) << line;
  }
  EXPECT_NE(p_->Log().find("b\\x0aERROR"), std::string::npos) << "the registration line";
}
}  // namespace
}  // namespace login_test
