// The process logger on spdlog: one spdlog logger dispatches each record to
// the cores (our own sinks), which encode it in the console layout or as
// JSON; hooks see every record; a fatal record flushes everything, runs the
// fatal hook and ends the process.
#include "server_kit/xlog.h"

#include <date/tz.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "server_kit/env.h"
#include "server_kit/file_util.h"
#include "server_kit/stacktrace.h"

// Present when a sanitizer's runtime is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace xlog {

namespace {
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

constexpr size_t kStackBytes = 2048;
constexpr int64_t kDefaultMaxSizeMB = 100;
constexpr int kDefaultMaxAgeDay = 7;
constexpr int kDefaultMaxBackups = 10;

const char* LevelWord(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}
const char* LevelLower(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Fatal: return "fatal";
  }
  return "info";
}
spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error:
    case Level::DPanic: return spdlog::level::err;
    case Level::Fatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// What spdlog's record does not carry; set for the duration of one Write.
struct Extra {
  Level level = Level::Info;
  std::string_view fields;  // a JSON object, or empty
  std::string_view stack;
  // The console layout is the same for every core that uses it: the first
  // such core encodes the record into t_text, the others copy it.
  mutable bool textReady = false;
};
thread_local const Extra* t_extra = nullptr;
thread_local std::string t_text;
thread_local bool t_inHook = false;

const date::time_zone* MachineZone() {
  try {
    return date::current_zone();
  } catch (...) {
    return date::locate_zone("UTC");
  }
}

void WriteStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

struct State {
  std::shared_mutex mu;  // shared while writing, exclusive while assembling
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<const std::vector<Hook>> hooks = std::make_shared<std::vector<Hook>>();
  std::vector<CorePtr> cores;
  CustomFatalHook fatal;
  std::function<SysClock::time_point()> now = [] { return SysClock::now(); };
  const date::time_zone* zone = MachineZone();
  std::function<void(std::string_view)> console = WriteStdout;
  bool consoleBuffered = true;
  // The console writer is WriteStdout, which a crash may bypass with write(2).
  std::atomic<bool> consoleIsStdout{true};
};

State& S() {
  static State& s = *new State();  // used until the very end of the process
  return s;
}

std::string_view ShortCaller(std::string_view file) {
  auto last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  auto prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

// "2006-01-02 15:04:05.000 +08": the zone look-up and the date are done once
// per second and thread; each record appends its milliseconds.
void AppendTime(std::string& out, SysClock::time_point t, const date::time_zone* zone) {
  struct Second {
    std::chrono::sys_seconds at{};
    const date::time_zone* zone = nullptr;
    std::string date;  // "2006-01-02 15:04:05"
    std::string offset;  // " +08" or " Z"
  };
  thread_local Second cache;
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto sec = std::chrono::floor<std::chrono::seconds>(ms);
  if (cache.zone != zone || cache.at != sec || cache.date.empty()) {
    auto info = zone->get_info(sec);
    cache.date = date::format("%Y-%m-%d %H:%M:%S", zone->to_local(sec));
    auto off = info.offset.count();
    cache.offset = off == 0 ? std::string(" Z")
                            : fmt::format(" {}{:02}", off < 0 ? '-' : '+', (off < 0 ? -off : off) / 3600);
    cache.at = sec;
    cache.zone = zone;
  }
  const auto milli = static_cast<int>((ms - sec).count());
  out += cache.date;
  const char digits[4] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                          static_cast<char>('0' + milli % 10)};
  out.append(digits, sizeof digits);
  out += cache.offset;
}

void AppendJsonString(std::string& out, std::string_view s) { out += nlohmann::json(std::string(s)).dump(); }

void EncodeText(const Extra& x, const spdlog::details::log_msg& m, std::string& out) {
  AppendTime(out, m.time, S().zone);
  out += '\t';
  out += LevelWord(x.level);
  out += '\t';
  out += m.source.filename ? m.source.filename : "";
  out += ':';
  char line[16];
  out.append(line, std::to_chars(line, line + sizeof line, m.source.line).ptr);
  out += '\t';
  out.append(m.payload.data(), m.payload.size());
  if (!x.fields.empty()) {
    out += '\t';
    out += x.fields;
  }
  out += '\n';
  if (!x.stack.empty()) {
    out += x.stack;
    if (out.back() != '\n') out += '\n';
  }
}

