// Server kinds and the status bits of a game-server entry.
#pragma once

#include <cstdint>

namespace common_struct_data {

// The same numbers as the wire enumeration of server types; sender ids are
// the type plus 100 times the sender's id within its type.
struct E_ServerType {
  static constexpr int32_t GatewayServer = 1;
  static constexpr int32_t HttpInitial = 2;
  static constexpr int32_t Login = 3;
  static constexpr int32_t Game = 4;
  static constexpr int32_t Controller = 5;
  static constexpr int32_t GameMiddleware = 6;
  static constexpr int32_t Pay = 10;
  static constexpr int32_t OpsServer = 20;
  static constexpr int32_t OpsWeb = 21;
};

// Bits of a game server's status.
struct E_GameServer_Status {
  static constexpr int32_t New = 1;
  static constexpr int32_t Hot = 2;
  static constexpr int32_t Full = 4;
  static constexpr int32_t MainTain = 8;
  static constexpr int32_t GmTest = 1024;
  static constexpr int32_t NotShow = 2048;
};

}  // namespace common_struct_data
