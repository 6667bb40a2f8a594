// Shop payments against a payment-service double on loopback and the
// MongoDB stand-in: the create request byte for byte, refusals before any
// I/O, create failures, and the status notices granting once.
#include "server_game/logic/mgrs/shop_pay_mgr/shop_pay_mgr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "cfg/cfg_data.h"
#include "cfg/cfg_shop.h"
#include "cfg/cfg_test_util.h"
#include "cfg/error_code.h"
#include "ostrel/skeleton.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/sender_table/test_bus_node.h"
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/mgrs/user_task_mgr/user_task_mgr.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/recording_agent_for_test.h"
#include "server_kit/time_util.h"
#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"
#include "tests/support/test_services.h"
#include "tests/support/log_capture.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/db_mgr/record_store.h"
#include "xkit_util/http_server/http_server.h"

namespace game::mgrs {
void Plug_shop_pay_mgr(Plugs& plugs);
}

namespace game::mgrs::shop_pay_mgr {
namespace {

using namespace std::chrono_literals;

using SentAgent = game::testing::RecordingAgent;

using testsvc::LogCapture;

// The outside payment service: records each call and answers what the test set.
class PayServiceDouble {
 public:
  struct Seen {
    std::string path, query, body, clientId, clientSecret, contentType, statusId;
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  PayServiceDouble() : server_(Options()) {
    server_.POST("/api/payment-v1/payment/create", [this](xhttp::Context& c) {
      Answer a;
      {
        std::lock_guard lk(mu_);
        creates.push_back({std::string(c.Path()), std::string(c.RawQuery()), c.Body(),
                           c.Header("X-Client-Id"), c.Header("X-Client-Secret"),
                           c.Header("Content-Type"), ""});
        a = create;
      }
      c.Data(a.status, "application/json", a.body);
    });
    server_.GET("/api/payment-v1/payment/status", [this](xhttp::Context& c) {
      Answer a;
      {
        std::lock_guard lk(mu_);
        statuses.push_back({std::string(c.Path()), std::string(c.RawQuery()), c.Body(),
                            c.Header("X-Client-Id"), c.Header("X-Client-Secret"),
                            c.Header("Content-Type"), c.Query("id")});
        a = status;
      }
      std::this_thread::sleep_for(statusDelay);
      {
        // A held query answers once released (or after a minute, so that a
        // failing test still ends).
        std::unique_lock lk(mu_);
        released_.wait_for(lk, 60s, [this] { return !holdStatus; });
      }
      c.Data(a.status, "application/json", a.body);
    });
    std::string err;
    EXPECT_TRUE(server_.Start(&err)) << err;
  }
  ~PayServiceDouble() {
    Release();
    server_.Stop(2s);
  }
  // Status queries wait until Release.
  void Hold() {
    std::lock_guard lk(mu_);
    holdStatus = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      holdStatus = false;
    }
    released_.notify_all();
  }
  size_t StatusCalls() {
    std::lock_guard lk(mu_);
    return statuses.size();
  }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  size_t Calls() {
    std::lock_guard lk(mu_);
    return creates.size() + statuses.size();
  }

  Answer create{200, R"({"id":"pay-1","code":0,"detail":"","cause":""})"};
  Answer status{200, R"({"status":"CONFIRMED","code":0})"};
  std::chrono::milliseconds statusDelay{0};
  std::vector<Seen> creates, statuses;

 private:
  static xhttp::ServerOptions Options() {
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    return o;
  }
  std::mutex mu_;
  std::condition_variable released_;
  bool holdStatus = false;
  xhttp::HttpServer server_;
};

// A loopback relay to the MongoDB stand-in that, once armed, lets the next
// request holding a marker through and drops its answer: a write the
// database applied whose outcome the client never learns.
class AnswerDroppingRelay {
 public:
  explicit AnswerDroppingRelay(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("relay listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~AnswerDroppingRelay() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
  }
  AnswerDroppingRelay(const AnswerDroppingRelay&) = delete;
  AnswerDroppingRelay& operator=(const AnswerDroppingRelay&) = delete;
  std::string Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }
  void DropAnswerTo(std::string marker) {
    std::lock_guard lk(mu_);
    marker_ = std::move(marker);
  }
  bool Dropped() const { return dropped_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int in = ::accept(listen_, nullptr, nullptr);
      if (in < 0) continue;
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      pumps_.emplace_back([this, in, out] { Pump(in, out); });
    }
  }
  // Takes the marker when the request holds it.
  bool Marked(std::string_view request) {
    std::lock_guard lk(mu_);
    if (marker_.empty() || request.find(marker_) == std::string_view::npos) return false;
    marker_.clear();
    return true;
  }
  void Pump(int client, int server) {
    char buf[16384];
    bool swallow = false;  // this connection's answers go nowhere from now on
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          closed = true;
          break;
        }
        if (i == 0 && Marked(std::string_view(buf, static_cast<size_t>(n)))) swallow = true;
        if (i == 1 && swallow) {
          dropped_ = true;
          continue;
        }
        closed = ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n;
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }
  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string marker_;
  std::atomic<bool> stop_{false}, dropped_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // added by the acceptor only
};

constexpr uint64_t kUuid = 4242;
constexpr int32_t kServer = 65537;
constexpr uint32_t kPackage = 8200002;  // 8100001 + 8100002: 350 diamonds and 20 dice
constexpr uint32_t kLimitOnePackage = 8200003;
constexpr uint32_t kSeq = 7;
constexpr const char* kCallback = "http://login.example:8080/line/payment/statusChanged/1/65537";

class PayTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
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
    struct_data::ResetForTest();
    struct_data::DoInitWith({}, std::make_unique<db_save_mgr::DBSaveMgr>(100, 2),
                            std::make_unique<worker::WorkerMgr>(10, 1));
    trigger_support::ResetForTest();
    user_task_mgr::Ins.OnInit();

    rec = std::make_shared<UserData>();
    rec->DBVersion = 1;
    rec->ServerGameID = kServer;
    rec->GameUUID = kUuid;
    rec->WalletAddress = "0xAbC0000000000000000000000000000000000001";
    user_item_mgr::Ins.InitUser(*rec);
    mgr.InitUser(*rec);
    user_task_mgr::Ins.InitUser(*rec);
    user_task_mgr::Ins.CheckSpecialTask(*rec);
    struct_data::AddDataIntoCacheMap(rec);
    user = std::make_shared<User>();
    user->GameUUID = kUuid;
    user->MyUserData = rec;
    user->Agent = agent;
    user->CurrentOptSequence = kSeq;
    struct_data::OnlineUsersMap[kUuid] = user;

    mgr = ShopPayMgr{};  // nothing at work from an earlier test
    Bind(mgr);
    LogCapture::Get().Clear();
  }
  void TearDown() override {
    mgr = ShopPayMgr{};
    struct_data::OnlineUsersMap.clear();
    trigger_support::ResetForTest();
    struct_data::ResetForTest();
  }

  // The test's work queue, replies, payment service and clock.
  void Bind(ShopPayMgr& m) {
    m.Go = [this](ShopPayMgr::Job job, ShopPayMgr::Job cb) { work.push_back({std::move(job), std::move(cb)}); };
    m.Reply = [this](int32_t code, const inner_proto::InnerMsg&) { replies.push_back(code); };
    m.Config = [this] {
      PayServiceConfig c;
      c.ServiceUrl = service.Base();
      c.ImageUrl = "https://img.example/pay.png";
      c.ClientId = "client-7";
      c.ClientSecret = "secret-7";
      c.CallbackUrl = kCallback;
      return c;
    };
    m.SteadyMs = [this] { return steadyMs; };
  }
  // Runs queued work, one job and then its callback, until none is left.
  void RunAll() {
    while (!work.empty()) {
      auto w = std::move(work.front());
      work.pop_front();
      w.first();
      w.second();
    }
  }
  // Runs the first queued job and its callback.
  void RunOne() {
    ASSERT_FALSE(work.empty());
    auto w = std::move(work.front());
    work.pop_front();
    w.first();
    w.second();
  }
  // Runs the queued jobs side by side, then their callbacks in order.
  void RunQueuedTogether() {
    std::vector<std::pair<ShopPayMgr::Job, ShopPayMgr::Job>> batch(std::make_move_iterator(work.begin()),
                                                                  std::make_move_iterator(work.end()));
    work.clear();
    std::vector<std::thread> threads;
    for (auto& w : batch) threads.emplace_back(w.first);
    for (auto& t : threads) t.join();
    for (auto& w : batch) w.second();
  }

  std::vector<CollectionPay> Stored() {
    auto all = db_mgr::FindMany<CollectionPay>(db_mgr::CommonDB.GetCollectionPay(), db_mgr::BsonDoc());
    EXPECT_TRUE(all.ok()) << all.error;
    return all.value;
  }
  CollectionPay Seed(const std::string& paymentId, int32_t status, uint64_t uuid = kUuid,
                     uint32_t package = kPackage) {
    CollectionPay d;
    d.ServerGameID = kServer;
    d.GameUUID = uuid;
    d.CreateAt = d.UpdateAt = 1000;
    d.ShopPackageCfgId = package;
    d.ReqJSON = "{}";
    d.PaymentId = paymentId;
    d.Status = status;
    EXPECT_EQ(SaveToDBSync(d), "");
    return d;
  }
  // A record whose confirmation this game wrote (with its token) now.
  void SeedConfirmed(const std::string& paymentId, int32_t status = E_PayStatus_Success, int32_t server = kServer,
                     const std::string& token = "t1") {
    CollectionPay d;
    d.ServerGameID = server;
    d.GameUUID = kUuid;
    d.CreateAt = d.UpdateAt = time_util::GetRealMilliSecond();
    d.ShopPackageCfgId = kPackage;
    d.ReqJSON = "{}";
    d.PaymentId = paymentId;
    d.Status = status;
    d.ConfirmedBy = token;
    d.FinalizedUnconfirmed = status == E_PayStatus_Finalized && token.empty();
    EXPECT_EQ(SaveToDBSync(d), "");
  }
  int32_t StatusOf(const std::string& paymentId) {
    auto r = GetDocFromDBByPaymentIdSync(paymentId);
    return r.ok() && r.value ? r.value->Status : -1;
  }
  static inner_proto::InnerMsg Notice(const std::string& paymentId, const std::string& status) {
    inner_proto::InnerMsg m;
    m.mutable_body()->mutable_req_payment_changed()->set_payment_id(paymentId);
    m.mutable_body()->mutable_req_payment_changed()->set_payment_status(status);
    return m;
  }
  int64_t Granted() {
    auto it = rec->Pay->ShopPackageIdToCount.find(kPackage);
    return it == rec->Pay->ShopPackageIdToCount.end() ? 0 : it->second;
  }
  int64_t Diamonds() { return user_item_mgr::Ins.GetItemCount(*rec, ItemID_Diamond); }
  int64_t PayTask() { return user_task_mgr::Ins.GetSpecialTaskItem(*rec, user_task_mgr::TaskSpecialIdPaySuccess)->Value; }
  net_proto::CSCreatePaymentReq CreateReq(uint32_t package, int currency) {
    net_proto::CSCreatePaymentReq r;
    r.set_shop_package_id(package);
    r.set_currency_code(static_cast<net_proto::E_CurrencyCode>(currency));
    return r;
  }

  ShopPayMgr& mgr = Ins;
  PayServiceDouble service;
  std::deque<std::pair<ShopPayMgr::Job, ShopPayMgr::Job>> work;
  std::vector<int32_t> replies;
  int64_t steadyMs = 5'000'000;
  std::shared_ptr<SentAgent> agent = std::make_shared<SentAgent>();
  std::shared_ptr<UserData> rec;
  std::shared_ptr<User> user;
};

// ---- the request text

TEST(PayRequest, PriceTexts) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"}, {10, "10"}, {3.14159, "3.1416"}, {12, "12"}, {0.5, "0.5"},
      {0.99 + 1.99, "2.98"}, {0, "0"}, {100, "100"}, {1300 + 2600, "3900"}, {0.00004, "0"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(PriceToString(v), text) << v;
}

TEST(PayRequest, PackageOfTwoPartsIsSentWithKeysInOrderAndNoEmptyCallback) {
  auto part = [](uint32_t id, double usd) {
    auto e = std::make_shared<cfg::ShopPackageItemEntry>();
    e->ID = id;
    e->PriceUSD = usd;
    return e;
  };
  cfg::ShopPackageEntry package;
  package.ID = 1;
  package.ShopPackageItemIdList = {11, 12};
  package.Items = {part(11, 1.25), part(12, 2.5)};
  PayServiceConfig conf;
  conf.ImageUrl = "i";
  EXPECT_EQ(CreatePaymentRequest(conf, "0xw", package, 1),
            R"({"buyerDappPortalAddress":"0xw","pgType":"STRIPE","currencyCode":"USD","price":"3.75",)"
            R"("items":[{"itemIdentifier":"11","name":"","imageUrl":"i","price":"1.25","currencyCode":"USD"},)"
            R"({"itemIdentifier":"12","name":"","imageUrl":"i","price":"2.5","currencyCode":"USD"}],)"
            R"("testMode":false})");
  EXPECT_EQ(CreatePaymentRequest(conf, "", package, 1), std::nullopt);
}

TEST(PayRequest, QueryValuesAreEncodedAndLogTextsEscaped) {
  EXPECT_EQ(QueryEscape("pay-1_a.b~"), "pay-1_a.b~");
  EXPECT_EQ(QueryEscape("a b&id=c/d?#%"), "a%20b%26id%3Dc%2Fd%3F%23%25");
  EXPECT_EQ(LogSafe("ok"), "ok");
  EXPECT_EQ(LogSafe("a\nERROR forged\r\t\\\x01\x7f"), "a\\nERROR forged\\r\\t\\\\\\x01\\x7f");
}

// ---- creation

