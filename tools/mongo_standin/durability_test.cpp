// The program with --dbpath keeps every acknowledged write across crashes
// (SIGKILL) and clean stops.
#include <gmock/gmock.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/test_services.h"
#include "tools/mongo_standin/standin_fixture.h"

namespace mongo_standin::testing {
namespace {

namespace fs = std::filesystem;

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("standin-durability-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    client_.reset();
    process_.Stop();
    fs::remove_all(dir_);
  }

  void Start() {
    port_ = testsvc::FreeLoopbackPort();
    process_ = testsvc::ChildProcess({MONGO_STANDIN_BIN, "--bind", "127.0.0.1", "--port", std::to_string(port_),
                                      "--dbpath", dir_.string()});
    client_ = Connect(port_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bson_error_t err;
    while (!mongoc_client_command_simple(client_.get(), "admin", J(R"({"ping": 1})").get(), nullptr,
                                         nullptr, &err)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stand-in did not start: " << err.message;
      ASSERT_TRUE(process_.Running()) << "the stand-in exited";
      client_ = Connect(port_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void Crash() {
    client_.reset();
    ::kill(process_.pid(), SIGKILL);
    process_.Stop();
  }
  void CleanStop() {
    client_.reset();
    EXPECT_EQ(process_.Stop(10000), 0);
  }

  CollectionPtr Coll(const char* name) {
    return CollectionPtr(mongoc_client_get_collection(client_.get(), "durable", name));
  }
  std::vector<std::string> All(const char* name) {
    auto c = Coll(name);
    CursorPtr cur(mongoc_collection_find_with_opts(c.get(), J("{}").get(), J(R"({"sort": {"_id": 1}})").get(), nullptr));
    std::vector<std::string> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cur.get(), &doc)) out.push_back(ToJson(doc));
    return out;
  }
  // Writes of every kind; returns what the collections hold afterwards.
  std::vector<std::string> WriteRound(int round) {
    auto users = Coll("users");
    bson_error_t err;
    for (int i = 0; i < 40; ++i) {
      const std::string doc = R"({"_id": )" + std::to_string(round * 100 + i) + R"(, "email": "u)" +
                              std::to_string(round * 100 + i) + R"(", "n": 0})";
      EXPECT_TRUE(mongoc_collection_insert_one(users.get(), J(doc).get(), nullptr, nullptr, &err)) << err.message;
    }
    EXPECT_TRUE(mongoc_collection_update_many(users.get(), J(R"({"_id": {"$lt": )" + std::to_string(round * 100 + 10) + "}}").get(),
                                              J(R"({"$inc": {"n": 1}})").get(), nullptr, nullptr, &err));
    EXPECT_TRUE(mongoc_collection_delete_many(users.get(), J(R"({"_id": {"$gte": )" + std::to_string(round * 100 + 30) + "}}").get(),
                                              nullptr, nullptr, &err));
    auto counters = Coll("counters");
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(mongoc_collection_find_and_modify(counters.get(), J(R"({"_id": "seq"})").get(), nullptr,
                                                    J(R"({"$inc": {"Seq": 1}})").get(), nullptr, false, true, true,
                                                    nullptr, &err));
    auto out = All("users");
    for (auto& d : All("counters")) out.push_back(d);
    return out;
  }
  std::vector<std::string> Held() {
    auto out = All("users");
    for (auto& d : All("counters")) out.push_back(d);
    return out;
  }
  void ExpectUniqueIndexHolds() {
    auto users = Coll("users");
    bson_error_t err;
    EXPECT_FALSE(mongoc_collection_insert_one(users.get(), J(R"({"_id": -1, "email": "u1"})").get(), nullptr,
                                              nullptr, &err));
    EXPECT_EQ(err.code, 11000u) << "the unique index survives: " << err.message;
  }

  fs::path dir_;
  int port_ = 0;
  testsvc::ChildProcess process_;
  Client client_;
};

TEST_F(DurabilityTest, AcknowledgedWritesSurviveCrashesAndCleanStops) {
  Start();
  bson_error_t err;
  ASSERT_TRUE(mongoc_client_command_simple(
      client_.get(), "durable",
      J(R"({"createIndexes": "users", "indexes": [{"key": {"email": 1}, "name": "email_1", "unique": true}]})").get(),
      nullptr, nullptr, &err))
      << err.message;
  auto expected = WriteRound(0);
  ASSERT_EQ(expected.size(), 31u);

  Crash();
  Start();
  EXPECT_EQ(Held(), expected) << "after a crash";
  ExpectUniqueIndexHolds();

  CleanStop();
  EXPECT_TRUE(fs::exists(dir_ / "snapshot.bson"));
  EXPECT_EQ(fs::file_size(dir_ / "journal.bson"), 0u) << "a clean stop folds the journal into the snapshot";
  Start();
  EXPECT_EQ(Held(), expected) << "after a clean stop";

  // Writes after the snapshot live in the journal only.
  expected = WriteRound(1);
  Crash();
  Start();
  EXPECT_EQ(Held(), expected) << "snapshot plus journal";
  ExpectUniqueIndexHolds();
  Crash();

  // A record torn by the crash is dropped; later writes append after the whole ones.
  {
    std::ofstream journal(dir_ / "journal.bson", std::ios::binary | std::ios::app);
    journal.write("\x40\0\0\0\x02torn", 9);
  }
  Start();
  EXPECT_EQ(Held(), expected) << "a torn tail";
  expected = WriteRound(2);
  Crash();
  Start();
  EXPECT_EQ(Held(), expected) << "writes after a torn tail";
}

