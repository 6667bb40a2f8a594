// Load client of an area: many players on the client road at once, each a
// coroutine on one of the client's I/O threads, with a progress line each
// second and a summary table at the end (per-step throughput, latency
// percentiles, errors by code).
//
//   load_client <mode> [options]
//
// Modes (see Usage() for the options):
//   echo        one CSPing in flight per connection against the gate echo
//               program (the transport baseline: nothing signs in)
//   ping, roll  players signed in with sessions written to Redis by this
//               client, each keeping one CSPing (or CSMapRollReq) in flight
//   hold        players signed in and logged out (cached), then signed in
//               again and held (a ping every 5 s): the game's resident memory
//               per cached and per connected player; with --modify each
//               holder rolls once and the client waits to be stopped
//   verify      signs the players of a --state file in again and compares
//               what the game restored with what they last saw
//   road        the whole road: GET "/version", sign-in and selection on
//               login (TCP or WebSocket), game login, initial cat, then a mix
//               of rolls, building level-ups and draws
//   signin      sign-ins (and selections) in a loop on login
//   login-ping  one CSPing in flight per connection on login
#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <hiredis/hiredis.h>
#include <sched.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cs_proto.pb.h"
#include "ostrel/network/frame.h"
#include "server_common_data/common_struct_data.h"
#include "server_common_data/uuid_util.h"
#include "xkit_util/chain_util/chain_util.h"
#include "bench/load/server_counters.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Case = net_proto::CSMsgBody::BodyOneofCase;
using SteadyClock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- options

struct HostPort {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  // Port 0 stands for "not given": main uses this to turn down a mode that lacks its server, and
  // RunRoad to leave out the version request.
  bool set() const { return port != 0; }
};

HostPort ParseHostPort(const std::string& s) {
  HostPort h;
  const auto colon = s.rfind(':');
  // "6379" and ":6379" both keep the default host and set port 6379, while "cache:6379" sets both.
  // stoi throws on text that is no number, and main reports that as a bad command line.
  if (colon == std::string::npos) {
    h.port = static_cast<unsigned short>(std::stoi(s));
  } else {
    if (colon > 0) h.host = s.substr(0, colon);
    h.port = static_cast<unsigned short>(std::stoi(s.substr(colon + 1)));
  }
  return h;
}

struct Options {
  std::string mode;
  int players = 100;
  int concurrency = 200;  // players on the sign-in road at once
  double seconds = 5;
  double warmup = 1;
  int threads = 0;  // 0: one per CPU the client may run on
  HostPort game, login, initial, redis;
  std::string redisPassword;
  bool loginWs = false;
  std::string road = "account";  // account | wallet
  bool select = true;
  int area = 1;
  int gameIndex = 0;
  uint64_t first = 1000000;  // counter of the first session player
  int pid = 0;                // a server to watch (RSS and CPU time)
  int actions = 30;
  int thinkMs = 0;
  bool modify = false;
  bool cachedFirst = true;
  std::string state;  // file of what each player last saw
  std::string tag;    // names accounts of a run apart from earlier runs
  int appVersion = 1 << 30;
};

void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s <echo|ping|roll|hold|verify|road|signin|login-ping> [options]\n"
               "  --players N --concurrency C --seconds S --warmup W --threads T\n"
               "  --game host:port (WebSocket) --login host:port [--login-ws] --initial host:port\n"
               "  --redis host:port --redis-password P --area A --game-index I --first K\n"
               "  --pid PID (server to watch) --road account|wallet --no-select\n"
               "  --actions K --think-ms M --modify --no-cached-first --state FILE\n"
               "  --tag T (account names are \"b\" + T + number, at most 8 bytes)\n",
               argv0);
}

// A missing mode gives nullopt, while an unknown option or a missing or malformed value throws.
// main answers both with the usage text and exit code 2.
std::optional<Options> ParseOptions(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value it returns, so the loop does not read that value as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
      return argv[++i];
    };
    if (a == "--players") o.players = std::stoi(value());
    else if (a == "--concurrency") o.concurrency = std::stoi(value());
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--warmup") o.warmup = std::stod(value());
    else if (a == "--threads") o.threads = std::stoi(value());
    else if (a == "--game") o.game = ParseHostPort(value());
    else if (a == "--login") o.login = ParseHostPort(value());
    else if (a == "--login-ws") o.loginWs = true;
    else if (a == "--initial") o.initial = ParseHostPort(value());
    else if (a == "--redis") o.redis = ParseHostPort(value());
    else if (a == "--redis-password") o.redisPassword = value();
    else if (a == "--area") o.area = std::stoi(value());
    else if (a == "--game-index") o.gameIndex = std::stoi(value());
    else if (a == "--first") o.first = std::stoull(value());
    else if (a == "--pid") o.pid = std::stoi(value());
    else if (a == "--road") o.road = value();
    else if (a == "--no-select") o.select = false;
    else if (a == "--actions") o.actions = std::stoi(value());
    else if (a == "--think-ms") o.thinkMs = std::stoi(value());
    else if (a == "--modify") o.modify = true;
    else if (a == "--no-cached-first") o.cachedFirst = false;
    else if (a == "--state") o.state = value();
    else if (a == "--tag") o.tag = value();
    else throw std::runtime_error("unknown option " + a);
  }
  return o;
}

// ---------------------------------------------------------------- figures

// Latencies in microseconds, 16 buckets per power of two (about 6 %).
class Histogram {
 public:
  // A single atomic increment, so players on all threads can add without a lock. A negative time
  // goes into bucket 0.
  void Add(int64_t us) { ++buckets_[Index(std::max<int64_t>(us, 0))]; }
  int64_t Percentile(double p) const {
    int64_t total = 0;
    for (const auto& b : buckets_) total += b.load(std::memory_order_relaxed);
    if (total == 0) return 0;
    // The rank of the wanted sample, counted from 1: with 100 samples p = 0.5 gives 49.5, cut to
    // 49, plus 1 = 50, and p = 0.99 gives 99. The result is the lower edge of that sample's
    // bucket, so a figure may read up to a sixteenth low.
    const auto want = static_cast<int64_t>(p * static_cast<double>(total - 1)) + 1;
    int64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i].load(std::memory_order_relaxed);
      if (seen >= want) return Lower(i);
    }
    return Lower(buckets_.size() - 1);
  }

 private:
  static constexpr std::size_t kSub = 16;
  // Values below 16 have a bucket each. Above that the top bit picks the group and the next four
  // bits the bucket in it: 1000 has e = 9 and sub = (1000 >> 5) & 15 = 15, so its index is 16 + 5
  // * 16 + 15 = 111. Values too large for the table land in the last bucket.
  static std::size_t Index(int64_t v) {
    if (v < static_cast<int64_t>(kSub)) return static_cast<std::size_t>(v);
    const int e = 63 - __builtin_clzll(static_cast<unsigned long long>(v));  // >= 4
    const auto sub = static_cast<std::size_t>((v >> (e - 4)) & (kSub - 1));
    return std::min(kSub + static_cast<std::size_t>(e - 4) * kSub + sub, kBuckets - 1);
  }
  // The inverse of Index, giving the smallest value of a bucket: 111 gives e = 9, sub = 15 and 512
  // + 15 * 32 = 992, the edge below 1000. Index and Lower have to be changed together.
  static int64_t Lower(std::size_t i) {
    if (i < kSub) return static_cast<int64_t>(i);
    const auto e = static_cast<int>((i - kSub) / kSub) + 4;
    const auto sub = static_cast<int64_t>((i - kSub) % kSub);
    return (int64_t{1} << e) + (sub << (e - 4));
  }
  // 16 exact buckets, then 16 for each of 40 powers of two (2^4 to 2^43 microseconds): 656 in all.
  static constexpr std::size_t kBuckets = kSub + 40 * kSub;
  std::array<std::atomic<int64_t>, kBuckets> buckets_{};
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// The counters are atomics because players on several I/O threads report into the same step.
// firstNs and lastNs are steady-clock nanoseconds that bound the step's span, with 0 for "not set
// yet". Atomics cannot be moved, so Figures holds its steps by pointer.
struct Step {
  explicit Step(std::string n) : name(std::move(n)) {}
  std::string name;
  std::atomic<int64_t> ok{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> firstNs{0};
  std::atomic<int64_t> lastNs{0};
  std::atomic<int64_t> shownOk{0};  // for the progress line
  Histogram latency;
};

// Timed looks a step up with Get and reports into it with Ok or Fail. mu_ guards the list of steps
// and the error table; the counters inside a step are updated without it, so a table printed
// during a run is no exact snapshot.
class Figures {
 public:
  // Steps are listed in the order they are first named.
  Step& Get(const std::string& name) {
    // Finds the step or creates it. It lives on the heap and is not removed, so the reference
    // stays valid while steps_ grows, and a caller may use it without the lock.
    std::lock_guard lk(mu_);
    for (auto& s : steps_) {
      if (s->name == name) return *s;
    }
    return *steps_.emplace_back(std::make_unique<Step>(name));
  }
  // Nothing is counted outside the measuring window (warm-up, sign-in of
  // the ping players) unless the mode counts everything.
  std::atomic<bool> measuring{true};

