// The online player object: one per signed-in connection, held in the
// connection table and in OnlineUsersMap under its uuid. Logic thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/go.h"
#include "ostrel/network/gate.h"

namespace struct_data {
struct UserData;
}

namespace game {

using AgentPtr = std::shared_ptr<ostrel::gate::Agent>;

class User {
 public:
  AgentPtr Agent;
  // The player's own serial background-work context.
  std::optional<ostrel::LinearContext> LinearContext;
  uint64_t GameUUID = 0;
  std::shared_ptr<struct_data::UserData> MyUserData;
  // Sequence of the request being handled; replies of signed-in handlers echo it.
  uint32_t CurrentOptSequence = 0;
  int64_t LoginTimeMilliSec = 0;

  // "Ip:%s, User:%s"
  std::string String() const;
};

}  // namespace game
