/*
 * Maps this server's two stored records, the global information and the counter block, to and from
 * BSON through one key table each, and loads, creates and saves them under a filter on this
 * server's id. Saves replace the whole document through store::ReplaceOneFenced, so a stored
 * record with a newer lease number refuses them. The counter block lives in g_counter: a start
 * loads it with a jump ahead, SetDirty counts changes, and TrySaveToDatabase hands the save pool a
 * copy. A lookup that finds nothing goes through MistypedServerKey before the record is taken for
 * absent.
 */
#include "server_game/logic/struct_data/server_records.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "server_common_data/records_bson.h"
#include "server_config/server_config.h"
#include "server_game/logic/struct_data/game_store.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/db_mgr/record_store.h"

namespace struct_data {

using db_mgr::BsonKey;

namespace {

// The quoted names are what stored documents carry and may differ from the member, as
// PirateRobItem does for RobItemList. Reading skips keys not listed here, so renaming one leaves
// the old value unread. TotalBindWalletCount has no key and is 0 after a load.
constexpr RecordKeys kGlobalInfo{
    BsonKey{"ServerGameID", &DBServerGlobalInfo::ServerGameID},
    BsonKey{"ServerCreateMilliTime", &DBServerGlobalInfo::ServerCreateMilliTime},
    BsonKey{"TimeOffsetMilliSecond", &DBServerGlobalInfo::TimeOffsetMilliSecond},
    BsonKey{"ServerOpenMilliTime", &DBServerGlobalInfo::ServerOpenMilliTime},
    BsonKey{"EnableActionLog", &DBServerGlobalInfo::EnableActionLog},
    BsonKey{"ServerChannel", &DBServerGlobalInfo::ServerChannel},
    BsonKey{"CreateAt", &DBServerGlobalInfo::CreateAt},
    BsonKey{"UpdateAt", &DBServerGlobalInfo::UpdateAt},
    BsonKey{"PirateRobItem", &DBServerGlobalInfo::RobItemList},
    BsonKey{"BookUserCount", &DBServerGlobalInfo::BookUserCount},
    BsonKey{"BookUserCountFake", &DBServerGlobalInfo::BookUserCountFake},
};

// IsDirty and ModifyCount are left out, so the save bookkeeping never reaches the database.
constexpr RecordKeys kCounter{
    BsonKey{"ServerGameID", &DBGameCounterData::ServerGameID},
    BsonKey{"BattleUUID", &DBGameCounterData::BattleUUID},
    BsonKey{"EventUUID", &DBGameCounterData::EventUUID},
    BsonKey{"CreateAt", &DBGameCounterData::CreateAt},
    BsonKey{"UpdateAt", &DBGameCounterData::UpdateAt},
};

// Used both to find a record and as the key a save replaces by. The id goes in as a number, which
// in MongoDB never equals the same digits stored as text; MistypedServerKey covers that case.
db_mgr::BsonDoc ThisServerFilter() {
  db_mgr::BsonDoc f;
  f.Writer().Put("ServerGameID", server_config::GameServer.ServerGameID);
  return f;
}

const std::string& GlobalInfoColl() { return db_mgr::GameDB.CollectionName.GlobalInfo; }
const std::string& CounterColl() { return db_mgr::GameDB.CollectionName.Counters; }

// Called when the lookup by this server's id found nothing: a document whose
// "ServerGameID" holds the id in another type (text) is this server's record
// damaged, not an absent one; taken for absent, a first start would write a
// second record and a blank id block. The failure naming collection and key,
// empty when there is none; a failed look is a failure too.
std::string MistypedServerKey(const std::string& coll) {
  const int32_t id = server_config::GameServer.ServerGameID;
  std::string damage;
  // The empty filter walks the whole collection, because no equality on the number could find an
  // id stored as text.
  const std::string err = store::ForEach(
      db_mgr::GameDB.DBName, coll, db_mgr::BsonDoc{}, [&](const db_mgr::BsonReader& doc) {
        for (const db_mgr::BsonField& f : doc) {
          if (f.Key() != "ServerGameID" || f.Type() != BSON_TYPE_UTF8) continue;
          std::string_view text = f.TextView();
          while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
          while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
          int64_t v = 0;
          // The whole trimmed text must parse: for id 65537, " 65537 " matches, while "65537x"
          // stops short of the end and is passed over.
          const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
          if (ec == std::errc() && end == text.data() + text.size() && v == id) {
            damage = fmt::format("collection {} key ServerGameID holds the text \"{}\", not a number: this "
                                 "server's record cannot be read by its key",
                                 coll, f.TextView());
            return damage;  // stops the walk
          }
        }
        return std::string();
      });
  // Looked at before err, because the text that stopped the walk comes back from ForEach as its
  // failure too and would otherwise be reported as a failed look.
  if (!damage.empty()) return damage;
  if (!err.empty()) return fmt::format("collection {}: cannot tell whether this server's record is absent: {}", coll, err);
  return {};
}

class GlobalInfoSave final : public db_save_mgr::DatabaseData {
 public:
  explicit GlobalInfoSave(DBServerGlobalInfo rec) : rec_(std::move(rec)) {}
  void OnAsyncSaveFailure(db_save_mgr::SaveFailure& failure) override {
    xlog::Error("OnAsyncSaveFailure", rec_.Stringify());
    if (failure.Final()) failure.Retry();  // the stop's save: nothing saves it later
  }
  void OnAsyncSaveSuccess() override {}
  std::string SaveToDatabase() override { return rec_.SaveToDatabase(); }