  void Ok(Step& s, int64_t startNs) {
    // The window is tested at completion: a request begun in the warm-up and answered in the
    // window counts, with its full latency.
    if (!measuring.load(std::memory_order_relaxed)) return;
    const int64_t now = NowNs();
    Mark(s, startNs, now);
    s.ok.fetch_add(1, std::memory_order_relaxed);
    s.latency.Add((now - startNs) / 1000);
  }
  void Fail(Step& s, int64_t startNs, const std::string& why) {
    if (!measuring.load(std::memory_order_relaxed)) return;
    Mark(s, startNs, NowNs());
    s.failed.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    // One row for each step and reason, such as "roll E_1300".
    ++errors_[s.name + " " + why];
  }

  // One line: each step's completions in the last second.
  std::string Progress() {
    std::lock_guard lk(mu_);
    std::string line;
    for (auto& s : steps_) {
      const int64_t ok = s->ok.load();
      // The exchange remembers the total shown now, so the next call reports what came after it:
      // 500 and then 1,200 shows 700. That is a rate per second because ProgressUntil calls once a
      // second.
      const int64_t delta = ok - s->shownOk.exchange(ok);
      if (ok == 0 && s->failed.load() == 0) continue;
      char buf[160];
      std::snprintf(buf, sizeof buf, " | %s %lld/s (total %lld, failed %lld)", s->name.c_str(),
                    static_cast<long long>(delta), static_cast<long long>(ok),
                    static_cast<long long>(s->failed.load()));
      line += buf;
    }
    return line;
  }

  // Rates of the steps named in `windowed` are over the measuring window;
  // the others' over their own span, from first start to last end.
  void Summary(double windowSeconds, const std::vector<std::string>& windowed = {}) {
    std::lock_guard lk(mu_);
    std::printf("\n%-12s %10s %8s %12s %9s %9s %9s %9s\n", "step", "ok", "failed", "per second",
                "p50 ms", "p90 ms", "p99 ms", "p99.9 ms");
    for (auto& s : steps_) {
      const double span = Span(*s, windowSeconds, windowed);
      const double rate = span > 0 ? static_cast<double>(s->ok.load()) / span : 0;
      std::printf("%-12s %10lld %8lld %12.1f %9.2f %9.2f %9.2f %9.2f\n", s->name.c_str(),
                  static_cast<long long>(s->ok.load()), static_cast<long long>(s->failed.load()),
                  rate, Ms(s->latency.Percentile(0.5)), Ms(s->latency.Percentile(0.9)),
                  Ms(s->latency.Percentile(0.99)), Ms(s->latency.Percentile(0.999)));
    }
    if (errors_.empty()) {
      std::printf("errors: none\n");
    } else {
      std::printf("errors by step and code:\n");
      for (const auto& [k, n] : errors_) std::printf("  %-40s %lld\n", k.c_str(), static_cast<long long>(n));
    }
  }
  // Completions of one step so far (in the measuring window).
  int64_t Ok(const std::string& name) {
    std::lock_guard lk(mu_);
    for (auto& s : steps_) {
      if (s->name == name) return s->ok.load();
    }
    return 0;
  }
  // "name=rate" for every step, for scripts.
  std::string Rates(double windowSeconds, const std::vector<std::string>& windowed = {}) {
    std::lock_guard lk(mu_);
    std::string out;
    for (auto& s : steps_) {
      const double span = Span(*s, windowSeconds, windowed);
      char buf[200];
      std::snprintf(buf, sizeof buf, " %s_per_sec=%.1f %s_p50_ms=%.2f %s_p99_ms=%.2f %s_failed=%lld",
                    s->name.c_str(), span > 0 ? static_cast<double>(s->ok.load()) / span : 0.0,
                    s->name.c_str(), Ms(s->latency.Percentile(0.5)), s->name.c_str(),
                    Ms(s->latency.Percentile(0.99)), s->name.c_str(),
                    static_cast<long long>(s->failed.load()));
      out += buf;
    }
    return out;
  }

