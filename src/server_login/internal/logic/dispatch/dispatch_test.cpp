#include "server_login/internal/logic/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cfg/error_code.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_login/internal/logic/dispatch/client_basics.h"
#include "server_login/internal/msg_mgr/msg_mgr.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "server_login/internal/logic/struct_data/fake_agent.h"
#include "server_common_data/records_bson.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_services.h"
#include "xkit_util/log_redact/log_redact.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/wechat_sender/wechat_sender.h"

namespace dispatch {
namespace {

TEST(AcceptSequence, Table) {
  struct Case {
    uint32_t last, seq;
    bool accepted;
  };
  const Case cases[] = {
      {0, 0, false},  // a new connection never accepts 0
      {0, 1, true},   {0, 5, true},   {5, 6, true},  {6, 1, true},  {1, 2, true},
      {5, 5, false},  {6, 3, false},  {1, 1, false}, {9, 0, false},
      {0xFFFFFFFFu, 1, true},          {1, 0xFFFFFFFFu, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptSequence(c.last, c.seq), c.accepted) << c.last << " then " << c.seq;
  }
}

// Debug lines print requests without a redacted copy: the text must read as
// the copy's, secrets and URL credentials hidden, for every kind of field.
TEST(RequestText, ReadsAsTheRedactedCopy) {
  std::vector<net_proto::CSMsg> cases;
  auto add = [&](const auto& fill) {
    net_proto::CSMsg m = msg_mgr::CreateMsg(0, 3);
    fill(*m.mutable_body());
    cases.push_back(std::move(m));
  };
  add([](net_proto::CSMsgBody& b) {
    auto* r = b.mutable_mcs_login_req();
    r->set_login_type(net_proto::Wallet);
    r->mutable_login_by_account()->set_account("ab\"c\n");
    r->mutable_login_by_account()->set_password_md5("s3cret-md5");
    r->mutable_login_by_token()->set_login_uuid(77);
    r->mutable_login_by_token()->set_token("s3cret-token");
    r->mutable_login_by_wallet()->set_walletaddress("0xabc");
    r->mutable_login_by_wallet()->set_signature("s3cret-sig");
    r->mutable_login_by_wallet()->set_nonce("s3cret-nonce");
    r->mutable_login_by_line()->set_id_token("s3cret-id");
    r->mutable_login_common_data()->set_channel_id("ch");
    r->mutable_login_common_data()->set_is_editor(true);
    r->mutable_client_info()->set_imei("\xe5\x90\x8d\xff\x01");
    r->mutable_client_info()->set_score(-4);
    r->mutable_inviter_info()->set_login_user_uuid(18446744073709551615u);
  });
  add([](net_proto::CSMsgBody& b) {
    auto* r = b.mutable_mcs_select_server_req();
    r->set_server_id(3);
    r->mutable_client_info()->set_device_name("phone");
  });
  add([](net_proto::CSMsgBody& b) {
    auto* s = b.mutable_msc_sync_server_info()->mutable_server_info();
    s->set_tcpaddress("tcp://user:s3cret-pass@10.0.0.1:7000");
    s->set_wsaddress("ws://host/path@x");
    s->mutable_server_game_display_name()->add_params()->set_value("p");
  });
  add([](net_proto::CSMsgBody& b) {
    auto& m = *b.mutable_msc_init_record_info()->mutable_custom_map();
    m["password"] = "kept: map entries are not redacted";
    m["a"] = "b";
  });
  add([](net_proto::CSMsgBody&) {});
  cases.back().mutable_head()->set_msg("head text");
  for (const auto& m : cases) {
    for (const google::protobuf::Message* part : {static_cast<const google::protobuf::Message*>(&m),
                                                  static_cast<const google::protobuf::Message*>(&m.body())}) {
      const std::string text = msg_mgr::RedactedText(*part);
      EXPECT_EQ(text, log_redact::RedactedCopy(*part)->ShortDebugString());
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
  }
}

// Error and warning replies are the head followed by a present, empty body:
// field 2 with length 0 (0x12 0x00), as clients of the protocol require.
TEST(Replies, ErrorAndWarningCarryAPresentEmptyBody) {
  auto agent = std::make_shared<login_data::testing::FakeAgent>();
  msg_mgr::SendErrorMsg("csmsgbody_mcsregistbyaccountreq", 7, agent.get(), cfg::E_1005);
  msg_mgr::SendWarningMsg("csmsgbody_mcsloginreq", 8, agent.get(), cfg::E_1060);
  const auto raw = agent->RawWritten();
  const auto parsed = agent->Written();
  ASSERT_EQ(raw.size(), 2u);
  const struct {
    int32_t wire;
    uint32_t seq;
  } want[] = {{cfg::E_1005 * 2 + 1, 7}, {cfg::E_1060 * 2, 8}};
  for (size_t i = 0; i < raw.size(); ++i) {
    net_proto::CSMsgHead head;
    head.set_error_code(want[i].wire);
    head.set_timestamp(parsed[i].head().timestamp());
    head.set_sequence(want[i].seq);
    const std::string headBytes = head.SerializeAsString();
    ASSERT_LT(headBytes.size(), 128u);
    const std::string expected = std::string("\x0a") + static_cast<char>(headBytes.size()) + headBytes +
                                 std::string("\x12\x00", 2);
    EXPECT_EQ(raw[i], expected) << i;
  }
}

TEST(Replies, PushWithASequenceIsDroppedReplyWithoutOneIsSent) {
  auto agent = std::make_shared<login_data::testing::FakeAgent>();
  net_proto::CSMsg push = msg_mgr::CreateMsg(0, 5);
  push.mutable_body()->mutable_msc_login_at_other_place();
  msg_mgr::SendMsg(agent.get(), push);
  EXPECT_TRUE(agent->Written().empty()) << "a push never carries a sequence";

  net_proto::CSMsg rsp = msg_mgr::CreateMsg(0, 0);
  rsp.mutable_body()->mutable_msc_first_pkg_rsp();
  msg_mgr::SendMsg(agent.get(), rsp);
  ASSERT_EQ(agent->Written().size(), 1u) << "a reply without a sequence is logged and still sent";
  EXPECT_TRUE(agent->Last().body().has_msc_first_pkg_rsp());
}

// Requests paused on a timer hold no worker: with one worker and the paused
// requests at their bound, another request still runs at once. Beyond the
// bound, and when no worker can take a request whose pause has ended, the
// request is refused with E_500 under its sequence.
TEST(Dispatcher, PausedRequestsHoldNoWorker) {
  using namespace std::chrono_literals;
  server_login_mutex::WorkerPool pool("t", 1, 1);
  std::mutex mu;
  std::vector<std::function<void()>> timers;
  Hooks hooks;
  hooks.maxPaused = 3;
  hooks.after = [&](std::chrono::milliseconds d, std::function<void()> f) {
    EXPECT_EQ(d, 500ms);
    std::lock_guard lk(mu);
    timers.push_back(std::move(f));
    return true;
  };
  std::promise<void> pinged;
  HandlerTable table;
  table.Register("CSPing", [&](const net_proto::CSMsg&, const AgentPtr&) { pinged.set_value(); });
  Dispatcher d(std::move(table), pool, hooks);
  auto agent = std::make_shared<login_data::testing::FakeAgent>();
  std::atomic<int> ran{0};
  for (uint32_t seq = 10; seq < 13; ++seq) {
    d.ContinueAfter(500ms, seq, "csmsgbody_mcsloginreq", agent, [&] { ++ran; });
  }
  EXPECT_EQ(d.Paused(), 3);
  d.ContinueAfter(500ms, 20, "csmsgbody_mcsloginreq", agent, [&] { ++ran; });
  ASSERT_EQ(agent->Written().size(), 1u);
  EXPECT_EQ(agent->Last().head().error_code(), cfg::E_500 * 2 + 1);
  EXPECT_EQ(agent->Last().head().sequence(), 20u);

  auto ping = std::make_shared<net_proto::CSMsg>();
  ping->mutable_head()->set_sequence(1);
  ping->mutable_body()->mutable_mcs_ping();
  d.HandleMsg(0, ping, agent);
  EXPECT_EQ(pinged.get_future().wait_for(5s), std::future_status::ready);

  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(mu);
    due.swap(timers);
  }
  ASSERT_EQ(due.size(), 3u);
  for (size_t i = 0; i < due.size(); ++i) {
    due[i]();
    for (int n = 0; n < 5000 && ran <= static_cast<int>(i); ++n) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(d.Paused(), 0);

  // A pause that ends while the worker is busy and the queue is full.
  std::promise<void> release;
  std::shared_future<void> open = release.get_future().share();
  ASSERT_TRUE(pool.TrySubmit([open] { open.wait(); }));
  for (int n = 0; n < 5000 && pool.Running() == 0; ++n) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pool.TrySubmit([open] { open.wait(); }));
  d.ContinueAfter(500ms, 30, "csmsgbody_mcsloginreq", agent, [&] { ++ran; });
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(timers.size(), 1u);
    due.assign(1, std::move(timers.front()));
    timers.clear();
  }
  due.front()();
  EXPECT_EQ(agent->Last().head().error_code(), cfg::E_500 * 2 + 1);
  EXPECT_EQ(agent->Last().head().sequence(), 30u);
  release.set_value();
  EXPECT_EQ(ran, 3);
}

// One connection, or one address over many connections, cannot take the
// pause budget of everyone: past its own bound a request is refused with
// E_510 and the connection is closed once; another address's request pauses
// as usual, and places come back when pauses end.
TEST(Dispatcher, PauseBudgetIsBoundedPerConnectionAndPerAddress) {
  using namespace std::chrono_literals;
  using login_data::testing::FakeAgent;
  struct Case {
    const char* what;
    int connections;  // of one address, each sending `each` requests
    int each;
  };
  const Case cases[] = {
      {"one connection pipelining", 1, 10},
      {"many connections of one address", 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_login_mutex::WorkerPool pool("t", 1, 64);
    std::vector<std::function<void()>> timers, closes;
    std::vector<AgentPtr> destroyed;
    Hooks hooks;
    hooks.maxPausedPerConnection = 4;
    hooks.maxPausedPerAddress = 6;
    hooks.after = [&](std::chrono::milliseconds d, std::function<void()> f) {
      (d == 0ms ? closes : timers).push_back(std::move(f));
      return true;
    };
    hooks.destroyAgent = [&](const AgentPtr& a) {
      destroyed.push_back(a);
      a->Destroy();
    };
    Dispatcher d(HandlerTable{}, pool, hooks);
    std::vector<std::shared_ptr<FakeAgent>> flood;
    for (int i = 0; i < c.connections; ++i) flood.push_back(std::make_shared<FakeAgent>("10.7.0.1"));
    std::atomic<int> ran{0};
    uint32_t seq = 10;
    for (int round = 0; round < c.each; ++round) {
      for (auto& a : flood) d.ContinueAfter(500ms, ++seq, "csmsgbody_mcsloginreq", a, [&] { ++ran; });
    }
    const size_t paused = timers.size();
    EXPECT_EQ(paused, c.connections == 1 ? 4u : 6u);
    int refused = 0;
    for (auto& a : flood) {
      for (const auto& m : a->Written()) {
        EXPECT_EQ(m.head().error_code(), cfg::E_510 * 2 + 1);
        ++refused;
      }
    }
    EXPECT_EQ(refused, c.connections * c.each - static_cast<int>(paused));
    for (auto& f : closes) f();
    const size_t closers = c.connections == 1 ? 1u : flood.size() - paused;
    EXPECT_EQ(destroyed.size(), closers) << "each refused connection is closed once";

    auto other = std::make_shared<FakeAgent>("10.7.0.2");
    d.ContinueAfter(500ms, 1, "csmsgbody_mcsloginreq", other, [&] { ++ran; });
    EXPECT_EQ(timers.size(), paused + 1);
    EXPECT_TRUE(other->Written().empty());

    for (auto& f : timers) f();
    for (int n = 0; n < 5000 && ran < static_cast<int>(paused) + 1; ++n) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran, static_cast<int>(paused) + 1);
    EXPECT_EQ(d.Paused(), 0);
    timers.clear();
    auto later = std::make_shared<FakeAgent>("10.7.0.1");
    for (int i = 0; i < 4; ++i) d.ContinueAfter(500ms, 50 + i, "csmsgbody_mcsloginreq", later, [&] { ++ran; });
    EXPECT_EQ(timers.size(), 4u) << "the address's places came back";
    EXPECT_TRUE(later->Written().empty());
    for (auto& f : timers) f();
    for (int n = 0; n < 5000 && ran < static_cast<int>(paused) + 5; ++n) std::this_thread::sleep_for(1ms);
  }
}

TEST(Heartbeat, SilentForLongerThanIntervalTimesCount) {
  const int64_t limit = 10 * 3;
  EXPECT_FALSE(IsHeartbeatExpired(1000, 1000 - 30, limit));
  EXPECT_TRUE(IsHeartbeatExpired(1000, 1000 - 31, limit));
}

// Clients repeat sequences at will, and each repeat is an agent error with
// a cheating alert: a flood from many connections must page the operators
// once, not once per repeat.
TEST(Dispatcher, AFloodOfRepeatedSequencesSendsOneAlert) {
  const bool wasDev = env::IsDev();
  env::SetIsDev(false);
  const std::string robotBefore = server_config::LogicConfig.DefaultWechatRobotId;
  server_config::LogicConfig.DefaultWechatRobotId = "robot-seq";
  std::mutex mu;
  std::vector<std::string> alerts;
  wechat_sender::ResetAlertSitesForTest();
  wechat_sender::SetAddSimpleJob([&](uint64_t, std::string name, bool, wechat_sender::JobFunction) {
    std::lock_guard lk(mu);
    alerts.push_back(name);
    return true;
  });

  // No handlers: nothing runs on the pool's worker after the test.
  server_login_mutex::WorkerPool pool("t", 1, 16);
  int destroyed = 0;
  Hooks hooks;
  hooks.destroyAgent = [&](const AgentPtr&) { ++destroyed; };
  Dispatcher d(HandlerTable{}, pool, hooks);
  for (int conn = 0; conn < 25; ++conn) {
    auto agent = std::make_shared<login_data::testing::FakeAgent>("10.0.0." + std::to_string(conn + 1));
    auto ping = std::make_shared<net_proto::CSMsg>();
    ping->mutable_head()->set_sequence(1);
    ping->mutable_body()->mutable_mcs_ping();
    d.HandleMsg(0, ping, agent);
    for (int i = 0; i < 4; ++i) d.HandleMsg(0, ping, agent);
  }
  wechat_sender::SetAddSimpleJob(nullptr);
  server_config::LogicConfig.DefaultWechatRobotId = robotBefore;
  env::SetIsDev(wasDev);

  EXPECT_EQ(destroyed, 25) << "each connection is still closed at its fourth error";
  std::lock_guard lk(mu);
  EXPECT_EQ(alerts.size(), 1u);
}

class FirstPacketTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    db_mgr::DoInitLoginDBConfig(db_name_);
    ASSERT_EQ(time_util::DoInit("UTC"), "");
  }
  static net_proto::CSMsg Packet(const std::string& imei, const std::string& channel, int32_t score) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(3);
    auto* b = m.mutable_body()->mutable_mcs_first_pkg_req();
    b->mutable_client_info()->set_imei(imei);
    b->mutable_client_info()->set_score(score);
    b->mutable_client_info()->set_device_model("m");
    b->mutable_login_common_data()->set_channel_id(channel);
    return m;
  }
  std::string StoredBytes(const std::string& imei) {
    auto d = login_db::FindOne("login_imei_record", login_db::Filter("Imei", imei));
    EXPECT_TRUE(d.ok() && d.value);
    if (!d.ok() || !d.value) return {};
    return std::string(reinterpret_cast<const char*>(bson_get_data(d.value->get())), d.value->get()->len);
  }
  common_struct_data::CollectionImeiRecordInfo Stored(const std::string& imei) {
    auto d = login_db::FindOne("login_imei_record", login_db::Filter("Imei", imei));
    EXPECT_TRUE(d.ok() && d.value);
    if (!d.value) return {};
    return db_mgr::FromBsonDoc<common_struct_data::CollectionImeiRecordInfo>(d.value->get());
  }
};

