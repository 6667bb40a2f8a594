// The MongoDB operations of the login records, over the process's client
// pool: one document by filter, all documents by filter, replace with a
// report of what matched, insert, and the duplicate-key test that concurrent
// first sign-ins rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "xkit_util/db_mgr/bson_doc.h"
#include "xkit_util/xkit/result.h"

namespace login_db {

using db_mgr::BsonDoc;
using xkit::Result;

// No document: an empty optional and no failure.
Result<std::optional<BsonDoc>> FindOne(std::string_view collection, const BsonDoc& filter);
Result<std::vector<BsonDoc>> FindMany(std::string_view collection, const BsonDoc& filter);
Result<int64_t> Count(std::string_view collection, const BsonDoc& filter);

struct WriteReport {
  int64_t matched = 0;
  int64_t modified = 0;
  int64_t upserted = 0;
  bool duplicate_key = false;  // the failure was a unique-index violation
};
// The failure text is set on any failure, duplicate keys included.
Result<WriteReport> ReplaceOne(std::string_view collection, const BsonDoc& filter,
                               const BsonDoc& doc, bool upsert);
Result<WriteReport> InsertOne(std::string_view collection, const BsonDoc& doc);
// One document changed by update operators ({"$set": ...}).
Result<WriteReport> UpdateOne(std::string_view collection, const BsonDoc& filter, const BsonDoc& update);

// {key: text} and {key: number} filters.
BsonDoc Filter(std::string_view key, std::string_view text);
BsonDoc FilterU64(std::string_view key, uint64_t v);
BsonDoc FilterI32(std::string_view key, int32_t v);

}  // namespace login_db