TEST_F(PayTest, CreateRequestIsByteExactPerCurrency) {
  const std::string items8100001 = R"({"itemIdentifier":"8100001","name":"Diamond pouch","imageUrl":"https://img.example/pay.png","price":")";
  const std::string items8100002 = R"({"itemIdentifier":"8100002","name":"Diamond chest","imageUrl":"https://img.example/pay.png","price":")";
  struct Case {
    int currency;
    const char* pgType;
    const char* code;
    const char* total;
    const char* p1;
    const char* p2;
  };
  const Case cases[] = {
      {1, "STRIPE", "USD", "2.98", "0.99", "1.99"},  {2, "STRIPE", "KRW", "3900", "1300", "2600"},
      {3, "STRIPE", "JPY", "450", "150", "300"},     {4, "STRIPE", "TWD", "90", "30", "60"},
      {5, "STRIPE", "THB", "105", "35", "70"},       {100, "CRYPTO", "KAIA", "15", "5", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    service.creates.clear();
    mgr.OnCreatePayment(*user, CreateReq(kPackage, c.currency));
    RunAll();
    ASSERT_EQ(service.creates.size(), 1u);
    const auto& seen = service.creates[0];
    const std::string want = std::string(R"({"buyerDappPortalAddress":"0xAbC0000000000000000000000000000000000001","pgType":")") +
                             c.pgType + R"(","currencyCode":")" + c.code + R"(","price":")" + c.total +
                             R"(","paymentStatusChangeCallbackUrl":")" + kCallback + R"(","items":[)" + items8100001 +
                             c.p1 + R"(","currencyCode":")" + c.code + R"("},)" + items8100002 + c.p2 +
                             R"(","currencyCode":")" + c.code + R"("}],"testMode":false})";
    EXPECT_EQ(seen.body, want);
    EXPECT_EQ(seen.clientId, "client-7");
    EXPECT_EQ(seen.clientSecret, "secret-7");
    EXPECT_EQ(seen.contentType, "application/json");
  }
  EXPECT_FALSE(LogCapture::Get().Any("secret-7")) << "headers are never logged";
}

TEST_F(PayTest, CreatedPaymentIsStoredAnsweredWithItsOwnSequenceAndKeptInHistory) {
  mgr.OnCreatePayment(*user, CreateReq(kPackage, 1));
  ASSERT_EQ(work.size(), 1u) << "the handler only hands the work over";
  EXPECT_TRUE(agent->sent.empty());
  user->CurrentOptSequence = 99;  // the client has sent something else meanwhile
  RunAll();

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  const auto& d = stored[0];
  EXPECT_EQ(d.Status, E_PayStats_WaitPay);
  EXPECT_EQ(d.PaymentId, "pay-1");
  EXPECT_EQ(d.GameUUID, kUuid);
  EXPECT_EQ(d.ServerGameID, kServer);
  EXPECT_EQ(d.ShopPackageCfgId, kPackage);
  EXPECT_EQ(d.CreateAt, d.UpdateAt);
  EXPECT_EQ(d.ReqJSON, service.creates.at(0).body);

  ASSERT_EQ(rec->Pay->HistoryList.size(), 1u);
  EXPECT_TRUE(bson_oid_equal(&rec->Pay->HistoryList[0].PayDocObjectID, &d.ObjectID));
  ASSERT_EQ(agent->sent.size(), 1u);
  EXPECT_EQ(agent->sent[0].head().sequence(), kSeq);
  EXPECT_EQ(agent->sent[0].head().error_code(), 0);
  EXPECT_EQ(agent->sent[0].body().msc_create_payment_rsp().payment_id(), "pay-1");
}

TEST_F(PayTest, RefusalsComeBeforeAnyRecordOrCall) {
  struct Case {
    const char* name;
    uint32_t package;
    int currency;
    int32_t code;
    std::function<void(UserData&)> prepare;
  };
  const Case cases[] = {
      {"unknown package", 1234, 1, cfg::E_550, nullptr},
      {"disabled package", 8200004, 1, cfg::E_550, nullptr},
      {"currency 0", kPackage, 0, cfg::E_550, nullptr},
      {"currency 6", kPackage, 6, cfg::E_550, nullptr},
      {"currency 99", kPackage, 99, cfg::E_550, nullptr},
      {"limit reached", kLimitOnePackage, 1, cfg::E_1500,
       [](UserData& r) { r.Pay->ShopPackageIdToCount[kLimitOnePackage] = 1; }},
      {"no wallet", kPackage, 1, cfg::E_1008, [](UserData& r) { r.WalletAddress.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->sent.clear();
    UserData saved = *rec;
    if (c.prepare) c.prepare(*rec);
    mgr.OnCreatePayment(*user, CreateReq(c.package, c.currency));
    EXPECT_TRUE(work.empty());
    ASSERT_EQ(agent->sent.size(), 1u);
    EXPECT_EQ(agent->sent[0].head().error_code(), c.code * 2 + 1);
    EXPECT_EQ(agent->sent[0].head().sequence(), kSeq);
    *rec = saved;
  }
  EXPECT_EQ(service.Calls(), 0u);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "CSCreatePaymentReq"), 0)
      << "client input is refused at warning level";

  // Created but not yet granted payments do not count toward the limit.
  mgr.OnCreatePayment(*user, CreateReq(kLimitOnePackage, 1));
  mgr.OnCreatePayment(*user, CreateReq(kLimitOnePackage, 1));
  EXPECT_EQ(work.size(), 2u);
}

TEST_F(PayTest, CreateFailuresAnswerE500AndLeaveTheRecordWaitingForItsId) {
  struct Case {
    const char* name;
    PayServiceDouble::Answer answer;
    const char* log;
  };
  const Case cases[] = {
      {"service code", {200, R"({"id":"x","code":5,"detail":"d","cause":"c"})"}, "payment error code: 5, detail:d cause:c"},
      {"empty id", {200, R"({"id":"","code":0})"}, "paymentID is empty"},
      {"not json", {502, "<html>bad gateway</html>"}, "Error unmarshalling response"},
      {"not an object", {200, "[1]"}, "Error unmarshalling response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->sent.clear();
    LogCapture::Get().Clear();
    service.create = c.answer;
    mgr.OnCreatePayment(*user, CreateReq(kPackage, 1));
    RunAll();
    ASSERT_EQ(agent->sent.size(), 1u);
    EXPECT_EQ(agent->sent[0].head().error_code(), cfg::E_500 * 2 + 1);
    EXPECT_EQ(agent->sent[0].head().sequence(), kSeq);
    EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, c.log), 1);
  }
  for (const auto& d : Stored()) {
    EXPECT_EQ(d.Status, E_PayStatus_WaitPaymentId);
    EXPECT_EQ(d.PaymentId, "");
  }
  EXPECT_EQ(Stored().size(), std::size(cases));
  EXPECT_TRUE(rec->Pay->HistoryList.empty());

  // A service that cannot be reached fails the same way.
  mgr.Config = [] {
    PayServiceConfig c;
    c.ServiceUrl = "http://127.0.0.1:" + std::to_string(testsvc::FreeLoopbackPort());
    c.TimeOut = 2s;
    return c;
  };
  agent->sent.clear();
  mgr.OnCreatePayment(*user, CreateReq(kPackage, 1));
  RunAll();
  ASSERT_EQ(agent->sent.size(), 1u);
  EXPECT_EQ(agent->sent[0].head().error_code(), cfg::E_500 * 2 + 1);

  // An offline player gets no reply.
  struct_data::OnlineUsersMap.clear();
  agent->sent.clear();
  mgr.OnCreatePayment(*user, CreateReq(kPackage, 1));
  RunAll();
  EXPECT_TRUE(agent->sent.empty());
}

