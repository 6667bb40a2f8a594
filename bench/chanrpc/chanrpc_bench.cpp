// Synchronous chanrpc round trips between two threads, reported as a ratio
// against a bare mutex-and-condition-variable ping-pong measured in the same
// run (goal: ratio >= 0.5), and the hot paths of the timing wheel and the
// game clock with their heap allocations per operation (goal: 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "ostrel/log.h"
#include "ostrel/skeleton.h"
#include "server_kit/time_util.h"
#include "server_kit/timing_wheel.h"

namespace {
// Counts allocations from every thread in the process, so a benchmark uses the difference between
// two reads, not the value itself.
std::atomic<long> g_allocs{0};
}  // namespace

// Replaces the global allocator; the default array and nothrow forms of new end up here too.
// malloc(0) may return null, which would look like a failure, so a size of 0 asks for 1 byte.
// Relaxed order is enough because the counter guards no other data.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {
using Clock = std::chrono::steady_clock;

// One request and one reply per round trip, like a synchronous call.
class PingPong {
 public:
  // The thread starts inside the constructor and uses the mutex, condition variable and flags at
  // once, so t_ must stay the last member declared.
  PingPong()
      : t_([this] {
          std::unique_lock lk(mu_);
          for (;;) {
            // The predicate is tested under mu_ before sleeping, so a ping set before this thread
            // first waits is not lost.
            cv_.wait(lk, [&] { return ping_ || stop_; });
            if (stop_) return;
            ping_ = false;
            pong_ = true;
            cv_.notify_all();
          }
        }) {}
  ~PingPong() {
    {
      // Setting stop_ under the lock keeps it from falling between the worker's test and its
      // sleep, which would leave join waiting forever.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  // For one caller at a time: a single pair of flags holds one outstanding ping. Waiting for pong_
  // releases mu_, which lets the worker answer.
  void RoundTrip() {
    std::unique_lock lk(mu_);
    ping_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return pong_; });
    pong_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ping_ = false, pong_ = false, stop_ = false;
  std::thread t_;
};

void BM_ChanRpcCallVsBarePingPong(benchmark::State& state) {
  auto s = ostrel::Skeleton::New();
  s->RegisterChanRPC("echo", [](ostrel::chanrpc::Values& a) { return a[0]; });
  s->RegisterChanRPC("echoTyped", [](int v) { return v; });
  ostrel::CloseSig close(1);
  std::thread loop([&] { s->Run(close); });
  PingPong bare;
  constexpr int kBatch = 200;
  double rpcNs = 0, bareNs = 0, typedNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto [v, err] = s->ChanRPCServer->Call1("echo", i);
      benchmark::DoNotOptimize(v);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) bare.RoundTrip();
    auto t2 = Clock::now();
    // The typed form: the framework does the casts on both sides.
    for (int i = 0; i < kBatch; ++i) {
      auto [v, err] = s->ChanRPCServer->Call<int>("echoTyped", i);
      benchmark::DoNotOptimize(v);
    }
    auto t3 = Clock::now();
    rpcNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    typedNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  // Run has to end before the join, and the join before loop is destroyed, since destroying a
  // joinable std::thread terminates the program.
  close.Push(true);
  loop.join();
  double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["chanrpc_ns"] = rpcNs / n;
  state.counters["bare_ns"] = bareNs / n;
  // Bare time over call time, so higher is better: 8,000 ns bare against 10,000 ns per call gives
  // 0.8.
  state.counters["ratio"] = rpcNs > 0 ? bareNs / rpcNs : 0;
  state.counters["typed_ns"] = typedNs / n;
  state.counters["typed_ratio"] = typedNs > 0 ? bareNs / typedNs : 0;
}
// Real time, because part of each round trip runs on the other thread.
BENCHMARK(BM_ChanRpcCallVsBarePingPong)->UseRealTime()->MinTime(1.0);

struct Noop : server_kit::RunnableOf<Noop> {
  void Run(int64_t) override {}
  bool operator<(const Noop&) const { return false; }
};

void BM_TimingWheelAddRemove(benchmark::State& state) {
  server_kit::TimingWheel w(1, 20, 1'000'000, [](int64_t) {});
  auto r = std::make_shared<Noop>();
  std::vector<std::unique_ptr<server_kit::TimingTask>> tasks;
  for (int i = 0; i < 1024; ++i) {
    // Spreads the expiry values, all distinct and above 1,000,000: i = 1 gives 1,007,920 and i =
    // 1023 gives 4,101,138.
    tasks.push_back(std::make_unique<server_kit::TimingTask>(r, 1'000'001 + (i * 7919) % 5'000'000));
  }
  // Warm up: make every level the tasks need.
  for (auto& t : tasks) w.AddTimingTask(t.get());
  for (auto& t : tasks) t->Remove();
  // Read after the warm-up, so setup allocations are left out.
  long before = g_allocs.load();
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index, 1024 back to 0, and works only while the task count is a power of
    // two equal to mask + 1.
    auto* t = tasks[i++ & 1023].get();
    benchmark::DoNotOptimize(w.AddTimingTask(t));
    t->Remove();
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TimingWheelAddRemove);

void BM_GameClockNow(benchmark::State& state) {
  long before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(time_util::Now());
  state.counters["allocs_per_op"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GameClockNow);

}  // namespace

BENCHMARK_MAIN();
