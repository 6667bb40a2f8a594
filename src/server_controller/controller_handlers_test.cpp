#include "server_controller/controller_handlers.h"

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cfg/error_code.h"
#include "server_controller/bus_test_node.h"
#include "server_kit/xlog.h"
#include "tests/support/program_process.h"
#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/message_queue3/inner_msg_util.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace {
using namespace std::chrono_literals;
using controllertest::kArea;
using controllertest::kTimeout;
using controllertest::Node;
using message_queue3::InnerMsg;

constexpr int32_t kGameId = 65537;  // index 1 of area 1

struct Answer {
  bool got = false;
  InnerMsg msg;
};

// The controller, an operations requester (login index 2) and the targets:
// game server 65537 and login index 1.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    controller::RegisterHandlers(*ctl.sender, controller::HandlerEnv{
                                                  .is_dev = [this] { return dev; },
                                                  .index_file = index_file.string(),
                                                  .game_db_name = db_name,
                                                  .login_block_timeout_ms = 3000,
                                              });
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Sends a request body from the requester to the controller.
  std::shared_ptr<Answer> Ask(const std::function<void(inner_proto::InnerMsgBody&)>& fill,
                              uint32_t* seq = nullptr) {
    auto req = ops.sender->CreateReqMsg();
    fill(*req->mutable_body());
    if (seq) *seq = req->head().req_sequence();
    auto a = std::make_shared<Answer>();
    auto sent = ops.sender->SendToControllerServer(
        *req, [a](const InnerMsg& m) { a->got = true, a->msg = m; }, [] {});
    EXPECT_TRUE(sent.error.empty()) << sent.error;
    return a;
  }
  // The controller handles one message, then the requester takes the answer.
  void Exchange() {
    ASSERT_TRUE(ctl.DispatchOne());
    ASSERT_TRUE(ops.DispatchOne());
  }

  Node ctl{inner_proto::ControllerServer, 0, message_queue3::ControllerSubjects(kArea)};
  Node ops{inner_proto::LoginServer, 2, message_queue3::LoginSubjects(kArea, 2)};
  bool dev = true;
  std::filesystem::path dir = testsvc::MakeTempDir("controller-test");
  std::filesystem::path index_file = dir / "db_index_def.yaml";
  std::string db_name = testsvc::UniqueDbName();
};

TEST_F(Controller, RelayRoundTripToGameAndLoginCarriesTheTargetsReply) {
  Node game{inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId)};
  Node login{inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1)};
  std::vector<InnerMsg> seen;
  game.sender->RegisterServerMsgHandle("ReqGameInvokeGm", [&](const InnerMsg& req) {
    seen.push_back(req);
    auto rsp = game.sender->CreateRspMsg(0, req.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_game_invoke_gm();
    game.sender->SendRsp(*rsp, req);
    return true;
  });
  login.sender->RegisterServerMsgHandle("ReqTestProto", [&](const InnerMsg& req) {
    auto rsp = login.sender->CreateRspMsg(0, req.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_test_proto()->set_a(req.body().req_test_proto().a() + 1);
    login.sender->SendRsp(*rsp, req);
    return true;
  });

  uint32_t seq = 0;
  auto a = Ask(
      [](inner_proto::InnerMsgBody& b) {
        auto* r = b.mutable_req_controller_handle_inner_msg();
        r->set_server_type(inner_proto::GameServer);
        r->set_server_id(kGameId);
        auto* gm = r->mutable_inner_msg()->mutable_req_game_invoke_gm();
        gm->set_cmd("addItem");
        gm->add_args("1");
      },
      &seq);
  ASSERT_TRUE(ctl.DispatchOne());
  ASSERT_TRUE(game.DispatchOne());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body().req_game_invoke_gm().cmd(), "addItem");
  Exchange();
  ASSERT_TRUE(a->got);
  EXPECT_EQ(a->msg.head().error_code(), 0);
  EXPECT_EQ(a->msg.head().rsp_sequence(), seq);
  ASSERT_TRUE(a->msg.body().has_rsp_controller_handle_inner_msg());
  EXPECT_TRUE(a->msg.body().rsp_controller_handle_inner_msg().inner_msg().has_rsp_game_invoke_gm());

  a = Ask([](inner_proto::InnerMsgBody& b) {
    auto* r = b.mutable_req_controller_handle_inner_msg();
    r->set_server_type(inner_proto::LoginServer);
    r->set_server_id(1);
    r->mutable_inner_msg()->mutable_req_test_proto()->set_a(41);
  });
  ASSERT_TRUE(ctl.DispatchOne());
  ASSERT_TRUE(login.DispatchOne());
  Exchange();
  ASSERT_TRUE(a->got);
  EXPECT_EQ(a->msg.body().rsp_controller_handle_inner_msg().inner_msg().rsp_test_proto().a(), 42);
  EXPECT_EQ(ctl.sender->PendingCount(), 0u);
}

