/*
 * Keeps player records in a process-wide map keyed by GameUUID; the save, load and session
 * functions do nothing, so records last only as long as the process.
 */
#include "server_game/logic/struct_data_stub/user_data.h"

namespace struct_data {
namespace {
// The local static is built on first use, so callers in other static initializers don't find it
// unconstructed.
std::unordered_map<uint64_t, std::shared_ptr<UserData>>& Cache() {
  static std::unordered_map<uint64_t, std::shared_ptr<UserData>> c;
  return c;
}
}  // namespace

std::shared_ptr<UserData> NewUserData(uint64_t loginUUID, uint64_t gameUUID, std::string wallet,
                                      std::string line) {
  auto u = std::make_shared<UserData>();
  u->DBVersion = 1;
  u->LoginUUID = loginUUID;
  u->GameUUID = gameUUID;
  u->WalletAddress = std::move(wallet);
  u->LineAccount = std::move(line);
  return u;
}

// A record marked Removed stays in the map but is reported as not found. On success the caller
// shares the cached object, so its edits are seen by later lookups.
xkit::Result<std::shared_ptr<UserData>> GetUserDataByUuid(uint64_t uuid) {
  auto it = Cache().find(uuid);
  if (it == Cache().end() || it->second->Removed) return {nullptr, kNotFound};
  return {it->second, {}};
}

// emplace keeps an existing entry, so adding a second record with the same GameUUID has no effect.
// rec must not be null.
void AddDataIntoCacheMap(std::shared_ptr<UserData> rec) { Cache().emplace(rec->GameUUID, rec); }
void ForceSaveCacheData(uint64_t) {}
std::vector<uint64_t> LoadAllUserDataIntoCache() { return {}; }
void SaveAllGameData() {}
void UpdatePerSecond() {}
void OnDestroy() {}
void AddAddressToUuidMap(const std::string&, uint64_t) {}
void OnLogin(game::User&, int64_t) {}
void OnLogout(game::User&, int64_t) {}

}  // namespace struct_data
