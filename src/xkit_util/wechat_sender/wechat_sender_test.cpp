/*
 * Runs the alert sender against a real HTTP server on the loopback address and checks the bodies
 * that arrive and the warnings raised. The fixture resets the process-wide settings before each of
 * its tests, because the sender, its queue and its drop counter live on from one test to the next.
 * Tests wait for the own sender to go idle before they read results, and take mu to do so, since
 * server and sender threads write them. The per-site limit is tested apart, with made-up times.
 */
#include "xkit_util/wechat_sender/wechat_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "server_kit/env.h"
#include "server_kit/xlog.h"
#include "xkit_util/http_server/http_server.h"
#include "xkit_util/tool/tool.h"
#include "xkit_util/worker/worker_mgr.h"

namespace {
using namespace std::chrono_literals;

// The server handler and the warning function both capture this, so no alert may still be on its
// way when a fixture is destroyed.
struct Alerts : ::testing::Test {
  xhttp::HttpServer server{[] {
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    return o;
  }()};
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::vector<std::string>> warnings;

  void SetUp() override {
    server.POST("/general/SendByCheckCount", [this](xhttp::Context& c) {
      std::lock_guard lk(mu);
      bodies.push_back(c.Body());
      c.String(200, "ok");
    });
    ASSERT_TRUE(server.Start());
    // The port is known only after Start, so the endpoint has to be set here.
    wechat_sender::SetAlertEndpointUrl("http://127.0.0.1:" + std::to_string(server.Port()) +
                                       "/general/SendByCheckCount");
    wechat_sender::SetWechatRobotId("robot-1");
    wechat_sender::SetServerIdentifyInfo("");
    // Also removes a hook left by an earlier test, whose captured locals are gone by now.
    wechat_sender::SetAddSimpleJob(nullptr);
    wechat_sender::SetRunningTimeFunc([] { return std::string("1 minute, 5 seconds"); });
    wechat_sender::SetLogWarningFunc([this](const std::vector<std::string>& v) {
      std::lock_guard lk(mu);
      warnings.push_back(v);
    });
    env::SetProcessName("game");
    env::SetServerLoginId(3);
    // Must follow the two env calls above, so that the next alert picks up "game" and 3 and not
    // what an earlier test cached.
    wechat_sender::ResetIdentityForTest();
  }
  void TearDown() override {
    // Before the server stops, so that alerts still queued do not fail against a closed port and
    // warn into this fixture.
    wechat_sender::WaitIdle(10s);
    server.Stop(2s);
  }
};

TEST_F(Alerts, TextAndBodyAreExact) {
  EXPECT_EQ(wechat_sender::BuildAlertText("boom"),
            "RunningTime:[1 minute, 5 seconds]\nServerLoginId: 3 Server: game\nMsg: boom\n");
  wechat_sender::SetServerIdentifyInfo("GameServerID: 196613");
  EXPECT_EQ(wechat_sender::BuildAlertText("boom"),
            "RunningTime:[1 minute, 5 seconds]\nServerLoginId: 3 Server: game "
            "(GameServerID: 196613)\nMsg: boom\n");

  // Goes through the queue, sender thread and server, so the body shows the order of the keys and
  // the escaping of line breaks as received.
  wechat_sender::NotifyServerManager("boom");
  ASSERT_TRUE(wechat_sender::WaitIdle(10s));
  std::lock_guard lk(mu);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            "{\"wechatRobotId\":\"robot-1\",\"title\":\"警报\",\"msg\":\"RunningTime:[1 minute, "
            "5 seconds]\\nServerLoginId: 3 Server: game (GameServerID: 196613)\\nMsg: boom\\n\"}");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Alerts, LongMessageIsCutAt2000BytesAndABrokenCharacterBecomesReplacement) {
  // 1999 one-byte letters put the 2000-byte cut between the two bytes of the next character. Its
  // lone first byte is not valid UTF-8 and arrives as U+FFFD, three bytes long, so the received
  // text has 2002 bytes; none of the b's survive.
  std::string msg(1999, 'a');
  msg += "é";                // bytes 2000 and 2001
  msg += std::string(499, 'b');
  ASSERT_EQ(msg.size(), 2500u);
  wechat_sender::SendToDruxWeChatRobot("robot-1", msg);
  ASSERT_TRUE(wechat_sender::WaitIdle(10s));
  std::lock_guard lk(mu);
  ASSERT_EQ(bodies.size(), 1u);
  auto j = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(j["msg"].get<std::string>(), std::string(1999, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(j["title"], "警报");
}

TEST_F(Alerts, EmptyRobotSendsNothing) {
  wechat_sender::SetWechatRobotId("");
  wechat_sender::NotifyServerManager("x");
  // Nothing was queued, so this returns at once; an alert wrongly queued would be waited for and
  // then show up in bodies.
  ASSERT_TRUE(wechat_sender::WaitIdle(10s));
  std::lock_guard lk(mu);
  EXPECT_TRUE(bodies.empty());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Alerts, UnreachableServiceGivesOneWarning) {
  // The test counts on nothing listening on port 1, so the connection fails without waiting for a
  // timeout.
  wechat_sender::SetAlertEndpointUrl("http://127.0.0.1:1/general/SendByCheckCount");
  wechat_sender::NotifyServerManager("x");
  ASSERT_TRUE(wechat_sender::WaitIdle(10s));
  std::lock_guard lk(mu);
  ASSERT_EQ(warnings.size(), 1u);
  // A failed post warns with a label, the error and the request body, which keeps the lost alert
  // readable; an exception would give two parts.
  ASSERT_EQ(warnings[0].size(), 3u);
  EXPECT_EQ(warnings[0][0], "SendErrorMsgToWeChatRobot Error");
  EXPECT_NE(warnings[0][2].find("\"wechatRobotId\":\"robot-1\""), std::string::npos);
}

TEST_F(Alerts, GameQueuesOnTheJobPoolUnderKeyOne) {
  std::vector<std::tuple<uint64_t, std::string, bool>> jobs;
  wechat_sender::JobFunction job;
  // Keeps the job instead of running it, so the test can check how it was handed over before
  // anything is sent.
  wechat_sender::SetAddSimpleJob(
      [&](uint64_t id, std::string name, bool print, wechat_sender::JobFunction f) {
        jobs.emplace_back(id, name, print);
        job = std::move(f);
        return true;
      });
  wechat_sender::NotifyServerManager("pooled");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], (std::tuple<uint64_t, std::string, bool>{1, "send-wechat", false}));
  // Runs the post on this thread, so the body has arrived when it returns and no wait is needed.
  // mu is taken afterwards because the handler needs it to store the body.
  EXPECT_EQ(job(), "");  // the job always reports success
  std::lock_guard lk(mu);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("Msg: pooled"), std::string::npos);
}

