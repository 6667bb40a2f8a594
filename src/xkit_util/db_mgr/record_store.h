// Record storage over BsonDoc: the reads and writes the programs make,
// each one command, each answering xkit::Result so that a failure is
// always a value the caller sees (an empty Collection handle included).
// Records take part through ToBson/FromBson (see bson_doc.h).
//
//   db_mgr::Collection users = db_mgr::GameDB.GetCollectionUsers();
//   auto got = db_mgr::FindOne<UserRecord>(users, db_mgr::KeyDoc("_id", uuid));
//   // a versioned save: the filter names the version read, matched 0 = conflict
//   auto w = db_mgr::ReplaceOne(users, filter_with_version, db_mgr::ToBsonDoc(rec));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "xkit_util/db_mgr/bson_doc.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace db_mgr {

// What a write by filter did.
struct WriteCount {
  int64_t matched = 0;
  int64_t modified = 0;
  int64_t upserted = 0;  // 1 when an upsert inserted a document
};

struct FindOptions {
  BsonDoc sort;        // empty: natural order
  BsonDoc projection;  // empty: whole documents
  int64_t skip = 0;
  int64_t limit = 0;  // 0: no limit
};

struct FindAndModifyOptions {
  BsonDoc update;          // operators ("$set", "$inc", ...) or a whole replacement
  BsonDoc sort;            // which document when several match
  BsonDoc fields;          // projection of the answer; empty: the whole document
  bool remove = false;     // delete the document instead of updating it
  bool upsert = false;     // insert when nothing matches
  bool return_new = true;  // answer the document after the change
};

// A document filled by fill(BsonWriter&).
template <typename F>
BsonDoc MakeDoc(F&& fill) {
  BsonDoc d;
  BsonWriter w = d.Writer();
  std::forward<F>(fill)(w);
  return d;
}

// {key: value}, the value stored by its C++ type.
template <typename V>
BsonDoc KeyDoc(std::string_view key, const V& value) {
  return MakeDoc([&](BsonWriter& w) { w.Put(key, value); });
}

// The first matching document (in sort order), or none.
Result<std::optional<BsonDoc>> FindOneDoc(const Collection& c, const BsonDoc& filter,
                                          const FindOptions& opts = {});

// Calls fn with each matching document in cursor order until fn returns
// false; the number of documents handed to fn. A failure met midway is
// returned after the documents already handed over.
Result<int64_t> ForEachDoc(const Collection& c, const BsonDoc& filter, const FindOptions& opts,
                           const std::function<bool(const BsonReader&)>& fn);

// Inserts one document; false (no failure) when a unique index already
// holds its key.
Result<bool> InsertOne(const Collection& c, const BsonDoc& doc);

// Replaces the first matching document whole (or inserts it with upsert).
Result<WriteCount> ReplaceOne(const Collection& c, const BsonDoc& filter,
                              const BsonDoc& replacement, bool upsert = false);

// Applies update operators to the first matching document.
Result<WriteCount> UpdateOne(const Collection& c, const BsonDoc& filter, const BsonDoc& update,
                             bool upsert = false);

// Applies update operators to every matching document.
Result<WriteCount> UpdateMany(const Collection& c, const BsonDoc& filter, const BsonDoc& update);

// The number of documents removed.
Result<int64_t> DeleteMany(const Collection& c, const BsonDoc& filter);

Result<int64_t> Count(const Collection& c, const BsonDoc& filter);

// One find-and-modify: the document before or after the change (see the
// options), none when nothing matched (or an upsert answered the old one).
Result<std::optional<BsonDoc>> FindOneAndModify(const Collection& c, const BsonDoc& filter,
                                                const FindAndModifyOptions& opts);

// ---- the same by record type ----

template <typename T>
Result<std::optional<T>> FindOne(const Collection& c, const BsonDoc& filter,
                                 const FindOptions& opts = {}) {
  auto doc = FindOneDoc(c, filter, opts);
  if (!doc.ok()) return {std::nullopt, std::move(doc.error)};
  if (!doc.value) return {};
  return {FromBsonDoc<T>(doc.value->get()), {}};
}

// fn(T&&) -> bool: false stops the iteration.
template <typename T, typename F>
Result<int64_t> ForEachRecord(const Collection& c, const BsonDoc& filter, const FindOptions& opts,
                              F&& fn) {
  return ForEachDoc(c, filter, opts, [&fn](const BsonReader& r) {
    T rec{};
    FromBson(r, rec);
    return static_cast<bool>(fn(std::move(rec)));
  });
}

template <typename T>
Result<std::vector<T>> FindMany(const Collection& c, const BsonDoc& filter,
                                const FindOptions& opts = {}) {
  Result<std::vector<T>> out;
  auto n = ForEachRecord<T>(c, filter, opts, [&out](T&& rec) {
    out.value.push_back(std::move(rec));
    return true;
  });
  if (!n.ok()) return {{}, std::move(n.error)};
  return out;
}

template <typename T>
Result<bool> InsertRecord(const Collection& c, const T& rec) {
  return InsertOne(c, ToBsonDoc(rec));
}

template <typename T>
Result<WriteCount> ReplaceRecord(const Collection& c, const BsonDoc& filter, const T& rec,
                                 bool upsert = false) {
  return ReplaceOne(c, filter, ToBsonDoc(rec), upsert);
}

// Writes the record whole over the document whose key field holds value,
// inserting it when there is none.
template <typename T, typename V>
Result<WriteCount> UpsertByKey(const Collection& c, std::string_view key, const V& value,
                               const T& rec) {
  return ReplaceOne(c, KeyDoc(key, value), ToBsonDoc(rec), /*upsert=*/true);
}

template <typename T>
Result<std::optional<T>> FindOneAndModifyRecord(const Collection& c, const BsonDoc& filter,
                                                const FindAndModifyOptions& opts) {
  auto doc = FindOneAndModify(c, filter, opts);
  if (!doc.ok()) return {std::nullopt, std::move(doc.error)};
  if (!doc.value) return {};
  return {FromBsonDoc<T>(doc.value->get()), {}};
}

}  // namespace db_mgr
