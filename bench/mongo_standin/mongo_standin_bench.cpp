// Single-document upserts of a 4 KiB document from 4 client threads through
// libmongoc, next to ping round trips of the same client pool in the same run.
// Ping is the transport's limit; the printed ratio shows how much of it the
// stand-in's write path keeps, so the figure does not depend on the machine.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/mongo_standin/server.h"

namespace {

constexpr int kThreads = 4;
constexpr int kKeysPerThread = 64;  // mostly updates of documents already stored

struct Env {
  std::unique_ptr<mongo_standin::Server> server;
  mongoc_client_pool_t* pool = nullptr;
};

// The benchmark threads may arrive here together; the static's initialisation runs once and the
// others wait for it. mongoc_init has to precede the other libmongoc calls.
Env& TheEnv() {
  static Env env = [] {
    Env e;
    mongoc_init();
    mongo_standin::ServerOptions options;
    options.port = 0;
    e.server = std::make_unique<mongo_standin::Server>(options);
    e.server->Start();
    // The port is read after Start because 0 was requested. Eight clients exceed the four threads,
    // so a pop does not wait for another thread's push.
    const std::string uri = "mongodb://127.0.0.1:" + std::to_string(e.server->port()) + "/?maxPoolSize=8";
    mongoc_uri_t* u = mongoc_uri_new(uri.c_str());
    e.pool = mongoc_client_pool_new(u);
    mongoc_uri_destroy(u);
    return e;
  }();
  return env;
}

void BM_Ping(benchmark::State& state) {
  Env& env = TheEnv();
  // A client may be used by one thread at a time, so each thread takes its own, outside the timed
  // loop.
  mongoc_client_t* client = mongoc_client_pool_pop(env.pool);
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t err;
  for (auto _ : state) {
    if (!mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, &err)) {
      state.SkipWithError(err.message);
      // The loop must be left after an error is reported; the cleanup below still runs.
      break;
    }
  }
  bson_destroy(ping);
  mongoc_client_pool_push(env.pool, client);
  state.SetItemsProcessed(state.iterations());
}
// Rates use wall time, as a client thread mostly sleeps while waiting for the reply.
BENCHMARK(BM_Ping)->Threads(kThreads)->UseRealTime();

void BM_Upsert4KiB(benchmark::State& state) {
  Env& env = TheEnv();
  mongoc_client_t* client = mongoc_client_pool_pop(env.pool);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "bench", "upserts");
  const std::string payload(4096, 'x');
  bson_t* opts = BCON_NEW("upsert", BCON_BOOL(true));
  bson_error_t err;
  int64_t i = 0;
  for (auto _ : state) {
    // Each thread cycles through its own 64 keys, so threads never write the same document: thread
    // 2 at i = 70 uses 128 + 6 = 134.
    const int64_t key = int64_t{state.thread_index()} * kKeysPerThread + (i % kKeysPerThread);
    bson_t* filter = BCON_NEW("_id", BCON_INT64(key));
    // Carrying i makes the content differ when a key comes round again within a run.
    bson_t* update = BCON_NEW("$set", "{", "payload", BCON_UTF8(payload.c_str()), "n", BCON_INT64(i), "}");
    const bool ok = mongoc_collection_update_one(coll, filter, update, opts, nullptr, &err);
    // Freed before the result is checked, so the error path leaks neither.
    bson_destroy(update);
    bson_destroy(filter);
    if (!ok) {
      state.SkipWithError(err.message);
      break;
    }
    ++i;
  }
  bson_destroy(opts);
  mongoc_collection_destroy(coll);
  mongoc_client_pool_push(env.pool, client);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_Upsert4KiB)->Threads(kThreads)->UseRealTime();

// Keeps each benchmark's rate so the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores rates under the bare function name, without the thread and timing suffixes, which is
  // what PrintRatio looks up. Aggregate rows are skipped, and a later run of the same benchmark
  // replaces the earlier rate.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
        rates_[run.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio() const {
    auto ping = rates_.find("BM_Ping");
    auto upsert = rates_.find("BM_Upsert4KiB");
    // A filter on the command line may have left one benchmark out; nothing is printed then.
    // Otherwise 5000 upserts against 20000 pings a second print 0.25.
    if (ping == rates_.end() || upsert == rates_.end() || ping->second <= 0) return;
    std::cout << "4 KiB upserts per ping round trip (same client, same run): "
              << upsert->second / ping->second << "\n";
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  // If no benchmark ran, this call is what builds the environment. mongoc_cleanup comes last
  // because libmongoc may not be used after it.
  TheEnv().server->Stop();
  mongoc_client_pool_destroy(TheEnv().pool);
  mongoc_cleanup();
  return 0;
}
