// Sign-in on the game server, driven through a real connection.
#include <gtest/gtest.h>

#include "tests/game/game_fixture.h"

namespace gametest {
namespace {}  // namespace
}  // namespace gametest