// ---- status notices

TEST_F(PayTest, NoticeTable) {
  struct Case {
    const char* name;
    int32_t seeded;  // 0: no record
    const char* notice;
    PayServiceDouble::Answer query;
    int32_t code;
    int32_t after;  // -1: no record
    bool granted;
    size_t queries;
    const char* errorLog;  // "" when none is expected
  };
  // What a forged callback can cause is a warning, never an operator alert.
  const auto levelOf = [](std::string_view log) {
    for (std::string_view w :
         {"already finished", "is not CONFIRMED", "is not FINALIZED", "not found", "finalized before confirmed"}) {
      if (log.find(w) != std::string_view::npos) return xlog::Level::Warn;
    }
    return xlog::Level::Error;
  };
  const PayServiceDouble::Answer confirmed{200, R"({"status":"CONFIRMED","code":0})"};
  const PayServiceDouble::Answer finalized{200, R"({"status":"FINALIZED","code":0})"};
  const Case cases[] = {
      {"confirmed", E_PayStats_WaitPay, "CONFIRMED", confirmed, kRspHandled, E_PayStatus_Success, true, 1, ""},
      {"confirmed without an id yet", E_PayStatus_WaitPaymentId, "CONFIRMED", confirmed, kRspHandled, E_PayStatus_Success, true, 1, ""},
      {"repeat", E_PayStatus_Success, "CONFIRMED", confirmed, kRspFinished, E_PayStatus_Success, false, 0, "already finished"},
      {"cancelled", E_PayStatus_Cancel, "CONFIRMED", confirmed, kRspFinished, E_PayStatus_Cancel, false, 0, "already finished"},
      {"query says otherwise", E_PayStats_WaitPay, "CONFIRMED", {200, R"({"status":"PENDING","code":0})"}, kRspHandled, E_PayStats_WaitPay, false, 1, "is not CONFIRMED  GameUUID: 4242  cheat?"},
      {"query code", E_PayStats_WaitPay, "CONFIRMED", {200, R"({"status":"CONFIRMED","code":3})"}, kRspFailed, E_PayStats_WaitPay, false, 1, "status query failed, not granted"},
      {"query not json", E_PayStats_WaitPay, "CONFIRMED", {500, "oops"}, kRspFailed, E_PayStats_WaitPay, false, 1, "status query failed, not granted"},
      // Only a 2xx answer is believed, whatever its body says.
      {"query 503 says confirmed", E_PayStats_WaitPay, "CONFIRMED", {503, R"({"status":"CONFIRMED","code":0})"}, kRspFailed, E_PayStats_WaitPay, false, 1, "status query failed, not granted"},
      {"query 302 says confirmed", E_PayStats_WaitPay, "CONFIRMED", {302, R"({"status":"CONFIRMED","code":0})"}, kRspFailed, E_PayStats_WaitPay, false, 1, "status query failed, not granted"},
      {"other status", E_PayStats_WaitPay, "PENDING", confirmed, kRspHandled, E_PayStats_WaitPay, false, 0, ""},
      {"unknown id", 0, "CONFIRMED", confirmed, kRspNotFound, -1, false, 0, "not found"},
      {"finalized before confirmed", E_PayStats_WaitPay, "FINALIZED", finalized, kRspHandled, E_PayStatus_Finalized, false, 1, "finalized before confirmed, not granted"},
      {"finalized after the grant", E_PayStatus_Success, "FINALIZED", finalized, kRspHandled, E_PayStatus_Finalized, false, 1, ""},
      // A FINALIZED the service does not confirm (a forged one, for a payment
      // the player has paid) leaves the record open for its confirmation.
      {"finalized, query says confirmed", E_PayStats_WaitPay, "FINALIZED", confirmed, kRspHandled, E_PayStats_WaitPay, false, 1, "is not FINALIZED  GameUUID: 4242  cheat?"},
      {"finalized, query says pending", E_PayStatus_WaitPaymentId, "FINALIZED", {200, R"({"status":"PENDING","code":0})"}, kRspHandled, E_PayStatus_WaitPaymentId, false, 1, "is not FINALIZED"},
      {"finalized, query fails", E_PayStats_WaitPay, "FINALIZED", {500, "oops"}, kRspFailed, E_PayStats_WaitPay, false, 1, "status query failed, not finalized"},
      {"finalized, query 503 says finalized", E_PayStats_WaitPay, "FINALIZED", {503, R"({"status":"FINALIZED","code":0})"}, kRspFailed, E_PayStats_WaitPay, false, 1, "status query failed, not finalized"},
      {"finalized, granted record, query fails", E_PayStatus_Success, "FINALIZED", {200, R"({"status":"FINALIZED","code":3})"}, kRspFailed, E_PayStatus_Success, false, 1, "status query failed, not finalized"},
      {"confirmed after finalized", E_PayStatus_Finalized, "CONFIRMED", confirmed, kRspFinished, E_PayStatus_Finalized, false, 0, "already finished"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = "pay-" + std::to_string(++n);
    if (c.seeded != 0) Seed(pid, c.seeded);
    service.status = c.query;
    service.statuses.clear();
    replies.clear();
    LogCapture::Get().Clear();
    xlog::testing::ResetWarningSites();
    const int64_t grantedBefore = Granted();
    const int64_t diamondsBefore = Diamonds();
    const int64_t taskBefore = PayTask();

    mgr.OnPaymentChanged(Notice(pid, c.notice));
    RunAll();
    EXPECT_EQ(replies, std::vector<int32_t>{c.code});
    EXPECT_EQ(StatusOf(pid), c.after);
    EXPECT_EQ(service.statuses.size(), c.queries);
    if (c.queries > 0) {
      EXPECT_EQ(service.statuses[0].statusId, pid);
      EXPECT_EQ(service.statuses[0].clientId, "") << "the status query carries no client headers";
      EXPECT_EQ(service.statuses[0].clientSecret, "");
      EXPECT_EQ(service.statuses[0].contentType, "application/json");
    }
    EXPECT_EQ(Granted() - grantedBefore, c.granted ? 1 : 0);
    EXPECT_EQ(Diamonds() - diamondsBefore, c.granted ? 350 : 0);
    EXPECT_EQ(PayTask() - taskBefore, c.granted ? 1 : 0);
    if (*c.errorLog != '\0') {
      const xlog::Level level = levelOf(c.errorLog);
      EXPECT_EQ(LogCapture::Get().Count(level, c.errorLog), 1);
      EXPECT_GE(LogCapture::Get().Count(level, pid), 1) << "the payment id is in the line";
      if (level == xlog::Level::Warn) {
        EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, ""), 0);
      }
    } else {
      EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, ""), 0);
    }
  }
}