TEST_F(Controller, RelayPassesTheTargetsErrorCodeAndAnswersE560WhenItIsSilent) {
  Node game{inner_proto::GameServer, kGameId, message_queue3::GameSubjects(kArea, kGameId)};
  game.sender->RegisterServerMsgHandle("ReqGameInvokeGm", [&](const InnerMsg& req) {
    game.sender->SendRspErrorCode(9000777, req);
    return true;
  });
  auto relayGm = [](int32_t id) {
    return [id](inner_proto::InnerMsgBody& b) {
      auto* r = b.mutable_req_controller_handle_inner_msg();
      r->set_server_type(inner_proto::GameServer);
      r->set_server_id(id);
      r->mutable_inner_msg()->mutable_req_game_invoke_gm()->set_cmd("x");
    };
  };
  auto a = Ask(relayGm(kGameId));
  ASSERT_TRUE(ctl.DispatchOne());
  ASSERT_TRUE(game.DispatchOne());
  Exchange();
  ASSERT_TRUE(a->got);
  EXPECT_EQ(a->msg.head().error_code(), 9000777);

  // Nobody serves game server 65538: the sweep answers E_560 after the time-out.
  a = Ask(relayGm(kGameId + 1));
  ASSERT_TRUE(ctl.DispatchOne());
  ctl.clock += kTimeout;
  ctl.sender->CheckTimeoutCallback();
  EXPECT_FALSE(ops.DispatchOne(200ms));  // exactly the time-out: not yet
  ctl.clock += 1;
  ctl.sender->Update(100);
  ASSERT_TRUE(ops.DispatchOne());
  ASSERT_TRUE(a->got);
  EXPECT_EQ(a->msg.head().error_code(), cfg::E_560);
  EXPECT_EQ(ctl.sender->PendingCount(), 0u);
}

