#include "tests/support/test_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <mongoc/mongoc.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

namespace testsvc {
namespace {

using Clock = std::chrono::steady_clock;

std::string RandomToken(size_t n) {
  static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  // The array holds 36 characters and a closing NUL; subtracting one keeps the index within 0 to
  // 35, so the NUL is never picked.
  for (size_t i = 0; i < n; ++i) s.push_back(kAlpha[rd() % (sizeof(kAlpha) - 1)]);
  return s;
}

const std::filesystem::path& WorkDir() {
  static const std::filesystem::path dir = [] {
    auto p = std::filesystem::temp_directory_path() /
             ("xk-test-" + std::to_string(::getpid()) + "-" + RandomToken(6));
    std::filesystem::create_directories(p);
    return p;
  }();
  return dir;
}

// The limit is checked only between probes, so a slow probe can run past it. The last call catches
// a service that became ready during the final sleep.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

bool RedisAnswers(const RedisInfo& info, bool flush) {
  timeval tv{1, 0};
  std::unique_ptr<redisContext, decltype(&redisFree)> c(
      redisConnectWithTimeout(info.host.c_str(), info.port, tv), &redisFree);
  if (!c || c->err) return false;
  // Arguments go with explicit lengths, so hiredis does no format parsing on them. A null reply
  // (broken connection) and an error reply (a refused password, for example) both count as
  // failure.
  auto command = [&](std::vector<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
    bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r) freeReplyObject(r);
    return ok;
  };
  // AUTH has to come first, because a server started with --requirepass refuses the other commands
  // until then.
  if (!command({"AUTH", info.password})) return false;
  if (!command({"PING"})) return false;
  return !flush || command({"FLUSHALL"});
}

bool NatsAnswers(const NatsInfo& info) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return false;
  natsOptions_SetURL(opts, info.Url().c_str());
  natsOptions_SetToken(opts, info.token.c_str());
  natsOptions_SetTimeout(opts, 1000);
  natsOptions_SetAllowReconnect(opts, false);
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts);
  // The flush waits for the server's reply, so success means that it is serving this connection.
  if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, 1000);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  return s == NATS_OK;
}

// The only caller is compiled in when XK_MONGO_STANDIN is defined; without the attribute other
// builds would warn.
[[maybe_unused]] bool MongoAnswers(const MongoInfo& info) {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    std::atexit(mongoc_cleanup);
  });
  // One-second limits keep a single probe short, so that the caller's ten-second wait has room for
  // several.
  std::string uri = info.Uri() + "/?serverSelectionTimeoutMS=1000&connectTimeoutMS=1000";
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  if (!u) return false;
  mongoc_client_t* client = mongoc_client_new_from_uri(u);
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT32(&cmd, "ping", 1);
  bool ok = client && mongoc_client_command_simple(client, "admin", &cmd, nullptr, nullptr, &err);
  bson_destroy(&cmd);
  if (client) mongoc_client_destroy(client);
  mongoc_uri_destroy(u);
  return ok;
}

// mu guards all the other members. An info is set only after its server has answered, and the
// process behind it is then already in children.
struct Services {
  std::mutex mu;
  std::optional<RedisInfo> redis;
  std::optional<NatsInfo> nats;
  std::optional<MongoInfo> mongo;
  std::vector<ChildProcess> children;
  ~Services() {
    for (auto it = children.rbegin(); it != children.rend(); ++it) it->Stop(2000);
    std::error_code ec;
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(WorkDir(), ec);
  }
};

Services& S() {
  static Services s;
  return s;
}

// Being noreturn lets functions that return a reference or a port end with this call.
[[noreturn]] void Fail(const std::string& what) {
  // Thrown out of a test body, gtest reports it as a failure of that test.
  throw std::runtime_error(what);
}

// Binds a loopback socket to `port` (0: any) and returns the port bound, or 0.
int TryBindLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(addr);
  // With port 0 the kernel chooses at bind, and getsockname writes its choice back into addr.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

// The first port of the kernel's range for outgoing connections.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // This value stands when the file cannot be opened, since the extraction then leaves low
  // unchanged.
  int low = 32768;
  in >> low;
  return low;
}
}  // namespace