 private:
  static double Ms(int64_t us) { return static_cast<double>(us) / 1000.0; }
  static double Span(const Step& s, double windowSeconds, const std::vector<std::string>& windowed) {
    // A step that runs through the window is divided by the window's length. For the others, a
    // first start at 2 s and a last end at 6 s with 800 completions give 200 per second. A step
    // with no samples has span 0, and the callers then print a rate of 0.
    if (std::find(windowed.begin(), windowed.end(), s.name) != windowed.end()) return windowSeconds;
    return static_cast<double>(s.lastNs.load() - s.firstNs.load()) / 1e9;
  }
  // Widens the step's span to take in this start and end. A failed exchange reloads f or l, so the
  // loop ends as soon as another thread has stored a bound that is at least as wide. 0 in firstNs
  // means unset and gives way to any start.
  static void Mark(Step& s, int64_t startNs, int64_t endNs) {
    int64_t f = s.firstNs.load(std::memory_order_relaxed);
    while ((f == 0 || startNs < f) && !s.firstNs.compare_exchange_weak(f, startNs)) {
    }
    int64_t l = s.lastNs.load(std::memory_order_relaxed);
    while (endNs > l && !s.lastNs.compare_exchange_weak(l, endNs)) {
    }
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<Step>> steps_;
  std::map<std::string, int64_t> errors_;
};

Figures g_fig;
// Asks the player loops to end. They look at it between requests, so one in flight is finished
// first; it also cuts the measuring window short.
std::atomic<bool> g_stop{false};

// A refusal as "E_<code>" (warnings marked), or the transport failure.
// Error codes are 9,000,000 plus the number they are known by (E_1300).
constexpr int32_t kCodeBase = 9000000;
std::string CodeText(int32_t wire) {
  // The lowest bit tells a warning from an error and the rest is the code: 18002601 is odd and
  // half of it is 9001300, so the text is "E_1300", while 18002600 gives "E_1300 (warning)". A
  // code below the base is printed as it is.
  const bool warning = wire % 2 == 0;
  const int32_t code = wire / 2;
  return "E_" + std::to_string(code >= kCodeBase ? code - kCodeBase : code) + (warning ? " (warning)" : "");
}

// ---------------------------------------------------------------- process watch

struct ProcStat {
  long rssKiB = -1;
  double cpuSeconds = 0;
};

ProcStat ReadProc(int pid) {
  ProcStat r;
  if (pid <= 0) return r;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.rssKiB = std::stol(line.substr(6));
  }
  std::ifstream sf("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(sf)), {});
  // The process name stands in parentheses and may itself hold blanks or parentheses, so the
  // fields are counted from the last ")". What follows it is field 3; fields 14 and 15 are user
  // and system time in clock ticks. 250 ticks at 100 a second make 2.5 s.
  const auto paren = all.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream in(all.substr(paren + 2));
    std::string f;
    long long ut = 0, stime = 0;
    for (int field = 3; in >> f; ++field) {
      if (field == 14) ut = std::stoll(f);
      if (field == 15) {
        stime = std::stoll(f);
        break;
      }
    }
    r.cpuSeconds = static_cast<double>(ut + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return r;
}

double SelfCpuSeconds() {
  rusage u{};
  // Covers all threads of the process, so a difference divided by wall time reads as cores in use.
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts, not the machine's size: a client pinned to 4 of 16 CPUs gets 4 I/O
  // threads. A failed call gives 1, as Runner needs at least one thread.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---------------------------------------------------------------- connections

struct Refused : std::runtime_error {
  // code keeps the wire value with its warning bit, so handlers compare code / 2 with kCodeBase
  // plus the known number.
  explicit Refused(int32_t wire) : std::runtime_error(CodeText(wire)), code(wire) {}
  int32_t code;
};

// A client connection speaking the client frame over WebSocket ("/ws") or
// 127.1.0.1 to 127.1.3.250 in turn: a login counts registrations per
// address (30 a minute), well below what a run registers.
asio::ip::address_v4 NextLoopbackSource() {
  // n runs from 0 to 999 and wraps. 0 gives the last two parts 0.1, 260 gives 1.11 and 999 gives
  // 3.250; the + 1 keeps the last part from being 0.
  static std::atomic<uint32_t> next{0};
  const uint32_t n = next.fetch_add(1, std::memory_order_relaxed) % 1000;
  return asio::ip::address_v4((127u << 24) | (1u << 16) | ((n / 250) << 8) | (n % 250 + 1));
}

// TCP (an address preamble, then records with a 4-byte little-endian length).
class Conn {
 public:
  // One of ws_ and tcp_ is set here for the object's life, and the other methods choose the
  // transport by it. Send and Recv reuse member buffers, so a Conn carries one call at a time and
  // has to outlive it.
  Conn(asio::any_io_executor ex, bool ws) {
    if (ws) {
      ws_.emplace(ex);
    } else {
      tcp_.emplace(ex);
    }
  }

  awaitable<void> Open(const HostPort& to) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto addrs = co_await resolver.async_resolve(to.host, std::to_string(to.port), use_awaitable);
    beast::tcp_stream& s = ws_ ? beast::get_lowest_layer(*ws_) : *tcp_;
    s.expires_after(std::chrono::seconds(15));
    const tcp::endpoint target = *addrs.begin();
    if (target.address().is_loopback() && target.address().is_v4()) {
      // Login limits registrations and paused sign-ins per address: the
      // players of a run come from many loopback addresses, as from many hosts.
      s.socket().open(tcp::v4());
      // Port 0 lets the system choose the source port. The socket is opened and bound before the
      // connect, which would otherwise open it itself with the default source address.
      s.socket().bind({NextLoopbackSource(), 0});
    }
    co_await s.async_connect(target, use_awaitable);
    s.socket().set_option(tcp::no_delay(true));
    if (ws_) {
      ws_->binary(true);
      co_await ws_->async_handshake(to.host, "/ws?realRemoteAddr=127.0.0.1:1", use_awaitable);
      // The 15 s deadline above covered the connect and the handshake. The WebSocket stream has
      // timers of its own, set next, and left in place the lower deadline would cut the connection
      // off in the middle of the run.
      s.expires_never();
      websocket::stream_base::timeout t{};
      t.handshake_timeout = std::chrono::seconds(15);
      t.idle_timeout = std::chrono::seconds(20);
      // With no keep-alive pings, a connection on which nothing arrives for 20 s fails its pending
      // read, so a server that hangs shows up as an error and not as an endless wait.
      t.keep_alive_pings = false;
      ws_->set_option(t);
    } else {
      const std::string_view addr = "127.0.0.1:1";
      // Two length bytes, low byte first, then the address text: its 11 characters give 0B 00.
      // This goes out once, before the first record.
      std::string pre{static_cast<char>(addr.size()), static_cast<char>(addr.size() >> 8)};
      pre += addr;
      co_await asio::async_write(*tcp_, asio::buffer(pre), use_awaitable);
    }
  }

  awaitable<void> Send(const net_proto::CSMsg& m) {
    scratch_.clear();
    m.SerializeToString(&scratch_);
    frame_ = ostrel::network::EncodeClientFrame(
        std::span(reinterpret_cast<const uint8_t*>(scratch_.data()), scratch_.size()), false);
    if (ws_) {
      co_await ws_->async_write(asio::buffer(frame_), use_awaitable);
    } else {
      std::array<uint8_t, 4> len{};
      // A WebSocket message carries its own length, a TCP stream does not: a frame of 300 bytes is
      // preceded by 2C 01 00 00. Length and frame go out in one gathered write, and both have to
      // stay in place until it completes.
      ostrel::network::PutLE32(len.data(), static_cast<uint32_t>(frame_.size()));
      tcp_->expires_after(std::chrono::seconds(15));
      std::array<asio::const_buffer, 2> bufs{asio::buffer(len), asio::buffer(frame_)};
      co_await asio::async_write(*tcp_, bufs, use_awaitable);
    }
  }

  awaitable<void> Recv(net_proto::CSMsg& out) {
    std::span<const uint8_t> frame;
    if (ws_) {
      // async_read appends, so the message of the previous call is dropped first.
      buf_.consume(buf_.size());
      co_await ws_->async_read(buf_, use_awaitable);
      frame = std::span(static_cast<const uint8_t*>(buf_.data().data()), buf_.size());
    } else {
      std::array<uint8_t, 4> len{};
      // One deadline for length and body together, set anew for each message: a server silent for
      // 15 s ends the call.
      tcp_->expires_after(std::chrono::seconds(15));
      co_await asio::async_read(*tcp_, asio::buffer(len), use_awaitable);
      const uint32_t n = ostrel::network::GetLE32(len.data());
      // Checked before the resize, since a 32-bit length could otherwise ask for up to 4 GiB. The
      // 64 bytes leave some room above the message limit.
      if (n > ostrel::network::kMaxMsgLen + 64) throw std::runtime_error("frame too long");
      in_.resize(n);
      co_await asio::async_read(*tcp_, asio::buffer(in_), use_awaitable);
      frame = in_;
    }
    if (!ostrel::network::DecodeServerFrame(frame, 1 << 22, body_).empty() ||
        !out.ParseFromArray(body_.data(), static_cast<int>(body_.size()))) {
      throw std::runtime_error("bad server frame");
    }
  }

  void Close() {
    beast::error_code ec;
    // Closes the socket directly, without a WebSocket closing handshake, and ignores errors, so it
    // may also be called on a connection that has failed already.
    if (ws_) beast::get_lowest_layer(*ws_).socket().close(ec);
    if (tcp_) tcp_->socket().close(ec);
  }

  // The first number is 1, so a push that leaves its sequence at 0 is not taken for the reply in
  // Call.
  uint32_t NextSeq() { return ++seq_; }

 private:
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  std::optional<beast::tcp_stream> tcp_;
  beast::flat_buffer buf_;
  std::vector<uint8_t> in_;
  std::string scratch_;
  ostrel::network::Bytes frame_, body_;
  uint32_t seq_ = 0;
};

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends a request and reads until its reply (same sequence), or, for
// replies sent without one (SCPong), until that body case. Pushes on the
// way go to onPush. Refusals throw Refused.
template <typename Fill>
awaitable<net_proto::CSMsg> Call(Conn& c, Fill fill, Case unsequencedReply = Case::BODY_ONEOF_NOT_SET,
                                 std::function<void(const net_proto::CSMsg&)> onPush = {}) {
  // fill and onPush are held by value in the coroutine's frame. The Conn, and whatever the two
  // captured by reference, must outlive the call, which holds when the caller awaits it in place.
  net_proto::CSMsg m;
  const uint32_t seq = c.NextSeq();
  m.mutable_head()->set_sequence(seq);
  m.mutable_head()->set_timestamp(WallMs());
  fill(*m.mutable_body());
  co_await c.Send(m);
  net_proto::CSMsg in;
  for (;;) {
    in.Clear();
    co_await c.Recv(in);
    const bool mine = in.head().sequence() == seq ||
                      (unsequencedReply != Case::BODY_ONEOF_NOT_SET &&
                       in.body().body_oneof_case() == unsequencedReply);
    if (!mine) {
      if (onPush) onPush(in);
      continue;
    }
    // Comes after the match, so an error code in a push goes to onPush and does not end the call.
    // A warning throws as well, since any nonzero code does.
    if (in.head().error_code() != 0) throw Refused(in.head().error_code());
    co_return in;
  }
}

// The text becomes part of the key in the error table, so failures of one kind need the same text:
// the code for a refusal, the system's message for a transport error.
std::string Why(const std::exception& e) {
  if (const auto* r = dynamic_cast<const Refused*>(&e)) return CodeText(r->code);
  if (const auto* s = dynamic_cast<const boost::system::system_error*>(&e)) return s->code().message();
  return e.what();
}

// Runs one step: counted and timed; a failure is recorded and rethrown.
template <typename F>
auto Timed(const std::string& step, F f) -> decltype(f()) {
  // Looked up before the clock starts, so a wait for the lock in Get is not part of the latency.
  Step& s = g_fig.Get(step);
  const int64_t t0 = NowNs();
  try {
    // The result is kept in a variable, which cannot be void, so steps with nothing to return are
    // written as awaitable<int> with co_return 0.
    auto r = co_await f();
    g_fig.Ok(s, t0);
    co_return r;
  } catch (const std::exception& e) {
    g_fig.Fail(s, t0, Why(e));
    throw;
  }
}

// ---------------------------------------------------------------- players

struct PlayerState {
  uint64_t counter = 0;
  uint64_t loginUuid = 0;
  uint64_t gameUuid = 0;
  std::string session;
  bool firstLogin = false;
  uint64_t selectedCat = 0;
  // -1 here and in dice marks a value the game has not sent yet; RunHold writes it to the state
  // file as it is.
  int32_t mapIndex = -1;
  int64_t dice = -1;
  std::vector<uint32_t> buildings;
};

void TrackPush(PlayerState& p, const net_proto::CSMsg& m) {
  const auto& b = m.body();
  switch (b.body_oneof_case()) {
    case Case::kMscSyncItem:
      // A push carries the item's count and not a change to it, so it replaces the old figure. Ids
      // other than 2000003 are passed over.
      for (const auto& [id, item] : b.msc_sync_item().item_map()) {
        if (id == 2000003) p.dice = item.count();
      }
      break;
    case Case::kMscInitItemInfo:
      for (const auto& item : b.msc_init_item_info().user_item_data().item_list()) {
        if (item.id() == 2000003) p.dice = item.count();
      }
      break;
    case Case::kMscInitMapInfo:
    case Case::kMscSyncMapInfo: {
      // Both messages wrap the same map data, so they share one path. The building list replaces
      // the old one, which is why it is cleared first.
      const auto& d = b.has_msc_init_map_info() ? b.msc_init_map_info().user_map_data()
                                                : b.msc_sync_map_info().user_map_data();
      p.mapIndex = d.current_index();
      p.buildings.clear();
      for (const auto& x : d.building_container().building_list()) p.buildings.push_back(x.id());
      break;
    }
    case Case::kMscInitCatInfo:
      p.selectedCat = b.msc_init_cat_info().user_cat_data().selected_cat_uuid();
      break;
    default:
      break;
  }
}

// Set once in main, before any thread starts, and just read after that; the helpers below reach
// the options through it.
const Options* g_opt = nullptr;

int32_t ServerGameId() { return uuid_util::CalcGameServerID(g_opt->area, g_opt->gameIndex); }

// Everything follows from the counter, the area and the game index, so a later run with the same
// options, as verify after hold, arrives at the same ids and session text without having stored
// them.
PlayerState SessionPlayer(uint64_t counter) {
  PlayerState p;
  p.counter = counter;
  p.loginUuid = uuid_util::CalcLoginUuid(counter, g_opt->area);
  p.gameUuid = uuid_util::CalcGameUuid(p.loginUuid, ServerGameId());
  p.session = "bench-session-" + std::to_string(counter);
  return p;
}

// Writes the session records the login server would write at selection.
bool WriteSessions(uint64_t first, int n) {
  std::unique_ptr<redisContext, decltype(&redisFree)> c(
      redisConnect(g_opt->redis.host.c_str(), g_opt->redis.port), &redisFree);
  // hiredis returns a context with err set when the connection fails, and null when it cannot
  // allocate one.
  if (!c || c->err) {
    std::fprintf(stderr, "redis: cannot connect to %s:%d\n", g_opt->redis.host.c_str(), g_opt->redis.port);
    return false;
  }
  // Takes over the reply and frees it on success and on error alike. A null reply means the
  // connection itself failed, and the text is then in the context.
  auto check = [&](redisReply* r) {
    const bool ok = r && r->type != REDIS_REPLY_ERROR;
    if (!ok) std::fprintf(stderr, "redis: %s\n", r ? r->str : c->errstr);
    if (r) freeReplyObject(r);
    return ok;
  };
  if (!g_opt->redisPassword.empty() &&
      !check(static_cast<redisReply*>(redisCommand(c.get(), "AUTH %s", g_opt->redisPassword.c_str())))) {
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const PlayerState p = SessionPlayer(first + static_cast<uint64_t>(i));
    common_struct_data::SessionData s;
    s.ServerGameId = ServerGameId();
    s.LoginUuid = p.loginUuid;
    s.GameUuid = p.gameUuid;
    s.Session = p.session;
    s.Imei = "bench-imei";
    s.ChannelId = "bench";
    const std::string key = "Area:" + std::to_string(g_opt->area) + ":Session:" + std::to_string(p.gameUuid);
    const std::string value = s.Encode();
    // The commands are queued here and sent by the first redisGetReply, so n players do not cost n
    // round trips. %b takes a pointer and a length, so the value may hold zero bytes. A record
    // expires after 86,400 s, one day.
    redisAppendCommand(c.get(), "SET %b %b EX 86400", key.data(), key.size(), value.data(), value.size());
  }
  // One reply for each queued SET, in order; all are read, so that true means every session is
  // stored before a player logs in.
  for (int i = 0; i < n; ++i) {
    void* r = nullptr;
    if (redisGetReply(c.get(), &r) != REDIS_OK || !check(static_cast<redisReply*>(r))) return false;
  }
  return true;
}

// Game login: the reply, then the initial pushes up to SCInitPakEnd.
awaitable<void> GameLogin(Conn& c, PlayerState& p) {
  co_await Timed("game_login", [&]() -> awaitable<int> {
    // Pushes can come before the reply, through the callback, or after it, through the loop below;
    // both ways lead to TrackPush. The step's time runs up to the end mark.
    co_await Call(c, [&](net_proto::CSMsgBody& b) {
      auto* r = b.mutable_mcs_login_game_server_req();
      r->set_login_server_uuid(p.loginUuid);
      r->set_game_user_uuid(p.gameUuid);
      r->set_session(p.session);
      r->set_temp_client_app_version(g_opt->appVersion);
      r->mutable_client_info()->set_imei("bench-imei");
    }, Case::BODY_ONEOF_NOT_SET, [&](const net_proto::CSMsg& m) { TrackPush(p, m); });
    net_proto::CSMsg in;
    for (;;) {
      in.Clear();
      co_await c.Recv(in);
      TrackPush(p, in);
      if (in.body().has_msc_init_pak_end()) {
        p.firstLogin = in.body().msc_init_pak_end().is_first_login();
        break;
      }
    }
    co_return 0;
  });
}

awaitable<void> InitialCat(Conn& c, PlayerState& p) {
  // selectedCat is filled by the pushes of GameLogin, so this has to run after it. A player who
  // has a cat already sends nothing and adds nothing to "init_cat".
  if (p.selectedCat != 0) co_return;
  auto rsp = co_await Timed("init_cat", [&]() -> awaitable<net_proto::CSMsg> {
    co_return co_await Call(c, [](net_proto::CSMsgBody& b) {
      b.mutable_mcs_select_init_cat_req()->set_cat_id(1100001);
    }, Case::BODY_ONEOF_NOT_SET, [&](const net_proto::CSMsg& m) { TrackPush(p, m); });
  });
  p.selectedCat = rsp.body().msc_select_init_cat_rsp().selected_cat_uuid();
}

awaitable<net_proto::CSMsg> Roll(Conn& c, PlayerState& p) {
  auto rsp = co_await Timed("roll", [&]() -> awaitable<net_proto::CSMsg> {
    co_return co_await Call(c, [](net_proto::CSMsgBody& b) { b.mutable_mcs_map_roll_req(); },
                            Case::BODY_ONEOF_NOT_SET,
                            [&](const net_proto::CSMsg& m) { TrackPush(p, m); });
  });
  // The reply gives the new position; the dice count comes by push. A push that arrives behind the
  // reply stays unread until the next call on this connection.
  p.mapIndex = rsp.body().msc_map_roll_rsp().dest_index();
  co_return rsp;
}

awaitable<void> Ping(Conn& c, const char* step, PlayerState* p = nullptr) {
  co_await Timed(step, [&]() -> awaitable<int> {
    // The pong has no sequence, so its body case is awaited. With p null the pushes on the way are
    // dropped; RunHold passes its player, so that a dice push that came behind a roll's reply is
    // recorded by a later ping.
    co_await Call(c, [](net_proto::CSMsgBody& b) { b.mutable_mcs_ping(); }, Case::kMscPong,
                  [p](const net_proto::CSMsg& m) {
                    if (p) TrackPush(*p, m);
                  });
    co_return 0;
  });
}

// Connects and signs a session player in (and picks the initial cat).
awaitable<std::unique_ptr<Conn>> SessionSignIn(PlayerState& p) {
  auto ex = co_await asio::this_coro::executor;
  // On the heap, so that a caller can hand the connection to another coroutine while the streams
  // inside it stay at their address.
  auto c = std::make_unique<Conn>(ex, true);
  co_await Timed("connect", [&]() -> awaitable<int> {
    co_await c->Open(g_opt->game);
    co_return 0;
  });
  co_await GameLogin(*c, p);
  co_await InitialCat(*c, p);
  co_return c;
}

// ---------------------------------------------------------------- wallets

class Wallet {
 public:
  explicit Wallet(uint64_t seed) {
    ctx_ = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + 1);
    // The generator depends on the seed alone, so the same seed yields the same key and address in
    // each run. The loop draws again in the rare case that the bytes are no valid secp256k1 key.
    do {
      for (auto& b : key_) b = static_cast<uint8_t>(rng());
    } while (!secp256k1_ec_seckey_verify(ctx_, key_.data()));
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(ctx_, &pub, key_.data())) throw std::runtime_error("wallet key");
    std::array<uint8_t, 65> raw{};
    size_t len = raw.size();
    secp256k1_ec_pubkey_serialize(ctx_, raw.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    // The uncompressed key is a marker byte and 64 bytes of coordinates. The address is the last
    // 20 of the 32 hash bytes over those 64, hence the + 1 here and the + 12 below.
    const auto h = chain_util::Keccak256(std::string_view(reinterpret_cast<const char*>(raw.data() + 1), 64));
    chain_util::Address20 a{};
    std::copy(h.begin() + 12, h.end(), a.begin());
    address_ = chain_util::ToChecksumAddress(a);
  }
  ~Wallet() { secp256k1_context_destroy(ctx_); }
  // The object owns the raw context, and a copy would destroy it a second time.
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  const std::string& address() const { return address_; }
  // Returns "0x", the 64 signature bytes and one recovery byte in hex: 2 + 128 + 2 = 132
  // characters.
  std::string Sign(const std::string& text) const {
    const auto digest = chain_util::PersonalMessageHash(text);
    secp256k1_ecdsa_recoverable_signature sig;
    secp256k1_ecdsa_sign_recoverable(ctx_, &sig, digest.data(), key_.data(), nullptr, nullptr);
    std::array<uint8_t, 64> out{};
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx_, out.data(), &recid, &sig);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "0x";
    for (uint8_t b : out) {
      s.push_back(kHex[b >> 4]);
      s.push_back(kHex[b & 15]);
    }
    // Recovery id 0 becomes 27, written "1b", and 1 becomes 28, written "1c".
    const auto v = static_cast<uint8_t>(recid + 27);
    s.push_back(kHex[v >> 4]);
    s.push_back(kHex[v & 15]);
    return s;
  }

