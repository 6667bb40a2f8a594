#include "server_common_data/line_util.h"

#include <fmt/format.h>

#include "server_kit/time_util.h"
#include "server_kit/xlog.h"

namespace line_util {

// The platform's current key set belongs here, in the form its key endpoint
// serves ({"keys": [...]}). It is the only set development mode uses and the
// one production uses until the first fetch succeeds; the login setting
// LineJwksFile replaces it with a file an operator keeps current.
const std::string_view kBuiltInJwks = R"({"keys":[]})";

std::string CreateNonce(int32_t usageType) {
  const int64_t micros = time_util::GetRealMicroSecond();
  switch (usageType) {
    case 1:
      return fmt::format(
          "Welcome to Tassomere.\nPlease sign this message to login.\nTimestamp: {}", micros);
    case 2:
      return fmt::format("Please sign this message to bind wallet.\nTimestamp: {}", micros);
    default:
      xlog::Error("CreateNonce error usageType:", usageType);
      return fmt::format("Timestamp: {}", micros);
  }
}

}  // namespace line_util
