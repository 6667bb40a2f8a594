/*
 * Loads the wanted MongoDB indexes from YAML and creates the ones a database lacks.
 * ParseDBIndexDef turns text into a definition, and DoInitDBIndexDef reads the configured file,
 * checks it and stores it in the global DBIndexDef. TryEnsureIndexByConfig takes a definition as
 * an argument, so the global must be loaded before it is passed on. For each entry it asks
 * GetDBIndexInDB what exists, creates the index when no key list matches, and otherwise just logs
 * differing options. Existing indexes are neither altered nor dropped.
 */
#include "xkit_util/db_mgr/db_index.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server_kit/xlog.h"
#include "xkit_util/xkit/value_util.h"

namespace db_mgr {

// Replaced as a whole once a file has been read and checked; when the file cannot be opened it
// keeps its previous content.
DBIndexDefStc DBIndexDef;

namespace {

// A missing or null key leaves the default in out. A value of the wrong type makes as<T>() throw,
// which ParseDBIndexDef catches and turns into its error text.
template <typename T>
void ReadField(const YAML::Node& n, const char* key, T& out) {
  if (const YAML::Node v = n[key]; v && !v.IsNull()) out = v.as<T>();
}

// Destroys the document on every way out of a scope, including the early continue and exceptions.
// Copying is deleted because two copies would both destroy the same storage.
struct OwnedBson {
  bson_t doc = BSON_INITIALIZER;
  OwnedBson() = default;
  OwnedBson(const OwnedBson&) = delete;
  OwnedBson& operator=(const OwnedBson&) = delete;
  ~OwnedBson() { bson_destroy(&doc); }
  bson_t* get() { return &doc; }
};

// The partial filter of an entry: each key must exist and be above the
// zero value of its type. False (with a fatal log) for an unknown type.
void BuildPartialFilter(const DBCollectionIndexInfo& item, bson_t* out) {
  for (size_t i = 0; i < item.PartialFilterKeys.size(); ++i) {
    const std::string& key = item.PartialFilterKeys[i];
    const std::string& type = item.PartialFilterTypes.at(i);
    // While this child is open, the parent must not be appended to until bson_append_document_end.
    // A UInt key "a" produces { "a": { "$exists": true, "$gt": 0 } }.
    bson_t cond;
    bson_append_document_begin(out, key.c_str(), -1, &cond);
    BSON_APPEND_BOOL(&cond, "$exists", true);
    if (type == "UInt") {
      BSON_APPEND_INT32(&cond, "$gt", 0);
    } else if (type == "String") {
      BSON_APPEND_UTF8(&cond, "$gt", "");
    } else {
      xlog::Fatal("unhandled partialFilterTypes:", type);
    }
    bson_append_document_end(out, &cond);
  }
}

// Joins each key with its direction: keys a and b with orders 1 and -1 give "a_1_b_-1", the
// pattern MongoDB itself uses for default names.
std::string DefaultIndexName(const DBCollectionIndexInfo& item) {
  std::string name;
  for (size_t i = 0; i < item.Keys.size(); ++i) {
    if (i > 0) name += "_";
    name += item.Keys[i] + "_" + std::to_string(item.SortOrders.at(i));
  }
  return name;
}

// What differs between an existing index and the entry; empty when nothing.
std::string OptionDifference(const TypeDBIndexInDB& have, const DBCollectionIndexInfo& want,
                             const std::string& want_filter) {
  std::string diff;
  auto add = [&](const std::string& s) { diff += (diff.empty() ? "" : ", ") + s; };
  // Sparse is derived, not configured: an entry without a partial filter is created sparse.
  // MongoDB does not accept both options on one index.
  const bool want_sparse = want.PartialFilterKeys.empty();
  if (have.Unique != want.Unique) add(fmt::format("unique {} != {}", have.Unique, want.Unique));
  if (have.Sparse != want_sparse) add(fmt::format("sparse {} != {}", have.Sparse, want_sparse));
  // The filters are compared as JSON text, so both sides must come from BsonToJson, and a
  // different field order counts as a difference.
  if (have.PartialFilter != want_filter) {
    add(fmt::format("partialFilterExpression {} != {}", have.PartialFilter, want_filter));
  }
  // Zero or a negative ExpireAfter means no expiry, the same test the creation code uses before it
  // adds expireAfterSeconds.
  const std::optional<int64_t> want_ttl =
      want.ExpireAfter > 0 ? std::optional<int64_t>(want.ExpireAfter) : std::nullopt;
  if (have.ExpireAfterSeconds != want_ttl) {
    add(fmt::format("expireAfterSeconds {} != {}",
                    have.ExpireAfterSeconds ? std::to_string(*have.ExpireAfterSeconds) : "none",
                    want_ttl ? std::to_string(*want_ttl) : "none"));
  }
  return diff;
}

// Built by the same function that fills the create command, so the compared text describes the
// filter that would really be sent. No filter keys give an empty string.
std::string PartialFilterJson(const DBCollectionIndexInfo& item) {
  if (item.PartialFilterKeys.empty()) return {};
  OwnedBson f;
  BuildPartialFilter(item, f.get());
  return BsonToJson(f.get());
}

}  // namespace

// Returns an empty string on success and the error text otherwise. An empty document or one
// without CollectionInfos is no error and yields an empty definition. Lengths of the paired lists
// are not compared here; DoInitDBIndexDef does that.
std::string ParseDBIndexDef(std::string_view yaml_text, DBIndexDefStc& out) {
  out = DBIndexDefStc{};
  try {
    const YAML::Node root = YAML::Load(std::string(yaml_text));
    if (!root || root.IsNull()) return {};
    if (!root.IsMap()) return "db_index_def: top level is not a mapping";
    const YAML::Node infos = root["CollectionInfos"];
    if (!infos || infos.IsNull()) return {};
    for (const auto& ci : infos) {
      DBCollectionInfo info;
      ReadField(ci, "CollectionName", info.CollectionName);
      if (const YAML::Node list = ci["IndexList"]; list && !list.IsNull()) {
        for (const auto& ii : list) {
          DBCollectionIndexInfo idx;
          ReadField(ii, "Keys", idx.Keys);
          ReadField(ii, "SortOrders", idx.SortOrders);
          ReadField(ii, "Unique", idx.Unique);
          ReadField(ii, "PartialFilterKeys", idx.PartialFilterKeys);
          ReadField(ii, "PartialFilterTypes", idx.PartialFilterTypes);
          ReadField(ii, "ExpireAfter", idx.ExpireAfter);
          info.IndexList.push_back(std::move(idx));
        }
      }
      out.CollectionInfos.push_back(std::move(info));
    }
  } catch (const YAML::Exception& e) {
    // The exception may come after some collections were already added, so they are dropped and
    // the caller does not see half a definition.
    out = DBIndexDefStc{};
    return e.what();
  }
  return {};
}

// An empty root_path means the current directory. A file that cannot be opened is only a warning,
// since running without configured indexes is allowed, while text that does not parse is reported
// as fatal.
void DoInitDBIndexDef(const std::string& root_path) {
  const std::string root =
      root_path.empty() ? std::filesystem::current_path().string() : root_path;
  const std::string path = xkit::CombinePath(root, "resources/conf/db_index_def.yaml");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    xlog::Warn("DoInitDBIndexDef read file failed, no indexes:", path);
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  DBIndexDefStc def;
  if (auto e = ParseDBIndexDef(text.str(), def); !e.empty()) {
    xlog::Fatal("DoInitDBIndexDef decode", path, e);
  }
  for (const auto& ci : def.CollectionInfos) {
    for (const auto& item : ci.IndexList) {
      // Keys[i] belongs to SortOrders[i], and the filter lists are paired the same way. Later code
      // indexes the second list with at(i), which throws if it is shorter.
      if (item.Keys.size() != item.SortOrders.size()) {
        xlog::Fatal("indexItem.SortOrders != indexItem.Keys", ci.CollectionName,
                    xkit::Stringify(item.SortOrders), xkit::Stringify(item.Keys));
      }
      if (item.PartialFilterKeys.size() != item.PartialFilterTypes.size()) {
        xlog::Fatal("indexItem.PartialFilterKeys != indexItem.PartialFilterTypes",
                    ci.CollectionName, xkit::Stringify(item.PartialFilterKeys),
                    xkit::Stringify(item.PartialFilterTypes));
      }
    }
  }
  DBIndexDef = std::move(def);
}

Result<std::vector<TypeDBIndexInDB>> GetDBIndexInDB(std::string_view db_name,
                                                    std::string_view collection_name) {
  Result<std::vector<TypeDBIndexInDB>> out;
  Collection c = GetCollection(db_name, collection_name);
  if (!c) {
    out.error = "mongodb not connected";
    return out;
  }
  // The cursor has to be destroyed at the end, so nothing between here and there may return early.
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(c.get(), nullptr);
  const bson_t* doc = nullptr;
  // The document belongs to the cursor and lasts only until the next call, so names and filters
  // are copied into idx.
  while (mongoc_cursor_next(cursor, &doc)) {
    TypeDBIndexInDB idx;
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) continue;
    while (bson_iter_next(&it)) {
      const std::string_view key = bson_iter_key(&it);
      if (key == "key" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        // Only the key names are kept, in index order; the directions are not recorded.
        bson_iter_t k;
        bson_iter_recurse(&it, &k);
        while (bson_iter_next(&k)) idx.KeyNames.emplace_back(bson_iter_key(&k));
      } else if (key == "name" && BSON_ITER_HOLDS_UTF8(&it)) {
        idx.Name = bson_iter_utf8(&it, nullptr);
      } else if (key == "unique") {
        idx.Unique = bson_iter_as_bool(&it);
      } else if (key == "sparse") {
        idx.Sparse = bson_iter_as_bool(&it);
      } else if (key == "expireAfterSeconds" && BSON_ITER_HOLDS_NUMBER(&it)) {
        idx.ExpireAfterSeconds = bson_iter_as_int64(&it);
      } else if (key == "partialFilterExpression" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&it, &len, &data);
        // A view over the cursor's bytes without a copy, turned into JSON before the cursor moves
        // on.
        bson_t f;
        if (bson_init_static(&f, data, len)) idx.PartialFilter = BsonToJson(&f);
      }
    }
    out.value.push_back(std::move(idx));
  }
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end and on failure, so the error must be asked
  // for separately.
  if (mongoc_cursor_error(cursor, &err)) {
    // A collection that does not exist yet has no indexes.
    if (err.code != 26) {
      out.error = err.message;
      // Drops the indexes gathered before the failure, so a partial list is not taken for the full
      // one.
      out.value.clear();
    }
  }
  mongoc_cursor_destroy(cursor);
  return out;
}

