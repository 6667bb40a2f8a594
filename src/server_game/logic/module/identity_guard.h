// This game server's identity lease, as the game uses it: taken at start
// before any record is written; its number fences every save of the
// server's records; while it is not held the game takes no players; once
// another process holds it the game handles no bus message, its saves are
// refused, and it stops with kExitLeaseLost.
#pragma once

#include <memory>

#include "xkit_util/storage_mgr/identity_lease.h"

namespace game {

// The exit status of a game whose identity another process took.
inline constexpr int kExitLeaseLost = 4;

// Takes the lease (a fatal stop when another process holds it), raises its
// number over what this server's stored records carry, and marks them all
// with it: from then on no save of an earlier holder lands.
std::unique_ptr<storage_mgr::IdentityLease> TakeIdentityLease();

// Another process holds this server's identity: handle nothing more. Any thread.
bool LostLeaseToAnother();
// The lease is lost to another (a refused save, or the renewal saw the
// other holder): once, log why, refuse every later save, and start the
// orderly stop. Any thread.
void OnLeaseLostToAnother(const std::string& why);

}  // namespace game
