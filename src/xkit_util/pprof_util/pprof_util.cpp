#include "xkit_util/pprof_util/pprof_util.h"
#include "xkit_util/http_server/http_server.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "server_kit/xlog.h"
#include "xkit_util/tool/tool.h"

namespace pprof_util {
namespace {

int32_t Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::max(1, std::atoi(line.c_str() + 8));
  }
  return 1;
}

uint64_t VmKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

int64_t QueryNum(const xhttp::Context& c, std::string_view name) {
  auto v = c.QueryNum<int64_t>(name);
  return v.value_or(0);
}

std::atomic<bool> g_profiling{false};

void ServeError(xhttp::Context& c, int status, const std::string& text) {
  c.DelHeader("Content-Disposition");
  c.SetHeader("X-Go-Pprof", "1");
  c.Data(status, "text/plain; charset=utf-8", text + "\n");
}

void Profile2(xhttp::Context& c, const ProfileOptions& o) {
  c.SetHeader("X-Content-Type-Options", "nosniff");
  int64_t sec = QueryNum(c, "seconds");
  if (sec <= 0) sec = 30;
  if (sec > 180) sec = 180;
  int64_t rate = QueryNum(c, "rate");
  if (rate < 0) rate = 0;
  auto wt = c.ServerWriteTimeout();
  if (wt.count() > 0 && static_cast<double>(sec) >= static_cast<double>(wt.count()) / 1000.0) {
    ServeError(c, 400, "profile duration exceeds server's WriteTimeout");
    return;
  }
  if (g_profiling.exchange(true)) {
    ServeError(c, 500, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  struct Release {
    ~Release() { g_profiling = false; }
  } release;
  if (rate > 0) o.set_rate(std::min<int64_t>(rate, 10000));
  char path[] = "/tmp/xk_cpu_profile_XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    ServeError(c, 500, "Could not enable CPU profiling: cannot create a profile file");
    return;
  }
  ::close(fd);
  if (ProfilerStart(path) == 0) {
    ::unlink(path);
    ServeError(c, 500, "Could not enable CPU profiling: profiler refused to start");
    return;
  }
  o.wait(c, std::chrono::seconds(sec));
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  c.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  c.Data(200, "application/octet-stream", std::move(body));
}

// tcmalloc's statistics when the process runs on it, else glibc's.
std::string HeapText() {
  using GetStats = void (*)(char*, int);
  if (auto* f = reinterpret_cast<GetStats>(::dlsym(RTLD_DEFAULT, "MallocExtension_GetStats"))) {
    std::string buf(64 * 1024, '\0');
    f(buf.data(), static_cast<int>(buf.size()));
    buf.resize(std::strlen(buf.c_str()));
    return buf;
  }
  auto mi = ::mallinfo2();
  std::ostringstream out;
  out << "heap profile: arena " << mi.arena << " in-use " << mi.uordblks << " free " << mi.fordblks
      << " mmap " << mi.hblkhd << "\n";
  return out.str();
}

}  // namespace

inner_proto::SysStatus GetServerProcessStatus() {
  using tool::HumanateBytes;
  inner_proto::SysStatus st;
  auto mi = ::mallinfo2();
  uint64_t rss = VmKb("VmRSS:") * 1024;
  uint64_t stack = VmKb("VmStk:") * 1024;
  st.set_uptime(tool::TimeSincePro(tool::StartTime()));
  st.set_numgoroutine(Threads());
  st.set_memallocated(HumanateBytes(mi.uordblks + mi.hblkhd));
  st.set_memtotal(HumanateBytes(0));
  st.set_memsys(HumanateBytes(rss));
  st.set_heapalloc(HumanateBytes(mi.uordblks));
  st.set_heapsys(HumanateBytes(mi.arena + mi.hblkhd));
  st.set_heapidle(HumanateBytes(mi.fordblks));
  st.set_heapinuse(HumanateBytes(mi.uordblks));
  st.set_heapreleased(HumanateBytes(mi.keepcost));
  st.set_stackinuse(HumanateBytes(stack));
  st.set_stacksys(HumanateBytes(stack));
  const std::string zero = HumanateBytes(0);
  st.set_mspaninuse(zero);
  st.set_mspansys(zero);
  st.set_mcacheinuse(zero);
  st.set_mcachesys(zero);
  st.set_buckhashsys(zero);
  st.set_gcsys(zero);
  st.set_othersys(zero);
  st.set_nextgc(zero);
  // No collecting memory manager: no collections, counted from the epoch.
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(now_ns) / 1e9);
  st.set_lastgc(buf);
  st.set_pausetotalns("0.0s");
  st.set_pausens("0.000s");
  return st;
}

void RegisterRoutes(xhttp::RouterGroup& router, ProfileOptions options) {
  if (!options.wait)
    options.wait = [](xhttp::Context& c, std::chrono::seconds d) { c.WaitClientGone(d); };
  if (!options.set_rate)
    // The profiler reads its frequency when it first starts.
    options.set_rate = [](int64_t hz) { ::setenv("CPUPROFILE_FREQUENCY", std::to_string(hz).c_str(), 1); };
  auto g = router.Group("/debug/pprof");
  g.GET("/", [](xhttp::Context& c) {
    c.Data(200, "text/html; charset=utf-8",
           "<html><head><title>/debug/pprof/</title></head><body>\n"
           "<a href=\"cmdline\">cmdline</a><br>\n<a href=\"heap\">heap</a><br>\n"
           "<a href=\"profile?seconds=30\">profile</a><br>\n"
           "<a href=\"profile2?seconds=30\">profile2</a><br>\n"
           "<a href=\"symbol\">symbol</a><br>\n</body></html>\n");
  });
  g.GET("/cmdline", [](xhttp::Context& c) {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!s.empty() && s.back() == '\0') s.pop_back();
    c.SetHeader("X-Content-Type-Options", "nosniff");
    c.Data(200, "text/plain; charset=utf-8", s);
  });
  g.GET("/heap", [](xhttp::Context& c) {
    c.SetHeader("X-Content-Type-Options", "nosniff");
    c.Data(200, "text/plain; charset=utf-8", HeapText());
  });
  g.GET("/symbol", [](xhttp::Context& c) { c.String(200, "num_symbols: 1\n"); });
  g.GET("/trace", [](xhttp::Context& c) { ServeError(c, 501, "execution trace is not supported"); });
  auto profile = [options](xhttp::Context& c) { Profile2(c, options); };
  g.GET("/profile", profile);
  g.GET("/profile2", profile);
  g.POST("/profile2", profile);
}

void Run(const std::string& address) {
  xlog::Info("start pprof server:", address);
  std::thread([address] {
    try {
      auto colon = address.rfind(':');
      xhttp::ServerOptions o;
      o.address = colon == std::string::npos || colon == 0 ? "0.0.0.0" : address.substr(0, colon);
      int port = 0;
      if (colon != std::string::npos)
        std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
      o.port = static_cast<uint16_t>(port);
      // Lives for the process: the endpoint is never stopped.
      static auto* server = new xhttp::HttpServer(o);
      RegisterRoutes(*server);
      std::string err;
      if (!server->Start(&err)) xlog::Error("ListenAndServe: " + err);
    } catch (const std::exception& e) {
      xlog::Error(std::string(e.what()) + ": ");
    }
  }).detach();
}

}  // namespace pprof_util