TEST_F(Controller, RelayWithoutATargetOrBodyIsRefusedAtOnce) {
  struct Case {
    const char* name;
    int32_t type;
    bool body;
  };
  const Case cases[] = {
      {"type not set", inner_proto::NotSet, true},
      {"controller", inner_proto::ControllerServer, true},
      {"pay", inner_proto::PayServer, true},
      {"unknown number", 99, true},
      {"game without body", inner_proto::GameServer, false},
      {"login without body", inner_proto::LoginServer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Ask([&](inner_proto::InnerMsgBody& b) {
      auto* r = b.mutable_req_controller_handle_inner_msg();
      r->set_server_type(static_cast<inner_proto::EnumServerType>(c.type));
      r->set_server_id(1);
      if (c.body)
        r->mutable_inner_msg()->mutable_req_test_proto()->set_a(1);
      else
        r->mutable_inner_msg();  // present but empty
    });
    Exchange();
    ASSERT_TRUE(a->got);
    EXPECT_EQ(a->msg.head().error_code(), cfg::E_550);
    EXPECT_EQ(ctl.sender->PendingCount(), 0u);
  }
}

TEST_F(Controller, RelayLogHidesTheSecretsOfTheReply) {
  Node login{inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1)};
  login.sender->RegisterServerMsgHandle(
      "ReqLoginGetServerControllerConfig", [&](const InnerMsg& req) {
        auto rsp = login.sender->CreateRspMsg(0, req.head().req_sequence());
        auto* c = rsp->mutable_body()
                      ->mutable_rsp_login_get_server_controller_config()
                      ->mutable_server_config();
        c->set_db_url("mongodb://admin:mongo-pass-123@db.example:27017");
        c->set_redis_password("redis-pass-456");
        c->set_nats_token("nats-token-789");
        c->set_nats_url("nats://user:nats-pass-000@bus.example:4222");
        login.sender->SendRsp(*rsp, req);
        return true;
      });
  std::mutex mu;
  std::string logged;
  xlog::SetOptions({xlog::AddHook([&](const xlog::Entry& e) {
    std::lock_guard lk(mu);
    logged.append(e.message).append("\n");
  })});
  auto a = Ask([](inner_proto::InnerMsgBody& b) {
    auto* r = b.mutable_req_controller_handle_inner_msg();
    r->set_server_type(inner_proto::LoginServer);
    r->set_server_id(1);
    r->mutable_inner_msg()->mutable_req_login_get_server_controller_config();
  });
  ASSERT_TRUE(ctl.DispatchOne());
  ASSERT_TRUE(login.DispatchOne());
  Exchange();
  xlog::testing::ResetOptions();
  ASSERT_TRUE(a->got);
  // The requester gets the values; the controller's log does not.
  EXPECT_EQ(a->msg.body()
                .rsp_controller_handle_inner_msg()
                .inner_msg()
                .rsp_login_get_server_controller_config()
                .server_config()
                .redis_password(),
            "redis-pass-456");
  std::lock_guard lk(mu);
  EXPECT_NE(logged.find("rsp:"), std::string::npos) << logged;
  for (const char* secret :
       {"mongo-pass-123", "redis-pass-456", "nats-token-789", "nats-pass-000"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
  }
}

TEST_F(Controller, TestProtoIsEchoed) {
  auto a = Ask([](inner_proto::InnerMsgBody& b) {
    auto* r = b.mutable_req_test_proto();
    r->set_a(7);
    r->set_b(1LL << 40);
    r->set_c(true);
  });
  Exchange();
  ASSERT_TRUE(a->got);
  const auto& r = a->msg.body().rsp_test_proto();
  EXPECT_EQ(r.a(), 7);
  EXPECT_EQ(r.b(), 1LL << 40);
  EXPECT_TRUE(r.c());
}

TEST_F(Controller, SelfStatusReportsUptimeAndVersions) {
  auto a =
      Ask([](inner_proto::InnerMsgBody& b) { b.mutable_req_controller_get_self_server_status(); });
  Exchange();
  ASSERT_TRUE(a->got);
  const auto& r = a->msg.body().rsp_controller_get_self_server_status();
  EXPECT_GT(r.server_status().server_current_time(), 0);
  EXPECT_GE(r.server_status().server_running_second_time(), 0);
  EXPECT_NE(r.msg().find("服务器运行时间: "), std::string::npos) << r.msg();
  EXPECT_NE(r.msg().find("服务器版本: ["), std::string::npos) << r.msg();
  EXPECT_NE(r.msg().find("服务器资源版本: ["), std::string::npos) << r.msg();
}

// ---- Registration flags, in the area store.

class Registration : public Controller {
 protected:
  void SetUp() override {
    Controller::SetUp();
    const auto& r = testsvc::Redis();
    storage_mgr::DoInit(r.Address(), r.password, kArea);
    storage_mgr::Del(storage_mgr::KeyOfGameRegistrationEnabled(kGameId));
  }
  InnerMsg Set(int32_t id, bool enabled) {
    auto a = Ask([&](inner_proto::InnerMsgBody& b) {
      auto* r = b.mutable_req_controller_set_game_registration_status();
      r->set_game_server_id(id);
      r->set_enabled(enabled);
    });
    Exchange();
    EXPECT_TRUE(a->got);
    return a->msg;
  }
  InnerMsg Get(int32_t id) {
    auto a = Ask([&](inner_proto::InnerMsgBody& b) {
      b.mutable_req_controller_get_game_registration_status()->set_game_server_id(id);
    });
    Exchange();
    EXPECT_TRUE(a->got);
    return a->msg;
  }
  static int64_t Ttl() {
    auto r =
        storage_mgr::Client().Command({"PTTL", storage_mgr::KeyOfGameRegistrationEnabled(kGameId)});
    return r.reply.integer;
  }
};

TEST_F(Registration, FlagIsWrittenOnlyWhenItChanges) {
  const std::string key = storage_mgr::KeyOfGameRegistrationEnabled(kGameId);
  EXPECT_EQ(key, "Area:65537:GameRegistration");
  auto g = Get(kGameId);
  EXPECT_EQ(g.head().error_code(), 0);
  EXPECT_TRUE(g.body().has_rsp_controller_get_game_registration_status());
  EXPECT_FALSE(g.body().rsp_controller_get_game_registration_status().enabled());

  // Setting the absent flag to false changes nothing, so nothing is written.
  EXPECT_EQ(Set(kGameId, false).head().error_code(), 0);
  EXPECT_EQ(Ttl(), -2);  // still absent

  auto s = Set(kGameId, true);
  EXPECT_EQ(s.head().error_code(), 0);
  EXPECT_TRUE(s.body().has_rsp_controller_set_game_registration_status());
  EXPECT_EQ(storage_mgr::Get(key, "").value, "true");
  EXPECT_EQ(Ttl(), -1);  // kept for good

  // A write would clear this expiry: setting the same value must not write.
  ASSERT_TRUE(storage_mgr::Client().Command({"PEXPIRE", key, "600000"}).ok());
  EXPECT_EQ(Set(kGameId, true).head().error_code(), 0);
  EXPECT_GT(Ttl(), 0);
  EXPECT_TRUE(Get(kGameId).body().rsp_controller_get_game_registration_status().enabled());

  EXPECT_EQ(Set(kGameId, false).head().error_code(), 0);
  EXPECT_EQ(storage_mgr::Get(key, "").value, "false");
  EXPECT_FALSE(Get(kGameId).body().rsp_controller_get_game_registration_status().enabled());
}

TEST_F(Registration, GameServerIdZeroIsAParameterError) {
  EXPECT_EQ(Get(0).head().error_code(), cfg::E_550);
  EXPECT_EQ(Set(0, true).head().error_code(), cfg::E_550);
  EXPECT_EQ(storage_mgr::Get(storage_mgr::KeyOfGameRegistrationEnabled(0), "absent").value,
            "absent");
}

// ---- The development purge.

class Purge : public Controller {
 protected:
  void SetUp() override {
    Controller::SetUp();
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(testsvc::Mongo().Uri(), 4), "");
    }
  }
  void Insert(const std::string& coll, const std::string& key, int32_t id) {
    auto c = db_mgr::GetCollection(db_name, coll);
    ASSERT_TRUE(c) << c.error();
    bson_t doc = BSON_INITIALIZER;
    BSON_APPEND_INT32(&doc, key.c_str(), id);
    bson_error_t err{};
    EXPECT_TRUE(mongoc_collection_insert_one(c.get(), &doc, nullptr, nullptr, &err)) << err.message;
    bson_destroy(&doc);
  }
  int64_t Count(const std::string& coll) {
    auto c = db_mgr::GetCollection(db_name, coll);
    bson_t filter = BSON_INITIALIZER;
    bson_error_t err{};
    const int64_t n =
        mongoc_collection_count_documents(c.get(), &filter, nullptr, nullptr, nullptr, &err);
    bson_destroy(&filter);
    return n;
  }
  void WriteIndexFile(const std::string& text) { std::ofstream(index_file) << text; }
  std::shared_ptr<Answer> AskPurge(int32_t id) {
    return Ask([&](inner_proto::InnerMsgBody& b) {
      b.mutable_req_controller_delete_game_server_collection()->set_game_server_id(id);
    });
  }
  static constexpr const char* kIndexFile = R"(CollectionInfos:
  - CollectionName: game_users
    IndexList:
      - Keys: [GameUUID]
        Unique: true
      - Keys: [ServerGameId, Level]
  - CollectionName: game_mails
    IndexList:
      - Keys: [SERVERGAMEID]
  - CollectionName: login_counters
    IndexList:
      - Keys: [Seq]
)";
};

