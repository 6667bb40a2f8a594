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
// ---- the lease number (fence) of the game's own records
// A save of this server's records writes the lease number of the process
// (kFenceKey) and lands only where the stored record carries no newer one:
// a process that lost its identity to another cannot overwrite what the
// new holder wrote. Records without the key (written before it existed)
// load and save as before.
inline constexpr const char* kFenceKey = "Fence";
// The text every refused save's failure starts with.
inline constexpr const char* kFencedText =
    "save refused: another process holds this game server now";
bool IsFenced(const std::string& err);
// The number saves carry; 0 (the default, tests without a lease) saves
// without one. Any thread.
void SetLeaseFence(int64_t fence);
// Runs once, on the saving thread, at the first save refused by a newer
// number; set before the first save.
void SetOnFenced(std::function<void(const std::string& why)> fn);
// From now on every fenced save is refused without a write: this process
// knows it lost its identity. Any thread.
void RefuseFencedSaves();
// Back to no number, no refusal and no hook (tests).
void ResetFenceForTest();
// Replaces the record matching key (equality on its unique key) by doc,
// inserting it when none is stored, unless the stored one carries a newer
// lease number; the failure text (kFencedText...) then. Empty on success.
std::string ReplaceOneFenced(std::string_view db, std::string_view coll, const db_mgr::BsonDoc& key,
                             const db_mgr::BsonDoc& doc);
// Sets the lease number on every record matching filter that carries none
// or an older one; the failure text, empty on success.
std::string StampFence(std::string_view db, std::string_view coll, const db_mgr::BsonDoc& filter,
                       int64_t fence);
// The highest lease number on a record matching filter, 0 when none carries one.
xkit::Result<int64_t> MaxFence(std::string_view db, std::string_view coll,
                               const db_mgr::BsonDoc& filter);

// Calls fn for every matching document in the order returned; stops at the
// first failure text fn returns. The failure text, empty on success.
std::string ForEach(std::string_view db, std::string_view coll, const db_mgr::BsonDoc& filter,
                    const std::function<std::string(const db_mgr::BsonReader& doc)>& fn);

}  // namespace struct_data::store
