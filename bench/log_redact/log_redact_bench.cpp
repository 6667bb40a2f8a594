// The request-log text every client message costs on the game's logic
// thread: the direct writer against the library's JSON printer over a
// redacted copy (what the log used before), same messages, same run.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include "cs_proto.pb.h"
#include "xkit_util/log_redact/log_redact.h"

namespace {

net_proto::CSMsg Ping() {
  net_proto::CSMsg m;
  m.mutable_head()->set_sequence(12);
  m.mutable_head()->set_timestamp(1765000000000);
  m.mutable_body()->mutable_mcs_ping();
  return m;
}

net_proto::CSMsg Login() {
  net_proto::CSMsg m;
  m.mutable_head()->set_sequence(1);
  m.mutable_head()->set_timestamp(1765000000000);
  auto* r = m.mutable_body()->mutable_mcs_login_game_server_req();
  r->set_login_server_uuid(1234567);
  r->set_game_user_uuid(7654321);
  r->set_session("0123456789abcdef0123456789abcdef");
  r->set_temp_client_app_version(100);
  r->mutable_client_info()->set_operating_system("Android 14");
  r->mutable_client_info()->set_device_name("phone");
  return m;
}

void Direct(benchmark::State& state, net_proto::CSMsg m) {
  for (auto _ : state) benchmark::DoNotOptimize(log_redact::RedactedJson(m, true));
}

void LibraryPrinter(benchmark::State& state, net_proto::CSMsg m) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  for (auto _ : state) {
    auto copy = log_redact::RedactedCopy(m);
    std::string out;
    benchmark::DoNotOptimize(google::protobuf::util::MessageToJsonString(*copy, &out, opts));
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK_CAPTURE(Direct, ping, Ping());
BENCHMARK_CAPTURE(LibraryPrinter, ping, Ping());
BENCHMARK_CAPTURE(Direct, login, Login());
BENCHMARK_CAPTURE(LibraryPrinter, login, Login());

}  // namespace

BENCHMARK_MAIN();
