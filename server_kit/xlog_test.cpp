/*
 * Drives the process logger through its public front ends and checks what reaches the console
 * writer, the file cores, the hooks and, in the death tests, standard error. The fixture pins the
 * clock and the zone, so time stamps and rotated file names can be compared literally, and gathers
 * console output in a string. Logger settings belong to the whole process, so the fixture undoes
 * them after each test. The death tests run the fatal and crashing calls in a child process, where
 * ending the process is the expected result.
 */
#include "server_kit/xlog.h"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server_kit/env.h"

namespace xlog {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Logger : public ::testing::Test {
 protected:
  // This writer is unbuffered, so a test can look at console_ right after a log call. It captures
  // the fixture itself and must be replaced before the fixture is destroyed, which TearDown does.
  void SetUp() override {
    testing::SetConsoleWriter([this](std::string_view s) { console_ += s; });
    // 2024-03-10 23:30:15.042 in Shanghai
    testing::SetClock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1710084615042)); });
    testing::SetZone(date::locate_zone("Asia/Shanghai"));
  }
  void TearDown() override {
    // Hooks and writers may hold references to locals of the test body, which are gone by now, so
    // nothing may be logged before they are dropped.
    testing::ResetOptions();
    testing::SetConsoleWriter(nullptr);
    testing::SetClock(nullptr);
    testing::SetZone(nullptr);
    // The development flag is process state too; left set, it would change the level of DErrorF in
    // later tests.
    env::ResetForTest();
    unsetenv("IsDev");
  }
  std::string console_;
};

TEST_F(Logger, ConsoleLineLayout) {
  // The logging call must stay on the very next line, because the expected caller is computed from
  // this one.
  int line = __LINE__ + 1;
  Info("loaded", 3, "rows");
  EXPECT_EQ(console_, fmt::format("2024-03-10 23:30:15.042 +08\tINFO\tserver_kit/xlog_test.cpp:{}\tloaded 3 rows\n", line));

  console_.clear();
  // Fields keeps insertion order, which is why the JSON text can be matched literally with uid
  // before name.
  InfoField("with fields", Fields{{"uid", 7}, {"name", "x"}});
  EXPECT_NE(console_.find("\tINFO\t"), std::string::npos);
  EXPECT_NE(console_.find("\twith fields\t{\"uid\":7,\"name\":\"x\"}\n"), std::string::npos);

  // Error records carry a stack on the following lines.
  console_.clear();
  ErrorF("map (id: {}) not found", 12);
  auto first = console_.substr(0, console_.find('\n'));
  EXPECT_NE(first.find("\tERROR\t"), std::string::npos);
  EXPECT_TRUE(first.ends_with("\tmap (id: 12) not found"));
  // The 1 stands for the newline after the first line; anything beyond it is the stack.
  EXPECT_GT(console_.size(), first.size() + 1);
}

TEST_F(Logger, BufferedConsoleHoldsWholeRecordsUntilAnErrorOrSync) {
  std::vector<std::string> writes;
  testing::SetConsoleWriter([&](std::string_view s) { writes.emplace_back(s); }, true);
  Info("one");
  Debug("two");
  EXPECT_TRUE(writes.empty());
  Error("three");  // goes out at once, after what was held
  // A single write holding all three records shows that the error took the held ones along instead
  // of following them in a write of its own.
  ASSERT_EQ(writes.size(), 1u);
  auto one = writes[0].find("\tone\n"), two = writes[0].find("\ttwo\n"), three = writes[0].find("\tthree\n");
  // Only the last position needs a test against npos: npos is the largest value, so a missing
  // "one" or "two" fails one of the comparisons below.
  ASSERT_NE(three, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_EQ(writes[0].back(), '\n');
  Warn("four");
  EXPECT_EQ(writes.size(), 1u);
  Sync();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[1].ends_with("\tfour\n"));
}