// Commands of several connections share journal writes. A crash while they
// run keeps every acknowledged write, and each connection's writes in the
// order it made them: its log entries form a gapless run, and its counter
// (set after each entry) names the last entry or the one before.
TEST_F(DurabilityTest, ConcurrentWritesSurviveACrashInOrderOnceAcknowledged) {
  Start();
  constexpr int kConnections = 4;
  constexpr int64_t kStride = 1000000;
  std::atomic<int> ready{0};
  std::vector<int64_t> acked_entries(kConnections, 0), acked_counter(kConnections, -1);
  std::vector<std::thread> writers;
  for (int k = 0; k < kConnections; ++k) {
    writers.emplace_back([&, k] {
      Client client = Connect(port_);
      CollectionPtr log(mongoc_client_get_collection(client.get(), "durable", "log"));
      CollectionPtr counters(mongoc_client_get_collection(client.get(), "durable", "counters"));
      const std::string counter = R"({"_id": "c)" + std::to_string(k) + R"("})";
      bool counted = false;
      for (int64_t i = 0;; ++i) {
        bson_error_t err;
        if (!mongoc_collection_insert_one(log.get(), J(R"({"_id": )" + std::to_string(k * kStride + i) + "}").get(),
                                          nullptr, nullptr, &err))
          break;
        acked_entries[k] = i + 1;
        if (!mongoc_collection_replace_one(counters.get(), J(counter).get(),
                                           J(R"({"n": )" + std::to_string(i) + "}").get(),
                                           J(R"({"upsert": true})").get(), nullptr, &err))
          break;
        acked_counter[k] = i;
        if (i == 200 && !counted) {
          counted = true;
          ++ready;
        }
      }
      if (!counted) ++ready;
    });
  }
  while (ready < kConnections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Crash();  // while the writers run
  for (auto& w : writers) w.join();

  Start();
  std::vector<std::vector<int64_t>> entries(kConnections);
  {
    auto log = Coll("log");
    CursorPtr cur(mongoc_collection_find_with_opts(log.get(), J("{}").get(), J(R"({"sort": {"_id": 1}})").get(),
                                                   nullptr));
    const bson_t* doc;
    while (mongoc_cursor_next(cur.get(), &doc)) {
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init_find(&it, doc, "_id"));
      const int64_t id = bson_iter_as_int64(&it);
      entries.at(static_cast<size_t>(id / kStride)).push_back(id % kStride);
    }
  }
  auto counters = Coll("counters");
  for (int k = 0; k < kConnections; ++k) {
    SCOPED_TRACE("connection " + std::to_string(k));
    const auto& mine = entries[static_cast<size_t>(k)];
    ASSERT_GE(static_cast<int64_t>(mine.size()), acked_entries[k]) << "an acknowledged entry was lost";
    for (size_t i = 0; i < mine.size(); ++i) ASSERT_EQ(mine[i], static_cast<int64_t>(i)) << "a gap";
    CursorPtr cur(mongoc_collection_find_with_opts(
        counters.get(), J(R"({"_id": "c)" + std::to_string(k) + R"("})").get(), nullptr, nullptr));
    const bson_t* doc;
    ASSERT_TRUE(mongoc_cursor_next(cur.get(), &doc));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc, "n"));
    const int64_t n = bson_iter_as_int64(&it);
    EXPECT_GE(n, acked_counter[k]) << "an acknowledged counter was lost";
    EXPECT_TRUE(n == static_cast<int64_t>(mine.size()) - 1 || n == static_cast<int64_t>(mine.size()) - 2)
        << "counter " << n << " after " << mine.size() << " entries";
  }
}

TEST_F(DurabilityTest, ASecondProcessCannotUseTheSameFolder) {
  Start();
  testsvc::ChildProcess second({MONGO_STANDIN_BIN, "--port", std::to_string(testsvc::FreeLoopbackPort()),
                                "--dbpath", dir_.string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (second.Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second.Running()) << "the second process refuses the locked folder and exits";
}

}  // namespace
}  // namespace mongo_standin::testing