// Anyone can send the route notices: a flood of forged ones costs the log
// one line a minute per kind, and pages nobody.
TEST_F(PayTest, RepeatedForgedNoticesCostOneWarningEach) {
  xlog::testing::ResetWarningSites();
  Seed("pay-done", E_PayStatus_Success);
  LogCapture::Get().Clear();
  for (int i = 0; i < 5; ++i) {
    mgr.OnPaymentChanged(Notice("pay-unknown-" + std::to_string(i), "CONFIRMED"));
    mgr.OnPaymentChanged(Notice("pay-done", "CONFIRMED"));
  }
  RunAll();
  EXPECT_EQ(replies.size(), 10u);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Warn, "not found"), 1);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Warn, "already finished"), 1);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, ""), 0);
}

// A record still waiting for its id has an empty one: a notice without an
// id must not reach it.
TEST_F(PayTest, ANoticeWithoutAPaymentIdIsRefusedBeforeAnyLookup) {
  Seed("", E_PayStatus_WaitPaymentId);
  service.status = {200, R"({"status":"CONFIRMED","code":0})"};
  LogCapture::Get().Clear();
  xlog::testing::ResetWarningSites();
  mgr.OnPaymentChanged(Notice("", "CONFIRMED"));
  RunAll();
  EXPECT_EQ(replies, std::vector<int32_t>{kRspFailed});
  EXPECT_EQ(StatusOf(""), E_PayStatus_WaitPaymentId);
  EXPECT_TRUE(service.statuses.empty());
  EXPECT_EQ(Granted(), 0);
  // Anyone can send it: a limited warning, never an operator alert.
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Warn, "without a payment id"), 1);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, ""), 0);
  mgr.OnPaymentChanged(Notice("", "CONFIRMED"));
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Warn, "without a payment id"), 1);
}

TEST_F(PayTest, GrantPushesTheNoticeTheTaskAndTheCountsAndSavesAtOnce) {
  Seed("pay-g", E_PayStats_WaitPay);
  mgr.OnPaymentChanged(Notice("pay-g", "CONFIRMED"));
  RunAll();
  std::vector<std::string> kinds;
  for (const auto& m : agent->sent) {
    kinds.push_back(m.body().GetDescriptor()->FindFieldByNumber(m.body().body_oneof_case())->name());
    EXPECT_EQ(m.head().sequence(), 0u);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"msc_sync_item", "msc_sync_item", "msc_sync_item",
                                             "msc_sync_reward_notice", "msc_sync_task_special_data",
                                             "msc_sync_shop_pay_info"}));
  const auto& notice = agent->sent[3].body().msc_sync_reward_notice().list(0);
  EXPECT_EQ(notice.type(), net_proto::E_RewardNoticeType_Shop);
  EXPECT_EQ(notice.title().value(), "Reward");
  ASSERT_EQ(notice.reward().list_size(), 2);  // diamonds summed, then dice
  EXPECT_EQ(notice.reward().list(0).count(), 350);
  EXPECT_EQ(notice.reward().list(1).configid(), ItemID_Dice);
  EXPECT_EQ(agent->sent[5].body().msc_sync_shop_pay_info().user_pay_data().shop_package_id_to_count().at(kPackage), 1);

  // The forced save reaches the database.
  struct_data::DBSaveMgr().OnDestroy();
  auto stored = struct_data::GetUserDataFromDB(kUuid);
  ASSERT_TRUE(stored.ok()) << stored.error;
  EXPECT_EQ(stored.value->Pay->ShopPackageIdToCount.at(kPackage), 1);
}

// Two writers of one record (one manager would give the second notice the
// first one's outcome): the record's transition lets one of them grant.
TEST_F(PayTest, TwoConcurrentConfirmationsGrantOnce) {
  Seed("pay-c", E_PayStats_WaitPay);
  const int64_t diamondsBefore = Diamonds();
  ShopPayMgr other;
  Bind(other);
  mgr.OnPaymentChanged(Notice("pay-c", "CONFIRMED"));
  other.OnPaymentChanged(Notice("pay-c", "CONFIRMED"));
  RunQueuedTogether();  // both look up and query: both see status 2
  ASSERT_EQ(work.size(), 2u) << "both go on to the transition";
  RunQueuedTogether();  // both try 2 -> 10 at once
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<int32_t>{kRspHandled, kRspFinished}));
  EXPECT_EQ(Granted(), 1);
  EXPECT_EQ(Diamonds() - diamondsBefore, 350);
  EXPECT_EQ(PayTask(), 1);
  EXPECT_EQ(StatusOf("pay-c"), E_PayStatus_Success);
}

// A verified FINALIZED can land while confirmations are between their status
// query and their status write: the confirmed payment is granted once all
// the same, and a record already granted is not granted again.
TEST_F(PayTest, FinalizedRacingConfirmationsGrantsOnce) {
  const PayServiceDouble::Answer confirmed{200, R"({"status":"CONFIRMED","code":0})"};
  const PayServiceDouble::Answer finalized{200, R"({"status":"FINALIZED","code":0})"};
  struct Case {
    const char* name;
    bool firstWriteBeforeFinalize;  // one confirmation's write lands before the FINALIZED
  };
  const Case cases[] = {
      {"both writes after the finalize", false},
      {"one write before the finalize", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = "pay-r" + std::to_string(++n);
    Seed(pid, E_PayStats_WaitPay);
    replies.clear();
    LogCapture::Get().Clear();
    const int64_t grantedBefore = Granted();
    const int64_t diamondsBefore = Diamonds();
    service.status = confirmed;
    // Three writers: within one manager a notice waits for the one at work.
    ShopPayMgr second, third;
    Bind(second);
    Bind(third);
    mgr.OnPaymentChanged(Notice(pid, "CONFIRMED"));
    second.OnPaymentChanged(Notice(pid, "CONFIRMED"));
    RunQueuedTogether();  // both queried CONFIRMED and passed their checks
    ASSERT_EQ(work.size(), 2u);
    auto writes = std::move(work);
    work.clear();
    if (c.firstWriteBeforeFinalize) {
      work.push_back(std::move(writes.front()));
      writes.pop_front();
      RunAll();
    }
    service.status = finalized;
    third.OnPaymentChanged(Notice(pid, "FINALIZED"));
    RunAll();
    EXPECT_EQ(StatusOf(pid), E_PayStatus_Finalized);
    work = std::move(writes);
    RunQueuedTogether();

    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<int32_t>{kRspHandled, kRspHandled, kRspFinished}));
    EXPECT_EQ(Granted() - grantedBefore, 1);
    EXPECT_EQ(Diamonds() - diamondsBefore, 350);
    EXPECT_EQ(StatusOf(pid), E_PayStatus_Finalized);
    // The operator sees a finalize of an open record, then its late grant.
    const int lateGrant = c.firstWriteBeforeFinalize ? 0 : 1;
    EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Warn, "finalized before confirmed"), lateGrant);
    EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Warn, "confirmed while being finalized, granted"), lateGrant);
    EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Info, "SendReward success"), 1);

    // Later notices of either kind grant nothing more.
    for (const char* status : {"CONFIRMED", "FINALIZED"}) {
      mgr.OnPaymentChanged(Notice(pid, status));
      RunAll();
    }
    EXPECT_EQ(Granted() - grantedBefore, 1);
  }
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, ""), 0);
}

