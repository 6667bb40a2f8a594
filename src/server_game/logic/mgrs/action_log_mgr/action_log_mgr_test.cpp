// The action log against a collector double on loopback: batch size, the
// timed flush on an injected game clock, the shutdown upload, and what a
// failed upload leaves in the logs.
#include "server_game/logic/mgrs/action_log_mgr/action_log_mgr.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_kit/xlog.h"
#include "xkit_util/http_server/http_server.h"

namespace game::mgrs {
// Declared here because the manager's header doesn't declare it; the last test calls it.
void Plug_action_log_mgr(Plugs& plugs);
}

namespace game::mgrs::action_log_mgr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Where the injected game clock starts, in milliseconds.
constexpr int64_t kStart = 1'700'000'000'000;
// A distinctive text, so that a search of the captured log lines would find it if the token were
// ever logged.
constexpr char kToken[] = "collector-secret-token";

// Keeps every request it is sent; answers with the status it is told.
class Collector {
 public:
  Collector() : server_(Options()) {
    server_.POST("/log", [this](xhttp::Context& c) {
      // Bodies() and ContentTypes() take the same lock and return copies, so a test can read the
      // lists while the server is running.
      std::lock_guard lk(mu_);
      bodies_.push_back(c.Body());
      contentTypes_.push_back(c.Header("Content-Type"));
      c.String(status_, "");
    });
    std::string err;
    started_ = server_.Start(&err);
    EXPECT_TRUE(started_) << err;
  }
  ~Collector() { server_.Stop(2s); }
  // The port is asked of the running server, since Options() sets none.
  std::string Url() { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/log"; }
  void AnswerWith(int status) { status_ = status; }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard lk(mu_);
    return contentTypes_;
  }

 private:
  static xhttp::ServerOptions Options() {
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    return o;
  }
  xhttp::HttpServer server_;
  bool started_ = false;
  std::mutex mu_;
  std::vector<std::string> bodies_, contentTypes_;
  int status_ = 200;
};

// Captures the process's log entries so tests can count them by level and text. The hook is
// installed once, at the first Get(), and its target is never deleted, so the pointer it holds
// stays valid. Tests share the one list, which is why SetUp clears it.
struct LogLines {
  std::mutex mu;
  std::vector<std::pair<xlog::Level, std::string>> lines;
  static LogLines& Get() {
    static LogLines* l = [] {
      auto* cap = new LogLines;
      xlog::SetOptions({xlog::AddHook([cap](const xlog::Entry& e) {
        std::lock_guard lk(cap->mu);
        cap->lines.emplace_back(e.level, std::string(e.message));
      })});
      return cap;
    }();
    return *l;
  }
  void Clear() {
    std::lock_guard lk(mu);
    lines.clear();
  }
  int Count(xlog::Level level, std::string_view part) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& [lv, m] : lines) n += (lv == level && m.find(part) != std::string::npos);
    return n;
  }
  bool AnyContains(std::string_view part) {
    std::lock_guard lk(mu);
    for (const auto& [lv, m] : lines)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
};

// Gives each test a fresh manager, collector and configuration, with upload jobs held in a list
// until the test runs them. Time is the member now, so a test moves the game clock by assigning to
// it.
class ActionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Get().Clear();
    server.ServerGameID = 65537;
    server.ActionLogAddress = collector.Url();
    server.ActionLogToken = kToken;
    logic.MinUserActionLogSyncCount = 100;
    GameContext ctx;
    ctx.nowMs = [this] { return now; };
    ctx.isDev = [] { return false; };
    ctx.server = &server;
    ctx.logic = &logic;
    // The context has to be set before mgr.OnInit(), which reads the clock from it.
    SetCtx(ctx);
    // Jobs are kept and not run, which lets a test stop between the hand-over of a batch and its
    // upload.
    mgr.runInBackground = [this](ActionLogMgr::Job j) { jobs.push_back(std::move(j)); };
    mgr.OnInit();
    rec.GameUUID = 4242;
    rec.ChannelId = "line";
  }
  // The context points at members of this fixture, so it is replaced before they are destroyed.
  void TearDown() override { SetCtx(GameContext{}); }

  // Numbers the records across calls: after Act(99), Act(1) makes record 100 with time kStart +
  // 100 and parameters "100" and "1000". Tests check order by that number.
  void Act(int n) {
    for (int i = 0; i < n; ++i) {
      ++made;
      mgr.AddActionLog(rec, kStart + made, 9910003,
                       {"2000001", std::to_string(made), std::to_string(made * 10), "Shop"});
    }
  }
  // Runs the upload jobs handed out so far, as the background workers would.
  void RunJobs() {
    // The list is emptied before the jobs run, so a job added meanwhile would wait for the next
    // call.
    auto run = std::move(jobs);
    jobs.clear();
    for (auto& j : run) j();
  }
  // The records of every request the collector got, in arrival order.
  std::vector<json> Uploaded() {
    // Flattens the batches into one list and checks the token of each request on the way, so tests
    // can compare records without caring how they were split.
    std::vector<json> out;
    for (const auto& b : collector.Bodies()) {
      json body = json::parse(b);
      EXPECT_EQ(body.at("token"), kToken);
      for (auto& r : body.at("data")) out.push_back(r);
    }
    return out;
  }

  Collector collector;
  server_config::GameServerStc server;
  server_config::LogicConfigStc logic;
  int64_t now = kStart;
  ActionLogMgr mgr;
  std::vector<ActionLogMgr::Job> jobs;
  UserData rec;
  int made = 0;
};

