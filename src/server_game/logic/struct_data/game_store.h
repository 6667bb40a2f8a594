// The few MongoDB operations the game's records need, over BsonDoc and
// xkit::Result, in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "xkit_util/db_mgr/bson_doc.h"
#include "xkit_util/xkit/result.h"

namespace struct_data::store {

// The one document matching filter, or none.
xkit::Result<std::optional<db_mgr::BsonDoc>> FindOne(std::string_view db, std::string_view coll,
                                                     const db_mgr::BsonDoc& filter);
// Replaces the document matching filter by doc, inserting it when none
// matches; the failure text, empty on success.
std::string ReplaceOneUpsert(std::string_view db, std::string_view coll,
                             const db_mgr::BsonDoc& filter, const db_mgr::BsonDoc& doc);
// Calls fn for every matching document in the order returned; stops at the
// first failure text fn returns. The failure text, empty on success.
std::string ForEach(std::string_view db, std::string_view coll, const db_mgr::BsonDoc& filter,
                    const std::function<std::string(const db_mgr::BsonReader& doc)>& fn);

}  // namespace struct_data::store