 private:
  secp256k1_context* ctx_ = nullptr;
  std::array<uint8_t, 32> key_{};
  std::string address_;
};

// ---------------------------------------------------------------- login road

struct LoginResult {
  uint64_t loginUuid = 0;
  int32_t serverId = 0;
  uint64_t gameUuid = 0;  // the player's account on that server, if any
};

void FillCommon(net_proto::CSLoginReq& r, const std::string& imei) {
  r.mutable_login_common_data()->set_channel_id("bench");
  r.mutable_login_common_data()->set_temp_client_app_version(g_opt->appVersion);
  r.mutable_client_info()->set_imei(imei);
}

// Account names may hold at most 8 bytes: "b", the run's tag, the number.
std::string AccountName(uint64_t i) { return "b" + g_opt->tag + std::to_string(i); }
// Register and SignInAccount have to send the same value; accounts kept from an earlier run depend
// on it too.
constexpr const char* kPasswordMd5 = "5f933566e6a228758725650790720349";

// An account that exists already (an earlier run with the same tag) is
// signed in as it is.
awaitable<void> Register(Conn& c, uint64_t i) {
  try {
    co_await Timed("register", [&]() -> awaitable<int> {
      co_await Call(c, [&](net_proto::CSMsgBody& b) {
        auto* r = b.mutable_mcs_regist_by_account_req();
        r->set_account(AccountName(i));
        r->set_password_md5(kPasswordMd5);
      });
      co_return 0;
    });
  } catch (const Refused& r) {
    // Halving drops the warning bit, so 18002010 and 18002011 both pass. Timed has recorded the
    // refusal by then, so a rerun with the same tag shows failures under "register" although the
    // players go on.
    if (r.code / 2 != kCodeBase + 1005) throw;
  }
}

LoginResult FromLoginRsp(const net_proto::CSMsg& m) {
  LoginResult r;
  const auto& rsp = m.body().msc_login_rsp();
  r.loginUuid = rsp.login_server_uuid();
  // Takes the first server offered, and below it the player's account on that server. If none is
  // listed, gameUuid stays 0 and Select sends that 0.
  if (rsp.servers_size() > 0) r.serverId = rsp.servers(0).id();
  for (const auto& a : rsp.account_list()) {
    if (a.game_server_id() == r.serverId) r.gameUuid = a.user_uuid();
  }
  return r;
}

awaitable<LoginResult> SignInAccount(Conn& c, uint64_t i) {
  auto rsp = co_await Timed("signin", [&]() -> awaitable<net_proto::CSMsg> {
    co_return co_await Call(c, [&](net_proto::CSMsgBody& b) {
      auto* r = b.mutable_mcs_login_req();
      FillCommon(*r, "bench-imei-" + std::to_string(i));
      r->set_login_type(net_proto::Account);
      r->mutable_login_by_account()->set_account(AccountName(i));
      r->mutable_login_by_account()->set_password_md5(kPasswordMd5);
    });
  });
  co_return FromLoginRsp(rsp);
}

awaitable<LoginResult> SignInWallet(Conn& c, const Wallet& w, uint64_t i) {
  auto nonce = co_await Timed("nonce", [&]() -> awaitable<std::string> {
    auto m = co_await Call(c, [&](net_proto::CSMsgBody& b) {
      b.mutable_mcs_get_nonce_req()->set_wallet_addr(w.address());
    });
    co_return m.body().msc_get_nonce_rsp().nonce();
  });
  // Signed between the two steps, so the client's own signing time is in neither latency.
  const std::string sig = w.Sign(nonce);
  auto rsp = co_await Timed("signin", [&]() -> awaitable<net_proto::CSMsg> {
    co_return co_await Call(c, [&](net_proto::CSMsgBody& b) {
      auto* r = b.mutable_mcs_login_req();
      FillCommon(*r, "bench-imei-" + std::to_string(i));
      r->set_login_type(net_proto::Wallet);
      r->mutable_login_by_wallet()->set_walletaddress(w.address());
      r->mutable_login_by_wallet()->set_nonce(nonce);
      r->mutable_login_by_wallet()->set_signature(sig);
    });
  });
  co_return FromLoginRsp(rsp);
}

awaitable<net_proto::SCSelectServerRsp> Select(Conn& c, const LoginResult& r, uint64_t i) {
  auto rsp = co_await Timed("select", [&]() -> awaitable<net_proto::CSMsg> {
    co_return co_await Call(c, [&](net_proto::CSMsgBody& b) {
      auto* s = b.mutable_mcs_select_server_req();
      s->set_server_id(r.serverId);
      s->set_game_uuid(r.gameUuid);
      s->mutable_client_info()->set_imei("bench-imei-" + std::to_string(i));
    });
  });
  co_return rsp.body().msc_select_server_rsp();
}

awaitable<void> GetVersion() {
  co_await Timed("version", [&]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    beast::tcp_stream s(ex);
    // One deadline from here on for connect, request and response together.
    s.expires_after(std::chrono::seconds(15));
    const auto addrs =
        co_await resolver.async_resolve(g_opt->initial.host, std::to_string(g_opt->initial.port), use_awaitable);
    co_await s.async_connect(addrs, use_awaitable);
    http::request<http::empty_body> req{http::verb::get, "/version?v=1&ch=bench&iv=1&lang=en", 11};
    req.set(http::field::host, g_opt->initial.host);
    co_await http::async_write(s, req, use_awaitable);
    beast::flat_buffer buf;
    http::response<http::string_body> rsp;
    co_await http::async_read(s, buf, rsp, use_awaitable);
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    // Thrown inside the step, so a status such as 503 appears in the error table as "version HTTP
    // 503".
    if (rsp.result() != http::status::ok) throw std::runtime_error("HTTP " + std::to_string(rsp.result_int()));
    co_return 0;
  });
}

