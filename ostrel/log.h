// The framework's log forwarder. Programs bind the five slots to their
// process logger (RegisterLogFunc) before ostrel::Run; the framework formats
// its messages and hands each one, with the caller's location, to a slot.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel {

using LogFunc = std::function<void(std::string_view msg, const std::source_location& loc)>;

struct LogFuncs {
  LogFunc debug, info, warning, error, fatal;
};

// Calls the supplier and stores what it returns, in the order debug, info,
// warning, error, fatal.
void RegisterLogFunc(const std::function<LogFuncs()>& supplier);

// Binds the slots to xlog's Debug, Info, Warn, Error and Fatal.
void RegisterXlogFuncs();

bool InfoLogRegistered();

namespace detail {
void Forward(int level, std::string_view msg, const std::source_location& loc);
// False: hold this line back; else note is what the held-back count adds.
bool AdmitLimited(const std::source_location& loc, std::string& note);
template <typename... Args>
struct Fmt {
  fmt::format_string<Args...> f;
  std::source_location loc;
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Fmt(const S& s, std::source_location l = std::source_location::current())
      : f(s), loc(l) {}
};
template <typename... Args>
using FmtFor = Fmt<std::type_identity_t<Args>...>;
}  // namespace detail

// No level filter and no prefix: the bound function decides.
template <typename... Args>
void LogDebugF(detail::FmtFor<Args...> f, Args&&... args) {
  detail::Forward(0, fmt::format(f.f, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void LogInfoF(detail::FmtFor<Args...> f, Args&&... args) {
  detail::Forward(1, fmt::format(f.f, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void LogWarningF(detail::FmtFor<Args...> f, Args&&... args) {
  detail::Forward(4, fmt::format(f.f, std::forward<Args>(args)...), f.loc);
}
// A warning at most once a minute per call site, for what a client can
// repeat at will (bad frames); the next one admitted says how many were
// held back.
template <typename... Args>
void LogWarningLimitedF(detail::FmtFor<Args...> f, Args&&... args) {
  std::string note;
  if (!detail::AdmitLimited(f.loc, note)) return;
  detail::Forward(4, fmt::format(f.f, std::forward<Args>(args)...) + note, f.loc);
}
template <typename... Args>
void LogErrorF(detail::FmtFor<Args...> f, Args&&... args) {
  detail::Forward(2, fmt::format(f.f, std::forward<Args>(args)...), f.loc);
}
// Ends the process even when the bound function returns.
template <typename... Args>
[[noreturn]] void LogFatalF(detail::FmtFor<Args...> f, Args&&... args) {
  detail::Forward(3, fmt::format(f.f, std::forward<Args>(args)...), f.loc);
  std::_Exit(1);
}

}  // namespace ostrel