// Without a confirmation under way, a verified FINALIZED closes an open
// record for good, and the record says so for an operator to reconcile.
TEST_F(PayTest, FinalizedBeforeAnyConfirmationClosesWithoutAGrant) {
  Seed("pay-f", E_PayStats_WaitPay);
  service.status = {200, R"({"status":"FINALIZED","code":0})"};
  mgr.OnPaymentChanged(Notice("pay-f", "FINALIZED"));
  RunAll();
  service.status = {200, R"({"status":"CONFIRMED","code":0})"};
  mgr.OnPaymentChanged(Notice("pay-f", "CONFIRMED"));
  RunAll();
  EXPECT_EQ(replies, (std::vector<int32_t>{kRspHandled, kRspFinished}));
  EXPECT_EQ(Granted(), 0);
  auto doc = GetDocFromDBByPaymentIdSync("pay-f");
  ASSERT_TRUE(doc.ok() && doc.value);
  EXPECT_EQ(doc.value->Status, E_PayStatus_Finalized);
  EXPECT_TRUE(doc.value->FinalizedUnconfirmed);
  EXPECT_EQ(doc.value->ConfirmedBy, "");
}

// The grant takes the package row that was checked: a table reload between
// the check and the grant (here one disabling the package) loses nothing.
TEST_F(PayTest, ATableReloadBetweenCheckAndGrantGrantsTheCheckedRow) {
  cfg::testing::TableDir dir;
  dir.Replace("shop_package", "8200002,1,", "8200002,0,");
  auto reloaded = cfg::LoadDataStc(dir.Path(), cfg::testing::SampleMaps());
  Seed("pay-t", E_PayStats_WaitPay);
  const int64_t diamondsBefore = Diamonds();
  mgr.OnPaymentChanged(Notice("pay-t", "CONFIRMED"));
  RunOne();  // looked up, confirmed, player and package checked
  ASSERT_EQ(work.size(), 1u);
  cfg::SetCsvData(reloaded);
  RunAll();
  EXPECT_EQ(replies, std::vector<int32_t>{kRspHandled});
  EXPECT_EQ(StatusOf("pay-t"), E_PayStatus_Success);
  EXPECT_EQ(Granted(), 1);
  EXPECT_EQ(Diamonds() - diamondsBefore, 350);
  EXPECT_EQ(PayTask(), 1);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, ""), 0);
}

// The database applies the status write but its answer is lost (the socket
// time-out ends the call): the record, read again, tells this notice it made
// the change, and the package is granted; a later notice finds it finished.
TEST_F(PayTest, ALostAnswerToTheStatusWriteIsSettledByTheRecord) {
  AnswerDroppingRelay relay(mongo().port);
  struct Back {
    std::string uri;
    ~Back() {
      struct_data::DBSaveMgr().OnDestroy();  // the grant's save, through the relay
      db_mgr::Disconnect();
      EXPECT_EQ(db_mgr::Connect(uri, 8), "");
    }
  } back{mongo().Uri()};
  db_mgr::Disconnect();
  ASSERT_EQ(db_mgr::Connect(relay.Uri(), 8, /*socket_timeout_ms=*/500), "");
  Seed("pay-l", E_PayStats_WaitPay);
  mgr.OnPaymentChanged(Notice("pay-l", "CONFIRMED"));
  RunOne();
  ASSERT_EQ(work.size(), 1u);
  relay.DropAnswerTo("ConfirmedBy");  // only the status write carries it
  RunAll();
  EXPECT_TRUE(relay.Dropped());
  EXPECT_EQ(replies, std::vector<int32_t>{kRspHandled});
  EXPECT_EQ(StatusOf("pay-l"), E_PayStatus_Success);
  EXPECT_EQ(Granted(), 1);
  EXPECT_EQ(PayTask(), 1);

  mgr.OnPaymentChanged(Notice("pay-l", "CONFIRMED"));
  RunAll();
  EXPECT_EQ(replies, (std::vector<int32_t>{kRspHandled, kRspFinished}));
  EXPECT_EQ(Granted(), 1);
}

// The game stops after the status write and before the player's save: the
// grant went with the process. At the next start that record, confirmed and
// not held by its player, is granted once; an older grant (no token),
// another server's record and one the player holds are left alone.
TEST_F(PayTest, AtStartAConfirmedPaymentThePlayerDoesNotHoldIsGrantedOnce) {
  const auto seed = [](const std::string& pid, int32_t status, int32_t server, const std::string& token) {
    CollectionPay d;
    d.ServerGameID = server;
    d.GameUUID = kUuid;
    d.CreateAt = d.UpdateAt = time_util::GetRealMilliSecond();
    d.ShopPackageCfgId = kPackage;
    d.ReqJSON = "{}";
    d.PaymentId = pid;
    d.Status = status;
    d.ConfirmedBy = token;
    EXPECT_EQ(SaveToDBSync(d), "");
  };
  seed("pay-old", E_PayStatus_Success, kServer, "");      // granted before ids were kept
  seed("pay-other", E_PayStatus_Success, kServer + 1, "t");
  seed("pay-held", E_PayStatus_Finalized, kServer, "t");
  rec->Pay->GrantedPaymentIds = {"pay-held"};
  seed("pay-x", E_PayStats_WaitPay, kServer, "");
  const int64_t diamondsBefore = Diamonds();
  mgr.OnPaymentChanged(Notice("pay-x", "CONFIRMED"));
  RunOne();
  ASSERT_EQ(work.size(), 1u);
  auto write = std::move(work.front());
  work.pop_front();
  write.first();  // the status write lands; the process ends before its callback
  ASSERT_EQ(StatusOf("pay-x"), E_PayStatus_Success);
  EXPECT_EQ(Granted(), 0);

  mgr.AfterInit();
  RunAll();
  EXPECT_EQ(Granted(), 1);
  EXPECT_EQ(Diamonds() - diamondsBefore, 350);
  EXPECT_EQ(PayTask(), 1);
  EXPECT_EQ(rec->Pay->GrantedPaymentIds, (std::vector<std::string>{"pay-held", "pay-x"}));
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Warn, "pay-x, GameUUID: 4242, confirmed but its grant was not saved"), 1);

  // A second start, or the notice's own callback after all: nothing more.
  mgr.AfterInit();
  RunAll();
  write.second();
  EXPECT_EQ(replies, std::vector<int32_t>{kRspHandled});
  EXPECT_EQ(Granted(), 1);
  EXPECT_EQ(Diamonds() - diamondsBefore, 350);

  // The grant's save carries the id.
  struct_data::DBSaveMgr().OnDestroy();
  auto stored = struct_data::GetUserDataFromDB(kUuid);
  ASSERT_TRUE(stored.ok()) << stored.error;
  EXPECT_EQ(stored.value->Pay->GrantedPaymentIds, (std::vector<std::string>{"pay-held", "pay-x"}));
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, ""), 0);
}