// ---------------------------------------------------------------- runner

class Runner {
 public:
  explicit Runner(int threads) {
    // One io_context for each thread, with a concurrency hint of 1: a coroutine resumes on the
    // thread it was spawned on.
    for (int i = 0; i < threads; ++i) ioc_.push_back(std::make_unique<asio::io_context>(1));
    for (auto& c : ioc_) {
      guards_.emplace_back(asio::make_work_guard(*c));
      threads_.emplace_back([io = c.get()] { io->run(); });
    }
  }
  ~Runner() { Join(); }
  // Round robin over the contexts. It needs at least one thread, which main provides.
  asio::io_context& Next() { return *ioc_[next_++ % ioc_.size()]; }
  // Spawns on the next thread; `live` counts the coroutines still running.
  template <typename F>
  void Spawn(F f) {
    // Raised before the coroutine starts and lowered in its completion handler. A coroutine that
    // spawns another is still counted itself at that moment, so WaitIdle cannot see 0 in the
    // middle of a hand-over.
    ++live_;
    asio::co_spawn(Next(), std::move(f), [this](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::lock_guard lk(mu_);
          if (++uncaught_ <= 5) std::fprintf(stderr, "player ended: %s\n", x.what());
        }
      }
      --live_;
    });
  }
  int live() const { return live_.load(); }
  // May run twice: main calls it, and the destructor calls it again when the guards are gone and
  // no thread is joinable. stop() abandons the operations still pending.
  void Join() {
    guards_.clear();
    for (auto& c : ioc_) c->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ioc_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<int> live_{0};
  std::mutex mu_;
  int uncaught_ = 0;
};

