// Id rules shared by every program: area ids, game-server ids, login and game
// uuids.
#pragma once

#include <cstdint>
#include <string>

namespace uuid_util {

constexpr int LoginServerIDBitCount = 6;         // area id 1..63
constexpr int GameServerIndexBitCount = 16;      // game-server index 0..65535
constexpr int GameServerIDBitCount = 22;         // area id and index
constexpr int UserLoginUuidIndexBitCount = 34;   // counter part of a login uuid
constexpr int LoginUuidBitCount = 40;            // counter part and area id

constexpr uint64_t GameServerIDMask = (uint64_t{1} << GameServerIDBitCount) - 1;

// Empty when 1 <= id <= 63, else "login server id out of range: <id>".
std::string CheckLoginServerId(int32_t loginServerId);

// Empty when the index read as unsigned 32-bit is below 65536, else
// "game server index out of range: <index> " (the trailing blank belongs to it).
std::string CheckGameServerIndex(int32_t index);

constexpr int32_t CalcGameServerID(int32_t loginServerId, int32_t index) {
  return loginServerId * (1 << GameServerIndexBitCount) + index;
}

// The low 22 bits of a game uuid name the player's game server.
constexpr int32_t CalcGameServerIDByGameUUID(uint64_t gameUuid) {
  return static_cast<int32_t>(gameUuid & GameServerIDMask);
}

constexpr uint64_t CalcLoginUuid(uint64_t counter, int32_t loginServerId) {
  return (counter << LoginServerIDBitCount) + static_cast<uint64_t>(loginServerId);
}

constexpr uint64_t CalcGameUuid(uint64_t loginUuid, int32_t gameServerId) {
  return ((loginUuid >> LoginServerIDBitCount) << GameServerIDBitCount) +
         static_cast<uint64_t>(gameServerId);
}

}  // namespace uuid_util