TEST(LoggerTime, ZoneOffsetIsZForUtcElseSignedHours) {
  // This is 15:30:15.042 UTC. New York went from -05 to -04 at 07:00 UTC that day, so 11:30 is
  // right and 10:30 would be the old offset.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1710084615042));
  struct Case {
    const char* zone;
    const char* want;
  } cases[] = {
      {"UTC", "2024-03-10 15:30:15.042 Z"},
      {"Asia/Shanghai", "2024-03-10 23:30:15.042 +08"},
      {"America/New_York", "2024-03-10 11:30:15.042 -04"},  // DST began that morning
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(t, date::locate_zone(c.zone)), c.want) << c.zone;
  // The date is kept per second: the next millisecond and the next second.
  EXPECT_EQ(FormatTime(t + std::chrono::milliseconds(1), date::locate_zone("UTC")), "2024-03-10 15:30:15.043 Z");
  // 42 + 958 = 1000 ms carries into second 16, so the date text kept for second 15 must not be
  // used again.
  EXPECT_EQ(FormatTime(t + std::chrono::milliseconds(958), date::locate_zone("UTC")), "2024-03-10 15:30:16.000 Z");
}

// The same call is made twice with the flag flipped in between, so the level has to be chosen per
// call and not once at startup.
TEST_F(Logger, DErrorFFollowsTheDevelopmentFlag) {
  env::SetIsDev(true);
  DErrorF("x {}", 1);
  EXPECT_NE(console_.find("\tERROR\t"), std::string::npos);
  console_.clear();
  env::SetIsDev(false);
  DErrorF("x {}", 1);
  EXPECT_NE(console_.find("\tWARN\t"), std::string::npos);
}

TEST_F(Logger, FileCoresHooksAndRotation) {
  // The process id keeps parallel runs apart. The directory is only removed here, never created,
  // so the file cores have to make it themselves; its mode is checked at the end.
  fs::path dir = fs::temp_directory_path() / fmt::format("xlog_test_{}", getpid());
  fs::remove_all(dir);
  std::vector<std::pair<Level, std::string>> hooked;
  // LogOption{0, 1} sets only the size limit, 1 MB; age and count keep their defaults.
  SetOptions({AddCore(NewFileCoreWithOption((dir / "plain.log").string(), false, Level::Info, LogOption{0, 1})),
              AddCore(NewBufferedFileCore((dir / "buffered.log").string(), true, 19264, std::chrono::seconds(3),
                                          Level::Debug)),
              AddHook([&](const Entry& e) {
                // Entry carries only a view of the message, so the hook copies the text to keep
                // it.
                if (e.level >= Level::Error) hooked.emplace_back(e.level, std::string(e.message));
              })});
  Debug("below the plain core");
  Info("first");
  Warn("second");
  Error("third");
  std::string plain = ReadAll(dir / "plain.log");
  // The first console line is the debug record that the plain core filters out. Cutting it off
  // leaves exactly what both cores accepted, the error's stack included.
  EXPECT_EQ(plain, console_.substr(console_.find('\n') + 1));  // one encoding for both cores
  EXPECT_EQ(plain.find("below the plain core"), std::string::npos);
  EXPECT_NE(plain.find("\tINFO\t"), std::string::npos);
  EXPECT_NE(plain.find("\tthird\n"), std::string::npos);
  EXPECT_EQ(hooked, (std::vector<std::pair<Level, std::string>>{{Level::Error, "third"}}));

  // Unlike the buffered console, this core does not write out its buffer on an error record.
  EXPECT_EQ(ReadAll(dir / "buffered.log"), "");  // still in the buffer
  Sync();
  std::string buffered = ReadAll(dir / "buffered.log");
  EXPECT_NE(buffered.find("{\"level\":\"debug\",\"ts\":\"2024-03-10 23:30:15.042 +08\",\"caller\":\"server_kit/"
                          "xlog_test.cpp:"),
            std::string::npos);

  // 1 MB limit: the next big record rotates to a name with the local time.
  std::string big(600 * 1024, 'x');
  // The first record brings the file to about 600 KB; the second would take it to about 1200 KB,
  // so the file is rotated before it is written.
  Info("big", big);
  Info("big", big);
  EXPECT_TRUE(fs::exists(dir / "plain-2024-03-10T23-30-15.042.log"));
  struct stat st;
  ASSERT_EQ(stat((dir / "plain.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // not group or world writable
  fs::remove_all(dir);
}

// Rotation by size keeps the newest rotated files up to the count, also when
// rotations fall in one millisecond, and leaves other files alone.
TEST_F(Logger, RotationKeepsAtMostTheFileCount) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("xlog_count_{}", getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Near misses on purpose: two share the "plain-" prefix and one even has a date, but none has
  // the full time stamp of a rotated file.
  const fs::path strangers[] = {dir / "plain-notes.log", dir / "other.log", dir / "plain-2024-03-10.log"};
  for (const auto& f : strangers) std::ofstream(f) << "not a rotated file";
  // The clock function shares ownership of the counter, so it stays valid after the test body ends
  // and until TearDown replaces it.
  auto ms = std::make_shared<std::atomic<int64_t>>(1710084615042);
  testing::SetClock([ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load())); });
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "direct");
    const LogOption opt{0, 1, 3};
    SetOptions({AddCore(buffered ? NewBufferedFileCoreWithOption((dir / "plain.log").string(), false, 19264,
                                                                 std::chrono::seconds(3), Level::Info, opt)
                                 : NewFileCoreWithOption((dir / "plain.log").string(), false, Level::Info, opt))});
    const std::string big(600 * 1024, 'x');
    for (int i = 0; i < 12; ++i) {
      // Rotations at one and the same time would ask for the same file name, so they must be told
      // apart without losing a record or the order of age.
      if (i >= 6) *ms += 1000;  // the first six rotate within one millisecond
      // Two records never fit under 1 MB, so each file holds one. Twelve records mean eleven
      // rotations: record-11 stays in plain.log and the newest three rotated files hold 08, 09 and
      // 10.
      Info(fmt::format("record-{:02}", i), big);
    }
    Sync();
    std::vector<std::string> rotated;
    uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      total += e.file_size();
      if (name != "plain.log" && name.starts_with("plain-2024-03-10T")) rotated.push_back(ReadAll(e.path()));
    }
    ASSERT_EQ(rotated.size(), 3u);
    // Directory order is arbitrary. Each content starts with its time stamp, and the clock moved
    // on before each of these records, so sorting the contents puts them in order of writing.
    std::sort(rotated.begin(), rotated.end());
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(rotated[i].find(fmt::format("record-{:02}", 8 + i)), std::string::npos) << "the newest are kept";
    }
    EXPECT_NE(ReadAll(dir / "plain.log").find("record-11"), std::string::npos);
    EXPECT_LE(total, 4u * (1024 * 1024 + 4096)) << "size x (count + 1), and the strangers";
    for (const auto& f : strangers) EXPECT_TRUE(fs::exists(f)) << f;
    // The file core is dropped before its files are deleted, so the buffered pass starts with the
    // strangers alone.
    testing::ResetOptions();
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("plain-2024-03-10T") || e.path().filename() == "plain.log") {
        fs::remove(e.path());
      }
    }
  }
  fs::remove_all(dir);
}