// Waits for every player coroutine to end (each has at most one request
// in flight, or a short timer); a client that hangs is ended outright.
void WaitIdle(Runner& run) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (run.live() > 0 && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (run.live() > 0) {
    std::printf("%d players still waiting after 30 s; ending\n", run.live());
    g_fig.Summary(0);
    std::fflush(stdout);
    // Coroutines still alive refer to locals of the mode function, so returning would take those
    // away under them. _Exit ends the process without running destructors, and as it need not
    // flush stdio, that is done by hand first.
    std::_Exit(1);
  }
}

// Prints a progress line each second until done() or the limit.
void ProgressUntil(const std::function<bool()>& done, double limitSeconds, const std::string& what) {
  const auto t0 = SteadyClock::now();
  auto next = t0 + std::chrono::seconds(1);
  while (!done() && std::chrono::duration<double>(SteadyClock::now() - t0).count() < limitSeconds) {
    // `next` moves in whole seconds from t0, so the lines do not drift, and the sleep of at most
    // 50 ms keeps done() checked often. Returning at the limit looks the same as being done; a
    // caller that cares compares its counters.
    std::this_thread::sleep_until(std::min(next, SteadyClock::now() + std::chrono::milliseconds(50)));
    if (SteadyClock::now() >= next) {
      next += std::chrono::seconds(1);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - t0).count();
      std::printf("[%4llds] %s%s\n", static_cast<long long>(secs), what.c_str(), g_fig.Progress().c_str());
      std::fflush(stdout);
    }
  }
}

struct Window {
  double seconds = 0;
  double clientCpu = 0;  // cores
  ProcStat serverBefore, serverAfter;
  std::shared_ptr<bench::ServerCounters> counters;  // the server's system calls and switches
};

// Opens the measuring window after the warm-up and closes it after the run.
Window Measure(const Options& o, const std::string& what) {
  // The load runs already, but nothing is counted until it has settled. This also ends the
  // counting of the sign-in steps that came before.
  g_fig.measuring = false;
  ProgressUntil([] { return false; }, o.warmup, what + " (warm-up)");
  Window w;
  w.serverBefore = ReadProc(o.pid);
  w.counters = std::make_shared<bench::ServerCounters>(o.pid);
  w.counters->Start();
  const double cpu0 = SelfCpuSeconds();
  const auto t0 = SteadyClock::now();
  // Set after the snapshots, so that the time spent reading /proc is not part of the window.
  g_fig.measuring = true;
  ProgressUntil([] { return g_stop.load(); }, o.seconds, what);
  g_fig.measuring = false;
  // The real length and not o.seconds: polling overshoots a little, and g_stop may end the window
  // early.
  w.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  w.counters->Stop();
  w.clientCpu = (SelfCpuSeconds() - cpu0) / w.seconds;
  w.serverAfter = ReadProc(o.pid);
  return w;
}

void PrintWindow(const Options& o, const Window& w, const std::string& rates) {
  std::printf("mode=%s players=%d seconds=%.1f client_cpu=%.2f client_cpus=%d load=\"%s\"", o.mode.c_str(),
              o.players, w.seconds, w.clientCpu, AllowedCpus(), LoadAverage().c_str());
  if (o.pid > 0) {
    // CPU time as cores in use: going from 12 to 27 CPU seconds in a window of 10 s prints 1.50.
    std::printf(" server_cpu=%.2f server_rss_kib=%ld",
                (w.serverAfter.cpuSeconds - w.serverBefore.cpuSeconds) / w.seconds, w.serverAfter.rssKiB);
  }
  std::printf("%s\n", rates.c_str());
}

// ---------------------------------------------------------------- modes

// echo, ping, roll: every player keeps one request in flight.
int RunDrive(const Options& o, Runner& run) {
  const bool echo = o.mode == "echo";
  const bool roll = o.mode == "roll";
  if (!echo && !WriteSessions(o.first, o.players)) return 1;
  // The coroutines below refer to these locals and to the drive lambda itself, so once a coroutine
  // is spawned, a return has to be preceded by g_stop and WaitIdle.
  std::atomic<int> ready{0}, failedStart{0}, outOfDice{0};
  std::atomic<bool> go{false};
  g_fig.measuring = true;
  // One player's requests, one in flight, from the start signal on.
  auto drive = [&](std::unique_ptr<Conn> c, PlayerState p) -> awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // Until every player is in: a ping every 5 s, or the game drops the
    // early ones as silent.
    for (int tick = 1; !go && !g_stop; ++tick) {
      wait.expires_after(std::chrono::milliseconds(100));
      co_await wait.async_wait(use_awaitable);
      // 50 ticks of 100 ms make the 5 s, and the short tick lets a player start within about 100
      // ms of `go`.
      if (!echo && tick % 50 == 0) {
        try {
          co_await Ping(*c, "wait_ping");
        } catch (const std::exception&) {
          co_return;
        }
      }
    }
    while (!g_stop) {
      try {
        if (roll) {
          co_await Roll(*c, p);
        } else if (echo) {
          // The echo program returns the request itself.
          co_await Timed("echo", [&]() -> awaitable<int> {
            co_await Call(*c, [](net_proto::CSMsgBody& b) { b.mutable_mcs_ping(); }, Case::kMcsPing);
            co_return 0;
          });
        } else {
          co_await Ping(*c, "ping");
        }
      } catch (const Refused& r) {
        // Ends this player in good order. Any other refusal has been counted by Timed, and the
        // next request follows at once.
        if (r.code / 2 == kCodeBase + 1300 || r.code / 2 == kCodeBase + 1301) {  // no dice / board finished
          ++outOfDice;
          break;
        }
      } catch (const std::exception&) {
        break;
      }
    }
    c->Close();
  };
  // Sign-in by at most `concurrency` players at a time.
  auto nextIndex = std::make_shared<std::atomic<int>>(0);
  for (int w = 0; w < std::min(o.concurrency, o.players); ++w) {
    run.Spawn([&, nextIndex]() -> awaitable<void> {
      // The workers draw player numbers from one counter until it runs out: 200 workers and 1,000
      // players mean at most 200 sign-ins at a time, and a slow one does not hold up a fixed
      // share.
      for (int i; (i = (*nextIndex)++) < o.players;) {
        PlayerState p = SessionPlayer(o.first + static_cast<uint64_t>(i));
        std::unique_ptr<Conn> c;
        try {
          if (echo) {
            c = std::make_unique<Conn>(co_await asio::this_coro::executor, true);
            co_await c->Open(o.game);
          } else {
            c = co_await SessionSignIn(p);
          }
        } catch (const std::exception&) {
          ++failedStart;
          continue;
        }
        ++ready;
        // The player goes on in a coroutine of its own, which frees this worker for the next
        // sign-in. Connection and state are moved into drive's parameters and so live in its
        // frame.
        run.Spawn([&drive, c = std::move(c), p]() mutable { return drive(std::move(c), std::move(p)); });
      }
    });
  }
  ProgressUntil([&] { return ready + failedStart >= o.players; }, 600, "signing in");
  std::printf("players ready=%d failed=%d\n", ready.load(), failedStart.load());
  // The waiting players start together here, and the warm-up in Measure runs over their first
  // requests.
  go = true;
  if (ready == 0) {
    g_stop = true;
    WaitIdle(run);
    return 1;
  }
  const std::string step = echo ? "echo" : roll ? "roll" : "ping";
  const Window w = Measure(o, step);
  g_stop = true;
  WaitIdle(run);
  g_fig.Summary(w.seconds, {step});
  std::printf("players out of dice or board finished: %d\n", outOfDice.load());
  PrintWindow(o, w, g_fig.Rates(w.seconds, {step}) + w.counters->PerMessage(g_fig.Ok(step)));
  return 0;
}

