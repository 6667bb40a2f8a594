// Middleware of the HTTP programs: request logger, request-body logger and
// the token guard of the "/inner" route groups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "xkit_util/http_server/http_server.h"

namespace self_logger {

inline const std::string green = "\x1b[97;42m";
inline const std::string white = "\x1b[90;47m";
inline const std::string yellow = "\x1b[97;43m";
inline const std::string red = "\x1b[97;41m";
inline const std::string blue = "\x1b[97;44m";
inline const std::string magenta = "\x1b[97;45m";
inline const std::string cyan = "\x1b[97;46m";
inline const std::string reset = "\x1b[0m";

const std::string& colorForStatus(int code);
const std::string& colorForMethod(std::string_view method);

// Receives each finished log line; the default writes at debug level.
using LogWriter = std::function<void(std::string_view line)>;

// Paths (with the query) are logged escaped and cut to this many bytes.
constexpr size_t kMaxLoggedPath = 256;

struct LogLine {
  std::string path;  // with "?" and the raw query when there is one; escaped
  int status = 0;
  std::string clientIp;
  std::string method;
  int64_t startMicros = 0;
  int64_t endMicros = 0;
};
// "path |<status colour> 200 <reset>|      3 ms|       127.0.0.1 |<method colour> GET     <reset>| 3012 us start=>end"
std::string FormatLogLine(const LogLine& line, bool color);

xhttp::Handler Logger();
// Paths in notLogged are not logged; an empty writer logs at debug level.
xhttp::Handler LoggerWithWriter(LogWriter writer, std::vector<std::string> notLogged = {});

}  // namespace self_logger

namespace body_logger {

// Bodies are logged escaped (one line, no terminal control) and cut to this
// many bytes.
constexpr size_t kMaxLoggedBody = 512;

xhttp::Handler RequestBodyLogger();
xhttp::Handler RequestBodyLoggerWithWriter(self_logger::LogWriter writer);

}  // namespace body_logger

namespace auth_required {

struct Delays {
  std::chrono::milliseconds beforeCheck{500};
  std::chrono::milliseconds extraOnRefusal{1000};
};

// Runs the rest of the chain only when the header "token" equals the token
// given here (captured now); refusals answer 401 with no body. Every request
// waits first, refusals longer, to slow guessing. An empty required token
// refuses every request.
xhttp::Handler AuthRequired(std::string requiredToken);
xhttp::Handler AuthRequiredWithDelays(std::string requiredToken, Delays delays);

}  // namespace auth_required
