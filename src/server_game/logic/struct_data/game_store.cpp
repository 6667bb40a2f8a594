/*
 * Reads and writes database documents, with errors returned as text that is empty on success, and
 * guards saves with a lease number. A guarded save stamps its number into the document and
 * replaces a stored one only if that has no number or none higher, so a process with an older
 * lease cannot overwrite a newer holder's record. The number and the refusal switch are shared by
 * the whole process; until a positive number is set, guarded saves are plain upserts.
 */
#include "server_game/logic/struct_data/game_store.h"

#include <fmt/format.h>

#include <atomic>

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

namespace {
std::atomic<int64_t> g_fence{0};
std::atomic<bool> g_refuse{false};
std::atomic<bool> g_fenced_said{false};
// Not atomic, unlike the flags above, so it must be set before other threads start saving.
std::function<void(const std::string&)> g_on_fenced;

db_mgr::BsonDoc CopyOf(const db_mgr::BsonDoc& d) { return db_mgr::BsonDoc::Copy(d.get()); }

// filter and {$or: [{Fence: {$exists: false}}, {Fence: {<op>: fence}}]}.
db_mgr::BsonDoc WithFence(const db_mgr::BsonDoc& filter, const char* op, int64_t fence) {
  // The writer appends in place, so it works on a copy: ReplaceOneFenced uses the same key again
  // for its insert.
  db_mgr::BsonDoc f = CopyOf(filter);
  f.Writer().Array("$or", [&](db_mgr::BsonArrayWriter& a) {
    a.Doc([](db_mgr::BsonWriter& w) {
      // A comparison does not match a missing field, so documents stored without a number need
      // this branch.
      w.Doc(kFenceKey, [](db_mgr::BsonWriter& x) { x.Bool("$exists", false); });
    });
    a.Doc([&](db_mgr::BsonWriter& w) {
      w.Doc(kFenceKey, [&](db_mgr::BsonWriter& x) { x.Int64(op, fence); });
    });
  });
  return f;
}

std::string Refused(std::string_view coll, const db_mgr::BsonDoc& key, int64_t fence,
                    const char* why) {
  std::string err =
      fmt::format("{} ({} {}, lease number {}: {})", kFencedText, coll, key.Json(), fence, why);
  // The exchange lets one of several threads refused at once make the call, on its own thread;
  // later refusals only return their text.
  if (!g_fenced_said.exchange(true) && g_on_fenced) g_on_fenced(err);
  return err;
}
}  // namespace

bool IsFenced(const std::string& err) { return err.starts_with(kFencedText); }
void SetLeaseFence(int64_t fence) { g_fence = fence; }
void SetOnFenced(std::function<void(const std::string& why)> fn) { g_on_fenced = std::move(fn); }
void RefuseFencedSaves() { g_refuse = true; }
void ResetFenceForTest() {
  g_fence = 0;
  g_refuse = false;
  g_fenced_said = false;
  g_on_fenced = nullptr;
}

std::string ReplaceOneFenced(std::string_view db, std::string_view coll, const db_mgr::BsonDoc& key,
                             const db_mgr::BsonDoc& doc) {
  // Read once, so that stamp, filter and refusal text agree even if the number changes meanwhile.
  const int64_t fence = g_fence.load();
  if (fence <= 0) return ReplaceOneUpsert(db, coll, key, doc);
  if (g_refuse.load()) return Refused(coll, key, fence, "this process lost its identity lease");
  db_mgr::BsonDoc stamped = CopyOf(doc);
  stamped.Writer().Int64(kFenceKey, fence);
  const auto c = db_mgr::GetCollection(db, coll);
  // With fence 7, a stored 5, 7 or no number is replaced and a 9 is not. No upsert here: a stored
  // 9 would not match, and a second document would be inserted.
  auto r = db_mgr::ReplaceOne(c, WithFence(key, "$lte", fence), stamped, false);
  if (!r.ok()) return r.error;
  if (r.value.matched > 0) return {};
  // None stored, or one of a newer holder: insert only the first, in one
  // step, so that no unique index is needed to keep the record single.
  db_mgr::BsonDoc onInsert;
  BSON_APPEND_DOCUMENT(onInsert.get(), "$setOnInsert", stamped.get());
  // Filters on the bare key: a stored 9 matches, $setOnInsert leaves it unchanged, and upserted
  // stays 0, which means refusal.
  auto u = db_mgr::UpdateOne(c, key, onInsert, true);
  if (!u.ok()) return u.error;
  if (u.value.upserted > 0) return {};
  return Refused(coll, key, fence, "the stored record carries a newer one");
}

std::string StampFence(std::string_view db, std::string_view coll, const db_mgr::BsonDoc& filter,
                       int64_t fence) {
  db_mgr::BsonDoc set;
  set.Writer().Doc("$set", [&](db_mgr::BsonWriter& w) { w.Int64(kFenceKey, fence); });
  const auto c = db_mgr::GetCollection(db, coll);
  // After stamping 7, a save with fence 5 no longer matches these documents. Those already at 7 or
  // above are left alone.
  return db_mgr::UpdateMany(c, WithFence(filter, "$lt", fence), set).error;
}

xkit::Result<int64_t> MaxFence(std::string_view db, std::string_view coll,
                               const db_mgr::BsonDoc& filter) {
  db_mgr::BsonDoc f = CopyOf(filter);
  f.Writer().Doc(kFenceKey, [](db_mgr::BsonWriter& w) { w.Bool("$exists", true); });
  db_mgr::FindOptions o;
  o.sort.Writer().Int32(kFenceKey, -1);
  o.projection.Writer().Int32(kFenceKey, 1);
  auto found = db_mgr::FindOneDoc(db_mgr::GetCollection(db, coll), f, o);
  // The value is 0 on failure too, so callers must check the error before trusting it.
  if (!found.ok()) return {0, found.error};
  if (!found.value) return {0, {}};
  int64_t n = 0;
  db_mgr::BsonDoc& d = *found.value;
  bson_iter_t it;
  if (bson_iter_init_find(&it, d.get(), kFenceKey) && BSON_ITER_HOLDS_NUMBER(&it))
    n = bson_iter_as_int64(&it);
  return {n, {}};
}

// An empty string from fn continues the walk; any other text stops it and is returned.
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
