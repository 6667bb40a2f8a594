// Outside services for tests: a real redis-server (with a password), a real
// nats-server (token auth) and the MongoDB stand-in, each started on a free
// loopback port the first time a test asks for it and stopped when the test
// process ends (also when it dies: the children get SIGKILL with their parent).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsvc {

struct RedisInfo {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string password;
  std::string Address() const { return host + ":" + std::to_string(port); }
};

struct NatsInfo {
  int port = 0;
  std::string token;
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port); }
};

struct MongoInfo {
  int port = 0;
  // mongodb://127.0.0.1:<port> without a database.
  std::string Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port); }
};

// Start on first use; fail the calling test (fatal) when a service cannot start.
const RedisInfo& Redis();
const NatsInfo& Nats();
const MongoInfo& Mongo();
bool MongoAvailable();

// A port nothing listens on right now.
int FreeLoopbackPort();

// A database name unique to the running test (and to the process).
std::string UniqueDbName();

// A child process killed with its parent; Stop() sends SIGTERM, then SIGKILL.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(std::vector<std::string> argv, const std::string& log_path = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool Running() const;
  // Returns the exit status, or -1 when it had to be killed.
  int Stop(int grace_ms = 3000);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// A nats-server of the test's own, on a free port, that the test stops and
// starts again on the same port: a program cut off from the bus and back.
class OwnNats {
 public:
  OwnNats();  // started (fatal to the test when it cannot start)
  const NatsInfo& info() const { return info_; }
  void Stop();
  void Start();

 private:
  NatsInfo info_;
  ChildProcess proc_;
};

// Fixtures giving each test a clean store.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override;  // FLUSHALL on every database
  const RedisInfo& redis() const { return testsvc::Redis(); }
};

class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override;  // picks db_name_, unique to this test
  const MongoInfo& mongo() const { return testsvc::Mongo(); }
  std::string db_name_;
};

}  // namespace testsvc
