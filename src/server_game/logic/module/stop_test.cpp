// The game's stop through the logic module's own close path, with the bus
// receive module in front of it as the program registers them: a payment
// notice in flight or arriving during the stop is either granted and stored
// by the final saves, or not answered success.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "cfg/cfg_data.h"
#include "cfg/cfg_test_util.h"
#include "ostrel/log.h"
#include "server_config/server_config.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/sender_table/test_bus_node.h"
#include "server_game/logic/mgrs/shop_pay_mgr/shop_pay_mgr.h"
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/mgrs/user_task_mgr/user_task_mgr.h"
#include "server_game/logic/module/logic_module.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_kit/time_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/http_server/http_server.h"
#include "xkit_util/inner_msg_module/inner_msg_module.h"

namespace game::mgrs {
void Plug_shop_pay_mgr(Plugs& plugs);
}

namespace game {
namespace {

using namespace std::chrono_literals;
using struct_data::UserData;
using mgrs::shop_pay_mgr::CollectionPay;
using mgrs::shop_pay_mgr::E_PayStats_WaitPay;
using mgrs::shop_pay_mgr::E_PayStatus_Success;
using mgrs::shop_pay_mgr::kRspFinished;
using mgrs::shop_pay_mgr::kRspHandled;

constexpr uint64_t kUuid = 4242;
constexpr int32_t kServer = testbus::kGameId;
constexpr uint32_t kPackage = 8200002;  // 350 diamonds and 20 dice

// The payment service: answers CONFIRMED once the test opens the gate.
class HeldPayService {
 public:
  HeldPayService() : server_(Options()) {
    server_.GET("/api/payment-v1/payment/status", [this](xhttp::Context& c) {
      {
        std::lock_guard lk(mu_);
        ++calls_;
      }
      gateF_.wait();
      c.Data(200, "application/json", R"({"status":"CONFIRMED","code":0})");
    });
    std::string err;
    EXPECT_TRUE(server_.Start(&err)) << err;
  }
  ~HeldPayService() {
    Open();
    server_.Stop(2s);
  }
  void Open() {
    std::call_once(opened_, [this] { gate_.set_value(); });
  }
  bool WaitForCalls(int n) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lk(mu_);
        if (calls_ >= n) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  static xhttp::ServerOptions Options() {
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    return o;
  }
  std::mutex mu_;
  int calls_ = 0;
  std::promise<void> gate_;
  std::shared_future<void> gateF_ = gate_.get_future().share();
  std::once_flag opened_;
  xhttp::HttpServer server_;
};

class GameStop : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    ostrel::RegisterXlogFuncs();
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 8), "");
    }
    db_mgr::DoInitGameDBConfig(db_name_);
    db_mgr::DoInitCommonDBConfig(db_name_);
    ASSERT_EQ(time_util::DoInit("UTC"), "");
    static auto tables = cfg::LoadDataStc(cfg::testing::SampleCsvDir(), cfg::testing::SampleMaps());
    cfg::SetCsvData(tables);
    server_config::GameServer.ServerGameID = kServer;
    server_config::LogicConfig.UserDataCacheMaxCount = 100;
    GameContext ctx;
    ctx.nowMs = [] { return int64_t{1'700'000'000'000}; };
    ctx.isDev = [] { return false; };
    ctx.server = &server_config::GameServer;
    SetCtx(ctx);
    StartRecords();
    trigger_support::ResetForTest();
    mgrs::user_task_mgr::Ins.OnInit();

    auto rec = std::make_shared<UserData>();
    rec->DBVersion = 1;
    rec->ServerGameID = kServer;
    rec->GameUUID = kUuid;
    mgrs::user_item_mgr::Ins.InitUser(*rec);
    pay().InitUser(*rec);
    mgrs::user_task_mgr::Ins.InitUser(*rec);
    mgrs::user_task_mgr::Ins.CheckSpecialTask(*rec);
    struct_data::AddDataIntoCacheMap(rec);
    ASSERT_EQ(rec->SaveToDatabase(), "");
    diamondsAtStart_ = Diamonds(*rec);

    pay().Config = [this] {
      mgrs::shop_pay_mgr::PayServiceConfig c;
      c.ServiceUrl = service.Base();
      c.ClientId = "client-7";
      c.ClientSecret = "secret-7";
      return c;
    };
    LogCapture().Clear();
  }
  void TearDown() override {
    service.Open();
    if (logicThread_.joinable()) StopLogic();
    if (innerThread_.joinable()) StopBus();
    pay().Config = nullptr;
    pay().Reply = nullptr;
    pay().Go = nullptr;
    mgrs::bridge::Skeleton = nullptr;
    trigger_support::ResetForTest();
    struct_data::ResetForTest();
  }

  static mgrs::shop_pay_mgr::ShopPayMgr& pay() { return mgrs::shop_pay_mgr::Ins; }
  static testsvc::LogCapture& LogCapture() { return testsvc::LogCapture::Get(); }

  // The record layer as the program's start makes it (a fresh one is a restart).
  static void StartRecords() {
    struct_data::ResetForTest();
    struct_data::DoInitWith({}, std::make_unique<db_save_mgr::DBSaveMgr>(100, 2, struct_data::CacheDataManager::kRetryPolicy),
                            std::make_unique<worker::WorkerMgr>(10, 1));
  }

  // The game as main builds it: the bus receive module first, then the
  // logic module, each module on its own thread.
  void StartGame() {
    logic_ = std::make_unique<LogicModule>();
    mgrs::bridge::Skeleton = &logic_->skeleton();
    auto r = message_queue3::MessageQueue3::New(testsvc::Nats().Url(), testsvc::Nats().token,
                                                testbus::GameSubjects(), testbus::kArea);
    ASSERT_TRUE(r.error.empty()) << r.error;
    queue_ = std::move(r.queue);
    sender_ = std::make_unique<cross_server_msg_sender::CrossServerMsgSender>(inner_proto::GameServer, kServer, "",
                                                                            queue_.get(), 1000);
    sender_->Update(0);
    mgrs::Plugs plugs;
    mgrs::Plug_shop_pay_mgr(plugs);
    for (const auto& reg : plugs.InnerRegistrars()) reg(*sender_);
    inner_ = std::make_shared<inner_msg_module::InnerMsgModule>(
        *queue_, logic_->skeleton(), [this](const message_queue3::InnerMsg& m) { sender_->HandlerServerMsg(m); });
    // Tell the test where the stop is (close hooks run in the order added).
    logic_->skeleton().AddCloseHook([this] { stopping_.set_value(); });
    inner_->OnInit();
    logic_->skeleton().AddCloseHook([this] { busDrained_.set_value(); });
    logic_->skeleton().RegisterChanRPC("hold", [this] {
      holding_.store(true);
      holdF_.wait();
    });
    innerThread_ = std::thread([this] { inner_->Run(innerClose_); });
    logicThread_ = std::thread([this] { logic_->Run(logicClose_); });
  }
  std::atomic<bool> holding_{false};
  void Release() {
    std::call_once(released_, [this] { hold_.set_value(); });
  }
  void StopLogic() {
    logicClose_.Push(true);
    Release();
    logicThread_.join();
  }
  void StopBus() {
    innerClose_.Push(true);
    innerThread_.join();
    sender_.reset();
    queue_.reset();
  }

  // A login server's payment notice; the reply's code lands in `code`.
  void SendNotice(testbus::Node& login, const std::string& paymentId, std::atomic<int32_t>& code) {
    auto m = login.sender->CreateReqMsg();
    m->mutable_body()->mutable_req_payment_changed()->set_payment_id(paymentId);
    m->mutable_body()->mutable_req_payment_changed()->set_payment_status("CONFIRMED");
    ASSERT_TRUE(login.sender
                    ->SendToGameServer(kServer, *m,
                                       [&code](const inner_proto::InnerMsg& rsp) {
                                         code = rsp.body().rsp_payment_changed().error_code();
                                       })
                    .error.empty());
  }

  void Seed(const std::string& paymentId) {
    CollectionPay d;
    d.ServerGameID = kServer;
    d.GameUUID = kUuid;
    d.CreateAt = d.UpdateAt = 1000;
    d.ShopPackageCfgId = kPackage;
    d.ReqJSON = "{}";
    d.PaymentId = paymentId;
    d.Status = E_PayStats_WaitPay;
    ASSERT_EQ(mgrs::shop_pay_mgr::SaveToDBSync(d), "");
  }
  static int32_t StatusOf(const std::string& paymentId) {
    auto r = mgrs::shop_pay_mgr::GetDocFromDBByPaymentIdSync(paymentId);
    return r.ok() && r.value ? r.value->Status : -1;
  }
  static int64_t Diamonds(UserData& rec) { return mgrs::user_item_mgr::Ins.GetItemCount(rec, cfg::ItemID_Diamond); }
  static int64_t GrantedIn(const UserData& rec) {
    auto it = rec.Pay->ShopPackageIdToCount.find(kPackage);
    return it == rec.Pay->ShopPackageIdToCount.end() ? 0 : it->second;
  }
  // What the database holds of the player.
  static std::shared_ptr<UserData> Stored() {
    auto r = struct_data::GetUserDataFromDB(kUuid);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.value;
  }

  HeldPayService service;
  int64_t diamondsAtStart_ = 0;
  std::unique_ptr<LogicModule> logic_;
  std::unique_ptr<message_queue3::MessageQueue3> queue_;
  std::unique_ptr<cross_server_msg_sender::CrossServerMsgSender> sender_;
  std::shared_ptr<inner_msg_module::InnerMsgModule> inner_;
  ostrel::CloseSig logicClose_{1}, innerClose_{1};
  std::thread logicThread_, innerThread_;
  std::promise<void> stopping_, busDrained_, hold_;
  std::once_flag released_;
  std::shared_future<void> holdF_ = hold_.get_future().share();
};