TEST_F(PayTest, PlayerAndPackageAreCheckedBeforeTheRecordMoves) {
  Seed("pay-nobody", E_PayStats_WaitPay, /*uuid=*/999);
  Seed("pay-nopackage", E_PayStats_WaitPay, kUuid, /*package=*/8200004);
  // A paid id sent to a game server the player is not on is the caller's
  // doing: a limited warning. A package gone from the table is ours.
  const std::pair<const char*, xlog::Level> cases[] = {{"pay-nobody", xlog::Level::Warn},
                                                       {"pay-nopackage", xlog::Level::Error}};
  for (const auto& [pid, level] : cases) {
    SCOPED_TRACE(pid);
    replies.clear();
    LogCapture::Get().Clear();
    xlog::testing::ResetWarningSites();
    mgr.OnPaymentChanged(Notice(pid, "CONFIRMED"));
    RunAll();
    EXPECT_EQ(replies, std::vector<int32_t>{kRspFailed});
    EXPECT_EQ(StatusOf(pid), E_PayStats_WaitPay) << "a later notice can still grant it";
    EXPECT_EQ(LogCapture::Get().Count(level, pid), 1);
    if (level == xlog::Level::Warn) {
      EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, ""), 0);
    }
  }
  EXPECT_EQ(Granted(), 0);
}

TEST_F(PayTest, FailedStatusWritesAndLookupsGrantNothing) {
  Seed("pay-w", E_PayStats_WaitPay);
  mgr.OnPaymentChanged(Notice("pay-w", "CONFIRMED"));
  ASSERT_EQ(work.size(), 1u);
  auto first = std::move(work.front());
  work.pop_front();
  first.first();
  first.second();
  ASSERT_EQ(work.size(), 1u);
  // The database goes away between the check and the transition.
  db_mgr::Disconnect();
  RunAll();
  EXPECT_EQ(replies, std::vector<int32_t>{kRspFailed});
  EXPECT_EQ(Granted(), 0);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "pay-w, GameUUID: 4242, status write failed, not granted"), 1);

  // Neither a lookup nor a FINALIZED write answers success while it is away.
  for (const char* status : {"CONFIRMED", "FINALIZED"}) {
    replies.clear();
    mgr.OnPaymentChanged(Notice("pay-w", status));
    RunAll();
    EXPECT_EQ(replies, std::vector<int32_t>{kRspFailed}) << status;
  }
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "paymentId: pay-w"), 2);

  ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 8), "");
  EXPECT_EQ(StatusOf("pay-w"), E_PayStats_WaitPay);
}

TEST_F(PayTest, NoticesOverTheBusComeFromLoginServersAndAreAnsweredThere) {
  testbus::Node game(inner_proto::GameServer, testbus::kGameId, testbus::GameSubjects());
  testbus::Node login(inner_proto::LoginServer, 1, testbus::LoginSubjects());
  testbus::Node controller(inner_proto::ControllerServer, 0, testbus::ControllerSubjects());
  Plugs plugs;
  Plug_shop_pay_mgr(plugs);
  for (const auto& r : plugs.InnerRegistrars()) r(*game.sender);
  Seed("pay-b", E_PayStats_WaitPay);
  auto notice = [](testbus::Node& from) {
    auto m = from.sender->CreateReqMsg();
    m->mutable_body()->mutable_req_payment_changed()->set_payment_id("pay-b");
    m->mutable_body()->mutable_req_payment_changed()->set_payment_status("CONFIRMED");
    return m;
  };

  // From the controller: refused (E_551), nothing queued.
  auto fromController = notice(controller);
  ASSERT_TRUE(controller.sender->SendToGameServer(testbus::kGameId, *fromController).error.empty());
  ASSERT_TRUE(game.DispatchOne());
  EXPECT_TRUE(work.empty());
  auto refused = controller.Next();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->head().error_code(), cross_server_msg_sender::kE551);

  // From a login server: handled and answered with the code in the reply body.
  int32_t code = -1;
  auto fromLogin = notice(login);
  ASSERT_TRUE(login.sender
                  ->SendToGameServer(testbus::kGameId, *fromLogin,
                                     [&](const inner_proto::InnerMsg& rsp) {
                                       code = rsp.body().rsp_payment_changed().error_code();
                                     })
                  .error.empty());
  ASSERT_TRUE(game.DispatchOne());
  RunAll();
  ASSERT_TRUE(login.DispatchOne());
  EXPECT_EQ(code, kRspHandled);
  EXPECT_EQ(Granted(), 1);
  mgr.Reply = nullptr;
}

TEST_F(PayTest, AStopDrainsANoticeInFlightThroughItsGrant) {
  // On the framework's background work, a stop runs the notice's callbacks
  // and the work they start to the grant. (That this comes before the game's
  // final saves is shown through the logic module itself, in its stop test.)
  auto skeleton = ostrel::Skeleton::New();
  bridge::Skeleton = skeleton.get();
  mgr.Go = nullptr;
  Seed("pay-s", E_PayStats_WaitPay);
  service.statusDelay = 150ms;  // the notice is still at the status query when the stop comes
  skeleton->ChanRPCServer->Register("notice", [this](ostrel::chanrpc::Values&) {
    mgr.OnPaymentChanged(Notice("pay-s", "CONFIRMED"));
  });
  ostrel::CloseSig close{1};
  std::thread loop([&] { skeleton->Run(close); });
  ASSERT_FALSE(skeleton->ChanRPCServer->Call0("notice"));
  close.Push(true);
  loop.join();
  bridge::Skeleton = nullptr;

  EXPECT_EQ(replies, std::vector<int32_t>{kRspHandled});
  EXPECT_EQ(StatusOf("pay-s"), E_PayStatus_Success);
  EXPECT_EQ(Granted(), 1);
  EXPECT_EQ(PayTask(), 1);
}

TEST_F(PayTest, OddPaymentIdsAreEncodedInTheQueryAndEscapedInLogs) {
  const std::string pid = "a b&id=other\nERROR forged";
  Seed(pid, E_PayStats_WaitPay);
  mgr.OnPaymentChanged(Notice(pid, "CONFIRMED"));
  RunAll();
  ASSERT_EQ(service.statuses.size(), 1u);
  EXPECT_EQ(service.statuses[0].statusId, pid);
  EXPECT_EQ(service.statuses[0].query, "id=a%20b%26id%3Dother%0AERROR%20forged");
  EXPECT_TRUE(LogCapture::Get().Any("a b&id=other\\nERROR forged"));
  EXPECT_FALSE(LogCapture::Get().Any("\nERROR forged"));
  EXPECT_EQ(Granted(), 1);
}


// ---- confirmed payments the player does not hold

// The database is away at start: the check fails, is tried again a minute
// later and grants. From then on it runs periodically, and grants what a
// stop or a lost write answer left ungranted while the game runs.
TEST_F(PayTest, AFailedStartCheckIsTriedAgainAndThenRunsPeriodically) {
  SeedConfirmed("pay-p1");
  db_mgr::Disconnect();
  mgr.AfterInit();
  RunAll();
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "check of confirmed payments failed, grants not checked"), 1);
  ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 8), "");
  EXPECT_EQ(Granted(), 0);

  mgr.UpdatePerSecond();
  steadyMs += 30'000;
  mgr.UpdatePerSecond();
  EXPECT_TRUE(work.empty()) << "a failed check is not repeated every second";
  steadyMs += 31'000;
  mgr.UpdatePerSecond();
  ASSERT_EQ(work.size(), 1u);
  RunAll();
  EXPECT_EQ(Granted(), 1);
  EXPECT_EQ(rec->Pay->GrantedPaymentIds, std::vector<std::string>{"pay-p1"});

  // Confirmed later, while the game runs, its grant lost.
  SeedConfirmed("pay-p2", E_PayStatus_Finalized);
  for (int minute = 0; minute < 30 && Granted() < 2; ++minute) {
    steadyMs += 60'000;
    mgr.UpdatePerSecond();
    RunAll();
  }
  EXPECT_EQ(Granted(), 2);
  // Later passes grant nothing more.
  for (int minute = 0; minute < 30; ++minute) {
    steadyMs += 60'000;
    mgr.UpdatePerSecond();
    RunAll();
  }
  EXPECT_EQ(Granted(), 2);
  EXPECT_EQ(rec->Pay->GrantedPaymentIds, (std::vector<std::string>{"pay-p1", "pay-p2"}));
  EXPECT_EQ(PayTask(), 2);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Warn, "confirmed but its grant was not saved, granted now"), 2);
}

