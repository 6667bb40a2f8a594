#include "server_game/logic/struct_data/game_store.h"

#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/db_mgr/record_store.h"

namespace struct_data::store {

xkit::Result<std::optional<db_mgr::BsonDoc>> FindOne(std::string_view db, std::string_view coll,
                                                     const db_mgr::BsonDoc& filter) {
  return db_mgr::FindOneDoc(db_mgr::GetCollection(db, coll), filter);
}

std::string ReplaceOneUpsert(std::string_view db, std::string_view coll,
                             const db_mgr::BsonDoc& filter, const db_mgr::BsonDoc& doc) {
  return db_mgr::ReplaceOne(db_mgr::GetCollection(db, coll), filter, doc, true).error;
}

std::string ForEach(std::string_view db, std::string_view coll, const db_mgr::BsonDoc& filter,
                    const std::function<std::string(const db_mgr::BsonReader& doc)>& fn) {
  std::string stopped;
  auto walked = db_mgr::ForEachDoc(db_mgr::GetCollection(db, coll), filter, {},
                                   [&](const db_mgr::BsonReader& doc) {
                                     stopped = fn(doc);
                                     return stopped.empty();
                                   });
  return stopped.empty() ? walked.error : stopped;
}

}  // namespace struct_data::store