TEST_F(ActionLog, BatchSizeHandsAllPendingRecordsToOneUploadInOrder) {
  // One short of the size of 100 set in SetUp, so nothing may be handed over yet.
  Act(99);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(mgr.PendingCount(), 99u);
  Act(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(mgr.PendingCount(), 0u);
  EXPECT_TRUE(collector.Bodies().empty()) << "the upload runs in the background job only";
  RunJobs();
  ASSERT_EQ(collector.Bodies().size(), 1u);
  EXPECT_EQ(collector.ContentTypes().at(0), "application/json");
  const auto got = Uploaded();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i].at("ParamList").at(1), std::to_string(i + 1));
    EXPECT_EQ(got[i].at("ActionTime"), kStart + i + 1);
    EXPECT_EQ(got[i].at("CaravanTaskReceivedTime"), got[i].at("ActionTime"));
  }
  // If a full batch also moved the flush clock, steady traffic would keep shifting the timed
  // flush.
  EXPECT_EQ(mgr.LastSaveUserActionLogTime(), kStart) << "a batch-size upload is not the timed flush";
}

TEST_F(ActionLog, BodyKeysAndValuesExactly) {
  UserActionLog r;
  r.ServerGameID = 65537;
  // The largest uint64: a detour through a double or a signed integer would change the digits.
  r.GameUuid = 18446744073709551615u;
  r.ChannelId = "line";
  r.ActionId = 9910004;
  r.ParamList = {"2000003", "5", "0"};
  r.ActionTime = 1700000000123;
  r.ReceivedTime = 1700000000123;
  EXPECT_EQ(EncodeUploadBody("tok", {r}),
            R"({"token":"tok","data":[{"ServerGameID":65537,"GameUuid":18446744073709551615,)"
            R"("ChannelId":"line","ActionId":9910004,"ParamList":["2000003","5","0"],)"
            R"("ActionTime":1700000000123,"CaravanTaskReceivedTime":1700000000123}]})");
  EXPECT_EQ(EncodeUploadBody("tok", {}), R"({"token":"tok","data":[]})");
  // A lone 0xff byte is not valid UTF-8, and the JSON library's default strict handling would
  // throw on it.
  r.ChannelId = "bad\xff";
  EXPECT_NO_THROW(EncodeUploadBody("tok", {r}));
}

TEST_F(ActionLog, BatchSizeZeroOrLessUploadsEveryRecordAtOnce) {
  // One pending record already meets each of these sizes, so three actions give three jobs. The
  // negative one also passes through the reserve guard in TakePending.
  for (int64_t size : {0, -5, 1}) {
    SCOPED_TRACE(size);
    logic.MinUserActionLogSyncCount = size;
    // Drops the previous round's jobs without running them, so the count below covers this round
    // only.
    jobs.clear();
    Act(3);
    EXPECT_EQ(jobs.size(), 3u);
    EXPECT_EQ(mgr.PendingCount(), 0u);
  }
}

TEST_F(ActionLog, TimedFlushEverySixtySecondsOfGameClock) {
  Act(3);
  // One millisecond early, at 59,999 ms, nothing may be sent; at exactly 60,000 ms the three
  // records go, although they are far below the batch size.
  now = kStart + kFlushIntervalMs - 1;
  mgr.UpdatePerSecond();
  EXPECT_TRUE(jobs.empty());
  now = kStart + kFlushIntervalMs;
  mgr.UpdatePerSecond();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(mgr.LastSaveUserActionLogTime(), now);
  RunJobs();
  EXPECT_EQ(Uploaded().size(), 3u);

  // Nothing pending: no upload, but the clock still moves.
  now += kFlushIntervalMs + 500;
  mgr.UpdatePerSecond();
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(mgr.LastSaveUserActionLogTime(), now);
  EXPECT_EQ(collector.Bodies().size(), 1u);
}

TEST_F(ActionLog, EmptyAddressCollectsAndDropsWithoutARequest) {
  // The address is read when a batch is handed over, so clearing it after SetUp still takes effect
  // for these records.
  server.ActionLogAddress.clear();
  Act(2);
  EXPECT_EQ(mgr.PendingCount(), 2u);
  now += kFlushIntervalMs;
  mgr.UpdatePerSecond();
  RunJobs();
  EXPECT_EQ(mgr.PendingCount(), 0u);
  // Covers the shutdown path too: the record is taken from pending_ and dropped, and no error is
  // logged for it.
  Act(1);
  mgr.OnDestroy();
  EXPECT_EQ(mgr.PendingCount(), 0u);
  EXPECT_TRUE(collector.Bodies().empty());
  EXPECT_EQ(LogLines::Get().Count(xlog::Level::Error, "action log"), 0);
}

