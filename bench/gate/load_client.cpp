// Load client for the gate benchmark: N WebSocket connections, one request in
// flight on each, for a fixed time; prints round trips per second, the median
// round trip, and the client's own CPU use (so a reader can see whether the
// client or the server was the limit). With --flood one more connection
// sends frames that claim 128 KiB once decompressed, as fast as it can. With
// --idle it opens the connections, waits, and prints the server's resident
// memory per connection (from /proc/<pid>/status).
//
//   gate_load --port P --conns N --body B --seconds S [--bare] [--flood] [--threads T]
//   gate_load --port P --conns N --idle --pid PID
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/server_counters.h"
#include "cs_proto.pb.h"
#include "ostrel/network/frame.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using ostrel::network::Bytes;

namespace {

// Running totals raised by the connections' handlers on the I/O threads. main reads g_round_trips
// before and after the window and reports the difference, while g_errors is reported as counted
// since the first Send.
std::atomic<long> g_round_trips{0};
std::atomic<long> g_errors{0};
std::atomic<bool> g_stop{false};

struct Options {
  unsigned short port = 0;
  int conns = 100;
  int body = 64;
  int seconds = 5;
  bool bare = false;
  bool idle = false;
  bool flood = false;
  int threads = 0;  // 0: one per CPU this process may run on
  int pid = 0;
};

// While this is set, each connection adds its round trips to its own lat_ without a lock; the
// mutex guards the shared vector, which Collect fills after the window.
std::atomic<bool> g_measuring{false};
std::mutex g_lat_mu;
std::vector<std::uint32_t> g_latencies_us;

// main opens a connection synchronously, then Start or StartFlood hands it to the I/O threads.
// From there on its state is touched on the strand of ws_, and the shared_ptr in each pending
// handler keeps the object alive after main drops its own.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& ioc, Bytes frame, bool bare)
      : ws_(asio::make_strand(ioc)), frame_(std::move(frame)), bare_(bare) {}

  bool Open(unsigned short port) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.binary(true);
    ws_.handshake("127.0.0.1", "/ws?realRemoteAddr=127.0.0.1:1", ec);
    return !ec;
  }
  void Start() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Send(); });
  }
  // A flood: writes without waiting for replies, and drains what comes back.
  void StartFlood() {
    // Beast allows one read and one write to be pending on a stream at the same time, so the two
    // loops run independently of each other.
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->FloodWrite();
      self->FloodRead();
    });
  }
  // Round trips measured while g_measuring was set.
  void Collect() {
    // lat_ belongs to the strand, so the merge is posted there; main has to wait a moment before
    // it reads the result.
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lk(g_lat_mu);
      g_latencies_us.insert(g_latencies_us.end(), self->lat_.begin(), self->lat_.end());
      self->lat_.clear();
    });
  }

 private:
  void FloodWrite() {
    if (g_stop) return;
    ws_.async_write(asio::buffer(frame_), [self = shared_from_this()](beast::error_code ec,
                                                                      std::size_t) {
      if (!ec) self->FloodWrite();
    });
  }
  void FloodRead() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->buf_.consume(self->buf_.size());
      if (!ec && !g_stop) self->FloodRead();
    });
  }

  void Send() {
    if (g_stop) return;
    sent_at_ = std::chrono::steady_clock::now();
    ws_.async_write(asio::buffer(frame_), [self = shared_from_this()](beast::error_code ec,
                                                                      std::size_t) {
      // A failed write or read ends this connection's loop for good, so the load drops by one
      // request in flight.
      if (ec) {
        ++g_errors;
        return;
      }
      self->ws_.async_read(self->buf_, [self](beast::error_code ec2, std::size_t) {
        if (ec2) {
          ++g_errors;
          return;
        }
        // Check reads buf_, so it goes before the consume. A reply that fails it counts as an
        // error and as a round trip as well.
        if (!self->Check()) ++g_errors;
        self->buf_.consume(self->buf_.size());
        ++g_round_trips;
        // Judged when the reply arrives: a request sent just before the window opened is included,
        // with its full time.
        if (g_measuring) {
          self->lat_.push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - self->sent_at_)
                  .count()));
        }
        self->Send();
      });
    });
  }
  bool Check() {
    auto d = buf_.data();
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    // The bare server returns the client frame unchanged, so equal length is the test. The gate
    // answers in the server frame, which has to decode (an empty string means no error) to a body
    // that is not empty.
    if (bare_) return d.size() == frame_.size();
    Bytes body;
    return ostrel::network::DecodeServerFrame(std::span(p, d.size()), 1 << 20, body).empty() &&
           !body.empty();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  Bytes frame_;
  bool bare_;
  std::chrono::steady_clock::time_point sent_at_;
  std::vector<std::uint32_t> lat_;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts, so a client pinned to 4 of 16 CPUs starts 4 threads by default.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// About 0.5 KB on the wire, 128 KiB once the server decompresses it.
Bytes MakeFloodFrame() {
  net_proto::CSMsg m;
  // 131072 - 64 = 131008 equal characters, which leaves 64 bytes for the protobuf headers around
  // them; a run of one character also compresses very well.
  m.mutable_head()->set_msg(std::string(128 * 1024 - 64, 'f'));
  const std::string s = m.SerializeAsString();
  return ostrel::network::EncodeClientFrame(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), true);
}

