/*
 * Answers text commands typed over a loopback TCP connection, and starts and stops the cluster's
 * connections. A line goes from Serve through SplitLine to RunCommand, which tries the built-ins
 * before the registered commands and returns text for Serve to write back. Init opens the listener
 * and gives each accepted socket a thread; Destroy closes the listener, shuts the sockets down to
 * wake blocked reads, then joins. UseConsoleAndCluster ties console and cluster together with a
 * start function and a stop function that work in opposite orders.
 */
#include "ostrel/console/console.h"

#include "ostrel/module.h"

#include <gperftools/profiler.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <climits>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "ostrel/command.h"
#include "ostrel/log.h"

namespace ostrel {
namespace console {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A line that reaches this size without a newline makes read_until fail with not_found, and Serve
// then ends the connection.
constexpr std::size_t kLineBuffer = 4096;
constexpr const char* kCpuprofUsage = "cpuprof writes CPU profiling for the current process\r\n"
                                      "\tstart - enables CPU profiling\r\n"
                                      "\tstop  - stops the current CPU profile";

std::string g_profile_path;  // set by Console::Init, read by the command
// Built-ins run on the connection's own thread, so two users could otherwise start or stop the one
// process-wide profiler together.
std::mutex g_prof_mu;

std::string RunCpuprof(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "start") {
    std::lock_guard lk(g_prof_mu);
    const std::string file = ProfileName(g_profile_path) + ".cpuprof";
    // Opened and closed at once to report a bad path: ProfilerStart signals failure just by zero,
    // while open leaves the reason in errno.
    const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0666);
    if (fd < 0) return fmt::format("open {}: {}", file, std::strerror(errno));
    ::close(fd);
    if (!ProfilerStart(file.c_str())) return "cpu profiling already enabled";
    return file;
  }
  if (args.size() == 1 && args[0] == "stop") {
    std::lock_guard lk(g_prof_mu);
    // Has no effect when nothing is being profiled. The empty result makes RunCommand send no
    // reply.
    ProfilerStop();
    return "";
  }
  return kCpuprofUsage;
}

struct Builtin {
  const char* name;
  const char* help;
};
// Feeds the help text alone; RunCommand compares names itself, so a new built-in needs an entry
// here and a branch there.
constexpr Builtin kBuiltins[] = {
    {"help", "this help text"},
    {"cpuprof", "CPU profiling for the current process"},
};

std::string HelpText() {
  std::string out = "Commands:\r\n";
  for (const auto& b : kBuiltins) out += fmt::format("{} - {}\r\n", b.name, b.help);
  for (const auto& c : Commands()) out += fmt::format("{} - {}\r\n", c.name, c.help);
  // No line end here, since RunCommand adds one to non-empty output.
  out += "quit - exit console";
  return out;
}

std::string RunExternal(const CommandEntry& c, const std::vector<std::string>& args) {
  // The command name also selects the function on the module's server, and the word list travels
  // as one argument, not one per word.
  auto [value, err] = c.server->Call1(c.name, args);
  if (err) return err.Text();
  // The type must be exactly std::string: a const char* or an int leads to the message below.
  if (auto* s = std::any_cast<std::string>(&value)) return *s;
  return "invalid output type";
}

}  // namespace

std::vector<std::string> SplitLine(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string ProfileName(const std::string& profile_path) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H_%M_%S", &tm);
  if (profile_path.empty()) return buf;
  // "/tmp" and "/tmp/" both give a name like "/tmp/20240102_03_04_05".
  return profile_path + (profile_path.back() == '/' ? "" : "/") + buf;
}

std::string RunCommand(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  const std::vector<std::string> args(words.begin() + 1, words.end());
  std::string out;
  // Separates an unknown name from a command that ran and returned nothing.
  bool found = true;
  if (words[0] == "help") {
    out = HelpText();
  } else if (words[0] == "cpuprof") {
    out = RunCpuprof(args);
  } else {
    found = false;
    // Commands() returns a copy, so the registry's mutex is free while the command runs.
    for (const auto& c : Commands()) {
      if (c.name == words[0]) {
        out = RunExternal(c, args);
        found = true;
        break;
      }
    }
  }
  if (!found) return "command not found, try `help` for help\r\n";
  return out.empty() ? "" : out + "\r\n";
}

// mu guards the two vectors while connections arrive, and also the closing of a socket, so Destroy
// does not shut one down while its thread closes it.
struct Console::Impl {
  std::optional<network::Listener> ln;
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::socket>> conns;
  std::vector<std::thread> threads;

