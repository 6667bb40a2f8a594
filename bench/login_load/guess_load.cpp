// Password guessing against a running login server, and what it costs an
// honest client: many connections from 127.0.0.1 send account sign-ins with
// a wrong password, one at a time each, reconnecting when closed; a second
// client, its connections bound to another loopback address (127.0.0.2 by
// default), opens a connection, times its first request (CSFirstPkgReq) and
// an account sign-in with the right password, closes, and again. Its
// percentiles are measured quiet, then under the guessing, and compared.
//
//   guess_load --login 127.0.0.1:PORT [--guessers 300] [--seconds 10]
//              [--quiet-source 127.0.0.2] [--pid LOGIN_PID]
#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cs_proto.pb.h"
#include "ostrel/network/frame.h"
#include "ostrel/network/net_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

// Main registers this one account; the honest client signs in to it with kPassword while every
// guesser aims at the same name.
constexpr const char* kAccount = "guessed";
constexpr const char* kPassword = "0123456789abcdef0123456789abcdef";

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  int guessers = 300;
  // Length of each measured phase, and there are two, so the default 10 gives a run of about 22 s
  // with the settling pause.
  double seconds = 10;
  std::string quietSource = "127.0.0.2";
  // 0 means no process to watch; the CPU figure is then printed as 0.
  int pid = 0;
};