TEST_F(Purge, OutsideDevelopmentModeDeletesNothingAndAnswersAtOnce) {
  dev = false;
  Insert("game_users", "ServerGameId", kGameId);
  WriteIndexFile(kIndexFile);
  auto a = AskPurge(kGameId);
  Exchange();
  ASSERT_TRUE(a->got);
  EXPECT_EQ(a->msg.head().error_code(), 0);
  EXPECT_TRUE(a->msg.body().has_rsp_controller_delete_game_server_collection());
  EXPECT_EQ(Count("game_users"), 1);
}

TEST_F(Purge, DeletesTheGameServersDocumentsThenAsksLoginOne) {
  Insert("game_users", "ServerGameId", kGameId);
  Insert("game_users", "ServerGameId", kGameId);
  Insert("game_users", "ServerGameId", kGameId + 1);
  Insert("game_mails", "SERVERGAMEID", kGameId);
  Insert("login_counters", "ServerGameID", kGameId);  // not a listed purge key
  WriteIndexFile(kIndexFile);

  Node login{inner_proto::LoginServer, 1, message_queue3::LoginSubjects(kArea, 1)};
  int32_t asked = 0;
  login.sender->RegisterServerMsgHandle("ReqLoginDeleteGameAccount", [&](const InnerMsg& req) {
    asked = req.body().req_login_delete_game_account().game_server_id();
    auto rsp = login.sender->CreateRspMsg(0, req.head().req_sequence());
    rsp->mutable_body()->mutable_rsp_login_delete_game_account();
    login.sender->SendRsp(*rsp, req);
    return true;
  });
  std::mutex mu;
  std::string logged;
  xlog::SetOptions({xlog::AddHook([&](const xlog::Entry& e) {
    std::lock_guard lk(mu);
    logged.append(e.message).append("\n");
  })});
  auto a = AskPurge(kGameId);
  // The controller's handler waits for login 1, which answers on its own
  // thread; the reply reaches the waiter through the controller's bus
  // receiver, which the bus module's thread would run.
  std::atomic<bool> done{false};
  std::thread loginThread([&] { EXPECT_TRUE(login.DispatchOne()); });
  std::thread receiver([&] {
    while (!done) ctl.q->ReceiveOne(20ms);
  });
  ASSERT_TRUE(ctl.DispatchOne());
  done = true;
  receiver.join();
  loginThread.join();
  ASSERT_TRUE(ops.DispatchOne());
  xlog::testing::ResetOptions();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(logged.find("BlockSendMsgToLoginServer err"), std::string::npos) << logged;
    EXPECT_NE(logged.find("count:2"), std::string::npos) << logged;
  }
  ASSERT_TRUE(a->got);
  EXPECT_EQ(a->msg.head().error_code(), 0);
  EXPECT_EQ(asked, kGameId);
  EXPECT_EQ(Count("game_users"), 1);
  EXPECT_EQ(Count("game_mails"), 0);
  EXPECT_EQ(Count("login_counters"), 1);
}

