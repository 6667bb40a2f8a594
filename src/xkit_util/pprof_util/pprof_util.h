// Two operator views of a running process: the status report put into
// server status replies, and an HTTP endpoint serving CPU profiles.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "inner_proto.pb.h"

namespace xhttp {
class Context;
class RouterGroup;
}  // namespace xhttp

namespace pprof_util {

// Uptime (tool::TimeSincePro of the process start), live threads and the
// memory figures this process can measure as tool::HumanateBytes texts;
// figures without a counterpart here are 0 ("0 B").
inner_proto::SysStatus GetServerProcessStatus();

struct ProfileOptions {
  // Waits for the profile's duration; returns early when the client leaves.
  std::function<void(xhttp::Context&, std::chrono::seconds)> wait;
  // Sets the sampling rate (samples per second) before a profile starts.
  std::function<void(int64_t)> set_rate;
};

// Registers the profiler's pages and "/debug/pprof/profile2" on a router.
void RegisterRoutes(xhttp::RouterGroup& router, ProfileOptions options = {});

// Serves the pages on address ("host:port") from a thread of its own.
// A failure to listen is logged at error level ("ListenAndServe: ...").
void Run(const std::string& address);

}  // namespace pprof_util
