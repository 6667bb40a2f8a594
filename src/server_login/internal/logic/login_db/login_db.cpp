/*
 * Runs single MongoDB operations on the login database and turns their outcome into Result values.
 * Each operation opens the named collection, makes one driver call, and reports either the
 * driver's error text or the data; without a collection it stops at "mongodb not connected". Reads
 * hand back copies that outlive the cursor, and writes fill a WriteReport in which a duplicate key
 * is marked apart from other errors. The filter helpers at the end build the equality filters
 * these calls take.
 */
#include "server_login/internal/logic/login_db/login_db.h"

#include <mongoc/mongoc.h>

#include "xkit_util/db_mgr/db_mgr.h"

namespace login_db {

namespace {

// The MongoDB server's code for a write that breaks a unique index, the one on _id included.
constexpr uint32_t kDuplicateKey = 11000;

db_mgr::Collection Open(std::string_view collection) {
  return db_mgr::GetCollection(db_mgr::LoginDB.DBName, collection);
}

// The number may arrive as a 32-bit, 64-bit or double value, so all are accepted. An absent or
// non-numeric field gives 0, the same as a real zero.
int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

bool IsDuplicate(const bson_error_t& err, const bson_t* reply) {
  if (err.code == kDuplicateKey) return true;
  // Write errors carry their code inside the reply.
  bson_iter_t it, child;
  if (reply && bson_iter_init_find(&it, reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &child)) {
    // Each array element is a document with its own code; one duplicate among them is enough.
    while (bson_iter_next(&child)) {
      bson_iter_t code;
      if (BSON_ITER_HOLDS_DOCUMENT(&child) && bson_iter_recurse(&child, &code) &&
          bson_iter_find(&code, "code") && bson_iter_as_int64(&code) == kDuplicateKey) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// No match is not an error: the value stays empty and the error unset, so callers have to check
// both.
Result<std::optional<BsonDoc>> FindOne(std::string_view collection, const BsonDoc& filter) {
  Result<std::optional<BsonDoc>> out;
  auto c = Open(collection);
  if (!c) {
    out.error = "mongodb not connected";
    return out;
  }
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "limit", 1);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.get(), filter.get(), &opts, nullptr);
  const bson_t* doc = nullptr;
  // The document belongs to the cursor and is gone once that is destroyed, hence the copy.
  if (mongoc_cursor_next(cursor, &doc)) out.value = BsonDoc::Copy(doc);
  bson_error_t err;
  // The loop call above returns false both at the end and on a failure; only this check tells them
  // apart.
  if (mongoc_cursor_error(cursor, &err)) {
    out.error = err.message;
    out.value.reset();
  }
  mongoc_cursor_destroy(cursor);
  bson_destroy(&opts);
  return out;
}

// Loads every match into memory, with no limit and no promised order.
Result<std::vector<BsonDoc>> FindMany(std::string_view collection, const BsonDoc& filter) {
  Result<std::vector<BsonDoc>> out;
  auto c = Open(collection);
  if (!c) {
    out.error = "mongodb not connected";
    return out;
  }
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr);
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) out.value.push_back(BsonDoc::Copy(doc));
  bson_error_t err;
  if (mongoc_cursor_error(cursor, &err)) {
    out.error = err.message;
    // All or nothing: if the cursor fails after three documents, those three are dropped and the
    // caller gets only the error.
    out.value.clear();
  }
  mongoc_cursor_destroy(cursor);
  return out;
}

Result<int64_t> Count(std::string_view collection, const BsonDoc& filter) {
  Result<int64_t> out;
  auto c = Open(collection);
  if (!c) {
    out.error = "mongodb not connected";
    return out;
  }
  bson_error_t err;
  const int64_t n =
      mongoc_collection_count_documents(c.get(), filter.get(), nullptr, nullptr, nullptr, &err);
  // The driver signals failure with -1, so 0 is a valid count.
  if (n < 0) {
    out.error = err.message;
  } else {
    out.value = n;
  }
  return out;
}

// Replaces the whole document except its _id, so fields missing from doc are lost. A filter that
// matches nothing is still a success: matched is 0, and upserted is 1 if upsert was set. Replacing
// a document with an identical one gives matched 1, modified 0.
Result<WriteReport> ReplaceOne(std::string_view collection, const BsonDoc& filter,
                               const BsonDoc& doc, bool upsert) {
  Result<WriteReport> out;
  auto c = Open(collection);
  if (!c) {
    out.error = "mongodb not connected";
    return out;
  }
  bson_t opts = BSON_INITIALIZER;
  if (upsert) BSON_APPEND_BOOL(&opts, "upsert", true);
  bson_t reply;
  bson_error_t err;
  if (!mongoc_collection_replace_one(c.get(), filter.get(), doc.get(), &opts, &reply, &err)) {
    out.error = err.message;
    out.value.duplicate_key = IsDuplicate(err, &reply);
  } else {
    out.value.matched = ReplyInt(&reply, "matchedCount");
    out.value.modified = ReplyInt(&reply, "modifiedCount");
    out.value.upserted = ReplyInt(&reply, "upsertedCount");
  }
  // The driver initialises the reply on failure too, so it is freed on both paths, after
  // IsDuplicate has read it.
  bson_destroy(&reply);
  bson_destroy(&opts);
  return out;
}

// The update has to consist of operators such as $set or $inc. Nothing is inserted when the filter
// finds no document; matched is then 0.
Result<WriteReport> UpdateOne(std::string_view collection, const BsonDoc& filter, const BsonDoc& update) {
  Result<WriteReport> out;
  auto c = Open(collection);
  if (!c) {
    out.error = "mongodb not connected";
    return out;
  }
  bson_t reply;
  bson_error_t err;
  if (!mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr, &reply, &err)) {
    out.error = err.message;
    out.value.duplicate_key = IsDuplicate(err, &reply);
  } else {
    out.value.matched = ReplyInt(&reply, "matchedCount");
    out.value.modified = ReplyInt(&reply, "modifiedCount");
  }
  bson_destroy(&reply);
  return out;
}

Result<WriteReport> InsertOne(std::string_view collection, const BsonDoc& doc) {
  Result<WriteReport> out;
  auto c = Open(collection);
  if (!c) {
    out.error = "mongodb not connected";
    return out;
  }
  bson_t reply;
  bson_error_t err;
  if (!mongoc_collection_insert_one(c.get(), doc.get(), nullptr, &reply, &err)) {
    out.error = err.message;
    out.value.duplicate_key = IsDuplicate(err, &reply);
  } else {
    // An insert matches nothing, so the new document is reported in the field that counts upserts.
    out.value.upserted = 1;
  }
  bson_destroy(&reply);
  return out;
}

BsonDoc Filter(std::string_view key, std::string_view text) {
  BsonDoc d;
  d.Writer().Text(key, text);
  return d;
}

// BSON has no unsigned 64-bit integer; the writer's UInt64 decides how v is stored.
BsonDoc FilterU64(std::string_view key, uint64_t v) {
  BsonDoc d;
  d.Writer().UInt64(key, v);
  return d;
}

// MongoDB compares integers by value across widths, so a field stored as 64-bit is found as well.
BsonDoc FilterI32(std::string_view key, int32_t v) {
  BsonDoc d;
  d.Writer().Int32(key, v);
  return d;
}

}  // namespace login_db
