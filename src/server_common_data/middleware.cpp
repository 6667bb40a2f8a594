#include "server_common_data/middleware.h"

#include <fmt/format.h>

#include <memory>
#include <set>

#include "server_common_data/token_compare.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/xkit/redact.h"

namespace self_logger {
namespace {

// The game clock, like every other time of the program's logs.
int64_t NowMicros() { return time_util::NowMicroSecond(); }

}  // namespace

const std::string& colorForStatus(int code) {
  if (code >= 200 && code < 300) return green;
  if (code >= 300 && code < 400) return white;
  if (code >= 400 && code < 500) return cyan;
  return red;
}

const std::string& colorForMethod(std::string_view method) {
  if (method == "GET") return blue;
  if (method == "POST") return cyan;
  if (method == "PUT") return yellow;
  if (method == "DELETE") return red;
  if (method == "PATCH") return green;
  if (method == "HEAD") return magenta;
  if (method == "OPTIONS") return white;
  return reset;
}

std::string FormatLogLine(const LogLine& l, bool color) {
  static const std::string kNone;
  const std::string& statusColor = color ? colorForStatus(l.status) : kNone;
  const std::string& methodColor = color ? colorForMethod(l.method) : kNone;
  const std::string& resetColor = color ? reset : kNone;
  const int64_t elapsed = l.endMicros - l.startMicros;
  return fmt::format("{} |{} {:3d} {}| {:6d} ms| {:>15} |{} {:<7} {}| {} us {}=>{}", l.path,
                     statusColor, l.status, resetColor, elapsed / 1000, l.clientIp, methodColor,
                     l.method, resetColor, elapsed, l.startMicros, l.endMicros);
}

xhttp::Handler Logger() { return LoggerWithWriter(nullptr); }

xhttp::Handler LoggerWithWriter(LogWriter writer, std::vector<std::string> notLogged) {
  if (!writer) writer = [](std::string_view line) { xlog::DebugF("{}", line); };
  auto write = std::make_shared<const LogWriter>(std::move(writer));
  auto skip = std::make_shared<const std::set<std::string, std::less<>>>(notLogged.begin(),
                                                                         notLogged.end());
  return [write, skip](xhttp::Context& c) {
    if (skip->contains(c.Path())) return;
    // Logged when the request ends, so a chain that pauses (the token
    // guard's delay) is logged with its final status and whole duration.
    c.OnFinish([write, start = NowMicros()](xhttp::Context& c) {
      LogLine line;
      line.startMicros = start;
      line.endMicros = NowMicros();
      std::string path(c.Path());
      if (!c.RawQuery().empty()) path += "?" + std::string(c.RawQuery());
      line.path = xkit::EscapeForLog(path, kMaxLoggedPath);
      line.clientIp = c.ClientIP();
      line.method = std::string(c.Method());
      line.status = c.StatusCode();
      (*write)(FormatLogLine(line, /*color=*/true));
    });
  };
}

}  // namespace self_logger

namespace body_logger {

xhttp::Handler RequestBodyLogger() { return RequestBodyLoggerWithWriter(nullptr); }

xhttp::Handler RequestBodyLoggerWithWriter(self_logger::LogWriter writer) {
  if (!writer) writer = [](std::string_view line) { xlog::DebugF("{}", line); };
  return [writer = std::move(writer)](xhttp::Context& c) {
    // The body stays in the request untouched for the handlers after us;
    // only its head is logged so a large upload cannot flood the log.
    const std::string& body = c.Body();
    if (!body.empty()) writer(xkit::EscapeForLog(body, kMaxLoggedBody));
    c.Next();
  };
}

}  // namespace body_logger

namespace auth_required {

xhttp::Handler AuthRequired(std::string requiredToken) {
  return AuthRequiredWithDelays(std::move(requiredToken), Delays{});
}

xhttp::Handler AuthRequiredWithDelays(std::string requiredToken, Delays delays) {
  auto required = std::make_shared<const std::string>(std::move(requiredToken));
  // The waits pause the request on a timer: a flood of guessed tokens costs
  // sockets, never threads, and other routes go on being served.
  return [required, delays](xhttp::Context& c) {
    c.After(delays.beforeCheck,
            [required, delays, presented = c.Header("token")](xhttp::Context& c) {
              if (token_compare::Equal(presented, *required)) return;  // the chain goes on
              c.After(delays.extraOnRefusal, [](xhttp::Context& c) {
                xlog::Warn("token not match");
                c.AbortWithStatus(401);
              });
            });
  };
}

}  // namespace auth_required
