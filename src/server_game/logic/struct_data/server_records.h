// The game server's own stored records, one document per server each:
// the global information ("game_global_info") and the counter block
// ("game_counters"). Both live on the logic thread; the save workers only
// ever see copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server_common_data/reward_data.h"
#include "server_game/logic/struct_data/record_keys.h"
#include "xkit_util/db_mgr/bson_doc.h"
#include "xkit_util/db_save_mgr/db_save_mgr.h"
#include "xkit_util/xkit/result.h"

namespace struct_data {

struct DBServerGlobalInfo {
  int32_t ServerGameID = 0;
  int64_t ServerCreateMilliTime = 0;
  int64_t TimeOffsetMilliSecond = 0;  // game clock ahead of the real clock
  int64_t ServerOpenMilliTime = 0;    // equal to the creation time, never changed
  bool EnableActionLog = false;
  std::string ServerChannel;
  int64_t CreateAt = 0;
  int64_t UpdateAt = 0;  // set by the asynchronous save only
  std::vector<common_struct_data::Pair> RobItemList;  // "PirateRobItem"
  int64_t BookUserCount = 0;
  int64_t BookUserCountFake = 0;
  NotStored<int64_t> TotalBindWalletCount;  // rebuilt at every start

  DBServerGlobalInfo DeepCopy() const { return *this; }
  // The save worker's write of a copy (sets UpdateAt).
  std::string SaveToDatabase();
  std::string Stringify() const;
};

// A record with this server's id, created, opened and stamped now.
DBServerGlobalInfo NewServerGlobalInfo();
// Replaces (or inserts) this server's document at once; error logged.
std::string SaveSync(const DBServerGlobalInfo& rec);
// This server's document, read strictly; any error (kNotFound included,
// and a stored value it cannot take, naming the key) unlogged. kNotFound
// only when no document holds this server's id, not even as text.
xkit::Result<DBServerGlobalInfo> GetServerGlobalInfoFromDB();
// The save pool's entry for a copy of the global information.
std::unique_ptr<db_save_mgr::DatabaseData> NewGlobalInfoSave(const DBServerGlobalInfo& rec);

struct DBGameCounterData {
  static constexpr int64_t kSkipOnStart = 300;
  static constexpr int64_t kSaveEveryChanges = 100;

  int32_t ServerGameID = 0;
  uint64_t BattleUUID = 0;
  uint64_t EventUUID = 0;
  NotStored<bool> IsDirty;
  NotStored<int64_t> ModifyCount;
  int64_t CreateAt = 0;
  int64_t UpdateAt = 0;

  void SetDirty();
  void ClearDirty();
  // Queues a copy when dirty (type "db_game_counter", key 0).
  void TrySaveToDatabase();
  // Writes at once (sets UpdateAt); error logged.
  std::string SaveToDatabase();
  std::string Stringify() const;
};

// The process's counter block (logic thread).
DBGameCounterData& DBGameCounterDataObj();
// A fresh block for this server, inserted at once unless one is stored
// (first start only); refused when one holds this server's id as text.
std::string CreateDefaultDBGameCounterItem();
// Reads the block strictly and skips 300 ids of each counter. Not found: a
// blank block. Any other read error, or a stored value it cannot take, is
// fatal (naming the key): an id block must never be reused.
void LoadDBGameCounterDataFromDB();

void ToBson(const DBServerGlobalInfo& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, DBServerGlobalInfo& out);
void ToBson(const DBGameCounterData& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, DBGameCounterData& out);

}  // namespace struct_data
