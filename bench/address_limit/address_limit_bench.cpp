// Login's per-address counts (failed password checks, registrations): one
// check and one failure of an address, with N addresses counted, reported
// as a ratio to the same with 1,024 addresses measured in the same run
// (goal: about 1 at every N, past the bound of addresses kept one by one
// included). A virtual clock moves a window's length per N failures, so
// each size holds steady at N addresses.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "server_login/internal/logic/signin/address_limit.h"

namespace {

using signin::AddressLimit;
using Clock = AddressLimit::Clock;

// N failing addresses a window, over a ring of 2N names: a name comes back
// only after its window is over.
struct Steady {
  explicit Steady(size_t n)
      : limit({.perWindow = 5, .window = std::chrono::minutes(1), .maxAddresses = 65536, .foldedSlots = 65536}),
        step(std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)) / static_cast<int64_t>(n)) {
    for (size_t i = 0; i < 2 * n; ++i) {
      names.push_back("2001:db8:" + std::to_string(i / 65536) + "::" + std::to_string(i % 65536));
    }
    for (size_t i = 0; i < n; ++i) Fail();
  }
  void Fail() {
    const std::string& ip = names[next];
    next = (next + 1) % names.size();
    now += step;
    benchmark::DoNotOptimize(limit.Allowed(ip, now));
    limit.Add(ip, now);
  }
  AddressLimit limit;
  Clock::duration step;
  Clock::time_point now = Clock::now();
  std::vector<std::string> names;
  size_t next = 0;
};

void ChecksAgainstSmall(benchmark::State& state) {
  Steady big(static_cast<size_t>(state.range(0)));
  Steady small(1024);
  constexpr int kBatch = 256;
  double bigNs = 0, smallNs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) big.Fail();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) small.Fail();
    const auto t2 = std::chrono::steady_clock::now();
    bigNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    smallNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ns_per_check"] = bigNs / n;
  state.counters["baseline_ns"] = smallNs / n;
  state.counters["ratio"] = smallNs > 0 ? bigNs / smallNs : 0;
  state.counters["addresses_kept"] = static_cast<double>(big.limit.Size());
}

BENCHMARK(ChecksAgainstSmall)->Arg(4096)->Arg(20000)->Arg(45000)->Arg(200000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