// Below the range the kernel gives outgoing connections: a port taken from
// that range can be the local port of some test's client connection by the
// time the program under test binds it. Random, so that tests starting at
// once rarely pick the same one.
int FreeLoopbackPort() {
  static const int kLow = 10000;
  static const int kHigh = EphemeralLow();
  thread_local std::mt19937 rng{std::random_device{}()};
  // With a low end of 32768 there are 22768 candidates. With 10500 there would be only 500, so the
  // random picks are skipped and the kernel chooses.
  if (kHigh - kLow >= 1000) {
    std::uniform_int_distribution<int> pick(kLow, kHigh - 1);
    for (int i = 0; i < 100; ++i) {
      if (const int port = TryBindLoopback(pick(rng))) return port;
    }
  }
  if (const int port = TryBindLoopback(0)) return port;
  Fail("cannot find a free loopback port");
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& log_path) {
  // The pointers borrow from argv, which must stay unchanged until exec. They are built before the
  // fork so that the child need not allocate memory, which is risky after forking a threaded
  // process.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  int log_fd = -1;
  if (!log_path.empty()) log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives fork and exec. A blocked SIGTERM inherited from the test would make
    // Stop wait out its whole grace period.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (log_fd >= 0) {
      ::dup2(log_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (log_fd >= 0) ::close(log_fd);
  pid_ = pid;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first; overwriting its pid would leave it running with no
    // owner.
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// Gives the exit code of a process that exits within the grace period, and -1 when there is none,
// it died on a signal or it had to be killed. Clearing pid_ makes a repeated call harmless: it
// cannot signal a pid that the system has since reused.
int ChildProcess::Stop(int grace_ms) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
  while (Clock::now() < deadline) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

const RedisInfo& Redis() {
  auto& s = S();
  // Held during the whole start, so a second thread asking meanwhile waits and then gets the same
  // server.
  std::lock_guard lk(s.mu);
  if (s.redis) return *s.redis;
  RedisInfo info;
  info.password = RandomToken(24);
  // The port was only probed, so another process may take it before redis-server binds it. A
  // failed attempt destroys p, which stops that process, and the next one tries a new port.
  for (int attempt = 0; attempt < 3 && !s.redis; ++attempt) {
    info.port = FreeLoopbackPort();
    ChildProcess p({"redis-server", "--port", std::to_string(info.port), "--bind", "127.0.0.1",
                    "--requirepass", info.password, "--save", "", "--appendonly", "no",
                    "--daemonize", "no", "--dir", WorkDir().string()},
                   (WorkDir() / "redis.log").string());
    if (WaitUntil([&] { return RedisAnswers(info, false); }, std::chrono::seconds(10))) {
      // Moving p out keeps the server alive beyond this loop body, whose end would otherwise stop
      // it.
      s.children.push_back(std::move(p));
      s.redis = info;
    }
  }
  if (!s.redis) Fail("redis-server did not start (is it installed? run scripts/setup)");
  return *s.redis;
}

const NatsInfo& Nats() {
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (s.nats) return *s.nats;
  NatsInfo info;
  info.token = RandomToken(24);
  for (int attempt = 0; attempt < 3 && !s.nats; ++attempt) {
    info.port = FreeLoopbackPort();
    ChildProcess p({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(info.port), "--auth",
                    info.token},
                   (WorkDir() / "nats.log").string());
    if (WaitUntil([&] { return NatsAnswers(info); }, std::chrono::seconds(10))) {
      s.children.push_back(std::move(p));
      s.nats = info;
    }
  }
  if (!s.nats) Fail("nats-server did not start (is it installed? run scripts/setup)");
  return *s.nats;
}

// Token and port are chosen once, so a Start after Stop brings the server back under the same URL.
OwnNats::OwnNats() {
  info_.token = RandomToken(24);
  info_.port = FreeLoopbackPort();
  Start();
}

// Stop a running server before calling this: the new process is created before the assignment ends
// the old one, and both use the same port. There is no retry on another port, as that would change
// the URL.
void OwnNats::Start() {
  proc_ = ChildProcess({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(info_.port), "--auth", info_.token},
                       (WorkDir() / ("own-nats-" + std::to_string(info_.port) + ".log")).string());
  if (!WaitUntil([&] { return NatsAnswers(info_); }, std::chrono::seconds(10))) Fail("own nats-server did not start");
}

void OwnNats::Stop() { proc_.Stop(2000); }

bool MongoAvailable() {
#ifdef XK_MONGO_STANDIN
  return true;
#else
  return false;
#endif
}

const MongoInfo& Mongo() {
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (s.mongo) return *s.mongo;
#ifdef XK_MONGO_STANDIN
  MongoInfo info;
  for (int attempt = 0; attempt < 3 && !s.mongo; ++attempt) {
    info.port = FreeLoopbackPort();
    ChildProcess p({XK_MONGO_STANDIN, "--bind", "127.0.0.1", "--port", std::to_string(info.port)},
                   (WorkDir() / "mongo_standin.log").string());
    if (WaitUntil([&] { return MongoAnswers(info); }, std::chrono::seconds(10))) {
      s.children.push_back(std::move(p));
      s.mongo = info;
    }
  }
  if (!s.mongo) Fail("the MongoDB stand-in did not start");
  return *s.mongo;
#else
  Fail("the MongoDB stand-in is not built");
#endif
}

// In process 4321, a first call from test Bar/0 of suite Foo gives "Foo_Bar_0_t4321_1". Only the
// readable part is cut to 40 characters; the pid and counter at the end stay whole, so shortened
// names still differ.
std::string UniqueDbName() {
  static std::atomic<int> counter{0};
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    std::string base = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : base)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    name = base.substr(0, 40) + "_" + name;
  }
  return name;
}

void RedisTest::SetUp() {
  const auto& info = Redis();
  // The server is shared by the whole process, so this wipes what earlier tests left behind.
  ASSERT_TRUE(RedisAnswers(info, true)) << "redis FLUSHALL failed";
}

void MongoTest::SetUp() {
  // The skip returns from SetUp, so Mongo(), which throws in such a build, is not reached.
  if (!MongoAvailable()) GTEST_SKIP() << "the MongoDB stand-in is not built";
  (void)Mongo();
  db_name_ = UniqueDbName();
}

}  // namespace testsvc