// Failures go to xlog::Fatal rather than into the returned string, which is empty whenever the
// function returns.
std::string TryEnsureIndexByConfig(std::string_view db_name, const DBIndexDefStc& def) {
  for (const auto& ci : def.CollectionInfos) {
    for (const auto& item : ci.IndexList) {
      // Read again for every entry, so an index created a moment ago is found when a later entry
      // has the same keys, and it is compared instead of created twice.
      auto existing = GetDBIndexInDB(db_name, ci.CollectionName);
      if (!existing.ok()) {
        xlog::Fatal("GetDBIndexInDB", ci.CollectionName, existing.error);
      }
      const std::string want_filter = PartialFilterJson(item);
      const TypeDBIndexInDB* same = nullptr;
      for (const auto& e : existing.value) {
        // Names and their order must agree: a, b does not match b, a. Directions play no part, so
        // an entry on a with order -1 matches an existing index on a with order 1.
        if (e.KeyNames == item.Keys) {
          same = &e;
          break;
        }
      }
      if (same != nullptr) {
        if (auto diff = OptionDifference(*same, item, want_filter); !diff.empty()) {
          xlog::ErrorF("DBIndex {} on {} ({}) differs from db_index_def.yaml: {}", same->Name,
                       ci.CollectionName, xkit::Stringify(item.Keys), diff);
        }
        continue;
      }

      // Builds { createIndexes: coll, indexes: [ { key, name, options } ] }. The command name must
      // be the first field, because MongoDB takes the first key as the command.
      OwnedBson cmd;
      const std::string coll = ci.CollectionName;
      BSON_APPEND_UTF8(cmd.get(), "createIndexes", coll.c_str());
      // These children are nested in one another and must be closed innermost first; each parent
      // may be appended to again only after its child is ended.
      bson_t indexes, index, keys;
      BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
      BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
      BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &keys);
      for (size_t i = 0; i < item.Keys.size(); ++i) {
        // The append order decides the field order of a compound index, so it follows Keys
        // exactly.
        bson_append_int32(&keys, item.Keys[i].c_str(), -1, item.SortOrders.at(i));
      }
      bson_append_document_end(&index, &keys);
      const std::string name = DefaultIndexName(item);
      BSON_APPEND_UTF8(&index, "name", name.c_str());
      if (item.Unique) BSON_APPEND_BOOL(&index, "unique", true);
      if (!item.PartialFilterKeys.empty()) {
        bson_t filter;
        BSON_APPEND_DOCUMENT_BEGIN(&index, "partialFilterExpression", &filter);
        BuildPartialFilter(item, &filter);
        bson_append_document_end(&index, &filter);
        xlog::Debug("partialFilterDoc", want_filter);
      } else {
        // Mirrors want_sparse in OptionDifference; if the two disagreed, the next run would report
        // a difference on an index created here.
        BSON_APPEND_BOOL(&index, "sparse", true);
      }
      if (item.ExpireAfter > 0) BSON_APPEND_INT64(&index, "expireAfterSeconds", item.ExpireAfter);
      bson_append_document_end(&indexes, &index);
      bson_append_array_end(cmd.get(), &indexes);

      Collection c = GetCollection(db_name, coll);
      bson_error_t err;
      bson_t reply;
      const bool ok =
          c && mongoc_collection_write_command_with_opts(c.get(), cmd.get(), nullptr, &reply, &err);
      // With no collection the && skips the call, and reply and err stay uninitialised. The driver
      // sets reply whenever it is called, even on failure, so it is destroyed in just that case,
      // and err.message is likewise read only when c is set.
      if (c) bson_destroy(&reply);
      if (!ok) {
        const std::string e = c ? err.message : "mongodb not connected";
        xlog::Fatal("CreateDBIndex", coll, e);
      }
      xlog::Info("Create DBIndex", coll, xkit::Stringify(item.Keys));
    }
  }
  return {};
}

}  // namespace db_mgr