// The status query of a confirmed payment is still out when the stop comes:
// the grant runs before the final saves, is stored once, and a restart
// keeps it once (the same notice again is "already finished").
TEST_F(GameStop, APaymentInFlightAtTheStopIsStoredGrantedOnce) {
  testbus::Node login(inner_proto::LoginServer, 1, testbus::LoginSubjects());
  Seed("pay-s");
  StartGame();
  std::atomic<int32_t> code{-1};
  SendNotice(login, "pay-s", code);
  ASSERT_TRUE(service.WaitForCalls(1));
  logicClose_.Push(true);
  Release();
  ASSERT_EQ(stopping_.get_future().wait_for(10s), std::future_status::ready);
  service.Open();
  logicThread_.join();
  ASSERT_TRUE(login.DispatchOne());
  StopBus();

  EXPECT_EQ(code.load(), kRspHandled);
  EXPECT_EQ(StatusOf("pay-s"), E_PayStatus_Success);
  EXPECT_FALSE(LogCapture().Any("record not saved"));
  auto stored = Stored();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(GrantedIn(*stored), 1);
  EXPECT_EQ(Diamonds(*stored) - diamondsAtStart_, 350);

  // A restart: the stored player, and the same notice once more.
  StartRecords();
  ASSERT_TRUE(struct_data::GetUserDataByUuid(kUuid).ok());
  std::vector<int32_t> replies;
  pay().Reply = [&](int32_t c, const inner_proto::InnerMsg&) { replies.push_back(c); };
  pay().Go = [](std::function<void()> job, std::function<void()> cb) {
    job();
    cb();
  };
  inner_proto::InnerMsg again;
  again.mutable_body()->mutable_req_payment_changed()->set_payment_id("pay-s");
  again.mutable_body()->mutable_req_payment_changed()->set_payment_status("CONFIRMED");
  pay().OnPaymentChanged(again);
  EXPECT_EQ(replies, std::vector<int32_t>{kRspFinished});
  auto cached = struct_data::GetUserDataFromCache(kUuid, false);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(GrantedIn(*cached), 1);
}