TEST_F(FirstPacketTest, DeviceRecordKeepsTenNewestChannels) {
  auto agent = std::make_shared<login_data::testing::FakeAgent>();
  net_proto::CSMsg missing;
  missing.mutable_head()->set_sequence(2);
  missing.mutable_body()->mutable_mcs_first_pkg_req();
  HandleFirstPak(missing, agent);
  EXPECT_EQ(agent->Last().head().error_code(), 9000550 * 2 + 1);

  HandleFirstPak(Packet("", "c", 1), agent);
  EXPECT_TRUE(agent->Last().body().has_msc_first_pkg_rsp());
  auto none = login_db::Count("login_imei_record", db_mgr::BsonDoc());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value, 0) << "an empty imei writes nothing";

  for (int i = 0; i < 11; ++i) HandleFirstPak(Packet("dev", "ch" + std::to_string(i), 5), agent);
  auto rec = Stored("dev");
  ASSERT_EQ(rec.OtherDataList.size(), 10u);
  EXPECT_EQ(rec.OtherDataList.front().ChannelId, "ch10");
  EXPECT_EQ(rec.OtherDataList.back().ChannelId, "ch1") << "the oldest went out";
  EXPECT_EQ(rec.OnlineDayRecord.size(), 1u);

  HandleFirstPak(Packet("dev", "ch5", 0), agent);
  rec = Stored("dev");
  for (const auto& e : rec.OtherDataList) {
    if (e.ChannelId == "ch5") {
      EXPECT_EQ(e.Score, 5) << "a known channel keeps its score when 0 is sent";
    }
  }
}

