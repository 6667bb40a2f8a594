// Sign-ins of one account through the real login program: its workers and
// hashing workers make concurrent sign-ins race for real.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "server_common_data/common_struct_data.h"
#include "tests/login/login_process.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace login_test {
namespace {

constexpr int32_t kE1001 = 9001001 * 2 + 1;
constexpr int32_t kE1004 = 9001004 * 2 + 1;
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

  static net_proto::CSMsg SignIn(const std::string& password) {
    net_proto::CSMsg m;
    auto* r = m.mutable_body()->mutable_mcs_login_req();
    r->mutable_login_common_data()->set_channel_id("7");
    r->mutable_login_common_data()->set_temp_client_app_version(1);
    r->mutable_client_info()->set_imei("imei-race");
    r->set_login_type(net_proto::Account);
    r->mutable_login_by_account()->set_account("racer");
    r->mutable_login_by_account()->set_password_md5(password);
    return m;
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

}  // namespace
}  // namespace login_test