TEST(LoggerDeath, FatalFlushesRunsTheHookAndExits1) {
  // The options are set inside the child process and leave this one untouched. The hook prints to
  // standard error because that is the output the pattern is matched against.
  EXPECT_EXIT(
      {
        SetOptions({WithFatalHook(NewCustomFatalHook([] { std::fputs("hook ran\n", stderr); }))});
        FatalF("cannot start: {}", "port in use");
      },
      ::testing::ExitedWithCode(1), "hook ran");
}

// The console holds records for up to 100 ms; a crash writes them out
// before the process ends.
TEST(LoggerDeath, ACrashWritesWhatTheConsoleHeld) {
  // This style starts the test binary afresh for the child, so the logger there has its own
  // threads; a bare fork would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*crash)();
  };
  // The exception is thrown in a separate thread because leaving a thread function ends in
  // std::terminate, whereas GoogleTest would catch one thrown in the statement itself.
  const Case cases[] = {
      {"abort", [] { std::abort(); }},
      {"an exception nobody catches", [] { std::thread([] { throw std::runtime_error("lost"); }).join(); }},
      {"SIGSEGV", [] { std::raise(SIGSEGV); }},
  };
  for (const Case& c : cases) {
    // Dying is not enough to pass: the info record, which does not go out at once by itself, must
    // also appear in the child's output.
    EXPECT_DEATH(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the console goes where a death test looks
          Info("last words before", c.what);
          c.crash();
        },
        std::string("last words before ") + c.what)
        << c.what;
  }
}

}  // namespace
}  // namespace xlog