TEST_F(ActionLog, ShutdownUploadsWhatIsPendingOnTheCallingThread) {
  Act(5);
  mgr.OnDestroy();
  // The final upload bypasses runInBackground, so the request has arrived although no job was
  // made.
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(mgr.PendingCount(), 0u);
  EXPECT_EQ(Uploaded().size(), 5u);
  EXPECT_EQ(LogLines::Get().Count(xlog::Level::Info, "TrySaveLogUserActionSync"), 1);

  mgr.OnDestroy();  // nothing pending: no request
  EXPECT_EQ(collector.Bodies().size(), 1u);
}

// With one upload per action and the collector down, shutdown would wait
// one time-out per queued upload: it takes back every upload that has not
// started and posts them with what is pending, once.
TEST_F(ActionLog, ShutdownTakesBackUploadsThatHaveNotStarted) {
  // One upload per action: three are completed first, then four are left queued in the outbox.
  logic.MinUserActionLogSyncCount = 1;
  Act(3);
  ASSERT_EQ(jobs.size(), 3u);
  RunJobs();
  ASSERT_EQ(collector.Bodies().size(), 3u);
  Act(4);
  ASSERT_EQ(jobs.size(), 4u);
  // Raising the size keeps the next two records in pending_, so shutdown finds both kinds: four
  // waiting and two pending make one request of six, after the three already sent, nine records in
  // all.
  logic.MinUserActionLogSyncCount = 100;
  Act(2);  // pending
  mgr.OnDestroy();
  ASSERT_EQ(collector.Bodies().size(), 4u) << "one request for the rest";
  RunJobs();  // the queued jobs start after the shutdown upload: nothing left to send
  EXPECT_EQ(collector.Bodies().size(), 4u);
  const auto got = Uploaded();
  ASSERT_EQ(got.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i].at("ParamList").at(1), std::to_string(i + 1)) << "in order";
}

TEST_F(ActionLog, FailedUploadIsLoggedWithoutBodyOrTokenAndDropped) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The two cases take different branches of UploadBatch: a reply with a status outside 2xx, and
  // no usable reply at all. They run in this order on one fixture, as the second replaces the
  // address that the first still needs.
  const Case cases[] = {
      {"error status", [this] { collector.AnswerWith(500); }},
      {"unreachable", [this] { server.ActionLogAddress = "http://127.0.0.1:1/log"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines::Get().Clear();
    c.arrange();
    Act(2);
    // Two records are below the batch size, so the upload has to be forced.
    mgr.TrySaveLogUserActionAsync(true);
    RunJobs();
    EXPECT_EQ(mgr.PendingCount(), 0u);
    EXPECT_EQ(LogLines::Get().Count(xlog::Level::Error, "records lost: 2"), 1);
    EXPECT_FALSE(LogLines::Get().AnyContains(kToken));
    EXPECT_FALSE(LogLines::Get().AnyContains("ParamList"));
  }
}

TEST_F(ActionLog, ItemStoreHookFeedsTheManager) {
  // The hook is global, so it is put back at the end for whatever runs later in this process.
  auto saved = bridge::AddActionLog;
  Plugs plugs;
  Plug_action_log_mgr(plugs);
  ASSERT_EQ(plugs.BaseMgrList().size(), 1u);
  EXPECT_EQ(plugs.BaseMgrList()[0].slot, Slot::ActionLogMgr);
  ASSERT_TRUE(bridge::AddActionLog);
  // The plug function binds the hook to the global Ins and not to the fixture's mgr, so Ins needs
  // its own job list.
  Ins.runInBackground = [this](ActionLogMgr::Job j) { jobs.push_back(std::move(j)); };
  // Ins outlives single tests, so the counts are taken relative to what it already holds.
  const size_t before = Ins.PendingCount();
  bridge::AddActionLog(rec, kStart, 9910004, {"2000003", "1", "4"});
  EXPECT_EQ(Ins.PendingCount(), before + 1);
  Ins.OnDestroy();
  const auto got = Uploaded();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().at("GameUuid"), 4242u);
  EXPECT_EQ(got.back().at("ChannelId"), "line");
  EXPECT_EQ(got.back().at("ServerGameID"), 65537);
  EXPECT_EQ(got.back().at("ActionId"), 9910004u);
  // The function captured this fixture, and Ins would otherwise keep a dangling pointer to it.
  Ins.runInBackground = nullptr;
  bridge::AddActionLog = saved;
}

}  // namespace
}  // namespace game::mgrs::action_log_mgr