void Encode(bool json, const spdlog::details::log_msg& m, std::string& out) {
  const Extra def;
  const Extra& x = t_extra != nullptr ? *t_extra : def;
  if (!json) {
    if (t_extra == nullptr) return EncodeText(x, m, out);
    if (!x.textReady) {
      t_text.clear();
      EncodeText(x, m, t_text);
      x.textReady = true;
    }
    out += t_text;
    return;
  }
  std::string ts;
  AppendTime(ts, m.time, S().zone);
  std::string caller = fmt::format("{}:{}", m.source.filename ? m.source.filename : "", m.source.line);
  std::string_view msg(m.payload.data(), m.payload.size());
  out += "{\"level\":";
  AppendJsonString(out, LevelLower(x.level));
  out += ",\"ts\":";
  AppendJsonString(out, ts);
  out += ",\"caller\":";
  AppendJsonString(out, caller);
  out += ",\"msg\":";
  AppendJsonString(out, msg);
  if (x.fields.size() > 2) {  // splice the members of the fields object
    out += ',';
    out.append(x.fields.substr(1, x.fields.size() - 2));
  }
  if (!x.stack.empty()) {
    out += ",\"stacktrace\":";
    AppendJsonString(out, x.stack);
  }
  out += "}\n";
}

// Standard output is written in whole records, a batch at a time: a `write`
// per record was the larger part of a busy logic thread's system calls. The
// batch goes out when it holds kConsoleBatch bytes, at every record of error
// level or above, at least every kConsoleFlush (a thread), on Sync and at
// exit. A test writer set without buffering sees every record at once.
constexpr size_t kConsoleBatch = 32 * 1024;
constexpr auto kConsoleFlush = std::chrono::milliseconds(100);

class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink() { pending_.reserve(kConsoleBatch); }

  // Starts the timed flush; the sink lives until the process ends.
  void StartFlusher() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(kConsoleFlush);
        std::shared_lock lk(S().mu);  // the writer is swapped under the exclusive lock
        // No virtual call while idle: a sanitizer build checks each one's
        // dynamic type through a small shared cache, and a tick's entries
        // would evict those of the code under test.
        std::lock_guard sink(this->mutex_);
        WriteOut(S());
      }
    }).detach();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    const State& s = S();
    if (!s.consoleBuffered) {
      WriteOut(s);
      buf_.clear();
      Encode(false, m, buf_);
      s.console(buf_);
      return;
    }
    Encode(false, m, pending_);
    const bool urgent = t_extra != nullptr && t_extra->level >= Level::Error;
    if (urgent || pending_.size() >= kConsoleBatch) WriteOut(s);
  }
  void flush_() override { WriteOut(S()); }

 public:
  // On a crash (a fatal signal, a sanitizer's report), on any thread: writes
  // what is held to standard output with write(2) alone. The buffer is taken
  // only once its lock is free, waiting a little for another thread's record
  // to finish; the thread that crashed may hold it itself, and then nothing
  // is written rather than a buffer in the middle of a change.
  void FlushForCrash() noexcept {
    if (!S().consoleIsStdout.load()) return;
    bool locked = false;
    for (int i = 0; i < 100 && !(locked = this->mutex_.try_lock()); ++i) {
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
    if (!locked) return;
    const char* p = pending_.data();
    size_t n = pending_.size();
    while (n > 0) {
      const ssize_t w = ::write(STDOUT_FILENO, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      n -= static_cast<size_t>(w);
    }
    pending_.clear();
    this->mutex_.unlock();
  }

 private:
  void WriteOut(const State& s) {
    if (pending_.empty()) return;
    s.console(pending_);
    pending_.clear();
  }
  std::string buf_, pending_;
};

std::atomic<ConsoleSink*> g_console{nullptr};

void FlushConsoleForCrash() noexcept {
  if (ConsoleSink* c = g_console.load()) c->FlushForCrash();
}

// The fatal signals: the console's held lines go out, then the signal goes
// on to whatever handled it before (a sanitizer's report) or to its default
// action, as if this handler were not there.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[std::size(kFatalSignals)];

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  FlushConsoleForCrash();
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  errno = savedErrno;
  // A fault the kernel raised comes again when this handler returns; a
  // signal that was sent (abort, raise, kill) is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void InstallCrashFlush() {
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  }
}