TEST_F(Purge, BadIndexFileIsAParameterErrorAndDeletesNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"a folder", [this] { std::filesystem::create_directory(index_file); }},
      {"not YAML", [this] { WriteIndexFile("CollectionInfos: [\n  - {"); }},
      {"wrong shape", [this] { WriteIndexFile("CollectionInfos:\n  - CollectionName: [1, 2]\n"); }},
  };
  Insert("game_users", "ServerGameId", kGameId);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(index_file, ec);
    c.prepare();
    auto a = AskPurge(kGameId);
    Exchange();
    ASSERT_TRUE(a->got);
    EXPECT_EQ(a->msg.head().error_code(), cfg::E_550);
    EXPECT_EQ(Count("game_users"), 1);
  }
}

TEST_F(Purge, DatabaseFailureIsAnErrorNotSuccess) {
  WriteIndexFile(kIndexFile);
  Insert("game_users", "ServerGameId", kGameId);
  db_mgr::Disconnect();  // every database call now fails
  auto a = AskPurge(kGameId);
  Exchange();
  ASSERT_EQ(db_mgr::Connect(testsvc::Mongo().Uri(), 4), "");
  ASSERT_TRUE(a->got);
  EXPECT_EQ(a->msg.head().error_code(), cfg::E_500);
  EXPECT_EQ(Count("game_users"), 1);
}

TEST(PurgeKey, LastKeyNamingTheGameServerInAnyCase) {
  using K = std::vector<std::vector<std::string>>;
  struct Case {
    K keys;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"GameUUID"}, {"Level"}}, ""},
      {{{"ServerGameID"}}, "ServerGameID"},
      {{{"serverGameId", "Level"}}, "serverGameId"},
      {{{"ServerGameId"}, {"Day", "SERVERGAMEID"}}, "SERVERGAMEID"},
      {{{"ServerGameIdx"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(controller::PurgeKeyOf(c.keys), c.want);
}

}  // namespace
