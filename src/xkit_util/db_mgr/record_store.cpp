/*
 * Runs MongoDB reads and writes through libmongoc and turns their outcomes into Result values.
 * Each public function first refuses an empty Collection handle, then builds its options, runs the
 * command and reads the answer from a cursor or a Reply. An empty error text means success, so
 * "nothing found" and "duplicate key" come back without one. Driver memory is held by scope-bound
 * owners, and documents given to a caller are copied out before those owners release it.
 */
#include "xkit_util/db_mgr/record_store.h"

#include <memory>
#include <string>

namespace db_mgr {
namespace {

// The server's code for a unique index violation, which InsertOne reports as an answer instead of
// a failure.
constexpr uint32_t kDuplicateKeyCode = 11000;

struct CursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct FamOptsFree {
  void operator()(mongoc_find_and_modify_opts_t* o) const {
    mongoc_find_and_modify_opts_destroy(o);
  }
};

// A reply document on the stack, destroyed on every path.
struct Reply {
  bson_t doc;
  Reply() { bson_init(&doc); }
  ~Reply() { bson_destroy(&doc); }
  // A bitwise copy of bson_t could share one heap buffer, and both destructors would then free it.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // Accepts any numeric BSON type, because the width of a counter in a reply is not fixed. A
  // missing or non-numeric field reads as 0.
  int64_t Int(const char* key) const {
    bson_iter_t it;
    return bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_NUMBER(&it)
               ? bson_iter_as_int64(&it)
               : 0;
  }
};

// The fallback text matters: a handle with no error of its own would otherwise yield an empty
// error, which callers read as success.
std::string NoCollection(const Collection& c) {
  return c.error().empty() ? std::string("mongodb not connected") : c.error();
}

// Builds the options document for a find, leaving out whatever is unset; a zero or negative skip
// or limit counts as unset. With one set, the caller's limit is ignored: skip 1 and limit 2 give
// skip 1 and limit 1, and singleBatch lets the server close its cursor after that answer.
BsonDoc FindOpts(const FindOptions& o, bool one) {
  BsonDoc d;
  BsonWriter w = d.Writer();
  if (!o.sort.empty()) bson_append_document(d.get(), "sort", -1, o.sort.get());
  if (!o.projection.empty()) bson_append_document(d.get(), "projection", -1, o.projection.get());
  if (o.skip > 0) w.Int64("skip", o.skip);
  if (one) {
    w.Int64("limit", 1);
    w.Bool("singleBatch", true);
  } else if (o.limit > 0) {
    w.Int64("limit", o.limit);
  }
  return d;
}

// Reads the counters only after a successful command; a failure carries the driver's message and
// zero counts.
Result<WriteCount> Counts(bool ok, const Reply& reply, const bson_error_t& err) {
  if (!ok) return {{}, err.message};
  WriteCount n;
  n.matched = reply.Int("matchedCount");
  n.modified = reply.Int("modifiedCount");
  n.upserted = reply.Int("upsertedCount");
  return {n, {}};
}

}  // namespace

Result<std::optional<BsonDoc>> FindOneDoc(const Collection& c, const BsonDoc& filter,
                                          const FindOptions& opts) {
  if (!c) return {std::nullopt, NoCollection(c)};
  const BsonDoc o = FindOpts(opts, true);
  std::unique_ptr<mongoc_cursor_t, CursorFree> cur(
      mongoc_collection_find_with_opts(c.get(), filter.get(), o.get(), nullptr));
  const bson_t* doc = nullptr;
  // The document belongs to the cursor, which is destroyed on return, so it has to be copied here.
  if (mongoc_cursor_next(cur.get(), &doc)) return {BsonDoc::Copy(doc), {}};
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end of the results and on an error; only this
  // call tells them apart.
  if (mongoc_cursor_error(cur.get(), &err)) return {std::nullopt, err.message};
  return {};
}

Result<int64_t> ForEachDoc(const Collection& c, const BsonDoc& filter, const FindOptions& opts,
                           const std::function<bool(const BsonReader&)>& fn) {
  if (!c) return {0, NoCollection(c)};
  const BsonDoc o = FindOpts(opts, false);
  std::unique_ptr<mongoc_cursor_t, CursorFree> cur(
      mongoc_collection_find_with_opts(c.get(), filter.get(), o.get(), nullptr));
  int64_t n = 0;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cur.get(), &doc)) {
    // Counted before fn runs, so the document on which fn stops is included.
    ++n;
    // doc stays valid only until the cursor moves on or is destroyed, so fn must not keep pointers
    // into it.
    if (!fn(BsonReader(doc))) return {n, {}};
  }
  bson_error_t err;
  if (mongoc_cursor_error(cur.get(), &err)) return {n, err.message};
  return {n, {}};
}