// A file rotated when the next write would pass the size limit; the old
// file is renamed with the local time, and rotated files older than the age
// limit or beyond the file count are removed, so the log's disk use is
// bounded by size x (count + 1) whatever is written.
class RotatingFile {
 public:
  RotatingFile(std::string path, LogOption opt)
      : path_(std::move(path)),
        maxBytes_((opt.FileMaxSizeMB > 0 ? opt.FileMaxSizeMB : kDefaultMaxSizeMB) * 1024 * 1024),
        maxAgeDays_(opt.FileMaxAgeDay > 0 ? opt.FileMaxAgeDay : kDefaultMaxAgeDay),
        maxBackups_(opt.FileMaxBackups > 0 ? opt.FileMaxBackups : kDefaultMaxBackups) {}
  ~RotatingFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  void Write(std::string_view s) {
    if (f_ == nullptr) Open();
    if (f_ != nullptr && size_ > 0 && size_ + static_cast<int64_t>(s.size()) > maxBytes_) Rotate();
    if (f_ == nullptr) return;
    std::fwrite(s.data(), 1, s.size(), f_);
    size_ += static_cast<int64_t>(s.size());
  }
  void Flush() {
    if (f_ != nullptr) std::fflush(f_);
  }

 private:
  // A rotated file of this log: "<stem>-<stamp>[-<n>]<ext>"; its sort key.
  struct Backup {
    fs::path path;
    std::string stamp;
    int n = 0;
  };
  static constexpr std::string_view kStampShape = "0000-00-00T00-00-00.000";

  void Open() {
    fs::path p(path_);
    if (p.has_parent_path()) file_util::TryCreateDir(p.parent_path().string());
    file_util::TryCreateFile(path_);  // 0644
    f_ = std::fopen(path_.c_str(), "ab");
    std::error_code ec;
    size_ = f_ != nullptr ? static_cast<int64_t>(fs::file_size(path_, ec)) : 0;
    if (ec) size_ = 0;
  }
  void Rotate() {
    std::fclose(f_);
    f_ = nullptr;
    fs::path p(path_);
    auto local = S().zone->to_local(std::chrono::floor<std::chrono::milliseconds>(S().now()));
    std::string stamp = date::format("%Y-%m-%dT%H-%M-%S", local);  // seconds with 3 decimals
    const std::string head = p.stem().string() + "-" + stamp;
    fs::path backup = p.parent_path() / (head + p.extension().string());
    // Two rotations in one millisecond must not overwrite the first.
    std::error_code ec;
    for (int n = 1; fs::exists(backup, ec) && n < 1000; ++n) {
      backup = p.parent_path() / (head + "-" + std::to_string(n) + p.extension().string());
    }
    fs::rename(p, backup, ec);
    RemoveOld();
    Open();
  }
  std::optional<Backup> AsBackup(const fs::path& file) const {
    const fs::path p(path_);
    const std::string prefix = p.stem().string() + "-";
    const std::string ext = p.extension().string();
    const std::string name = file.filename().string();
    if (name.size() < prefix.size() + kStampShape.size() + ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext)) {
      return std::nullopt;
    }
    std::string_view mid(name);
    mid = mid.substr(prefix.size(), mid.size() - prefix.size() - ext.size());
    for (size_t i = 0; i < kStampShape.size(); ++i) {
      const bool digit = mid[i] >= '0' && mid[i] <= '9';
      if (kStampShape[i] == '0' ? !digit : mid[i] != kStampShape[i]) return std::nullopt;
    }
    Backup b{file, std::string(mid.substr(0, kStampShape.size())), 0};
    std::string_view rest = mid.substr(kStampShape.size());
    if (!rest.empty()) {
      if (rest.front() != '-') return std::nullopt;
      rest.remove_prefix(1);
      auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), b.n);
      if (err != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    }
    return b;
  }
  void RemoveOld() {
    fs::path p(path_);
    auto dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * maxAgeDays_);
    std::vector<Backup> kept;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto b = AsBackup(e.path());
      if (!b) continue;
      std::error_code ec2;
      if (e.last_write_time(ec2) < cutoff && !ec2) {
        fs::remove(e.path(), ec2);
      } else {
        kept.push_back(std::move(*b));
      }
    }
    if (kept.size() <= static_cast<size_t>(maxBackups_)) return;
    std::sort(kept.begin(), kept.end(),
              [](const Backup& a, const Backup& b) { return std::tie(a.stamp, a.n) < std::tie(b.stamp, b.n); });
    for (size_t i = 0; i + maxBackups_ < kept.size(); ++i) fs::remove(kept[i].path, ec);
  }

  std::string path_;
  int64_t maxBytes_;
  int maxAgeDays_;
  int maxBackups_;
  std::FILE* f_ = nullptr;
  int64_t size_ = 0;
};

class FileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink(std::string path, bool json, LogOption opt) : json_(json), file_(std::move(path), opt) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    buf_.clear();
    Encode(json_, m, buf_);
    file_.Write(buf_);
    file_.Flush();
  }
  void flush_() override { file_.Flush(); }

 private:
  bool json_;
  RotatingFile file_;
  std::string buf_;
};

// Collects records in a fixed buffer; a timer thread writes it out every
// interval, and a record that does not fit first writes the buffer out.
class BufferedFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  BufferedFileSink(std::string path, bool json, size_t size, std::chrono::milliseconds every, LogOption opt)
      : json_(json), size_(size), file_(std::move(path), opt) {
    pending_.reserve(size_);
    flusher_ = std::jthread([this, every](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      while (!st.stop_requested()) {
        cv.wait_for(lk, st, every, [] { return false; });
        this->flush();
      }
    });
  }
  ~BufferedFileSink() override {
    flusher_.request_stop();
    flusher_.join();
    flush();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    buf_.clear();
    Encode(json_, m, buf_);
    if (pending_.size() + buf_.size() > size_) WriteOut();
    if (buf_.size() > size_) {
      file_.Write(buf_);
      file_.Flush();
      return;
    }
    pending_ += buf_;
  }
  void flush_() override { WriteOut(); }

 private:
  void WriteOut() {
    if (pending_.empty()) return;
    file_.Write(pending_);
    file_.Flush();
    pending_.clear();
  }
  bool json_;
  size_t size_;
  RotatingFile file_;
  std::string buf_, pending_;
  std::jthread flusher_;
};

void Dispatch(Level level, std::string_view msg, std::string_view fields, const std::source_location& loc) {
  State& s = S();
  std::string stack;
  if (level >= Level::Error) stack = server_kit::StackText(kStackBytes, 3);
  Extra x{level, fields, stack};
  std::string callerFile(ShortCaller(loc.file_name()));
  auto now = s.now();
  std::shared_ptr<const std::vector<Hook>> hooks;
  {
    std::shared_lock lk(s.mu);
    t_extra = &x;
    s.logger->log(now, spdlog::source_loc{callerFile.c_str(), static_cast<int>(loc.line()), loc.function_name()},
                  ToSpd(level), spdlog::string_view_t(msg.data(), msg.size()));
    t_extra = nullptr;
    if (!t_inHook) hooks = s.hooks;
  }
  if (!hooks || hooks->empty()) return;
  std::string caller = fmt::format("{}:{}", callerFile, loc.line());
  Entry e{level, now, caller, msg, stack};
  t_inHook = true;
  for (const auto& h : *hooks) {
    try {
      h(e);
    } catch (...) {
    }
  }
  t_inHook = false;
}

[[noreturn]] void EndFatal() {
  Sync();
  CustomFatalHook hook;
  {
    std::shared_lock lk(S().mu);
    hook = S().fatal;
  }
  if (hook.onFatal) hook.onFatal();
  std::_Exit(1);
}
}  // namespace

class Core {
 public:
  explicit Core(spdlog::sink_ptr s) : sink(std::move(s)) {}
  spdlog::sink_ptr sink;
};

namespace {
struct Init {
  Init() {
    State& s = S();
    auto console = std::make_shared<ConsoleSink>();
    console->set_level(spdlog::level::trace);
    console->StartFlusher();
    g_console = console.get();  // the sink lives until the process ends
    InstallCrashFlush();
    // A sanitizer ends the process without exit handlers: its report is
    // followed by what the console still held.
    if (__sanitizer_set_death_callback != nullptr) {
      __sanitizer_set_death_callback([] { FlushConsoleForCrash(); });
    }
    // At exit what is held goes out, and records written by later static
    // destructors go out at once.
    std::atexit([] {
      State& st = S();
      std::unique_lock lk(st.mu);
      st.consoleBuffered = false;
      st.logger->sinks().front()->flush();
    });
    s.logger = std::make_shared<spdlog::logger>("xlog", console);
    s.logger->set_level(spdlog::level::trace);
    s.logger->flush_on(spdlog::level::critical);
  }
};
State& Ready() {
  static Init once;
  return S();
}
}  // namespace

