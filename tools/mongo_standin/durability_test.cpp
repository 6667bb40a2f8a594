// The program with --dbpath keeps every acknowledged write across crashes
// (SIGKILL), clean stops and failed journal writes, and finds damaged files.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_services.h"
#include "tools/mongo_standin/standin_fixture.h"

namespace mongo_standin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the real program as a child process on a temporary folder, writes through libmongoc, ends
// the process by a kill or a clean stop, and compares what it serves after the next start with
// what it served before. Start launches the program and waits for a ping, and Crash or CleanStop
// must come before the next Start because a running process keeps the folder locked. The tests
// share the folder, the log, the child process and one client. Some edit the journal or snapshot
// bytes directly, which they do while the program is down.
class DurabilityTest : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time out of each other's
  // folders. The log sits beside the folder, so clearing the folder in the middle of a test leaves
  // the log alone.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("standin-durability-" + std::to_string(::getpid()));
    log_ = dir_.string() + ".log";
    fs::remove_all(dir_);
  }
  // The process is stopped before its folder is removed, so it can't write into a folder that is
  // being deleted.
  void TearDown() override {
    client_.reset();
    process_.Stop();
    fs::remove_all(dir_);
    fs::remove(log_);
  }

  // Returns without waiting for the program to listen. Start then waits for a ping, while
  // StartRefused waits for an exit. Each launch takes a new port, so callers must connect with
  // port_ as it is afterwards.
  void Launch() {
    port_ = testsvc::FreeLoopbackPort();
    process_ = testsvc::ChildProcess({MONGO_STANDIN_BIN, "--bind", "127.0.0.1", "--port",
                                      std::to_string(port_), "--dbpath", dir_.string()},
                                     log_);
  }
  // Launches and then pings until the program answers, for up to 20 seconds. A failed ASSERT here
  // returns from Start alone, so the calling test goes on and fails at its next steps.
  void Start() {
    Launch();
    client_ = Connect(port_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bson_error_t err;
    // The J(...) temporary lives until the end of the full expression, so its raw pointer stays
    // valid for the whole call. The other calls in this file count on the same.
    while (!mongoc_client_command_simple(client_.get(), "admin", J(R"({"ping": 1})").get(), nullptr,
                                         nullptr, &err)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stand-in did not start: " << err.message;
      ASSERT_TRUE(process_.Running()) << "the stand-in exited";
      // Each retry uses a new client on the same port, so no state of the failed connection
      // carries over.
      client_ = Connect(port_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // SIGKILL can't be caught, so the program gets no chance to flush or fold its journal. The
  // system itself keeps running, so bytes already handed to it by a write survive; this tests a
  // process crash and not a power loss.
  void Crash() {
    client_.reset();
    ::kill(process_.pid(), SIGKILL);
    process_.Stop();
  }
  // The exit status must be 0, so a program that fails while shutting down fails the test even
  // when its data is intact.
  void CleanStop() {
    client_.reset();
    EXPECT_EQ(process_.Stop(10000), 0);
  }
  // Starts the program on a folder it must refuse; returns what it logged.
  std::string StartRefused() {
    Launch();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // If the deadline passes, status stays 0, which reads as a normal exit with code 0 and fails
    // the check for code 1 below. A death by signal fails WIFEXITED, so a crash doesn't count as a
    // refusal.
    int status = 0;
    while (::waitpid(process_.pid(), &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << "the stand-in started on a damaged folder";
    process_.Stop();
    return Log();
  }
  std::string Log() const { return ReadAll(log_); }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program is started on it.
  static void WriteAll(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // The running program's largest file size; writes past it fail (EFBIG).
  void LimitFileSize(rlim_t bytes) {
    // Just the soft limit changes. The hard limit stays unlimited, so a later call can raise the
    // soft one again. By default a write past the limit also brings SIGXFSZ, which ends a process,
    // so the tests need the program to survive that signal.
    const rlimit limit{bytes, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(process_.pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
  }
  // True means the server acknowledged the write. On false, err holds the reason.
  bool InsertOne(const char* coll, const std::string& doc, bson_error_t* err) {
    return mongoc_collection_insert_one(Coll(coll).get(), J(doc).get(), nullptr, nullptr, err);
  }
  // The three flags are remove, upsert and return-new: false, true, true. The first call therefore
  // creates the counter with Seq 1, and each later one adds 1.
  bool Increment(bson_error_t* err) {
    return mongoc_collection_find_and_modify(Coll("counters").get(), J(R"({"_id": "seq"})").get(),
                                             nullptr, J(R"({"$inc": {"Seq": 1}})").get(), nullptr,
                                             false, true, true, nullptr, err);
  }

  CollectionPtr Coll(const char* name) {
    return CollectionPtr(mongoc_client_get_collection(client_.get(), "durable", name));
  }
  // Sorting by _id makes two results comparable whatever order the program stores documents in,
  // which may differ after a replay. A cursor error isn't reported here and shows up as missing
  // documents in the comparison.
  std::vector<std::string> All(const char* name) {
    auto c = Coll(name);
    CursorPtr cur(mongoc_collection_find_with_opts(c.get(), J("{}").get(), J(R"({"sort": {"_id": 1}})").get(), nullptr));
    std::vector<std::string> out;
    // The cursor owns doc and may reuse it at the next step, so each document is turned into text
    // at once.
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
    // The filter has no lower bound, so later rounds also change documents of earlier ones. Round
    // 1 updates every _id below 110, which gives ids 0 to 9 an n of 2 and makes replay handle
    // updates to documents held in the snapshot.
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
  // Users come first and counters last, so back() is the "seq" counter when that is the highest
  // counter _id. The order matches what WriteRound returns, so the two can be compared directly.
  std::vector<std::string> Held() {
    auto out = All("users");
    for (auto& d : All("counters")) out.push_back(d);
    return out;
  }
  // Needs a stored document with email "u1". The _id of -1 is unused, so a duplicate-key error
  // (11000) can come from the email index alone. The refused insert adds nothing, so later
  // comparisons still hold.
  void ExpectUniqueIndexHolds() {
    auto users = Coll("users");
    bson_error_t err;
    EXPECT_FALSE(mongoc_collection_insert_one(users.get(), J(R"({"_id": -1, "email": "u1"})").get(), nullptr,
                                              nullptr, &err));
    EXPECT_EQ(err.code, 11000u) << "the unique index survives: " << err.message;
  }

  fs::path dir_;
  fs::path log_;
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
  // 40 inserted minus 10 deleted is 30 users, plus the one counter. This guards against comparing
  // two empty results later.
  ASSERT_EQ(expected.size(), 31u);

  // No clean stop has happened yet, so the writes of round 0 have to come back from the journal.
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
    // The prefix announces 64 bytes (0x40) but 9 follow: four of length, one type byte and "torn".
    // The length is passed explicitly because the text holds zero bytes. The block closes the
    // stream, so the bytes are on file before Start reads it.
    std::ofstream journal(dir_ / "journal.bson", std::ios::binary | std::ios::app);
    journal.write("\x40\0\0\0\x02torn", 9);
  }
  Start();
  EXPECT_EQ(Held(), expected) << "a torn tail";
  // If the torn bytes stayed in the file, these records would land behind them and the next start
  // couldn't read them. The second restart checks that.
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
  // Each connection gets its own range of ids: entry 5 of connection 2 is 2000005. Dividing by the
  // stride gives the connection back, and the remainder gives the entry.
  constexpr int64_t kStride = 1000000;
  std::atomic<int> ready{0};
  // Each thread writes its own elements only, and the main thread reads them after join, so they
  // need no lock. A counter of -1 means that none was acknowledged yet.
  std::vector<int64_t> acked_entries(kConnections, 0), acked_counter(kConnections, -1);
  std::vector<std::thread> writers;
  for (int k = 0; k < kConnections; ++k) {
    writers.emplace_back([&, k] {
      Client client = Connect(port_);
      CollectionPtr log(mongoc_client_get_collection(client.get(), "durable", "log"));
      CollectionPtr counters(mongoc_client_get_collection(client.get(), "durable", "counters"));
      const std::string counter = R"({"_id": "c)" + std::to_string(k) + R"("})";
      bool counted = false;
      // There is no upper bound: the loop ends when the crash makes a write fail.
      for (int64_t i = 0;; ++i) {
        bson_error_t err;
        if (!mongoc_collection_insert_one(log.get(), J(R"({"_id": )" + std::to_string(k * kStride + i) + "}").get(),
                                          nullptr, nullptr, &err))
          break;
        // Recorded after the acknowledgement, so these are lower bounds. A write may reach the
        // journal and lose its reply to the crash, which is why more may be found later.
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
      // A writer that fails early still reports, or the main thread would wait for it forever.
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
      // Ids arrive in ascending order, so each connection's entries do too, and the gap check can
      // compare them with their index. at() throws if an id lies outside the ranges.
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
    // Entry i is written before the counter is set to i. With 300 entries found, the last is 299:
    // the counter is 299 if its write was kept as well, or 298 if the crash fell between the two.
    EXPECT_TRUE(n == static_cast<int64_t>(mine.size()) - 1 || n == static_cast<int64_t>(mine.size()) - 2)
        << "counter " << n << " after " << mine.size() << " entries";
  }
}

// A journal write that fails part way (past a file-size limit) changes
// nothing, in memory or on disk: the refused writes are neither shown nor
// kept, and what is acknowledged once writes succeed again survives a crash
// or a clean stop.
TEST_F(DurabilityTest, AFailedJournalWriteIsUndoneAndLaterWritesSurvive) {
  // Both ways of ending are tried, because a crash leaves the records to be replayed from the
  // journal while a clean stop folds them into the snapshot. Each pass starts on an empty folder.
  for (const bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "then a crash" : "then a clean stop");
    fs::remove_all(dir_);
    Start();
    bson_error_t err;
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(InsertOne("users", R"({"_id": )" + std::to_string(i) + "}", &err)) << err.message;
    ASSERT_TRUE(Increment(&err)) << err.message;
    const auto before = Held();

    // Room for a part of the next record only.
    LimitFileSize(fs::file_size(dir_ / "journal.bson") + 10);
    EXPECT_FALSE(InsertOne(
        "users", R"({"_id": "refused", "pad": ")" + std::string(1000, 'x') + R"("})", &err));
    EXPECT_THAT(err.message, HasSubstr("journal write failed"));
    // Its record needs more than the 10 bytes of room too, so it fails even once the partial
    // record before it has been removed.
    EXPECT_FALSE(Increment(&err)) << "refused as well";
    EXPECT_EQ(Held(), before) << "refused writes are not shown";

    LimitFileSize(RLIM_INFINITY);
    // Any bytes left by the failed write would now sit in front of these records and damage the
    // journal for the next start.
    for (int i = 5; i < 10; ++i)
      ASSERT_TRUE(InsertOne("users", R"({"_id": )" + std::to_string(i) + "}", &err)) << err.message;
    ASSERT_TRUE(Increment(&err)) << err.message;
    const auto expected = Held();
    ASSERT_EQ(expected.size(), before.size() + 5);
    // Two increments were acknowledged and one refused. A Seq of 3 would mean that the refused one
    // had been kept in memory.
    EXPECT_THAT(expected.back(), HasSubstr(R"("Seq" : 2)"));

    if (crash) {
      Crash();
    } else {
      CleanStop();
    }
    Start();
    EXPECT_EQ(Held(), expected);
    CleanStop();
  }
}

// Connections writing at once while the journal starts failing: every write
// is either acknowledged and kept or refused and gone, also those whose
// records waited behind the write that failed.
TEST_F(DurabilityTest, WritesAroundAFailedJournalWriteAreKeptOrGone) {
  Start();
  constexpr int kConnections = 4;
  constexpr int kAcknowledgedBefore = 50, kAcknowledgedAfter = 50;
  constexpr int64_t kStride = 1000000;
  std::atomic<int> ready{0}, refused{0};
  std::atomic<bool> lifted{false};
  std::vector<std::vector<int64_t>> acknowledged(kConnections);
  std::vector<std::thread> writers;
  for (int k = 0; k < kConnections; ++k) {
    writers.emplace_back([&, k] {
      Client client = Connect(port_);
      CollectionPtr log(mongoc_client_get_collection(client.get(), "durable", "log"));
      int after_lift = 0;
      for (int64_t i = 0; after_lift < kAcknowledgedAfter; ++i) {
        // Read before the insert, so an insert that began under the limit doesn't count towards
        // the 50 wanted after it, even if it is acknowledged later.
        const bool was_lifted = lifted;
        // An id is never tried again after a refusal. A refused write that was kept therefore
        // shows up as an extra id instead of being hidden by a successful retry.
        const int64_t id = k * kStride + i;
        bson_error_t err;
        if (mongoc_collection_insert_one(log.get(),
                                         J(R"({"_id": )" + std::to_string(id) + "}").get(), nullptr,
                                         nullptr, &err)) {
          acknowledged[k].push_back(id);
          // The list only grows, so it has exactly this size once and each writer reports once.
          if (acknowledged[k].size() == kAcknowledgedBefore) ++ready;
          if (was_lifted) ++after_lift;
        } else {
          ++refused;
        }
      }
    });
  }
  while (ready < kConnections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The writers go on while the size is read, so the journal may already be longer than the limit
  // when it is set. Writes fail in that case as well.
  LimitFileSize(fs::file_size(dir_ / "journal.bson") + 10);
  while (refused < 2 * kConnections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LimitFileSize(RLIM_INFINITY);
  lifted = true;
  for (auto& w : writers) w.join();

  std::vector<int64_t> expected;
  for (const auto& mine : acknowledged) expected.insert(expected.end(), mine.begin(), mine.end());
  std::sort(expected.begin(), expected.end());
  // Coll uses client_ at the time of the call, so the same lambda works before the crash and on
  // the new client after it. The first call checks what is in memory, the second what was on disk.
  auto held = [&] {
    std::vector<int64_t> ids;
    auto log = Coll("log");
    CursorPtr cur(mongoc_collection_find_with_opts(log.get(), J("{}").get(),
                                                   J(R"({"sort": {"_id": 1}})").get(), nullptr));
    const bson_t* doc;
    bson_iter_t it;
    while (mongoc_cursor_next(cur.get(), &doc))
      if (bson_iter_init_find(&it, doc, "_id")) ids.push_back(bson_iter_as_int64(&it));
    return ids;
  };
  EXPECT_EQ(held(), expected) << "before the restart";
  Crash();
  Start();
  EXPECT_EQ(held(), expected) << "after a crash";
}

// Where each record of a file starts, by the length prefixes.
std::vector<size_t> RecordStarts(const std::string& data) {
  // Applied to undamaged files, where each prefix counts its whole record including itself.
  // Lengths of 50 and 70 give the starts 0 and 50, and RecordHolding then returns 50 for byte 60.
  std::vector<size_t> starts;
  for (size_t off = 0; off + 4 <= data.size();) {
    starts.push_back(off);
    uint32_t len = 0;
    std::memcpy(&len, data.data() + off, 4);
    off += len;
  }
  return starts;
}
// The start of the record holding byte pos.
size_t RecordHolding(const std::string& data, size_t pos) {
  size_t start = 0;
  for (size_t s : RecordStarts(data))
    if (s <= pos) start = s;
  return start;
}

// A torn last journal record is dropped with a warning; any other damage
// stops the start, naming the file and the offset of the damaged record,
// and leaves both files as they were.
TEST_F(DurabilityTest, DamagedFilesAreFound) {
  Start();
  bson_error_t err;
  ASSERT_TRUE(mongoc_client_command_simple(
      client_.get(), "durable",
      J(R"({"createIndexes": "users", "indexes": [{"key": {"email": 1}, "name": "email_1", "unique": true}]})")
          .get(),
      nullptr, nullptr, &err))
      << err.message;
  WriteRound(0);
  CleanStop();  // round 0 in the snapshot
  Start();
  const auto without_last = WriteRound(1);
  ASSERT_TRUE(InsertOne("users", R"({"_id": "last"})", &err)) << err.message;
  // A clean stop would empty the journal, so the process is killed to keep these records there.
  Crash();  // round 1 and "last" in the journal
  const std::string snapshot = ReadAll(dir_ / "snapshot.bson");
  const std::string journal = ReadAll(dir_ / "journal.bson");
  const std::vector<size_t> records = RecordStarts(journal);
  ASSERT_GT(records.size(), 20u);
  const size_t middle = records[records.size() / 2];
  const size_t digit = journal.find("u105");  // an email inside a record
  ASSERT_NE(digit, std::string::npos);
  const size_t snapshot_middle = snapshot.size() / 2;
  const size_t snapshot_end_record = RecordStarts(snapshot).back();

  constexpr bool kStarts = true, kRefused = false;
  // The type byte follows the four length bytes, hence middle + 4. At middle + 2 the mask flips
  // the bit worth 65536 in the length. The mask 0x03 turns the '5' of "u105" into '6', which
  // leaves a well-formed document. Cutting the snapshot at its last record leaves whole records
  // only, so the missing end itself has to be noticed.
  const struct {
    const char* what;
    const std::string& original;
    size_t at;
    uint8_t flip;   // the byte at `at` changes by this mask; 0 cuts the file there
    bool starts;    // with the last record dropped
    size_t offset;  // named when refused
  } cases[] = {
      {"torn last record", journal, journal.size() - 5, 0, kStarts, 0},
      {"changed byte in the last record", journal, records.back() + 9, 0x01, kStarts, 0},
      {"changed type byte of a middle record", journal, middle + 4, 0x02, kRefused, middle},
      {"changed length of a middle record", journal, middle + 2, 0x01, kRefused, middle},
      {"changed digit inside a record", journal, digit + 3, 0x03, kRefused,
       RecordHolding(journal, digit)},
      {"changed byte in the snapshot", snapshot, snapshot_middle, 0x20, kRefused,
       RecordHolding(snapshot, snapshot_middle)},
      {"snapshot cut short at a record", snapshot, snapshot_end_record, 0, kRefused,
       snapshot_end_record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // original is a reference to one of the two strings, so comparing addresses tells which file
    // the case damages.
    const bool in_snapshot = &c.original == &snapshot;
    std::string damaged = c.original;
    if (c.flip)
      damaged[c.at] = static_cast<char>(damaged[c.at] ^ c.flip);
    else
      damaged.resize(c.at);
    // Both files are written anew, so nothing from the previous case carries over.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteAll(dir_ / "snapshot.bson", in_snapshot ? damaged : snapshot);
    WriteAll(dir_ / "journal.bson", in_snapshot ? journal : damaged);
    if (c.starts) {
      Start();
      EXPECT_EQ(Held(), without_last);
      EXPECT_THAT(Log(), HasSubstr("dropping"));
      CleanStop();
    } else {
      const fs::path file = dir_ / (in_snapshot ? "snapshot.bson" : "journal.bson");
      EXPECT_THAT(StartRefused(),
                  HasSubstr(file.string() + " is damaged at offset " + std::to_string(c.offset)));
      EXPECT_EQ(ReadAll(dir_ / "snapshot.bson"), in_snapshot ? damaged : snapshot)
          << "left as it was";
      EXPECT_EQ(ReadAll(dir_ / "journal.bson"), in_snapshot ? journal : damaged)
          << "left as it was";
    }
  }
}

// A journal holding a single record, with one byte of it changed, is never
// replayed as a journal written before the checksums: the folder's snapshot
// says the journal is checksummed, so the record is dropped as a torn one is.
// A new folder gets its snapshot at its first start for the same reason.
TEST_F(DurabilityTest, AOneRecordJournalWithAChangedByteIsDropped) {
  Start();
  EXPECT_TRUE(fs::exists(dir_ / "snapshot.bson")) << "a new folder is marked by its snapshot";
  bson_error_t err;
  ASSERT_TRUE(InsertOne("users", R"({"_id": "kept", "balance": "balance-1"})", &err)) << err.message;
  // The clean stop moves "kept" into the snapshot and empties the journal, so the next insert is
  // the journal's single record.
  CleanStop();
  Start();
  const auto before = Held();
  ASSERT_TRUE(InsertOne("users", R"({"_id": "alice", "balance": "balance-1234567"})", &err))
      << err.message;
  Crash();
  std::string journal = ReadAll(dir_ / "journal.bson");
  ASSERT_EQ(RecordStarts(journal).size(), 1u);
  const size_t digit = journal.find("balance-1234567");
  ASSERT_NE(digit, std::string::npos);
  // "balance-" has 8 characters, so this index is the '1'. The length and the structure stay the
  // same.
  journal[digit + 8] = '9';  // "balance-9234567": still a well-formed document
  WriteAll(dir_ / "journal.bson", journal);
  Start();
  EXPECT_EQ(Held(), before) << "the changed record is not replayed";
  EXPECT_THAT(Log(), HasSubstr("dropping"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("rewrote the data")));
}

// A folder written before the records carried checksums is read (a torn
// journal tail dropped as ever) and rewritten with them at the start.
TEST_F(DurabilityTest, AFolderWithoutChecksumsIsReadAndRewritten) {
  fs::create_directories(dir_);
  // BSON contains zero bytes, so the string is built from pointer and length.
  auto plain = [](const std::string& json) {
    Bson b = J(json);
    return std::string(reinterpret_cast<const char*>(bson_get_data(b.get())), b->len);
  };
  // The header gives sequence 2 and format 1. The journal below starts at sequence 2, which must
  // be skipped: applying it would add _id 9. Sequences 3 and 4 are newer and apply, and the last 6
  // bytes are a torn record announcing 64.
  WriteAll(
      dir_ / "snapshot.bson",
      plain(R"({"s": {"$numberLong": "2"}, "v": 1})") +
          plain(R"({"o": "c", "db": "durable", "c": "users"})") +
          plain(
              R"({"o": "i", "db": "durable", "c": "users", "spec": {"v": 2, "key": {"email": 1}, "name": "email_1", "unique": true}})") +
          plain(R"({"o": "p", "db": "durable", "c": "users", "d": {"_id": 1, "email": "u1"}})"));
  WriteAll(
      dir_ / "journal.bson",
      plain(
          R"({"s": {"$numberLong": "2"}, "o": "p", "db": "durable", "c": "users", "d": {"_id": 9}})") +
          plain(
              R"({"s": {"$numberLong": "3"}, "o": "p", "db": "durable", "c": "users", "d": {"_id": 2, "email": "u2"}})") +
          plain(
              R"({"s": {"$numberLong": "4"}, "o": "p", "db": "durable", "c": "counters", "d": {"_id": "seq", "Seq": 7}})") +
          std::string("\x40\0\0\0\x12s", 6));
  const std::vector<std::string> expected = {Canon(R"({"_id": 1, "email": "u1"})"),
                                             Canon(R"({"_id": 2, "email": "u2"})"),
                                             Canon(R"({"_id": "seq", "Seq": 7})")};
  Start();
  EXPECT_EQ(Held(), expected) << "the record of sequence 2 is in the snapshot already";
  ExpectUniqueIndexHolds();
  EXPECT_EQ(fs::file_size(dir_ / "journal.bson"), 0u)
      << "the journal is folded into a new snapshot";
  const std::string snapshot = ReadAll(dir_ / "snapshot.bson");
  bson_t header;
  uint32_t header_len = 0;
  std::memcpy(&header_len, snapshot.data(), 4);
  // bson_init_static reads the bytes in place without copying, so snapshot must outlive header.
  ASSERT_TRUE(
      bson_init_static(&header, reinterpret_cast<const uint8_t*>(snapshot.data()), header_len));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, &header, "v"));
  EXPECT_EQ(bson_iter_as_int64(&it), 2) << "the snapshot is rewritten in the new format";

  bson_error_t err;
  ASSERT_TRUE(Increment(&err)) << err.message;
  Crash();
  Start();
  // Seq was 7 in the old journal, so 8 shows that the old value was carried over and the new
  // record replayed on top of it.
  EXPECT_THAT(Held().back(), HasSubstr(R"("Seq" : 8)")) << "new records after the rewrite";
}

// The second process gets a port of its own, so the folder is what the two have in common. The
// first one must still be running for the check to mean anything.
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