Result<bool> InsertOne(const Collection& c, const BsonDoc& doc) {
  if (!c) return {false, NoCollection(c)};
  Reply reply;
  bson_error_t err;
  if (mongoc_collection_insert_one(c.get(), doc.get(), nullptr, &reply.doc, &err)) {
    return {true, {}};
  }
  // Applies to any unique index of the collection, not just the one on _id.
  if (err.code == kDuplicateKeyCode) return {false, {}};
  return {false, err.message};
}

Result<WriteCount> ReplaceOne(const Collection& c, const BsonDoc& filter,
                              const BsonDoc& replacement, bool upsert) {
  if (!c) return {{}, NoCollection(c)};
  const BsonDoc o = MakeDoc([&](BsonWriter& w) {
    if (upsert) w.Bool("upsert", true);
  });
  Reply reply;
  bson_error_t err;
  const bool ok = mongoc_collection_replace_one(c.get(), filter.get(), replacement.get(), o.get(),
                                                &reply.doc, &err);
  return Counts(ok, reply, err);
}

Result<WriteCount> UpdateOne(const Collection& c, const BsonDoc& filter, const BsonDoc& update,
                             bool upsert) {
  if (!c) return {{}, NoCollection(c)};
  const BsonDoc o = MakeDoc([&](BsonWriter& w) {
    if (upsert) w.Bool("upsert", true);
  });
  Reply reply;
  bson_error_t err;
  const bool ok =
      mongoc_collection_update_one(c.get(), filter.get(), update.get(), o.get(), &reply.doc, &err);
  return Counts(ok, reply, err);
}

Result<WriteCount> UpdateMany(const Collection& c, const BsonDoc& filter, const BsonDoc& update) {
  if (!c) return {{}, NoCollection(c)};
  Reply reply;
  bson_error_t err;
  const bool ok =
      mongoc_collection_update_many(c.get(), filter.get(), update.get(), nullptr, &reply.doc, &err);
  return Counts(ok, reply, err);
}

Result<int64_t> DeleteMany(const Collection& c, const BsonDoc& filter) {
  if (!c) return {0, NoCollection(c)};
  Reply reply;
  bson_error_t err;
  // An empty filter matches every document, so it empties the collection.
  if (!mongoc_collection_delete_many(c.get(), filter.get(), nullptr, &reply.doc, &err)) {
    return {0, err.message};
  }
  return {reply.Int("deletedCount"), {}};
}

Result<int64_t> Count(const Collection& c, const BsonDoc& filter) {
  if (!c) return {0, NoCollection(c)};
  bson_error_t err;
  const int64_t n =
      mongoc_collection_count_documents(c.get(), filter.get(), nullptr, nullptr, nullptr, &err);
  // The driver signals failure with -1; zero is a valid count.
  if (n < 0) return {0, err.message};
  return {n, {}};
}

Result<std::optional<BsonDoc>> FindOneAndModify(const Collection& c, const BsonDoc& filter,
                                                const FindAndModifyOptions& opts) {
  if (!c) return {std::nullopt, NoCollection(c)};
  std::unique_ptr<mongoc_find_and_modify_opts_t, FamOptsFree> o(mongoc_find_and_modify_opts_new());
  // The server refuses a command that has both an update and a remove, so callers that set remove
  // leave update empty.
  if (!opts.update.empty()) mongoc_find_and_modify_opts_set_update(o.get(), opts.update.get());
  if (!opts.sort.empty()) mongoc_find_and_modify_opts_set_sort(o.get(), opts.sort.get());
  if (!opts.fields.empty()) mongoc_find_and_modify_opts_set_fields(o.get(), opts.fields.get());
  int flags = MONGOC_FIND_AND_MODIFY_NONE;
  if (opts.remove) flags |= MONGOC_FIND_AND_MODIFY_REMOVE;
  if (opts.upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
  // The server also refuses "new" together with a remove. Since return_new defaults to true,
  // dropping it here lets a plain remove work.
  if (opts.return_new && !opts.remove) flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
  mongoc_find_and_modify_opts_set_flags(o.get(),
                                        static_cast<mongoc_find_and_modify_flags_t>(flags));
  Reply reply;
  bson_error_t err;
  if (!mongoc_collection_find_and_modify_with_opts(c.get(), filter.get(), o.get(), &reply.doc,
                                                   &err)) {
    return {std::nullopt, err.message};
  }
  bson_iter_t it;
  // "value" is null when nothing matched, or when an upsert inserted a document and the old one
  // was asked for; both give an empty answer without an error.
  if (!bson_iter_init_find(&it, &reply.doc, "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return {};
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  // data points into reply, which is destroyed on return, so the bytes are copied. The result is
  // null when they do not form a valid BSON length and buffer.
  bson_t* copy = bson_new_from_data(data, len);
  if (copy == nullptr) return {std::nullopt, "findAndModify: damaged document in the reply"};
  return {BsonDoc::Adopt(copy), {}};
}

}  // namespace db_mgr