void Write(Level level, std::string_view msg, const std::source_location& loc) {
  Ready();
  Dispatch(level, msg, {}, loc);
}

void WriteFatal(std::string_view msg, const std::source_location& loc) {
  Ready();
  Dispatch(Level::Fatal, msg, {}, loc);
  EndFatal();
}

void Sync() {
  State& s = Ready();
  std::shared_lock lk(s.mu);
  s.logger->flush();
}

bool DevErrorsAsErrors() { return env::IsDev(); }

CorePtr NewFileCoreWithOption(const std::string& fileName, bool json, Level minLevel, LogOption opt) {
  auto sink = std::make_shared<FileSink>(fileName, json, opt);
  sink->set_level(ToSpd(minLevel));
  return std::make_shared<Core>(sink);
}
CorePtr NewFileCore(const std::string& fileName, bool json, Level minLevel) {
  return NewFileCoreWithOption(fileName, json, minLevel, LogOption{});
}
CorePtr NewBufferedFileCoreWithOption(const std::string& fileName, bool json, size_t bufferSize,
                                      std::chrono::milliseconds flushInterval, Level minLevel, LogOption opt) {
  auto sink = std::make_shared<BufferedFileSink>(fileName, json, bufferSize, flushInterval, opt);
  sink->set_level(ToSpd(minLevel));
  return std::make_shared<Core>(sink);
}
CorePtr NewBufferedFileCore(const std::string& fileName, bool json, size_t bufferSize,
                            std::chrono::milliseconds flushInterval, Level minLevel) {
  return NewBufferedFileCoreWithOption(fileName, json, bufferSize, flushInterval, minLevel, LogOption{});
}

CustomFatalHook NewCustomFatalHook(std::function<void()> onFatal) { return CustomFatalHook{std::move(onFatal)}; }

Option AddCore(CorePtr core) {
  return Option{[core] {
    S().cores.push_back(core);
    S().logger->sinks().push_back(core->sink);
  }};
}
Option AddHook(Hook hook) {
  return Option{[hook] {
    auto next = std::make_shared<std::vector<Hook>>(*S().hooks);
    next->push_back(hook);
    S().hooks = std::move(next);
  }};
}
Option WithFatalHook(CustomFatalHook hook) {
  return Option{[hook] { S().fatal = hook; }};
}

void SetOptions(std::initializer_list<Option> opts) {
  State& s = Ready();
  std::unique_lock lk(s.mu);
  for (const auto& o : opts) o.apply();
}

void InfoField(std::string_view msg, const Fields& fields, const std::source_location& loc) {
  Ready();
  Dispatch(Level::Info, msg, fields.dump(), loc);
}
void ErrorField(std::string_view msg, const Fields& fields, const std::source_location& loc) {
  Ready();
  Dispatch(Level::Error, msg, fields.dump(), loc);
}

std::string FormatTime(SysClock::time_point t, const date::time_zone* zone) {
  std::string out;
  AppendTime(out, t, zone);
  return out;
}

namespace testing {
void SetClock(std::function<SysClock::time_point()> now) {
  State& s = Ready();
  std::unique_lock lk(s.mu);
  s.now = now ? std::move(now) : [] { return SysClock::now(); };
}
void SetZone(const date::time_zone* zone) {
  State& s = Ready();
  std::unique_lock lk(s.mu);
  s.zone = zone != nullptr ? zone : MachineZone();
}
void SetConsoleWriter(std::function<void(std::string_view)> w, bool buffered) {
  State& s = Ready();
  {
    std::shared_lock lk(s.mu);
    s.logger->sinks().front()->flush();  // what is held goes to the writer it was written for
  }
  std::unique_lock lk(s.mu);
  s.consoleBuffered = w ? buffered : true;
  s.consoleIsStdout = !w;
  s.console = w ? std::move(w) : WriteStdout;
}
void ResetOptions() {
  State& s = Ready();
  std::unique_lock lk(s.mu);
  s.logger->flush();
  auto& sinks = s.logger->sinks();
  sinks.resize(1);  // the console core comes first
  s.cores.clear();
  s.hooks = std::make_shared<std::vector<Hook>>();
  s.fatal = CustomFatalHook{};
}
}  // namespace testing

}  // namespace xlog