// Bus requests during the stop: one waiting in the queues when the stop
// comes is handled before the final saves and stored; one sent after the
// bus was drained (while a grant still runs) is not answered success.
TEST_F(GameStop, ABusRequestDuringTheStopIsStoredOrNotAnsweredSuccess) {
  testbus::Node login(inner_proto::LoginServer, 1, testbus::LoginSubjects());
  Seed("pay-q");
  Seed("pay-late");
  StartGame();
  logic_->ChanRPC()->Go("hold");  // a busy logic thread
  // Until the hold runs it is the queued call the wait below would see.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !holding_.load() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  std::atomic<int32_t> queued{-1}, late{-1};
  SendNotice(login, "pay-q", queued);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       logic_->skeleton().Server().ChanCall().Size() < 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  logicClose_.Push(true);
  Release();
  ASSERT_EQ(stopping_.get_future().wait_for(10s), std::future_status::ready);
  // The queued notice's status query holds the stop after the bus drain.
  ASSERT_EQ(busDrained_.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(service.WaitForCalls(1));
  SendNotice(login, "pay-late", late);
  std::this_thread::sleep_for(200ms);  // let it reach the server (the outcome must not depend on it)
  service.Open();
  logicThread_.join();
  while (login.DispatchOne(1500ms)) {
  }
  StopBus();

  EXPECT_EQ(queued.load(), kRspHandled);
  EXPECT_EQ(StatusOf("pay-q"), E_PayStatus_Success);
  EXPECT_NE(late.load(), kRspHandled);
  EXPECT_EQ(StatusOf("pay-late"), E_PayStats_WaitPay) << "a later notice can still grant it";
  auto stored = Stored();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(GrantedIn(*stored), 1);
  EXPECT_EQ(Diamonds(*stored) - diamondsAtStart_, 350);
}

}  // namespace
}  // namespace game
