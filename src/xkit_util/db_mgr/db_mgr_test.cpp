#include "xkit_util/db_mgr/db_mgr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "tests/support/test_services.h"
#include "tests/support/log_capture.h"
#include "xkit_util/db_mgr/db_index.h"

namespace db_mgr {
namespace {

using testsvc::LogCapture;

class DbMgrTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    if (!Connected()) {
      ASSERT_EQ(Connect(mongo().Uri(), 4), "");
    }
    DoInitLoginDBConfig(db_name_);
    DoInitGameDBConfig(db_name_);
    DoInitCommonDBConfig(db_name_);
    LogCapture::Get().Clear();
  }
  void TearDown() override { time_util::ResetForTest(); }

  // The one document of a collection matching {_id: id}, as a BSON copy.
  bson_t* FindById(const std::string& coll, const char* id) {
    Collection c = GetCollection(db_name_, coll);
    bson_t filter = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&filter, "_id", id);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c.get(), &filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    bson_t* out = mongoc_cursor_next(cur, &doc) ? bson_copy(doc) : nullptr;
    mongoc_cursor_destroy(cur);
    bson_destroy(&filter);
    return out;
  }
  static int64_t Field(const bson_t* doc, const char* name) {
    bson_iter_t it;
    return bson_iter_init_find(&it, doc, name) ? bson_iter_as_int64(&it) : -1;
  }
};

TEST_F(DbMgrTest, CollectionNames) {
  EXPECT_EQ(LoginDB.CollectionName.User, "login_users");
  EXPECT_EQ(LoginDB.CollectionName.Counters, "login_counters");
  EXPECT_EQ(LoginDB.CollectionConfigKey.GlobalInfo, "global_info");
  EXPECT_EQ(GameDB.CollectionName.Users, "game_users");
  EXPECT_EQ(CommonDB.CollectionName.Pay, "common_pay");
  EXPECT_EQ(LoginDB.DBName, db_name_);
  Collection c = GameDB.GetCollectionUsers();
  ASSERT_TRUE(c);
  EXPECT_STREQ(mongoc_collection_get_name(c.get()), "game_users");
}

TEST_F(DbMgrTest, NextSeqCountsAndKeepsCreateAt) {
  auto first = NextSeq(db_name_, "login_counters", "LoginServerUUID", 1);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(first.value, 1);
  bson_t* doc = FindById("login_counters", "LoginServerUUID");
  ASSERT_NE(doc, nullptr);
  const int64_t created = Field(doc, "CreateAt");
  EXPECT_EQ(Field(doc, "Seq"), 1);
  EXPECT_EQ(Field(doc, "UpdateAt"), created);
  bson_destroy(doc);

  time_util::SetOffsetInitialValue(1'000'000);  // the game clock moves on by 1000 s
  auto second = NextSeq(db_name_, "login_counters", "LoginServerUUID", 5);
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.value, 6);
  doc = FindById("login_counters", "LoginServerUUID");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(Field(doc, "CreateAt"), created);
  EXPECT_GE(Field(doc, "UpdateAt"), created + 1'000'000);
  bson_destroy(doc);

  EXPECT_EQ(NextSeq(db_name_, "login_counters", "GameServerID", 1).value, 1);
}

TEST_F(DbMgrTest, AddressCheckAnswersFoundNotFoundOrError) {
  {
    Collection users = LoginDB.GetCollectionUser();
    bson_t doc = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&doc, "WalletAddress", "0xAbC");
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_insert_one(users.get(), &doc, nullptr, nullptr, &err))
        << err.message;
    bson_destroy(&doc);
  }
  auto found = IsAddressExistInLoginUserDB("0xAbC");
  ASSERT_TRUE(found.ok()) << found.error;
  EXPECT_TRUE(found.value);
  auto missing = IsAddressExistInLoginUserDB("0xabc");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value);

  Disconnect();  // a failed query is an error, not "not found"
  auto failed = IsAddressExistInLoginUserDB("0xAbC");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "GetLoginUserDataFromDBByAccount error"), 1);
  ASSERT_EQ(Connect(mongo().Uri(), 4), "");
}

TEST_F(DbMgrTest, OversizedCommandsAreLoggedWithTheContextNotes) {
  AddToContextInfo("saving user 42");
  Collection c = GameDB.GetCollectionUsers();
  bson_t doc = BSON_INITIALIZER;
  const std::string big(5 * 1024 * 1024, 'x');
  bson_append_utf8(&doc, "blob", -1, big.data(), static_cast<int>(big.size()));
  bson_error_t err;
  EXPECT_TRUE(mongoc_collection_insert_one(c.get(), &doc, nullptr, nullptr, &err)) << err.message;
  bson_destroy(&doc);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "data to large"), 1);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "game_users insert"), 1);
  EXPECT_EQ(LogCapture::Get().Count(xlog::Level::Error, "saving user 42"), 1);
}

TEST(ContextInfo, KeepsTheLastHundredNotes) {
  for (int i = 0; i <= 100; ++i) AddToContextInfo("note" + std::to_string(i) + ";");
  const std::string all = GetContextInfo();
  EXPECT_EQ(all.find("note0;"), std::string::npos);
  EXPECT_NE(all.find("note1;"), std::string::npos);
  EXPECT_NE(all.find("note100;"), std::string::npos);
  EXPECT_EQ(all.rfind("time: ", 0), 0u);
}

// A loopback relay to the stand-in that can stop passing bytes while every
// connection stays open: a MongoDB that stalls.
class StallingRelay {
 public:
  explicit StallingRelay(int target) : target_(target) {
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
  ~StallingRelay() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
  }
  int Port() const { return port_; }
  void Stall() { stalled_ = true; }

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
  void Pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (stalled_ || ::poll(p, 2, 50) <= 0) {
        if (stalled_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        closed = n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n;
      }
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }
  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, stalled_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // added by the acceptor only
};

// A command to a server that stops answering fails within the socket
// time-out: the process's default, or the URL's own when it sets one.
TEST(PoolSocketTimeout, AStalledServerFailsACommandInTime) {
  if (!testsvc::MongoAvailable()) GTEST_SKIP() << "no MongoDB stand-in";
  const struct {
    const char* what;
    std::string query;
    int32_t defaultMs;
  } cases[] = {
      {"the default", "", 400},
      {"the URL's own", "/?socketTimeoutMS=400", 60'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StallingRelay relay(testsvc::Mongo().port);
    ASSERT_EQ(Connect("mongodb://127.0.0.1:" + std::to_string(relay.Port()) + c.query, 2,
                      c.defaultMs),
              "");
    auto ping = [] {
      Collection coll = GetCollection("admin", "x");
      if (!coll) return false;
      bson_t cmd = BSON_INITIALIZER;
      BSON_APPEND_INT32(&cmd, "ping", 1);
      bson_error_t err;
      const bool ok = mongoc_collection_command_simple(coll.get(), &cmd, nullptr, nullptr, &err);
      bson_destroy(&cmd);
      return ok;
    };
    EXPECT_TRUE(ping());
    relay.Stall();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    Disconnect();
  }
}

TEST(ConnectFailure, NoServerWithinTheDeadlineIsReported) {
  const std::string e =
      Connect("mongodb://user:secret@127.0.0.1:" + std::to_string(testsvc::FreeLoopbackPort()), 2);
  EXPECT_FALSE(e.empty());
  EXPECT_EQ(e.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace db_mgr
