// Login server: the wallet and LINE pause is spent outside the shared lock and
// the workers (a bus message must not wait behind a sleeping sign-in), and a read error
// of a game server's registration flag refuses the selection instead of
// reading as "registration open".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "cfg/error_code.h"
#include "server_common_data/common_struct_data.h"
#include "server_login/internal/logic/dispatch/dispatch.h"
#include "server_login/internal/logic/module/logic_module.h"
#include "server_login/internal/logic/signin/signin.h"
#include "server_login/internal/logic/struct_data/fake_agent.h"
#include "tests/login/login_process.h"
#include "tests/support/program_process.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace {

using server_login_mutex::RWMutexForAllLogic;

// While a paused sign-in waits, it holds neither the shared lock nor a
// worker: the logic thread takes the lock exclusively at once, and the rest
// of the request runs under the shared lock when the pause is over.
TEST(LoginPause, WalletAndLineSignInsPauseOutsideTheLockAndTheWorkers) {
  constexpr auto kPause = std::chrono::milliseconds(400);
  std::atomic<bool> handled{false};
  std::atomic<int> readersInHandler{-1};
  server_login_mutex::WorkerPool pool("pause-test", 2, 10);
  std::thread timer;
  dispatch::Hooks hooks;
  hooks.after = [&](std::chrono::milliseconds d, std::function<void()> f) {
    timer = std::thread([d, f = std::move(f)] {
      std::this_thread::sleep_for(d);
      f();
    });
    return true;
  };
  dispatch::Dispatcher d(dispatch::HandlerTable{}, pool, hooks);
  auto agent = std::make_shared<login_data::testing::FakeAgent>();
  const auto begin = std::chrono::steady_clock::now();
  d.ContinueAfter(kPause, 1, "csmsgbody_mcsloginreq", agent, [&] {
    readersInHandler = RWMutexForAllLogic().Readers();
    handled = true;
  });
  EXPECT_EQ(d.Paused(), 1);
  EXPECT_EQ(pool.Running(), 0) << "no worker waits out the pause";
  {
    std::unique_lock exclusive(RWMutexForAllLogic());
    if (std::chrono::steady_clock::now() - begin < kPause) {
      EXPECT_FALSE(handled) << "the pause is not over";
      EXPECT_EQ(RWMutexForAllLogic().Readers(), 0) << "the pause holds the shared lock";
    }
  }
  ASSERT_TRUE(testsvc::PollUntil([&] { return handled.load(); }, std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, kPause) << "the pause was taken";
  EXPECT_EQ(readersInHandler, 1) << "the rest of the request runs under the shared lock";
  timer.join();
  EXPECT_TRUE(pool.Release(std::chrono::seconds(5)));
}

// The area store is opened once per test process with the program's area.
constexpr int32_t kArea = 6;

// A player who signed up and signed in on a running login server; selects
// the server the sign-in listed.
class Player {
 public:
  Player(const login_test::LoginProcess& login, const std::string& account) : c_(login.tcp_port()) {
    net_proto::CSMsg reg;
    reg.mutable_body()->mutable_mcs_regist_by_account_req()->set_account(account);
    reg.mutable_body()->mutable_mcs_regist_by_account_req()->set_password_md5(kDigest);
    auto r = c_.Call(reg);
    EXPECT_TRUE(r && r->head().error_code() == 0) << account;
    net_proto::CSMsg in;
    auto* l = in.mutable_body()->mutable_mcs_login_req();
    l->mutable_login_common_data()->set_channel_id("flags");
    l->mutable_login_common_data()->set_temp_client_app_version(3);
    l->mutable_client_info()->set_imei("imei-" + account);
    l->set_login_type(net_proto::Account);
    l->mutable_login_by_account()->set_account(account);
    l->mutable_login_by_account()->set_password_md5(kDigest);
    r = c_.Call(in);
    EXPECT_TRUE(r && r->head().error_code() == 0 && r->body().msc_login_rsp().servers_size() == 1) << account;
    if (r && r->body().msc_login_rsp().servers_size() > 0) server_ = r->body().msc_login_rsp().servers(0).id();
  }
  int32_t server() const { return server_; }
  // The selection's code as the client reads it (0: selected).
  int32_t Select() {
    net_proto::CSMsg sel;
    sel.mutable_body()->mutable_mcs_select_server_req()->set_server_id(server_);
    auto r = c_.Call(sel);
    if (!r) return -1;
    return r->head().error_code() == 0 ? 0 : r->head().error_code() / 2;
  }

 private:
  static constexpr const char* kDigest = "0cc175b9c0f1b6a831c399e269772661";
  login_test::LoginClient c_;
  int32_t server_ = 0;
};

TEST(LoginRegistrationFlag, AReadErrorRefusesANewAccountInsteadOfReadingAsOpen) {
  storage_mgr::DoInit(testsvc::Redis().Address(), testsvc::Redis().password, kArea);
  common_struct_data::VersionData v;
  v.AppVersion = 3;
  ASSERT_EQ(storage_mgr::SetVersionInfo(v), "");
  login_test::LoginOptions o;
  o.area = kArea;
  o.db_name = testsvc::UniqueDbName();
  login_test::LoginProcess login(o);
  ASSERT_EQ(login.Start(), "success") << login.Log();

  enum class Flag { Unset, True, False, Unreadable };
  struct Row {
    const char* what;
    Flag flag;
    int32_t code;
  };
  const Row rows[] = {
      {"no flag stored", Flag::Unset, 0},
      {"the flag stored as true", Flag::True, cfg::E_1017},
      {"the flag stored as false", Flag::False, 0},
      {"the flag cannot be read", Flag::Unreadable, cfg::E_500},
  };
  int n = 0;
  for (const auto& r : rows) {
    Player p(login, "flag-" + std::to_string(n++));
    ASSERT_NE(p.server(), 0) << r.what;
    const std::string key = storage_mgr::KeyOfGameRegistrationEnabled(p.server());
    auto& redis = storage_mgr::Client();
    ASSERT_TRUE(redis.Command({"DEL", key}).ok());
    switch (r.flag) {
      case Flag::Unset: break;
      case Flag::True: ASSERT_EQ(storage_mgr::SetGameRegistrationEnabled(p.server(), true), ""); break;
      case Flag::False: ASSERT_EQ(storage_mgr::SetGameRegistrationEnabled(p.server(), false), ""); break;
      case Flag::Unreadable:  // a list where a text is read: every GET of it fails
        ASSERT_TRUE(redis.Command({"RPUSH", key, "x"}).ok());
        break;
    }
    EXPECT_EQ(login_test::SelectOnceHeard(kArea, p.server(), [&] { return p.Select(); }), r.code) << r.what;
  }
  EXPECT_EQ(login.Stop(), 0);
}

// The module's own hand-overs from the sign-in road to the logic thread: with
// the logic queue full and the logic thread waiting for the exclusive lock,
// a worker holding the shared lock must not wait in them.
TEST(LoginHandOver, TheModulesHooksNeverWaitOnAFullLogicQueue) {
  using namespace std::chrono_literals;
  ostrel::chanrpc::Server logic(1);
  dispatch::RegisterRunOnLogic(logic);
  std::atomic<int> sent{0}, errors{0};
  signin::Hooks hooks;
  login_logic::SetLogicHandOvers(
      hooks, logic, [&](int32_t, uint64_t, uint64_t) { ++sent; },
      [&](const login_data::AgentPtr&, const std::string&) { ++errors; });
  ASSERT_TRUE(dispatch::PostToLogic(logic, "filler", [] {}));  // the queue is full now

  auto agent = std::make_shared<login_data::testing::FakeAgent>();
  auto& lock = RWMutexForAllLogic();
  std::promise<void> inHandler;
  auto worker = std::async(std::launch::async, [&] {
    std::shared_lock lk(lock);
    inHandler.set_value();
    while (lock.WaitingWriters() == 0) std::this_thread::sleep_for(1ms);
    hooks.notifyNewInvitee(7, 8, 9);
    hooks.addAgentError(agent, "seq repeat!");
  });
  inHandler.get_future().wait();
  auto logicThread = std::async(std::launch::async, [&] {
    { std::unique_lock lk(lock); }  // a bus message
    while (auto ci = logic.ChanCall().TryPop()) logic.Exec(*ci);
  });
  const bool done = worker.wait_for(30s) == std::future_status::ready &&
                    logicThread.wait_for(30s) == std::future_status::ready;
  if (!done) {  // free the stuck worker so the test can end
    while (auto ci = logic.ChanCall().TryPop()) logic.Exec(*ci);
  }
  ASSERT_TRUE(done) << "a hand-over waited for room in the logic queue";
  EXPECT_EQ(sent + errors, 0) << "both found the queue full";

  // With room, both run on the logic thread.
  hooks.notifyNewInvitee(7, 8, 9);
  hooks.addAgentError(agent, "seq repeat!");
  while (auto ci = logic.ChanCall().TryPop()) logic.Exec(*ci);
  EXPECT_EQ(sent + errors, 1) << "a queue of one takes one";
}

}  // namespace