long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Bytes MakeFrame(int body) {
  net_proto::CSMsg m;
  m.mutable_head()->set_sequence(1);
  // The default body of 64 gives 56 characters, the rest being left for the sequence and the field
  // headers; a body of 9 or less still gets one character.
  m.mutable_head()->set_msg(std::string(static_cast<std::size_t>(std::max(body - 8, 1)), 'p'));
  const std::string s = m.SerializeAsString();
  return ostrel::network::EncodeClientFrame(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), false);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag at the end of the line without its value reads as 0, so a trailing --port leads to
    // the usage text.
    auto next = [&] { return i + 1 < argc ? std::stoi(argv[++i]) : 0; };
    if (a == "--port") o.port = static_cast<unsigned short>(next());
    else if (a == "--conns") o.conns = next();
    else if (a == "--body") o.body = next();
    else if (a == "--seconds") o.seconds = next();
    else if (a == "--pid") o.pid = next();
    else if (a == "--bare") o.bare = true;
    else if (a == "--idle") o.idle = true;
    else if (a == "--flood") o.flood = true;
    else if (a == "--threads") o.threads = next();
  }
  if (o.port == 0) {
    std::fprintf(stderr, "usage: %s --port P [--conns N --body B --seconds S --bare | --idle --pid PID]\n",
                 argv[0]);
    return 2;
  }
  asio::io_context ioc;
  // The threads start before any connection exists; without the guard run() would find no work and
  // return at once.
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  const int cpus = AllowedCpus();
  const int nthreads = o.threads > 0 ? o.threads : cpus;
  for (int i = 0; i < nthreads; ++i) threads.emplace_back([&] { ioc.run(); });

  // Taken before the first connection opens, as the base for the per-connection figure.
  const long rss_before = o.pid ? RssKiB(o.pid) : 0;
  const Bytes frame = MakeFrame(o.body);
  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < o.conns; ++i) {
    auto c = std::make_shared<Conn>(ioc, frame, o.bare);
    if (!c->Open(o.port)) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    conns.push_back(c);
  }

  if (o.idle) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss_after = RssKiB(o.pid);
    std::printf("idle_connections=%d rss_before_kib=%ld rss_after_kib=%ld per_conn_kib=%.2f\n",
                o.conns, rss_before, rss_after,
                static_cast<double>(rss_after - rss_before) / o.conns);
  } else {
    std::shared_ptr<Conn> flooder;
    if (o.flood) {
      flooder = std::make_shared<Conn>(ioc, MakeFloodFrame(), true);
      if (!flooder->Open(o.port)) {
        std::fprintf(stderr, "flood connection failed\n");
        return 1;
      }
      flooder->StartFlood();
    }
    for (auto& c : conns) c->Start();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
    bench::ServerCounters counters(o.pid);
    counters.Start();
    const long start = g_round_trips.load();
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    g_measuring = true;
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    g_measuring = false;
    const long done = g_round_trips.load() - start;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    counters.Stop();
    const double cpu = (CpuSeconds() - cpu0) / secs;
    for (auto& c : conns) c->Collect();
    // Collect has just posted its work; this gives the strands time to merge their samples before
    // the median is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::uint32_t median = 0;
    {
      std::lock_guard lk(g_lat_mu);
      if (!g_latencies_us.empty()) {
        // Just the middle element needs its sorted place. With 10 samples this picks index 5, the
        // sixth smallest.
        auto mid = g_latencies_us.begin() + static_cast<long>(g_latencies_us.size() / 2);
        std::nth_element(g_latencies_us.begin(), mid, g_latencies_us.end());
        median = *mid;
      }
    }
    // client_cpu is in cores (1.0 = one core busy) out of client_cpus.
    std::printf(
        "conns=%d body=%d round_trips_per_sec=%.0f median_us=%u errors=%ld client_cpu=%.2f "
        "client_cpus=%d client_threads=%d%s\n",
        o.conns, o.body, static_cast<double>(done) / secs, median, g_errors.load(), cpu, cpus,
        nthreads, counters.PerMessage(done).c_str());
  }
  // The loops look at the flag between requests, and the pause lets those in flight finish. stop()
  // then abandons whatever is still pending, so the threads can be joined.
  g_stop = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  conns.clear();
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