TEST_F(FirstPacketTest, AMistypedDeviceRecordIsLeftAsStored) {
  using W = db_mgr::BsonWriter;
  common_struct_data::CollectionImeiRecordInfo good;
  good.Imei = "dev";
  good.OtherDataList.push_back({"ch", 1, 2, "os", "name", "model", "gpu", 5});
  good.OnlineDayRecord = {86'400'000};
  struct Case {
    const char* what;
    const char* key;    // the top-level key replaced
    const char* named;  // the dotted key the failure names
    std::function<void(W&)> put;
  };
  const Case cases[] = {
      {"a channel's score kept as text", "OtherDataList", "OtherDataList.0.Score",
       [](W& w) {
         w.Array("OtherDataList", [](db_mgr::BsonArrayWriter& a) {
           a.Doc([](W& e) { e.Text("ChannelId", "ch").Text("Score", "5"); });
         });
       }},
      {"a bool where a time is kept", "UpdateAt", "UpdateAt", [](W& w) { w.Bool("UpdateAt", false); }},
      {"a day out of its field's range", "OnlineDayRecord", "OnlineDayRecord.0",
       [](W& w) { w.Array("OnlineDayRecord", [](db_mgr::BsonArrayWriter& a) { a.Put(1e300); }); }},
      {"a fractional double where a time is kept", "LastUpdateTime", "LastUpdateTime",
       [](W& w) { w.Double("LastUpdateTime", 2.5); }},
  };
  auto agent = std::make_shared<login_data::testing::FakeAgent>();
  for (const Case& c : cases) {
    bson_t* raw = bson_new();
    bson_copy_to_excluding_noinit(db_mgr::ToBsonDoc(good).get(), raw, c.key, nullptr);
    db_mgr::BsonDoc bad = db_mgr::BsonDoc::Adopt(raw);
    W w = bad.Writer();
    c.put(w);
    ASSERT_TRUE(login_db::ReplaceOne("login_imei_record", login_db::Filter("Imei", "dev"), bad, true).ok());
    const std::string before = StoredBytes("dev");
    testsvc::LogCapture::Get().Clear();

    HandleFirstPak(Packet("dev", "new channel", 1), agent);
    EXPECT_TRUE(agent->Last().body().has_msc_first_pkg_rsp()) << c.what;
    EXPECT_EQ(StoredBytes("dev"), before) << c.what << ": nothing is written back";
    EXPECT_EQ(testsvc::LogCapture::Get().Count(xlog::Level::Error, std::string("\"") + c.named + "\""), 1)
        << c.what;
  }
}

}  // namespace
}  // namespace dispatch