TEST_F(Alerts, AFloodDropsAndCountsInsteadOfStartingThreads) {
  std::promise<void> release;
  // Shared, because the handler is copyable and may run for more than one request.
  auto released = release.get_future().share();
  server.POST("/slow", [released](xhttp::Context& c) {
    released.wait();
    c.String(200, "");
  });
  wechat_sender::SetAlertEndpointUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/slow");
  // The counter covers the whole process, so the test compares with its value at the start.
  auto before = wechat_sender::DroppedAlerts();
  const std::size_t flood = wechat_sender::kQueueCapacity + 50;
  // Calls the unlimited function on purpose; the per-site limit would let a single alert through
  // and the queue would not fill. Of 306 alerts, 256 fit the queue and one may be with the sender,
  // so at least 49 are dropped.
  for (std::size_t i = 0; i < flood; ++i) wechat_sender::NotifyServerManager("flood");
  // The single sender holds at most one alert; the queue the capacity.
  EXPECT_GE(wechat_sender::DroppedAlerts() - before, flood - wechat_sender::kQueueCapacity - 1);
  // What is queued now fails fast instead of waiting for the slow route.
  wechat_sender::SetAlertEndpointUrl("http://127.0.0.1:1/general/SendByCheckCount");
  // Frees the one request that may be stuck in the slow route; without it the sender would stay
  // busy and the wait below would run out.
  release.set_value();
  EXPECT_TRUE(wechat_sender::WaitIdle(60s));
}

