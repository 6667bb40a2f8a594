/*
 * Range checks for the area id and server index, giving an empty string on success and an error
 * text otherwise.
 */
#include "server_common_data/uuid_util.h"

#include <fmt/format.h>

namespace uuid_util {

std::string CheckLoginServerId(int32_t loginServerId) {
  if (loginServerId >= 1 && loginServerId < (1 << LoginServerIDBitCount)) return {};
  return fmt::format("login server id out of range: {}", loginServerId);
}

std::string CheckGameServerIndex(int32_t index) {
  // The cast lets one comparison cover both bounds: -1 becomes 4294967295 and fails.
  if (static_cast<uint32_t>(index) < (uint32_t{1} << GameServerIndexBitCount)) return {};
  return fmt::format("game server index out of range: {} ", index);
}

}  // namespace uuid_util
