#include "server_game/logic/module/identity_guard.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "server_config/server_config.h"
#include "server_game/logic/module/game_start.h"
#include "server_game/logic/module/user_life.h"
#include "server_game/logic/struct_data/game_store.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_kit/xlog.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace game {
namespace {

std::atomic<bool> g_lost{false};

db_mgr::BsonDoc ThisServer() {
  db_mgr::BsonDoc f;
  f.Writer().Put("ServerGameID", server_config::GameServer.ServerGameID);
  return f;
}

// The collections holding this server's records, each with ServerGameID.
std::vector<std::string> FencedCollections() {
  const auto& n = db_mgr::GameDB.CollectionName;
  return {n.Users, n.GlobalInfo, n.Counters};
}

}  // namespace

bool LostLeaseToAnother() { return g_lost.load(); }

void OnLeaseLostToAnother(const std::string& why) {
  struct_data::store::RefuseFencedSaves();
  SetIdentityLeaseLost(true);
  if (g_lost.exchange(true)) return;
  xlog::ErrorF(
      "this game server stops: another process holds its identity now ({}); "
      "it handles no more bus messages, and its saves cannot land over the new holder's",
      why);
  RaiseExitStatus(kExitLeaseLost);
  // The failed final saves are not tried again: the records are the new holder's.
  struct_data::GiveUpFinalSaves("because another process holds this server's identity");
  // The orderly stop, as at SIGTERM: the signal is blocked in every thread
  // and taken by the main thread's wait.
  kill(getpid(), SIGTERM);
}

std::unique_ptr<storage_mgr::IdentityLease> TakeIdentityLease() {
  const auto& c = server_config::GameServer;
  storage_mgr::IdentityLease::Options lo;
  lo.redis.address = c.RedisAddress;
  lo.redis.password = c.RedisPassword;
  lo.key = storage_mgr::GameLeaseKey(c.ServerLoginId, c.ServerGameID);
  lo.on_state = [](storage_mgr::IdentityLease::State s, const std::string& why) {
    using State = storage_mgr::IdentityLease::State;
    if (s == State::LostToAnother) {
      OnLeaseLostToAnother(why);
      return;
    }
    const bool held = s == State::Held;
    SetIdentityLeaseLost(!held);
    if (!held)
      xlog::Warn("this game server takes no players until its identity lease is confirmed");
  };
  auto taken = storage_mgr::IdentityLease::Take(std::move(lo));
  if (!taken.lease) xlog::Fatal("game server", c.ServerGameID, "not started:", taken.error);
  auto& lease = *taken.lease;

  // Redis may have lost the counter while the records kept their numbers:
  // a lower number would have every save refused.
  const std::string& db = db_mgr::GameDB.DBName;
  int64_t stored = 0;
  for (const auto& coll : FencedCollections()) {
    auto n = struct_data::store::MaxFence(db, coll, ThisServer());
    if (!n.ok())
      xlog::Fatal("game server", c.ServerGameID,
                  "not started: reading the records' lease numbers:", n.error);
    stored = std::max(stored, n.value);
  }
  if (stored >= lease.Fence() && !lease.RaiseFence(stored + 1)) {
    xlog::Fatal("game server", c.ServerGameID, "not started: its lease number could not be raised");
  }
  struct_data::store::SetLeaseFence(lease.Fence());
  // A refused save means another holder: the game stops as when the
  // renewal sees one (the hook outlives the lease, so it does not use it).
  struct_data::store::SetOnFenced([](const std::string& why) { OnLeaseLostToAnother(why); });
  // An earlier holder's save from now on finds a newer number; what it
  // saved before is what this process reads.
  for (const auto& coll : FencedCollections()) {
    if (auto err = struct_data::store::StampFence(db, coll, ThisServer(), lease.Fence());
        !err.empty()) {
      xlog::Fatal("game server", c.ServerGameID,
                  "not started: marking the records with its lease number:", err);
    }
  }
  return std::move(taken.lease);
}

}  // namespace game
