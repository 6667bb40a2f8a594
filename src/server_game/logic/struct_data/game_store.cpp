#include "server_game/logic/struct_data/game_store.h"

#include <mongoc/mongoc.h>

#include "xkit_util/db_mgr/db_mgr.h"

namespace struct_data::store {

namespace {
constexpr const char* kNotConnected = "mongodb not connected";

struct CursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorFree>;
}  // namespace

xkit::Result<std::optional<db_mgr::BsonDoc>> FindOne(std::string_view db, std::string_view coll,
                                                     const db_mgr::BsonDoc& filter) {
  xkit::Result<std::optional<db_mgr::BsonDoc>> out;
  db_mgr::Collection c = db_mgr::GetCollection(db, coll);
  if (!c) {
    out.error = kNotConnected;
    return out;
  }
  db_mgr::BsonDoc opts;
  opts.Writer().Int64("limit", 1);
  CursorPtr cur(mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cur.get(), &doc)) {
    out.value = db_mgr::BsonDoc::Copy(doc);
    return out;
  }
  bson_error_t err;
  if (mongoc_cursor_error(cur.get(), &err)) out.error = err.message;
  return out;
}

std::string ReplaceOneUpsert(std::string_view db, std::string_view coll,
                             const db_mgr::BsonDoc& filter, const db_mgr::BsonDoc& doc) {
  db_mgr::Collection c = db_mgr::GetCollection(db, coll);
  if (!c) return kNotConnected;
  db_mgr::BsonDoc opts;
  opts.Writer().Bool("upsert", true);
  bson_error_t err;
  if (!mongoc_collection_replace_one(c.get(), filter.get(), doc.get(), opts.get(), nullptr, &err)) {
    return err.message;
  }
  return {};
}

std::string ForEach(std::string_view db, std::string_view coll, const db_mgr::BsonDoc& filter,
                    const std::function<std::string(const db_mgr::BsonReader& doc)>& fn) {
  db_mgr::Collection c = db_mgr::GetCollection(db, coll);
  if (!c) return kNotConnected;
  CursorPtr cur(mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cur.get(), &doc)) {
    if (std::string e = fn(db_mgr::BsonReader(doc)); !e.empty()) return e;
  }
  bson_error_t err;
  if (mongoc_cursor_error(cur.get(), &err)) return err.message;
  return {};
}

}  // namespace struct_data::store