 private:
  DBServerGlobalInfo rec_;
};

// Owns a copy of the block, so the worker stamps UpdateAt and serializes its own record while the
// logic thread goes on changing g_counter.
class CounterSave final : public db_save_mgr::DatabaseData {
 public:
  explicit CounterSave(DBGameCounterData rec) : rec_(std::move(rec)) {}
  void OnAsyncSaveFailure(db_save_mgr::SaveFailure& failure) override {
    xlog::Error("DBGameCounterData data save failed", "[DBGameCounterData SaveToDatabase] ",
                rec_.Stringify());
    if (failure.Final()) failure.Retry();  // the stop's save: nothing saves it later
  }
  void OnAsyncSaveSuccess() override {}
  std::string SaveToDatabase() override { return rec_.SaveToDatabase(); }

 private:
  DBGameCounterData rec_;
};

// Has no lock and belongs to the logic thread. All zero until it is loaded or created.
DBGameCounterData g_counter;

}  // namespace

void ToBson(const DBServerGlobalInfo& rec, db_mgr::BsonWriter& w) { kGlobalInfo.Write(rec, w); }
void FromBson(const db_mgr::BsonReader& r, DBServerGlobalInfo& out) {
  // Reset first, because Read fills only members whose keys are in the document; a missing key
  // then gives the default and not a leftover of the caller's record.
  out = DBServerGlobalInfo{};
  kGlobalInfo.Read(r, out);
}
void ToBson(const DBGameCounterData& rec, db_mgr::BsonWriter& w) { kCounter.Write(rec, w); }
void FromBson(const db_mgr::BsonReader& r, DBGameCounterData& out) {
  out = DBGameCounterData{};
  kCounter.Read(r, out);
}

// ---- global information

DBServerGlobalInfo NewServerGlobalInfo() {
  DBServerGlobalInfo g;
  // Read once so that the creation, opening and CreateAt times are equal. UpdateAt stays 0 until
  // SaveToDatabase sets it.
  const int64_t now = time_util::Now();
  g.ServerGameID = server_config::GameServer.ServerGameID;
  g.ServerCreateMilliTime = now;
  g.ServerOpenMilliTime = now;
  g.CreateAt = now;
  g.EnableActionLog = true;
  return g;
}

std::string DBServerGlobalInfo::Stringify() const { return db_mgr::ToBsonDoc(*this).Json(); }

// Writes on the calling thread and leaves UpdateAt as it is in rec; SaveToDatabase is the path
// that stamps it.
std::string SaveSync(const DBServerGlobalInfo& rec) {
  std::string err = store::ReplaceOneFenced(db_mgr::GameDB.DBName, GlobalInfoColl(),
                                            ThisServerFilter(), db_mgr::ToBsonDoc(rec));
  if (!err.empty()) xlog::Error("SaveSync", err);
  return err;
}

std::string DBServerGlobalInfo::SaveToDatabase() {
  UpdateAt = time_util::Now();
  std::string err = store::ReplaceOneFenced(db_mgr::GameDB.DBName, GlobalInfoColl(),
                                            ThisServerFilter(), db_mgr::ToBsonDoc(*this));
  if (!err.empty()) xlog::ErrorF("{}", err);
  return err;
}

xkit::Result<DBServerGlobalInfo> GetServerGlobalInfoFromDB() {
  xkit::Result<DBServerGlobalInfo> out;
  auto found = store::FindOne(db_mgr::GameDB.DBName, GlobalInfoColl(), ThisServerFilter());
  if (!found.ok()) {
    out.error = found.error;
  } else if (!found.value) {
    out.error = MistypedServerKey(GlobalInfoColl());
    // Reached only when neither the number nor its text form was found, so a caller can take
    // kNotFound for a first start.
    if (out.error.empty()) out.error = kNotFound;
  } else if (auto bad = db_mgr::FromBsonStrict(found.value->Reader(), out.value); !bad.empty()) {
    // Saved again whole at every timed save and at the stop: a value read
    // as a default (the clock offset, the open time) would be stored.
    out.error = fmt::format("stored server record unreadable (collection {}): {}", GlobalInfoColl(), bad);
  }
  return out;
}

std::unique_ptr<db_save_mgr::DatabaseData> NewGlobalInfoSave(const DBServerGlobalInfo& rec) {
  // The copy is made here, on the caller's thread, so later changes to rec do not reach the queued
  // save.
  return std::make_unique<GlobalInfoSave>(rec.DeepCopy());
}

// ---- counter block

DBGameCounterData& DBGameCounterDataObj() { return g_counter; }

std::string DBGameCounterData::Stringify() const { return db_mgr::ToBsonDoc(*this).Json(); }

// Each change counts, and the 100th since the last queued save queues the next one without waiting
// for the timed call. After a load the count starts at 100, so the very first change gives 101 and
// is saved at once.
void DBGameCounterData::SetDirty() {
  IsDirty = true;
  ModifyCount = ModifyCount + 1;
  if (ModifyCount >= kSaveEveryChanges) TrySaveToDatabase();
}

void DBGameCounterData::ClearDirty() {
  IsDirty = false;
  ModifyCount = 0;
}

void DBGameCounterData::TrySaveToDatabase() {
  if (!IsDirty) return;
  // Cleared when the copy is queued, not when it is written: a change made while the worker is
  // still writing marks the block dirty again and gets a save of its own.
  ClearDirty();
  DBSaveMgr().AddPendingSaveData("db_game_counter", 0, std::make_unique<CounterSave>(*this));
}

std::string DBGameCounterData::SaveToDatabase() {
  // Stamped before the document is built, or the stored UpdateAt would be that of the previous
  // save.
  UpdateAt = time_util::Now();
  std::string err = store::ReplaceOneFenced(db_mgr::GameDB.DBName, CounterColl(),
                                            ThisServerFilter(), db_mgr::ToBsonDoc(*this));
  if (!err.empty()) xlog::Error(err, "[DBGameCounterData SaveToDatabase]", Stringify());
  return err;
}

std::string CreateDefaultDBGameCounterItem() {
  DBGameCounterData c;
  c.ServerGameID = server_config::GameServer.ServerGameID;
  c.CreateAt = time_util::Now();
  c.UpdateAt = c.CreateAt;
  // The block in memory is blank from here on, whatever the database answers. A stored block that
  // is kept reaches g_counter only through LoadDBGameCounterDataFromDB.
  g_counter = c;
  if (auto bad = MistypedServerKey(CounterColl()); !bad.empty()) return bad;
  // Inserted only when absent: a block already stored holds ids in use.
  db_mgr::BsonDoc update;
  update.Writer().Doc("$setOnInsert", [&](db_mgr::BsonWriter& w) { ToBson(c, w); });
  // The last argument asks for an upsert: with no match the whole block is inserted, with a match
  // $setOnInsert changes nothing.
  auto wrote = db_mgr::UpdateOne(db_mgr::GameDB.GetCollection(CounterColl()), ThisServerFilter(), update, true);
  if (!wrote.ok()) {
    xlog::Error(wrote.error, "[CreateDefaultDBGameCounterItem]", c.Stringify());
    return wrote.error;
  }
  // No insert means a block was already there. That counts as success, with a warning.
  if (wrote.value.upserted == 0) xlog::Warn("[CreateDefaultDBGameCounterItem] a counter block is stored already, kept");
  return {};
}

void LoadDBGameCounterDataFromDB() {
  DBGameCounterData c;
  auto found = store::FindOne(db_mgr::GameDB.DBName, CounterColl(), ThisServerFilter());
  if (!found.ok()) {
    // Going on with a blank block could hand out ids already in use.
    xlog::Fatal("LoadDBGameCounterDataFromDB error", found.error);
  }
  if (found.value) {
    // A counter read as 0 would hand out ids already in use.
    if (auto bad = db_mgr::FromBsonStrict(found.value->Reader(), c); !bad.empty()) {
      xlog::Fatal("LoadDBGameCounterDataFromDB error: stored counter block unreadable:", bad);
    }
  } else if (auto bad = MistypedServerKey(CounterColl()); !bad.empty()) {
    xlog::Fatal("LoadDBGameCounterDataFromDB error:", bad);
  } else {
    xlog::Error("LoadDBGameCounterDataFromDB error", kNotFound);
  }
  // The stored value may lag behind ids handed out after the last save, so the jump passes over
  // them: a stored 1200 goes on from 1500.
  c.BattleUUID += DBGameCounterData::kSkipOnStart;
  c.EventUUID += DBGameCounterData::kSkipOnStart;
  // Puts the count at the threshold, so the first SetDirty queues a save and the jumped values are
  // stored early.
  c.ModifyCount = DBGameCounterData::kSaveEveryChanges;
  // Must be a move: copying a NotStored field resets it, which would put ModifyCount back to 0 and
  // delay that first save.
  g_counter = std::move(c);
}

}  // namespace struct_data
