// Process logger: five levels plus the panic forms, callable from any thread.
//
//   xlog::Info("loaded", n, "rows");              // values joined by blanks
//   xlog::InfoF("map (id: {}) not found", id);     // formatted
//
// Every record names the file and line of its caller. Fatal forms write the
// record to every core, run the fatal hooks and end the process with status 1.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace date {
class time_zone;
}  // namespace date

namespace xlog {

enum class Level { Debug, Info, Warn, Error, DPanic, Fatal };

// Writes one finished record; the heart every front end below goes through.
void Write(Level level, std::string_view msg, const std::source_location& loc);
[[noreturn]] void WriteFatal(std::string_view msg, const std::source_location& loc);

// Flush every core.
void Sync();

// ---- Assembly of the process logger (cores, hooks, fatal hook).

// What a hook sees of one record.
struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view caller;  // "dir/file.cpp:12"
  std::string_view message;
  std::string_view stack;  // the writer's stack, from Error up; empty below
};
using Hook = std::function<void(const Entry&)>;

// Rotation of a file core; 0 means the default (7 days, 100 MB, 10 rotated
// files). Rotated files past the age or the count are removed.
struct LogOption {
  int FileMaxAgeDay = 0;
  int FileMaxSizeMB = 0;
  int FileMaxBackups = 0;
};

// A destination of records with its own encoding and level filter.
class Core;
using CorePtr = std::shared_ptr<Core>;

// Each record written to the file at once; size-rotated, rotated files named
// with the local time and kept within the age and count limits. `json` selects the JSON encoding.
CorePtr NewFileCore(const std::string& fileName, bool json, Level minLevel);
CorePtr NewFileCoreWithOption(const std::string& fileName, bool json, Level minLevel, LogOption opt);
// Records collected in a buffer of `bufferSize` bytes, written when it fills
// and every `flushInterval`.
CorePtr NewBufferedFileCore(const std::string& fileName, bool json, size_t bufferSize,
                            std::chrono::milliseconds flushInterval, Level minLevel);
CorePtr NewBufferedFileCoreWithOption(const std::string& fileName, bool json, size_t bufferSize,
                                      std::chrono::milliseconds flushInterval, Level minLevel, LogOption opt);

// Run after a fatal record has reached every core; the process then ends
// with status 1.
struct CustomFatalHook {
  std::function<void()> onFatal;
};
CustomFatalHook NewCustomFatalHook(std::function<void()> onFatal);

struct Option {
  std::function<void()> apply;
};
Option AddCore(CorePtr core);
// Every record passes through each hook (records written by a hook itself
// do not, so a hook that logs cannot loop).
Option AddHook(Hook hook);
Option WithFatalHook(CustomFatalHook hook);
void SetOptions(std::initializer_list<Option> opts);

// A record with structured fields, encoded as one JSON object.
using Fields = nlohmann::ordered_json;
void InfoField(std::string_view msg, const Fields& fields,
               const std::source_location& loc = std::source_location::current());
void ErrorField(std::string_view msg, const Fields& fields,
                const std::source_location& loc = std::source_location::current());

// The console time stamp: "2006-01-02 15:04:05.000 +08" ("Z" for UTC).
std::string FormatTime(std::chrono::system_clock::time_point t, const date::time_zone* zone);

namespace testing {
// Fixed clock and zone for layout tests.
void SetClock(std::function<std::chrono::system_clock::time_point()> now);
void SetZone(const date::time_zone* zone);
// Write the console layout somewhere else than standard output; `buffered`
// holds records as standard output does (otherwise each is written at once).
// Null restores standard output.
void SetConsoleWriter(std::function<void(std::string_view)> w, bool buffered = false);
// Back to the console core alone: no file cores, hooks or fatal hook.
void ResetOptions();
}  // namespace testing

namespace detail {
template <typename... Ts>
std::string Join(const Ts&... values) {
  std::string out;
  bool first = true;
  auto add = [&](const auto& v) {
    if (!first) out.push_back(' ');
    first = false;
    if constexpr (std::is_convertible_v<decltype(v), std::string_view>) {
      out.append(std::string_view(v));
    } else if constexpr (fmt::is_formattable<std::decay_t<decltype(v)>>::value) {
      fmt::format_to(std::back_inserter(out), "{}", v);
    } else {
      std::ostringstream s;
      s << v;
      out.append(s.str());
    }
  };
  (add(values), ...);
  return out;
}

// A format string that remembers where it was written.
template <typename... Args>
struct Located {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Located(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};
template <typename... Args>
using LocatedFor = Located<std::type_identity_t<Args>...>;
}  // namespace detail

// Values joined by single blanks. The deduction guides let the caller's
// location ride along as a defaulted constructor argument.
#define XLOG_JOIN_FORM(Name, Lvl)                                                         \
  template <typename... Ts>                                                               \
  struct Name {                                                                           \
    explicit Name(const Ts&... values,                                                    \
                  const std::source_location& loc = std::source_location::current()) {    \
      Write(Lvl, detail::Join(values...), loc);                                           \
    }                                                                                     \
  };                                                                                      \
  template <typename... Ts>                                                               \
  Name(const Ts&...) -> Name<Ts...>;

XLOG_JOIN_FORM(Debug, Level::Debug)
XLOG_JOIN_FORM(Info, Level::Info)
XLOG_JOIN_FORM(Warn, Level::Warn)
XLOG_JOIN_FORM(Error, Level::Error)
XLOG_JOIN_FORM(Panic, Level::DPanic)
#undef XLOG_JOIN_FORM

template <typename... Ts>
struct Fatal {
  [[noreturn]] explicit Fatal(const Ts&... values,
                              const std::source_location& loc = std::source_location::current()) {
    WriteFatal(detail::Join(values...), loc);
  }
};
template <typename... Ts>
Fatal(const Ts&...) -> Fatal<Ts...>;

template <typename... Args>
void DebugF(detail::LocatedFor<Args...> f, Args&&... args) {
  Write(Level::Debug, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void InfoF(detail::LocatedFor<Args...> f, Args&&... args) {
  Write(Level::Info, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void WarnF(detail::LocatedFor<Args...> f, Args&&... args) {
  Write(Level::Warn, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void ErrorF(detail::LocatedFor<Args...> f, Args&&... args) {
  Write(Level::Error, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void PanicF(detail::LocatedFor<Args...> f, Args&&... args) {
  Write(Level::DPanic, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
[[noreturn]] void FatalF(detail::LocatedFor<Args...> f, Args&&... args) {
  WriteFatal(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}

// Error level in development mode, warning level otherwise.
bool DevErrorsAsErrors();
template <typename... Args>
void DErrorF(detail::LocatedFor<Args...> f, Args&&... args) {
  Write(DevErrorsAsErrors() ? Level::Error : Level::Warn,
        fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}

}  // namespace xlog
