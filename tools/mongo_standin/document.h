// Document rewriting: update operators, replacement, upsert seeding,
// projections and sort orders.
#pragma once

#include "tools/mongo_standin/bson_util.h"

namespace mongo_standin {

// True for an update made of operators ({$set: ...}); false for a replacement.
// Throws when operators and plain fields are mixed.
bool IsOperatorUpdate(const bson_value_t& update);

// The document after an update: operators applied, or the replacement with
// the old _id kept. `inserting` applies $setOnInsert. Throws CommandError.
DocBytes ApplyUpdate(const bson_value_t& old_doc, const bson_value_t& update, bool inserting);

// The document an upsert inserts: the filter's equality fields, then the update.
DocBytes UpsertDocument(const bson_value_t& filter, const bson_value_t& update);

// The document with _id first, generating an ObjectId when it has none.
DocBytes WithIdFirst(const bson_value_t& doc);

// Inclusion or exclusion projection. Throws CommandError for a bad spec.
DocBytes Project(const bson_value_t& doc, const bson_value_t& projection);

struct SortKey {
  std::string path;
  int direction = 1;
};
std::vector<SortKey> ParseSort(const bson_value_t& sort);
// The value a document sorts by on one key (arrays by their smallest
// element ascending, largest descending; missing as null).
bson_value_t SortValue(const bson_value_t& doc, const SortKey& key);
// Stable sort of documents by the keys.
void SortDocuments(std::vector<DocBytes>& docs, const std::vector<SortKey>& keys);

}  // namespace mongo_standin