// hold: cached players, then connected players; resident memory of each.
int RunHold(const Options& o, Runner& run) {
  if (!WriteSessions(o.first, o.players)) return 1;
  g_fig.measuring = true;
  const ProcStat base = ReadProc(o.pid);
  std::printf("game rss before=%ld KiB load=\"%s\"\n", base.rssKiB, LoadAverage().c_str());

  std::vector<PlayerState> states;
  // Filled completely before the first Spawn: the coroutines keep references to the elements,
  // which a growing vector would move.
  for (int i = 0; i < o.players; ++i) states.push_back(SessionPlayer(o.first + static_cast<uint64_t>(i)));
  std::atomic<int> holding{0}, modified{0}, rolled{0};
  std::atomic<bool> modifyNow{false};

  // A held player, from its sign-in on: a ping every 5 s (the game drops a
  // player silent for three heartbeats), and one roll once told to modify,
  // until the connection closes (the game stopping) or the time is up.
  auto hold = [&](std::unique_ptr<Conn> c, std::size_t idx) -> awaitable<void> {
    auto& p = states[idx];
    asio::steady_timer t(co_await asio::this_coro::executor);
    bool attempted = false;
    try {
      for (int tick = 1; !g_stop; ++tick) {
        t.expires_after(std::chrono::seconds(1));
        co_await t.async_wait(use_awaitable);
        if (o.modify && modifyNow && !attempted) {
          // Set before the roll, so that a refused roll is not tried again.
          attempted = true;
          try {
            co_await Roll(*c, p);
            ++rolled;
          } catch (const Refused&) {
            // Counted under the step; the player is still held.
          }
          ++modified;
        } else if (tick % 5 == 0) {
          co_await Ping(*c, "hold_ping", &p);
        }
      }
    } catch (const std::exception&) {
    }
    // A holder that ended before it tried its roll is counted here, so that the wait for
    // `modified` below does not sit on a player who is gone.
    if (o.modify && !attempted) ++modified;
    --holding;
  };

  // Sign-in by at most `concurrency` players at a time; `keep` holds them.
  auto signInAll = [&](bool keep, std::atomic<int>& done, std::atomic<int>& failed) {
    auto nextIndex = std::make_shared<std::atomic<int>>(0);
    const int workers = std::min(o.concurrency, o.players);
    // Counts the workers that may still touch done and failed, which belong to the caller and go
    // out of scope in the cached pass. signInAll returns when it is 0; done + failed reaches the
    // total slightly earlier.
    auto signingIn = std::make_shared<std::atomic<int>>(workers);
    for (int w = 0; w < workers; ++w) {
      run.Spawn([&, keep, nextIndex, signingIn]() -> awaitable<void> {
        for (int i; (i = (*nextIndex)++) < o.players;) {
          const auto idx = static_cast<std::size_t>(i);
          try {
            auto c = co_await SessionSignIn(states[idx]);
            if (keep) {
              // Raised before the Spawn, so that the decrement at the end of hold cannot come
              // first.
              ++holding;
              run.Spawn([&hold, c = std::move(c), idx]() mutable { return hold(std::move(c), idx); });
            } else {
              c->Close();
            }
            ++done;
          } catch (const std::exception&) {
            ++failed;
          }
        }
        --*signingIn;
      });
    }
    ProgressUntil([&] { return done + failed >= o.players; }, 1800, keep ? "connecting" : "caching");
    while (*signingIn > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };

  // Without the cached pass, the connected figure is measured from the starting value.
  ProcStat cached = base;
  if (o.cachedFirst) {
    std::atomic<int> done{0}, failed{0};
    signInAll(false, done, failed);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // logouts handled
    cached = ReadProc(o.pid);
    // From 100,000 KiB before to 125,000 KiB after, 1,000 cached players come to 25.00 KiB each.
    // The max(1, ...) keeps the division valid when none got in.
    std::printf("cached players=%d failed=%d game rss=%ld KiB per_cached_player_kib=%.2f\n", done.load(),
                failed.load(), cached.rssKiB,
                static_cast<double>(cached.rssKiB - base.rssKiB) / std::max(1, done.load()));
  }
  std::atomic<int> done{0}, failed{0};
  signInAll(true, done, failed);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const ProcStat connected = ReadProc(o.pid);
  std::printf("connected players=%d failed=%d still held=%d game rss=%ld KiB per_connected_player_kib=%.2f%s\n",
              done.load(), failed.load(), holding.load(), connected.rssKiB,
              static_cast<double>(connected.rssKiB - cached.rssKiB) / std::max(1, done.load()),
              o.cachedFirst ? " (over the cached figure)" : "");
  if (o.modify) {
    modifyNow = true;
    ProgressUntil([&] { return modified >= done; }, 600, "modifying");
    if (!o.state.empty()) {
      // The stream closes at the end of this block, so the file is complete before READY is
      // printed for whoever waits on it. RunVerify reads the three fields in this order.
      std::ofstream f(o.state);
      for (const auto& p : states) f << p.counter << ' ' << p.mapIndex << ' ' << p.dice << '\n';
    }
    std::printf("modified players=%d (rolled %d, still held %d)\nREADY\n", modified.load(), rolled.load(),
                holding.load());
    std::fflush(stdout);
  }
  // Ends when the last held connection has closed, as when the game stops, or after o.seconds.
  ProgressUntil([&] { return holding == 0; }, o.seconds, "holding");
  g_stop = true;
  WaitIdle(run);
  g_fig.Summary(0);
  return 0;
}

// verify: what the restarted game restored against what the players last saw.
int RunVerify(const Options& o, Runner& run) {
  std::ifstream f(o.state);
  std::vector<PlayerState> expected;
  for (PlayerState p; f >> p.counter >> p.mapIndex >> p.dice;) expected.push_back(p);
  if (expected.empty()) {
    std::fprintf(stderr, "no players in %s\n", o.state.c_str());
    return 1;
  }
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.counter < b.counter; });
  const uint64_t first = expected.front().counter;
  // Sessions are written for the whole range, gaps included: counters 1000000 and 1000002 give n =
  // 3. The sort above puts the lowest and the highest at the ends.
  const int n = static_cast<int>(expected.back().counter - first + 1);
  if (!WriteSessions(first, n)) return 1;
  g_fig.measuring = true;
  std::atomic<int> nextIndex{0}, same{0}, differ{0}, failed{0};
  std::mutex mu;
  int shown = 0;
  for (int w = 0; w < std::min<int>(o.concurrency, static_cast<int>(expected.size())); ++w) {
    run.Spawn([&]() -> awaitable<void> {
      for (int i; (i = nextIndex++) < static_cast<int>(expected.size());) {
        const auto& want = expected[static_cast<std::size_t>(i)];
        // Starts with index and dice at -1, so a value the game does not send shows up as a
        // difference, unless the file holds -1 too.
        PlayerState p = SessionPlayer(want.counter);
        p.selectedCat = 1;  // no initial cat: look only
        try {
          auto ex = co_await asio::this_coro::executor;
          Conn c(ex, true);
          co_await c.Open(o.game);
          co_await GameLogin(c, p);
          c.Close();
          if (p.mapIndex == want.mapIndex && p.dice == want.dice) {
            ++same;
          } else {
            ++differ;
            std::lock_guard lk(mu);
            if (++shown <= 5) {
              std::printf("player %llu: saw index %d dice %lld, restored index %d dice %lld\n",
                          static_cast<unsigned long long>(want.counter), want.mapIndex,
                          static_cast<long long>(want.dice), p.mapIndex, static_cast<long long>(p.dice));
            }
          }
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  ProgressUntil([&] { return same + differ + failed >= static_cast<int>(expected.size()); }, 1200, "verifying");
  WaitIdle(run);
  g_fig.Summary(0);
  std::printf("verified players=%zu same=%d differ=%d failed=%d\n", expected.size(), same.load(),
              differ.load(), failed.load());
  // 0 takes no difference and no failed player, so a script can go by the exit code.
  return differ == 0 && failed == 0 ? 0 : 1;
}

// road: each player walks the whole road once, `concurrency` at a time.
int RunRoad(const Options& o, Runner& run) {
  g_fig.measuring = true;
  std::atomic<int> nextIndex{0}, done{0}, failed{0};
  const auto t0 = SteadyClock::now();
  for (int w = 0; w < std::min(o.concurrency, o.players); ++w) {
    run.Spawn([&, w]() -> awaitable<void> {
      // Seeded by the worker's number, so a worker draws the same series of picks in each run;
      // which players get them depends on timing.
      std::mt19937 rng(static_cast<unsigned>(w) + 17);
      for (int i; (i = nextIndex++) < o.players && !g_stop;) {
        const uint64_t id = static_cast<uint64_t>(i);
        try {
          auto ex = co_await asio::this_coro::executor;
          if (o.initial.set()) co_await GetVersion();
          Conn lc(ex, o.loginWs);
          co_await Timed("login_conn", [&]() -> awaitable<int> {
            co_await lc.Open(o.login);
            co_return 0;
          });
          LoginResult r;
          if (o.road == "wallet") {
            // The shift leaves about a million seeds to each value of --first, so another --first
            // gives other wallets. RunLogin uses the same formula and meets the same wallets.
            Wallet wallet(id + 1 + (o.first << 20));
            r = co_await SignInWallet(lc, wallet, id);
          } else {
            co_await Register(lc, id);
            r = co_await SignInAccount(lc, id);
          }
          const auto sel = co_await Select(lc, r, id);
          lc.Close();
          // The selection reply supplies the account id and the session for the game login, which
          // fixes the order: sign in, select, then connect to the game.
          PlayerState p;
          p.loginUuid = r.loginUuid;
          p.gameUuid = sel.game_user_uuid();
          p.session = sel.session();
          Conn gc(ex, true);
          co_await Timed("game_conn", [&]() -> awaitable<int> {
            co_await gc.Open(o.game);
            co_return 0;
          });
          co_await GameLogin(gc, p);
          co_await InitialCat(gc, p);
          asio::steady_timer think(ex);
          for (int a = 0; a < o.actions && !g_stop; ++a) {
            if (o.thinkMs > 0) {
              think.expires_after(std::chrono::milliseconds(o.thinkMs));
              co_await think.async_wait(use_awaitable);
            }
            // 0 to 6 roll, 7 and 8 level up and 9 draws: about 70, 20 and 10 % of the actions.
            const unsigned pick = rng() % 10;
            try {
              if (pick < 7) {
                co_await Roll(gc, p);
              } else if (pick < 9) {
                // A copy, since the replace below overwrites the element in the vector. With no
                // building known yet, the id sent is 0.
                const uint32_t building = p.buildings.empty() ? 0 : p.buildings[rng() % p.buildings.size()];
                auto rsp = co_await Timed("level_up", [&]() -> awaitable<net_proto::CSMsg> {
                  co_return co_await Call(gc, [&](net_proto::CSMsgBody& b) {
                    b.mutable_mcs_map_building_level_up_req()->set_building_id(building);
                  }, Case::BODY_ONEOF_NOT_SET, [&](const net_proto::CSMsg& m) { TrackPush(p, m); });
                });
                const uint32_t up = rsp.body().msc_map_building_level_up_rsp().next_building_id();
                // Later picks have to name the building by its new id.
                std::replace(p.buildings.begin(), p.buildings.end(), building, up);
              } else {
                co_await Timed("draw", [&]() -> awaitable<int> {
                  co_await Call(gc, [](net_proto::CSMsgBody& b) { b.mutable_mcs_draw_req()->set_draw_times(1); },
                                Case::BODY_ONEOF_NOT_SET, [&](const net_proto::CSMsg& m) { TrackPush(p, m); });
                  co_return 0;
                });
              }
            } catch (const Refused&) {
              // Counted under its step; a refused action does not end the road.
            }
          }
          gc.Close();
          ++done;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  ProgressUntil([&] { return done + failed >= o.players || g_stop; }, o.seconds, "road");
  // Players in the action loop finish the current action, close and count as done, even if they
  // are short of o.actions.
  g_stop = true;
  WaitIdle(run);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  g_fig.Summary(0);
  std::printf("mode=road road=%s login=%s players=%d done=%d failed=%d seconds=%.1f load=\"%s\"%s\n",
              o.road.c_str(), o.loginWs ? "ws" : "tcp", o.players, done.load(), failed.load(), secs,
              LoadAverage().c_str(), g_fig.Rates(0).c_str());
  return 0;
}

// signin: each of `players` clients signs in (and selects) again and again;
// login-ping: each keeps one CSPing in flight on login.
int RunLogin(const Options& o, Runner& run) {
  const bool ping = o.mode == "login-ping";
  std::atomic<int> ready{0}, failedStart{0};
  g_fig.measuring = true;
  // All clients are spawned at once; `concurrency` plays no part in this mode.
  for (int i = 0; i < o.players; ++i) {
    run.Spawn([&, i]() -> awaitable<void> {
      const uint64_t id = static_cast<uint64_t>(i);
      auto ex = co_await asio::this_coro::executor;
      Conn c(ex, o.loginWs);
      // Filled for the wallet road alone and built in place, as a Wallet cannot be copied. Making
      // it once lets all rounds sign in with the same address.
      std::optional<Wallet> wallet;
      try {
        co_await c.Open(o.login);
        if (!ping && o.road == "wallet") {
          wallet.emplace(id + 1 + (o.first << 20));
        } else if (!ping) {
          co_await Register(c, id);
        }
      } catch (const std::exception&) {
        ++failedStart;
        co_return;
      }
      ++ready;
      while (!g_stop) {
        try {
          if (ping) {
            co_await Ping(c, "login_ping");
            continue;
          }
          // A connection signs in once: each round is a fresh connection,
          // as a client that comes back.
          Conn round(ex, o.loginWs);
          co_await Timed("login_conn", [&]() -> awaitable<int> {
            co_await round.Open(o.login);
            co_return 0;
          });
          LoginResult r;
          if (wallet) {
            r = co_await SignInWallet(round, *wallet, id);
          } else {
            r = co_await SignInAccount(round, id);
          }
          if (o.select) (void)co_await Select(round, r, id);
          round.Close();
        } catch (const Refused&) {
        } catch (const std::exception&) {
          // A refusal has been counted and the next round starts, but a transport failure ends
          // this client.
          break;
        }
      }
    });
  }
  ProgressUntil([&] { return ready + failedStart >= o.players; }, 600, "connecting");
  std::printf("clients ready=%d failed=%d\n", ready.load(), failedStart.load());
  const Window w = Measure(o, ping ? "login-ping" : "signin");
  g_stop = true;
  WaitIdle(run);
  // These steps repeat through the window, so their rates are taken over it; "register" belongs to
  // the preparation and keeps its own span.
  const std::vector<std::string> windowed{"login_ping", "login_conn", "nonce", "signin", "select"};
  g_fig.Summary(w.seconds, windowed);
  const double signins = static_cast<double>(g_fig.Get("signin").ok.load());
  // 3 s of server CPU time over 1,500 sign-ins gives 2.000 ms each.
  if (!ping && o.pid > 0 && signins > 0) {
    std::printf("server_cpu_ms_per_signin=%.3f\n",
                (w.serverAfter.cpuSeconds - w.serverBefore.cpuSeconds) * 1000.0 / signins);
  }
  PrintWindow(o, w, g_fig.Rates(w.seconds, windowed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> parsed;
  try {
    parsed = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  if (!parsed) {
    Usage(argv[0]);
    return 2;
  }
  const Options& o = *parsed;
  g_opt = &o;
  const std::vector<std::string> modes{"echo", "ping", "roll", "hold", "verify", "road", "signin", "login-ping"};
  if (std::find(modes.begin(), modes.end(), o.mode) == modes.end()) {
    Usage(argv[0]);
    return 2;
  }
  // The three login modes need --login and the others --game; road needs both, which the next test
  // completes.
  if ((o.mode == "road" || o.mode == "signin" || o.mode == "login-ping") ? !o.login.set() : !o.game.set()) {
    std::fprintf(stderr, "%s needs %s\n", o.mode.c_str(), o.mode == "road" || o.mode.starts_with("s") || o.mode.starts_with("login") ? "--login" : "--game");
    return 2;
  }
  if (o.mode == "road" && !o.game.set()) {
    std::fprintf(stderr, "road needs --game\n");
    return 2;
  }
  // Writing to a connection the server has closed can raise SIGPIPE, which ends the process by
  // default; ignored, it turns into an error return for that one player.
  std::signal(SIGPIPE, SIG_IGN);
  const int threads = o.threads > 0 ? o.threads : AllowedCpus();
  std::printf("load_client %s: %d players, %d client threads on %d CPUs, load average %s\n", o.mode.c_str(),
              o.players, threads, AllowedCpus(), LoadAverage().c_str());
  std::fflush(stdout);
  Runner run(threads);
  int rc = 0;
  if (o.mode == "echo" || o.mode == "ping" || o.mode == "roll") rc = RunDrive(o, run);
  else if (o.mode == "hold") rc = RunHold(o, run);
  else if (o.mode == "verify") rc = RunVerify(o, run);
  else if (o.mode == "road") rc = RunRoad(o, run);
  else rc = RunLogin(o, run);
  g_stop = true;
  // Players still inside a read end when their thread stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run.Join();
  std::fflush(stdout);
  return rc;
}