// One blocking client connection from a chosen source address.
class Conn {
 public:
  // Bind comes before connect so that the server sees the chosen source address; port 0 lets the
  // kernel pick a free one. These calls throw on failure, which MeasureHonest and Guess catch.
  Conn(const Options& o, const std::string& source) : socket_(ioc_) {
    socket_.open(tcp::v4());
    socket_.bind({boost::asio::ip::make_address(source), 0});
    socket_.connect({boost::asio::ip::make_address(o.host), o.port});
    // Small requests leave at once instead of waiting for earlier data to be acknowledged, which
    // would distort the timed round trips.
    socket_.set_option(tcp::no_delay(true));
    Write(ostrel::network::testing::Preamble("127.0.0.1:1"));
  }
  // Takes the message by value because it stamps a sequence number on it. The first request on a
  // connection carries 1, and the returned number is what Reply must be given.
  uint32_t Send(net_proto::CSMsg msg) {
    msg.mutable_head()->set_sequence(++seq_);
    const std::string bytes = msg.SerializeAsString();
    auto frame = ostrel::network::EncodeClientFrame(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), false);
    Write(ostrel::network::testing::Le32Record(
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
    return seq_;
  }
  // The reply to `seq` (pushes skipped); none when the connection ends.
  std::optional<net_proto::CSMsg> Reply(uint32_t seq) {
    for (;;) {
      uint8_t h[4];
      boost::system::error_code ec;
      boost::asio::read(socket_, boost::asio::buffer(h), ec);
      if (ec) return std::nullopt;
      // The length is little-endian: bytes 10 01 00 00 (hex) give 16 + 256 = 272. The top byte is
      // widened to unsigned first, since shifting a large one as int would run into the sign bit.
      ostrel::network::Bytes rec(h[0] | h[1] << 8 | h[2] << 16 | std::uint32_t{h[3]} << 24);
      boost::asio::read(socket_, boost::asio::buffer(rec), ec);
      if (ec) return std::nullopt;
      ostrel::network::Bytes body;
      // An empty result means the frame decoded; anything else is treated like an ended
      // connection.
      if (!ostrel::network::DecodeServerFrame(rec, 1 << 20, body).empty()) return std::nullopt;
      net_proto::CSMsg m;
      if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return std::nullopt;
      if (m.head().sequence() == seq) return m;
    }
  }

 private:
  void Write(const ostrel::network::Bytes& b) {
    boost::system::error_code ec;
    // The error is dropped because Send has no way to report it; the caller learns of a dead
    // connection when Reply returns nothing.
    boost::asio::write(socket_, boost::asio::buffer(b), ec);
  }
  // Must stay declared before socket_, which is built on it and has to be destroyed first.
  boost::asio::io_context ioc_;
  tcp::socket socket_;
  uint32_t seq_ = 0;
};

net_proto::CSMsg SignIn(const std::string& password) {
  net_proto::CSMsg m;
  auto* r = m.mutable_body()->mutable_mcs_login_req();
  r->mutable_login_common_data()->set_channel_id("bench");
  r->mutable_login_common_data()->set_temp_client_app_version(1 << 30);
  r->mutable_client_info()->set_imei("guess-bench");
  r->set_login_type(net_proto::Account);
  r->mutable_login_by_account()->set_account(kAccount);
  r->mutable_login_by_account()->set_password_md5(password);
  return m;
}

net_proto::CSMsg FirstPacket() {
  net_proto::CSMsg m;
  auto* r = m.mutable_body()->mutable_mcs_first_pkg_req();
  r->mutable_client_info()->set_imei("");
  r->mutable_login_common_data()->set_channel_id("bench");
  return m;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Works on its own copy, so the samples keep their order. The index is rounded down: with 200
// samples, p = 0.5 gives 99.5 and picks element 99. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// CPU seconds (user and system) the process has used.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name sits in parentheses and may itself hold spaces or brackets, so fields are
  // counted from the last closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text now starts at field 3, the state; fields 14 and 15 are user and system time in clock
  // ticks. At 100 ticks a second, 300 + 100 ticks make 4 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Result of one phase, quiet or loaded. Both lists grow together, one entry per successful round,
// so a failed round shows only in the count and never in the percentiles.
struct Quiet {
  std::vector<double> first, signin;
  int failed = 0;
};

// The honest client's rounds for `seconds`.
Quiet MeasureHonest(const Options& o) {
  Quiet q;
  const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
  // The deadline is checked only between rounds, so the last round may run past it.
  while (Clock::now() < end) {
    try {
      // Taken before the connection is made, so the first-packet time includes connecting and the
      // preamble.
      const auto t0 = Clock::now();
      Conn c(o, o.quietSource);
      auto first = c.Reply(c.Send(FirstPacket()));
      const auto t1 = Clock::now();
      auto in = c.Reply(c.Send(SignIn(kPassword)));
      const auto t2 = Clock::now();
      // The first reply only has to arrive, its code is not examined; the sign-in must also carry
      // code 0.
      if (!first || !in || in->head().error_code() != 0) {
        ++q.failed;
        continue;
      }
      q.first.push_back(Ms(t1 - t0));
      q.signin.push_back(Ms(t2 - t1));
    } catch (const std::exception&) {
      ++q.failed;
    }
  }
  return q;
}

// Shared by main and the guesser threads, hence the atomics; main reads the counters while the
// threads still add to them.
struct Guessing {
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0}, refused{0}, other{0}, closed{0};
  std::vector<std::thread> threads;
};

// Body of one guesser thread. The inner loop keeps a single request outstanding per connection,
// and a close leads back to the outer loop for a new one. The stop flag is seen only between
// requests, so joining waits for the current reply or close.
void Guess(const Options& o, Guessing& g) {
  while (!g.stop) {
    try {
      Conn c(o, "127.0.0.1");
      while (!g.stop) {
        auto r = c.Reply(c.Send(SignIn("ffffffffffffffffffffffffffffffff")));
        if (!r) {
          ++g.closed;
          break;
        }
        const int32_t code = r->head().error_code();
        // The codes compared are 18002003 for a wrong password and 18001021 for a refusal; a code
        // of 0 would land in other.
        if (code == 9001001 * 2 + 1) ++g.wrong;
        else if (code == 9000510 * 2 + 1) ++g.refused;
        else ++g.other;
      }
    } catch (const std::exception&) {
      // Keeps a guesser from spinning when connecting fails.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void Report(const char* phase, const Quiet& q) {
  std::printf("%s: rounds=%zu failed=%d first_packet_ms p50=%.2f p99=%.2f signin_ms p50=%.2f p99=%.2f\n", phase,
              q.first.size(), q.failed, Percentile(q.first, 0.5), Percentile(q.first, 0.99),
              Percentile(q.signin, 0.5), Percentile(q.signin, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--login") {
      o.host = v.substr(0, v.rfind(':'));
      o.port = static_cast<unsigned short>(std::stoi(v.substr(v.rfind(':') + 1)));
    } else if (a == "--guessers") o.guessers = std::stoi(v);
    else if (a == "--seconds") o.seconds = std::stod(v);
    else if (a == "--quiet-source") o.quietSource = v;
    else if (a == "--pid") o.pid = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
    // Each known option consumes the argument after it as its value.
    ++i;
  }
  if (o.port == 0) {
    std::fprintf(stderr, "usage: %s --login host:port [--guessers N] [--seconds S] [--quiet-source IP] [--pid PID]\n",
                 argv[0]);
    return 2;
  }
  {
    // Scoped so this connection is closed before the quiet phase begins. Code 18002011 is accepted
    // as well as 0.
    Conn c(o, o.quietSource);
    net_proto::CSMsg reg;
    reg.mutable_body()->mutable_mcs_regist_by_account_req()->set_account(kAccount);
    reg.mutable_body()->mutable_mcs_regist_by_account_req()->set_password_md5(kPassword);
    auto r = c.Reply(c.Send(reg));
    if (!r || (r->head().error_code() != 0 && r->head().error_code() != 9001005 * 2 + 1)) {
      std::fprintf(stderr, "registration failed\n");
      return 1;
    }
  }

  std::printf("load average before: %s\n", LoadAverage().c_str());
  const Quiet quiet = MeasureHonest(o);
  Report("quiet", quiet);

  Guessing g;
  // The threads hold references to o and g, so they must be joined before main returns.
  for (int i = 0; i < o.guessers; ++i) g.threads.emplace_back([&] { Guess(o, g); });
  // Gives the guessers time to connect, so the loaded phase does not measure the ramp-up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu0 = o.pid ? CpuSeconds(o.pid) : 0;
  const auto t0 = Clock::now();
  // Baselines for the rates: 500 wrong answers here and 5500 at the end of a 10 s phase give 500 a
  // second. The closed and other counts have no baseline and cover the guessers' whole life.
  const long wrong0 = g.wrong, refused0 = g.refused;
  const Quiet loaded = MeasureHonest(o);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Percent of one core: 5 CPU seconds over 10 s of wall time is 50, and a process busy on several
  // cores can exceed 100.
  const double cpu = o.pid ? (CpuSeconds(o.pid) - cpu0) / wall * 100 : 0;
  const long wrong = g.wrong - wrong0, refused = g.refused - refused0;
  // Read before the guessers are stopped, so it still reflects their load.
  const std::string load = LoadAverage();
  g.stop = true;
  for (auto& t : g.threads) t.join();
  Report("guessed", loaded);
  std::printf("guessers=%d wrong_password_answers_per_sec=%.0f refused_per_sec=%.0f closed=%ld other=%ld\n",
              o.guessers, static_cast<double>(wrong) / wall, static_cast<double>(refused) / wall, g.closed.load(),
              g.other.load());
  // A quiet phase without samples has percentile 0, and the ratio is then printed as 0 instead of
  // dividing by it.
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf(
      "FIGURE guessed_first_packet_p99_ratio=%.2f guessed_signin_p99_ratio=%.2f goal<=2 login_cpu=%.0f%% "
      "load=\"%s\"\n",
      ratio(Percentile(loaded.first, 0.99), Percentile(quiet.first, 0.99)),
      ratio(Percentile(loaded.signin, 0.99), Percentile(quiet.signin, 0.99)), cpu, load.c_str());
  // Fails when failures exceed a tenth of the successful rounds, rounded down: with 57 successes,
  // 5 failures pass and 6 do not. With fewer than 10 successes a single failure is enough.
  return loaded.failed > loaded.first.size() / 10 ? 1 : 0;
}