TEST_F(Alerts, AJobPoolTakesAlertsUntilItsHandoffEnds) {
  // Held by pointer so that the test can destroy the pool at a chosen moment, while the writers
  // are still running.
  auto pool = std::make_unique<worker::WorkerMgr>(100, 3);
  std::atomic<bool> stop{false};
  // Alerts keep coming from other threads while the pool goes away.
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      while (!stop) {
        wechat_sender::NotifyServerManager("busy");
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  {
    // From here the writers' alerts go to the pool too; the end of this block returns them to the
    // own sender.
    wechat_sender::JobPoolHandoff handoff(*pool);
    std::promise<std::thread::id> ran_on;
    auto fut = ran_on.get_future();
    wechat_sender::SendToDruxWeChatRobot("robot-1", "pooled");
    // Queued under the same key as the alerts. Waiting for it inside the block keeps the promise
    // alive until the job has used it, and the thread id shows that jobs do not run on the caller.
    ASSERT_TRUE(pool->AddSimpleJob(1, "probe", false, [&] {
      ran_on.set_value(std::this_thread::get_id());
      return std::string();
    }));
    EXPECT_NE(fut.get(), std::this_thread::get_id());
  }  // cleared first ...
  pool.reset();  // ... then the pool goes
  // Gives the writers, which send about every 5 ms, time to raise alerts with the pool gone; a
  // hook still pointing at it would be used here.
  std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(wechat_sender::WaitIdle(30s));
  wechat_sender::SendToDruxWeChatRobot("robot-1", "own sender again");
  ASSERT_TRUE(wechat_sender::WaitIdle(30s));
  std::lock_guard lk(mu);
  // Searches for a part because the writers' "busy" alerts arrive in between in unknown number and
  // order.
  auto has = [&](const std::string& part) {
    for (const auto& b : bodies)
      if (b.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("\"msg\":\"pooled\""));
  EXPECT_TRUE(has("\"msg\":\"own sender again\""));
}

// Times are passed in, so a minute needs no sleeping. Site a sends at 0 and is held at 1 and
// 59,999 ms; at exactly 60,000 ms it may send again and reports 2. The one held at 60,001 ms is
// reported at 200,000 ms. Site b has its own interval and count.
TEST(AlertSites, OneAlertPerSiteAMinuteAndTheNextCarriesTheHeldCount) {
  wechat_sender::AlertSites sites;
  const auto t0 = wechat_sender::AlertSites::Clock::now();
  struct Step {
    const char* site;
    std::chrono::milliseconds at;
    std::optional<uint64_t> admitted;
  };
  const Step steps[] = {
      {"a.cpp:1", 0ms, 0},           {"a.cpp:1", 1ms, std::nullopt}, {"b.cpp:2", 2ms, 0},
      {"a.cpp:1", 59'999ms, std::nullopt}, {"a.cpp:1", 60'000ms, 2},  {"a.cpp:1", 60'001ms, std::nullopt},
      {"b.cpp:2", 61'000ms, 0},      {"a.cpp:1", 200'000ms, 1},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(sites.Admit(s.site, t0 + s.at), s.admitted) << s.site << " at " << s.at.count();
  }
}

// Kept last: the hook stays on the process logger once installed.
TEST_F(Alerts, TheInstalledHookAlertsErrorRecordsWithTheirStack) {
  // Replaces the fixture's fixed running-time text with the real one, which the checks below rely
  // on.
  wechat_sender::InstallAlertHook();
  wechat_sender::InstallAlertHook();  // once only: no second alert per record
  xlog::Warn("calm");
  // A fault repeated from one place alerts once a minute; every line is logged.
  for (int i = 0; i < 3; ++i) xlog::Error("boom");
  ASSERT_TRUE(wechat_sender::WaitIdle(10s));
  std::lock_guard lk(mu);
  ASSERT_EQ(bodies.size(), 1u);
  const std::string msg = nlohmann::json::parse(bodies[0])["msg"].get<std::string>();
  // The running time counts from the process start, not the fixture's text.
  EXPECT_EQ(msg.rfind("RunningTime:[", 0), 0u) << msg;
  // Would fail if the hook had left the fixture's function in place.
  EXPECT_EQ(msg.find("1 minute, 5 seconds"), std::string::npos) << msg;
  const auto at = msg.find("\nMsg: boom\nStack: ");
  ASSERT_NE(at, std::string::npos) << msg;
  // The alert text ends in a line break of its own, so a few extra bytes would not prove a stack;
  // more than 20 are asked for.
  EXPECT_GT(msg.size(), at + std::string("\nMsg: boom\nStack: ").size() + 20)
      << "the stack is missing: " << msg;
}

}  // namespace