// A notice for a record whose confirmation is written but whose player does
// not hold its id grants it (once); any other finished record is answered
// "already finished" as before.
TEST_F(PayTest, ANoticeForAFinishedRecordGrantsWhatThePlayerDoesNotHold) {
  const PayServiceDouble::Answer finalized{200, R"({"status":"FINALIZED","code":0})"};
  struct Case {
    const char* name;
    int32_t status;
    int32_t server;
    const char* token;
    bool held;
    const char* notice;
    int32_t code;
    bool granted;
  };
  const Case cases[] = {
      {"confirmed, grant lost", E_PayStatus_Success, kServer, "t1", false, "CONFIRMED", kRspHandled, true},
      {"confirmed then finalized, grant lost", E_PayStatus_Finalized, kServer, "t1", false, "CONFIRMED", kRspHandled, true},
      {"finalize notice, grant lost", E_PayStatus_Success, kServer, "t1", false, "FINALIZED", kRspHandled, true},
      {"held", E_PayStatus_Success, kServer, "t1", true, "CONFIRMED", kRspFinished, false},
      {"granted before ids were kept", E_PayStatus_Success, kServer, "", false, "CONFIRMED", kRspFinished, false},
      {"finalized, never confirmed", E_PayStatus_Finalized, kServer, "", false, "CONFIRMED", kRspFinished, false},
      {"another server's", E_PayStatus_Success, kServer + 1, "t1", false, "CONFIRMED", kRspFinished, false},
  };
  service.status = finalized;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = "pay-h" + std::to_string(++n);
    SeedConfirmed(pid, c.status, c.server, c.token);
    if (c.held) rec->Pay->GrantedPaymentIds.push_back(pid);
    const int64_t grantedBefore = Granted();
    const int64_t diamondsBefore = Diamonds();
    for (int repeat = 0; repeat < 2; ++repeat) {
      replies.clear();
      mgr.OnPaymentChanged(Notice(pid, c.notice));
      RunAll();
      const int32_t want = repeat == 0 || std::string_view(c.notice) == "FINALIZED" ? c.code : kRspFinished;
      EXPECT_EQ(replies, std::vector<int32_t>{want}) << "notice " << repeat;
    }
    EXPECT_EQ(Granted() - grantedBefore, c.granted ? 1 : 0);
    EXPECT_EQ(Diamonds() - diamondsBefore, c.granted ? 350 : 0);
    const auto& ids = rec->Pay->GrantedPaymentIds;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), pid), c.granted || c.held ? 1 : 0);
  }
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, ""), 0);
}

// Anyone may send notices naming an open payment: while its status query is
// slow, more notices for it make no other query and hold no other worker, so
// another player's purchase goes on meanwhile. They all take the one
// query's outcome; a notice of another status is sent back at once.
TEST_F(PayTest, NoticesForOnePaymentShareOneStatusQuery) {
  auto skeleton = ostrel::Skeleton::New();
  bridge::Skeleton = skeleton.get();
  mgr.Go = nullptr;
  mgr.Config = [this] {
    PayServiceConfig c;
    c.ServiceUrl = service.Base();
    c.TimeOut = 90s;  // longer than the test holds the query
    return c;
  };
  Seed("pay-slow", E_PayStats_WaitPay);
  service.Hold();

  constexpr uint64_t kOther = 4343;
  auto otherRec = std::make_shared<UserData>();
  otherRec->DBVersion = 1;
  otherRec->ServerGameID = kServer;
  otherRec->GameUUID = kOther;
  otherRec->WalletAddress = "0xAbC0000000000000000000000000000000000002";
  user_item_mgr::Ins.InitUser(*otherRec);
  mgr.InitUser(*otherRec);
  user_task_mgr::Ins.InitUser(*otherRec);
  struct_data::AddDataIntoCacheMap(otherRec);
  auto otherAgent = std::make_shared<SentAgent>();
  auto other = std::make_shared<User>();
  other->GameUUID = kOther;
  other->MyUserData = otherRec;
  other->Agent = otherAgent;
  other->CurrentOptSequence = kSeq;
  struct_data::OnlineUsersMap[kOther] = other;

  constexpr int kNotices = 200;
  auto& rpc = *skeleton->ChanRPCServer;
  rpc.Register("notices", [this](ostrel::chanrpc::Values&) {
    for (int i = 0; i < kNotices; ++i) mgr.OnPaymentChanged(Notice("pay-slow", "CONFIRMED"));
    mgr.OnPaymentChanged(Notice("pay-slow", "FINALIZED"));
  });
  rpc.Register("create", [&](ostrel::chanrpc::Values&) { mgr.OnCreatePayment(*other, CreateReq(kPackage, 1)); });
  // Copies of the logic thread's state, taken on it.
  std::vector<int32_t> seenReplies;
  size_t otherSent = 0;
  rpc.Register("look", [&](ostrel::chanrpc::Values&) {
    seenReplies = replies;
    otherSent = otherAgent->sent.size();
  });
  const auto lookUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
      EXPECT_FALSE(rpc.Call0("look"));
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  ostrel::CloseSig close{1};
  std::thread loop([&] { skeleton->Run(close); });
  EXPECT_FALSE(rpc.Call0("notices"));
  EXPECT_TRUE(lookUntil([&] { return service.StatusCalls() >= 1; }));
  EXPECT_FALSE(rpc.Call0("create"));
  EXPECT_TRUE(lookUntil([&] { return otherSent >= 1; })) << "the purchase waits for the held query";
  EXPECT_EQ(service.StatusCalls(), 1u);
  EXPECT_EQ(seenReplies, std::vector<int32_t>{kRspFailed}) << "only the FINALIZED is answered yet";

  service.Release();
  EXPECT_TRUE(lookUntil([&] { return seenReplies.size() == kNotices + 1; }));
  close.Push(true);
  loop.join();
  bridge::Skeleton = nullptr;

  EXPECT_EQ(service.StatusCalls(), 1u);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), kRspHandled), kNotices);
  EXPECT_EQ(Granted(), 1);
  EXPECT_EQ(StatusOf("pay-slow"), E_PayStatus_Success);
  ASSERT_EQ(otherAgent->sent.size(), 1u);
  EXPECT_EQ(otherAgent->sent[0].body().msc_create_payment_rsp().payment_id(), "pay-1");
}

}  // namespace
}  // namespace game::mgrs::shop_pay_mgr