  void Serve(const std::shared_ptr<tcp::socket>& s, const std::string& prompt) {
    asio::streambuf buf(kLineBuffer);
    boost::system::error_code ec;
    for (;;) {
      if (!prompt.empty()) asio::write(*s, asio::buffer(prompt), ec);
      if (ec) return;
      const std::size_t n = asio::read_until(*s, buf, '\n', ec);
      if (ec) return;
      // read_until may take in more than one line. With "help\nquit\n" buffered, n is 5, so
      // "quit\n" stays for the next pass.
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      const std::vector<std::string> words = SplitLine(std::move(line));
      if (words.empty()) continue;
      if (words[0] == "quit") return;
      const std::string out = RunCommand(words);
      if (!out.empty()) asio::write(*s, asio::buffer(out), ec);
      if (ec) return;
    }
  }
};

Console::Console(const ConsoleConf& conf) : conf_(conf) {}
Console::~Console() { Destroy(); }

void Console::Init() {
  if (conf_.ConsolePort == 0) return;
  g_profile_path = conf_.ProfilePath;
  // Must exist before Start, because the accept handler and the connection threads hold a raw
  // pointer to it.
  impl_ = std::make_unique<Impl>();
  impl_->ln.emplace(network::IoPool::Default(), "localhost:" + std::to_string(conf_.ConsolePort));
  port_ = impl_->ln->Port();
  // Each console user waits on their own thread: lines are read blocking.
  impl_->ln->Start([impl = impl_.get(), prompt = conf_.ConsolePrompt](tcp::socket sock) {
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    std::lock_guard lk(impl->mu);
    impl->conns.push_back(s);
    impl->threads.emplace_back([impl, s, prompt] {
      impl->Serve(s, prompt);
      std::lock_guard lk2(impl->mu);
      boost::system::error_code ignored;
      s->close(ignored);
    });
  });
}

void Console::Destroy() {
  // Null when Init found no port or Destroy has already run, so the destructor can call this
  // again.
  if (!impl_) return;
  impl_->ln->Close();
  {
    boost::system::error_code ec;
    std::lock_guard lk(impl_->mu);
    for (auto& s : impl_->conns) {
      // Shutdown makes the blocked read_until return, and Serve with it. The thread still uses the
      // socket, so closing is left to that thread.
      if (s->is_open()) s->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  // Joined outside the block above: an ending thread needs mu to close its socket, and holding it
  // here would deadlock.
  for (auto& t : impl_->threads) t.join();
  impl_.reset();
}

}  // namespace console

namespace cluster {
namespace {
// Cluster connections carry nothing yet: the agent ends its read loop at once.
class Agent : public network::Agent {
 public:
  network::ReadAction Resume() override { return network::ReadAction::kStop; }
  network::ReadAction OnMessage(std::span<std::uint8_t>) override {
    return network::ReadAction::kStop;
  }
  void OnReadError(network::ReadStage, std::string_view) override {}
  void OnClose(Done done) override { done(); }
};
std::shared_ptr<network::Agent> NewAgent(std::shared_ptr<network::Conn>) {
  return std::make_shared<Agent>();
}
}  // namespace

void Cluster::Init() {
  if (!conf_.ListenAddr.empty()) {
    server_ = std::make_unique<network::TCPServer>();
    server_->Addr = conf_.ListenAddr;
    server_->MaxConnNum = INT_MAX;
    server_->PendingWriteNum = conf_.PendingWriteNum;
    // The same 4 and UINT32_MAX as for the clients below; UINT32_MAX is the largest value four
    // bytes can hold.
    server_->LenMsgLen = 4;
    server_->MaxMsgLen = UINT32_MAX;
    server_->NewAgent = NewAgent;
    server_->Start();
  }
  for (const std::string& addr : conf_.ConnAddrs) {
    auto c = std::make_unique<network::TCPClient>();
    c->Addr = addr;
    c->ConnNum = 1;
    c->ConnectInterval = std::chrono::seconds(3);
    c->PendingWriteNum = conf_.PendingWriteNum;
    c->AutoReconnect = true;
    c->LenMsgLen = 4;
    c->MaxMsgLen = UINT32_MAX;
    c->NewAgent = NewAgent;
    c->Start();
    clients_.push_back(std::move(c));
  }
}

void Cluster::Destroy() {
  if (server_) server_->Close();
  // Resetting the server and clearing the clients makes a repeated call harmless, which the
  // destructor relies on.
  server_.reset();
  for (auto& c : clients_) c->Close();
  clients_.clear();
}

}  // namespace cluster
void UseConsoleAndCluster(const ConsoleConf& conf) {
  // Shared by both functions below, so the objects live as long as either function is kept.
  auto console = std::make_shared<console::Console>(conf);
  auto cluster = std::make_shared<cluster::Cluster>(conf);
  SetRunComponents(RunComponents{
      [console, cluster] {
        console->Init();
        cluster->Init();
      },
      [console, cluster] {
        cluster->Destroy();
        console->Destroy();
      },
  });
}

}  // namespace ostrel
