/*
 * Checks the id rules at their edges and the packing of ids into one another. The arithmetic cases
 * follow a counter and an area id into a login uuid, then into a game uuid, and read the game
 * server back out.
 */
#include "server_common_data/uuid_util.h"

#include <gtest/gtest.h>

#include "server_common_data/server_type.h"

namespace uuid_util {
namespace {

TEST(UuidUtilTest, AreaIdBounds) {
  const std::pair<int32_t, const char*> cases[] = {
      {1, ""}, {63, ""}, {0, "login server id out of range: 0"},
      {64, "login server id out of range: 64"}, {-1, "login server id out of range: -1"}};
  for (const auto& [id, error] : cases) EXPECT_EQ(CheckLoginServerId(id), error) << id;
}

TEST(UuidUtilTest, GameServerIndexBounds) {
  EXPECT_EQ(CheckGameServerIndex(0), "");
  EXPECT_EQ(CheckGameServerIndex(65535), "");
  EXPECT_EQ(CheckGameServerIndex(65536), "game server index out of range: 65536 ");
  // Negative indexes read as huge unsigned values.
  EXPECT_EQ(CheckGameServerIndex(-1), "game server index out of range: -1 ");
}

TEST(UuidUtilTest, IdArithmetic) {
  EXPECT_EQ(CalcGameServerID(2, 5), 2 * 65536 + 5);
  // 63 * 65536 + 65535 is 4194303, so the largest server id fills exactly 22 bits.
  EXPECT_EQ(CalcGameServerID(63, 65535), (1 << 22) - 1);

  // Counter 7 in area 5 gives 7 * 64 + 5 = 453.
  const uint64_t login = CalcLoginUuid(7, 5);
  EXPECT_EQ(login, 7u * 64 + 5);
  const int32_t gameServer = CalcGameServerID(5, 2);
  // The area's 6 bits are shifted out of the login uuid and the 22-bit server id takes their
  // place, leaving counter 7 above it: 7 * 4194304 + 327682 = 29687810.
  const uint64_t game = CalcGameUuid(login, gameServer);
  EXPECT_EQ(game, 7u * 4194304 + gameServer);
  EXPECT_EQ(CalcGameServerIDByGameUUID(game), 5 * 65536 + 2);

  // The largest counter part (34 bits) of the largest area stays exact.
  const uint64_t maxCounter = (uint64_t{1} << UserLoginUuidIndexBitCount) - 1;
  const uint64_t maxLogin = CalcLoginUuid(maxCounter, 63);
  EXPECT_EQ(maxLogin, (uint64_t{1} << LoginUuidBitCount) - 1);
  // A 34-bit counter above a 22-bit server id fills 56 bits, so both parts must come back
  // unchanged, with no carry between them.
  const uint64_t maxGame = CalcGameUuid(maxLogin, CalcGameServerID(63, 65535));
  EXPECT_EQ(maxGame, (uint64_t{1} << 56) - 1);
  EXPECT_EQ(maxGame >> GameServerIDBitCount, maxCounter);
  EXPECT_EQ(CalcGameServerIDByGameUUID(maxGame), CalcGameServerID(63, 65535));
}

TEST(UuidUtilTest, ServerTypesMatchTheWireNumbers) {
  using common_struct_data::E_ServerType;
  EXPECT_EQ(E_ServerType::Login + 100 * 2, 203);  // sender id of login index 2
  EXPECT_EQ(E_ServerType::Pay, 10);
  EXPECT_EQ(E_ServerType::OpsWeb, 21);
}

}  // namespace
}  // namespace uuid_util
