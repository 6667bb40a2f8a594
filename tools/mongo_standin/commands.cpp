#include "tools/mongo_standin/commands.h"

#include <algorithm>
#include <exception>
#include <numeric>

#include "tools/mongo_standin/document.h"
#include "tools/mongo_standin/matcher.h"

namespace mongo_standin {
namespace {

// Comes to 16,711,680 bytes. Only document sizes are counted against it, so the 64 KiB held back
// leave room for the array keys and the fields around the batch.
constexpr size_t kMaxBatchBytes = size_t{16} * 1024 * 1024 - 64 * 1024;
constexpr int64_t kDefaultFirstBatch = 101;

// Static because DocOpt returns views of it that must outlive the call. The explicit length is
// needed, since the literal contains NUL bytes that would otherwise end the string early.
const DocBytes& EmptyDocBytes() {
  static const DocBytes empty("\x05\0\0\0\0", 5);
  return empty;
}

// The collection name is the value of the command's first field: {insert: "things", ...} gives
// "things". A command whose first value is a number or an empty string is refused.
std::string CollectionName(const Request& r) {
  bson_iter_t it;
  if (IterInit(it, r.body) && bson_iter_next(&it)) {
    const bson_value_t v = IterValue(it);
    if (v.value_type == BSON_TYPE_UTF8 && v.value.v_utf8.len > 0) return std::string(AsString(v));
  }
  throw CommandError(code::kInvalidNamespace, "collection name has invalid type or is empty");
}

bool BoolOpt(const Request& r, std::string_view key, bool def) {
  auto v = Get(r.body, key);
  return v ? Truthy(*v) : def;
}

// Converting through double accepts all four number types and drops a fraction, so 2.9 becomes 2.
// A missing or non-numeric option gives no value, and the caller picks the default.
std::optional<int64_t> IntOpt(const bson_value_t& doc, std::string_view key) {
  auto v = Get(doc, key);
  if (!v || !IsNumber(*v)) return std::nullopt;
  return static_cast<int64_t>(AsDouble(*v));
}

// A missing or null option becomes an empty document, so callers can treat "no filter" and "no
// sort" like an empty one. Any other type is an error, arrays included.
bson_value_t DocOpt(const bson_value_t& doc, std::string_view key) {
  auto v = Get(doc, key);
  if (!v || IsNullish(*v)) return DocValue(EmptyDocBytes());
  if (v->value_type != BSON_TYPE_DOCUMENT)
    throw CommandError(code::kTypeMismatch, "'" + std::string(key) + "' must be an object");
  return *v;
}

// Bulk items may arrive beside the body as a document sequence or inside it as an array; the
// sequence wins when both exist. The values are views into the request and must not outlive it.
std::vector<bson_value_t> Items(const Request& r, std::string_view key) {
  if (auto s = r.sequences.find(key); s != r.sequences.end()) return s->second;
  auto v = Get(r.body, key);
  if (!v || v->value_type != BSON_TYPE_ARRAY)
    throw CommandError(code::kFailedToParse, "'" + std::string(key) + "' must be an array");
  return Elements(*v);
}

// The index is the item's position in the request, which lets the client tell which of its writes
// failed.
DocBytes WriteError(size_t index, const CommandError& e) {
  auto b = NewBson();
  BSON_APPEND_INT32(b.get(), "index", static_cast<int32_t>(index));
  BSON_APPEND_INT32(b.get(), "code", e.code());
  if (!e.key_pattern.empty()) AppendValue(b.get(), "keyPattern", DocValue(e.key_pattern));
  if (!e.key_value.empty()) AppendValue(b.get(), "keyValue", DocValue(e.key_value));
  BSON_APPEND_UTF8(b.get(), "errmsg", e.what());
  return ToBytes(b.get());
}

// BSON arrays are documents keyed "0", "1" and so on. The parent must not be appended to between
// begin and end.
void AppendDocArray(bson_t* out, const char* key, const std::vector<DocBytes>& docs) {
  bson_t arr;
  bson_append_array_begin(out, key, -1, &arr);
  for (size_t i = 0; i < docs.size(); ++i) AppendValue(&arr, std::to_string(i), DocValue(docs[i]));
  bson_append_array_end(out, &arr);
}

DocBytes Copy(const DocBytes& d) { return d; }

// Reads the sort values once per document, then sorts positions rather than documents. With rids
// 7, 8, 9 holding 3, 1, 2, an ascending sort orders the positions as 1, 2, 0 and returns 8, 9, 7.
// The values are views into c.docs, so the collection must not change meanwhile.
std::vector<uint64_t> SortedRids(const Collection& c, std::vector<uint64_t> rids,
                                 const std::vector<SortKey>& keys) {
  if (keys.empty()) return rids;
  std::vector<std::vector<bson_value_t>> values(rids.size());
  for (size_t i = 0; i < rids.size(); ++i)
    for (const auto& k : keys) values[i].push_back(SortValue(DocValue(c.docs.at(rids[i])), k));
  std::vector<size_t> order(rids.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so documents with equal keys keep the order they came in. The first key that differs
  // decides, and a direction that is not positive reverses it.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < keys.size(); ++k)
      if (int r = Compare(values[a][k], values[b][k])) return keys[k].direction > 0 ? r < 0 : r > 0;
    return false;
  });
  std::vector<uint64_t> out;
  for (size_t i : order) out.push_back(rids[i]);
  return out;
}

// A $group expression: "$path" reads the document, anything else is a constant.
bson_value_t Eval(const bson_value_t& expr, const bson_value_t& doc) {
  const auto s = AsString(expr);
  if (!s.empty() && s[0] == '$') {
    const PathValues pv = Resolve(doc, s.substr(1));
    if (pv.leaves.empty()) {
      // End-of-data marks a missing field, which keeps it distinct from a stored null until the
      // caller decides what absence means.
      bson_value_t missing{};
      missing.value_type = BSON_TYPE_EOD;
      return missing;
    }
    // When a path runs through an array and reaches several values, only the first is used.
    return pv.leaves.front();
  }
  return expr;
}

// Running total of one $sum. It stays an integer until a double or Decimal128 arrives and is a
// double from then on; one int64 among the inputs is enough to make an integer result int64.
struct Sum {
  bool is_double = false;
  bool is_long = false;
  int64_t i = 0;
  double d = 0;
  void Add(const bson_value_t& v) {
    if (!IsNumber(v)) return;  // $sum skips what is not a number
    if (!is_double && v.value_type != BSON_TYPE_DOUBLE && v.value_type != BSON_TYPE_DECIMAL128) {
      if (v.value_type == BSON_TYPE_INT64) is_long = true;
      if (!__builtin_add_overflow(i, *AsInt64(v), &i)) return;
      d = static_cast<double>(i);
      is_double = true;
      return;
    }
    // The integer total so far moves over once: after 3, adding 0.5 starts d at 3 and leaves 3.5.
    if (!is_double) {
      is_double = true;
      d = static_cast<double>(i);
    }
    d += AsDouble(v);
  }
  bson_value_t Value() const {
    if (is_double) return DoubleValue(d);
    // Int32 inputs keep an int32 result while it fits: 12 and 30 give int32 42, while 2147483647
    // and 1 give int64 2147483648.
    if (!is_long && i >= INT32_MIN && i <= INT32_MAX) return Int32Value(static_cast<int32_t>(i));
    return Int64Value(i);
  }
};

// Makes one pass over the documents with a running Sum for each output field and group. With _id
// "$k" and a sum of "$n", the documents {k: "a", n: 1}, {k: "b", n: 2}, {k: "a", n: 3} give a with
// 4 and b with 2. Groups come out in the order their first document appeared.
std::vector<DocBytes> Group(const std::vector<DocBytes>& docs, const bson_value_t& spec) {
  const auto id_expr = Get(spec, "_id");
  if (!id_expr)
    throw CommandError(15955, "a $group stage must include an _id");
  struct Acc {
    std::string name;
    bson_value_t expr;
  };
  std::vector<Acc> accs;
  bson_iter_t it;
  IterInit(it, spec);
  while (bson_iter_next(&it)) {
    if (IterKey(it) == "_id") continue;
    const bson_value_t v = IterValue(it);
    const auto sum = Get(v, "$sum");
    // Each output field must be a document holding $sum and nothing else; other accumulators are
    // refused.
    if (v.value_type != BSON_TYPE_DOCUMENT || !sum || Elements(v).size() != 1)
      throw CommandError(15952, "unknown group operator in field '" + std::string(IterKey(it)) + "'");
    accs.push_back({std::string(IterKey(it)), *sum});
  }
  struct GroupState {
    DocBytes id;  // {_id: value}
    std::vector<Sum> sums;
  };
  std::vector<GroupState> groups;
  std::unordered_map<std::string, size_t> by_key;
  for (const auto& d : docs) {
    const bson_value_t doc = DocValue(d);
    bson_value_t id = Eval(*id_expr, doc);
    // Documents without the grouping field fall into the same group as those where it is null.
    if (id.value_type == BSON_TYPE_EOD) id = NullValue();
    // The offered index groups.size() is stored only for a new key, and the push_back below then
    // fills exactly that slot.
    auto [pos, inserted] = by_key.try_emplace(IdKey(id), groups.size());
    if (inserted) {
      auto b = NewBson();
      AppendValue(b.get(), "_id", id);
      // The id is kept as a one-field document of its own bytes, ready to be copied into the
      // result.
      groups.push_back({ToBytes(b.get()), std::vector<Sum>(accs.size())});
    }
    // A missing field gives end-of-data here, which Sum::Add skips, so that document adds nothing
    // to the total.
    for (size_t a = 0; a < accs.size(); ++a) groups[pos->second].sums[a].Add(Eval(accs[a].expr, doc));
  }
  std::vector<DocBytes> out;
  for (const auto& g : groups) {
    auto b = NewBson();
    AppendValue(b.get(), "_id", *Get(DocValue(g.id), "_id"));
    for (size_t a = 0; a < accs.size(); ++a) AppendValue(b.get(), accs[a].name, g.sums[a].Value());
    out.push_back(ToBytes(b.get()));
  }
  return out;
}

}  // namespace

// Keeps a reference to the store, which must outlive this object. The clock supplies the
// milliseconds for localTime and for the idle age of cursors.
Commands::Commands(Store& store, Clock clock) : store_(store), clock_(std::move(clock)) {}

bool Commands::IsHello(std::string_view name) {
  return name == "hello" || name == "isMaster" || name == "ismaster";
}

// Uses neither the store nor the cursors, so Run can answer it without the lock. The primary flag
// is named after the command: "isWritablePrimary" for hello, "ismaster" for either older spelling.
DocBytes Commands::Hello(const bson_value_t& body, int64_t connection_id) const {
  bson_iter_t it;
  const bool hello = IterInit(it, body) && bson_iter_next(&it) && IterKey(it) == "hello";
  auto b = NewBson();
  BSON_APPEND_BOOL(b.get(), "helloOk", true);
  BSON_APPEND_BOOL(b.get(), hello ? "isWritablePrimary" : "ismaster", true);
  BSON_APPEND_INT32(b.get(), "maxBsonObjectSize", kMaxBsonObjectSize);
  BSON_APPEND_INT32(b.get(), "maxMessageSizeBytes", kMaxMessageSize);
  BSON_APPEND_INT32(b.get(), "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(b.get(), "localTime", clock_());
  BSON_APPEND_INT64(b.get(), "connectionId", connection_id);
  BSON_APPEND_INT32(b.get(), "minWireVersion", kMinWireVersion);
  BSON_APPEND_INT32(b.get(), "maxWireVersion", kMaxWireVersion);
  BSON_APPEND_BOOL(b.get(), "readOnly", false);
  BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
  return ToBytes(b.get());
}

// Builds a fresh reply instead of extending a handler's half-filled one. The key fields hold
// document bytes and are added only when set.
DocBytes Commands::Error(const CommandError& e) {
  auto b = NewBson();
  BSON_APPEND_DOUBLE(b.get(), "ok", 0.0);
  BSON_APPEND_UTF8(b.get(), "errmsg", e.what());
  BSON_APPEND_INT32(b.get(), "code", e.code());
  BSON_APPEND_UTF8(b.get(), "codeName", e.code_name().c_str());
  if (!e.key_pattern.empty()) AppendValue(b.get(), "keyPattern", DocValue(e.key_pattern));
  if (!e.key_value.empty()) AppendValue(b.get(), "keyValue", DocValue(e.key_value));
  return ToBytes(b.get());
}

// Looks the handler up, runs it under the store lock, waits for the journal and turns any
// exception into an error reply, so command failures come back to the caller as a document.
DocBytes Commands::Run(const Request& r, int64_t connection_id) {
  bson_iter_t it;
  if (!IterInit(it, r.body) || !bson_iter_next(&it))
    return Error(CommandError(code::kFailedToParse, "empty command"));
  const std::string name(IterKey(it));
  if (IsHello(name)) return Hello(r.body, connection_id);

  // Names are matched exactly, including case, so commands known under two spellings are listed
  // twice.
  static const std::map<std::string, Handler, std::less<>> kHandlers = {
      {"insert", &Commands::Insert},
      {"update", &Commands::Update},
      {"delete", &Commands::Delete},
      {"findAndModify", &Commands::FindAndModify},
      {"findandmodify", &Commands::FindAndModify},
      {"find", &Commands::Find},
      {"getMore", &Commands::GetMore},
      {"killCursors", &Commands::KillCursors},
      {"count", &Commands::Count},
      {"aggregate", &Commands::Aggregate},
      {"createIndexes", &Commands::CreateIndexes},
      {"listIndexes", &Commands::ListIndexes},
      {"dropIndexes", &Commands::DropIndexes},
      {"listCollections", &Commands::ListCollections},
      {"listDatabases", &Commands::ListDatabases},
      {"create", &Commands::Create},
      {"drop", &Commands::Drop},
      {"dropDatabase", &Commands::DropDatabase},
      {"buildInfo", &Commands::BuildInfo},
      {"buildinfo", &Commands::BuildInfo},
      {"ping", &Commands::NoOp},
      {"endSessions", &Commands::NoOp},
  };
  const auto h = kHandlers.find(name);
  if (h == kHandlers.end())
    return Error(CommandError(code::kCommandNotFound, "no such command: '" + name + "'"));
  auto b = NewBson();
  try {
    // These two touch no shared state, so they skip both the lock and the journal wait.
    if (h->second == &Commands::NoOp || h->second == &Commands::BuildInfo) {
      (this->*h->second)(r, b.get());
    } else {
      Store::JournalTicket journal;
      // The exception is held back instead of leaving the block, because writes made before the
      // failure still need their ticket and the wait that follows.
      std::exception_ptr failed;
      {
        std::lock_guard lk(store_.mutex());
        store_.DropRefusedWrites();
        try {
          (this->*h->second)(r, b.get());
        } catch (...) {
          failed = std::current_exception();  // what was applied before the failure is kept
        }
        // The ticket is taken while the lock is still held, so it covers this command's writes
        // before another connection can add its own.
        journal = store_.Ticket();
      }
      // Outside the lock, so that one journal write serves the commands of
      // several connections; the answer waits for it either way.
      store_.AwaitJournal(journal);
      // Rethrown inside the outer try, so the handlers below turn it into a reply, now that the
      // journal wait is over.
      if (failed) std::rethrow_exception(failed);
    }
  } catch (const CommandError& e) {
    return Error(e);
  } catch (const std::exception& e) {
    return Error(CommandError(code::kInternalError, e.what()));
  }
  // Added last and only on success; a failed command returns earlier through Error.
  BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
  return ToBytes(b.get());
}

void Commands::NoOp(const Request&, bson_t*) {}

void Commands::BuildInfo(const Request&, bson_t* out) {
  BSON_APPEND_UTF8(out, "version", "5.0.0");
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(out, "versionArray", &arr);
  BSON_APPEND_INT32(&arr, "0", 5);
  BSON_APPEND_INT32(&arr, "1", 0);
  BSON_APPEND_INT32(&arr, "2", 0);
  BSON_APPEND_INT32(&arr, "3", 0);
  bson_append_array_end(out, &arr);
  BSON_APPEND_INT32(out, "bits", 64);
  BSON_APPEND_INT32(out, "maxBsonObjectSize", kMaxBsonObjectSize);
}

// Counts stored documents in n and reports failures one by one. If the second of three documents
// fails, an ordered insert stops with n = 1, while an unordered one goes on to n = 2; both report
// index 1. Only CommandError is handled per document, anything else fails the whole command.
void Commands::Insert(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  const bool ordered = BoolOpt(r, "ordered", true);
  const auto docs = Items(r, "documents");
  // Obtained after the request has been read, so a malformed request does not create the
  // collection.
  Collection& c = store_.Obtain(r.db, name);
  int32_t n = 0;
  std::vector<DocBytes> errors;
  for (size_t i = 0; i < docs.size(); ++i) {
    try {
      if (docs[i].value_type != BSON_TYPE_DOCUMENT)
        throw CommandError(code::kTypeMismatch, "documents must be objects");
      store_.Insert(c, WithIdFirst(docs[i]));
      ++n;
    } catch (const CommandError& e) {
      errors.push_back(WriteError(i, e));
      if (ordered) break;
    }
  }
  BSON_APPEND_INT32(out, "n", n);
  if (!errors.empty()) AppendDocArray(out, "writeErrors", errors);
}

// Applies each update in turn. n counts matched and upserted documents, modified only those whose
// bytes changed. When a later document of a multi update fails, the earlier ones stay changed and
// counted.
void Commands::Update(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  const bool ordered = BoolOpt(r, "ordered", true);
  const auto updates = Items(r, "updates");
  int64_t n = 0, modified = 0;
  std::vector<DocBytes> errors, upserted;
  for (size_t i = 0; i < updates.size(); ++i) {
    try {
      const bson_value_t& spec = updates[i];
      const bson_value_t q = DocOpt(spec, "q");
      const auto u = Get(spec, "u");
      if (!u || u->value_type != BSON_TYPE_DOCUMENT)
        throw CommandError(code::kFailedToParse, "the update 'u' must be an object");
      const bool multi = Get(spec, "multi") && Truthy(*Get(spec, "multi"));
      const bool upsert = Get(spec, "upsert") && Truthy(*Get(spec, "upsert"));
      // A replacement would write the same content over every match, so multi needs operators such
      // as $set.
      if (multi && !IsOperatorUpdate(*u))
        throw CommandError(code::kFailedToParse,
                           "multi update is not supported for replacement-style update");
      // Looked up again for every item, because an upsert earlier in the batch may have created
      // the collection.
      Collection* c = store_.Find(r.db, name);
      // A limit of 0 means all matches. The list is complete before anything is written, so a
      // document changed here cannot be picked up a second time.
      const auto rids = c ? store_.Match(*c, q, multi ? 0 : 1) : std::vector<uint64_t>{};
      if (rids.empty() && upsert) {
        c = &store_.Obtain(r.db, name);
        const uint64_t rid = store_.Insert(*c, UpsertDocument(q, *u));
        auto b = NewBson();
        BSON_APPEND_INT32(b.get(), "index", static_cast<int32_t>(i));
        // The id is read from the stored document, since the client may not have supplied one.
        AppendValue(b.get(), "_id", *Get(DocValue(c->docs.at(rid)), "_id"));
        upserted.push_back(ToBytes(b.get()));
        ++n;
        continue;
      }
      for (uint64_t rid : rids) {
        DocBytes updated = ApplyUpdate(DocValue(c->docs.at(rid)), *u, false);
        ++n;
        // Setting a = 1 with multi on documents where a is 1 and 2 gives n = 2 but nModified = 1,
        // and the unchanged document causes no write.
        if (updated != c->docs.at(rid)) {
          store_.Replace(*c, rid, std::move(updated));
          ++modified;
        }
      }
    } catch (const CommandError& e) {
      errors.push_back(WriteError(i, e));
      if (ordered) break;
    }
  }
  BSON_APPEND_INT32(out, "n", static_cast<int32_t>(n));
  BSON_APPEND_INT32(out, "nModified", static_cast<int32_t>(modified));
  if (!upserted.empty()) AppendDocArray(out, "upserted", upserted);
  if (!errors.empty()) AppendDocArray(out, "writeErrors", errors);
}

// Removes all matches for limit 0, which is also the default, or the first one for limit 1. Other
// limits are refused.
void Commands::Delete(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  const bool ordered = BoolOpt(r, "ordered", true);
  const auto deletes = Items(r, "deletes");
  int64_t n = 0;
  std::vector<DocBytes> errors;
  for (size_t i = 0; i < deletes.size(); ++i) {
    try {
      const bson_value_t q = DocOpt(deletes[i], "q");
      const int64_t limit = IntOpt(deletes[i], "limit").value_or(0);
      if (limit != 0 && limit != 1)
        throw CommandError(code::kFailedToParse, "The limit field in delete objects must be 0 or 1");
      Collection* c = store_.Find(r.db, name);
      // Deleting from a collection that does not exist is no error; it just adds nothing to n.
      if (!c) continue;
      for (uint64_t rid : store_.Match(*c, q, static_cast<size_t>(limit))) {
        store_.Remove(*c, rid);
        ++n;
      }
    } catch (const CommandError& e) {
      errors.push_back(WriteError(i, e));
      if (ordered) break;
    }
  }
  BSON_APPEND_INT32(out, "n", static_cast<int32_t>(n));
  if (!errors.empty()) AppendDocArray(out, "writeErrors", errors);
}

// Picks one document, then removes, updates or upserts it and returns its old or new state in
// "value". Contradictory options are refused before the store is touched.
void Commands::FindAndModify(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  const bson_value_t query = DocOpt(r.body, "query");
  const auto sort = ParseSort(DocOpt(r.body, "sort"));
  const bson_value_t fields = DocOpt(r.body, "fields");
  const auto update = Get(r.body, "update");
  const bool remove = BoolOpt(r, "remove", false);
  const bool return_new = BoolOpt(r, "new", false);
  const bool upsert = BoolOpt(r, "upsert", false);
  if (remove && update) throw CommandError(code::kFailedToParse, "Cannot specify both an update and remove=true");
  if (!remove && !update)
    throw CommandError(code::kFailedToParse, "Either an update or remove=true must be specified");
  if (update && update->value_type != BSON_TYPE_DOCUMENT)
    throw CommandError(code::kFailedToParse, "Update argument must be either an object or an array");
  if (remove && upsert) throw CommandError(code::kFailedToParse, "Cannot specify both upsert=true and remove=true");

  Collection* c = store_.Find(r.db, name);
  std::optional<uint64_t> found;
  if (c) {
    // Without a sort the first match will do; with one, all matches are needed to know which comes
    // first.
    auto rids = SortedRids(*c, store_.Match(*c, query, sort.empty() ? 1 : 0), sort);
    if (!rids.empty()) found = rids.front();
  }
  std::optional<DocBytes> value;
  // While this subdocument is open nothing may be appended to out, so the value is collected in a
  // variable and added after the end call.
  bson_t leo;
  BSON_APPEND_DOCUMENT_BEGIN(out, "lastErrorObject", &leo);
  if (remove) {
    BSON_APPEND_INT32(&leo, "n", found ? 1 : 0);
    if (found) {
      // Copied first, because the stored bytes are gone once Remove has run.
      value = Copy(c->docs.at(*found));
      store_.Remove(*c, *found);
    }
  } else if (found) {
    DocBytes updated = ApplyUpdate(DocValue(c->docs.at(*found)), *update, false);
    // The old state has to be saved before Replace overwrites it.
    if (!return_new) value = Copy(c->docs.at(*found));
    // Passed as a copy, not moved, because the new state may still be returned on the next line.
    if (updated != c->docs.at(*found)) store_.Replace(*c, *found, updated);
    if (return_new) value = std::move(updated);
    BSON_APPEND_INT32(&leo, "n", 1);
    BSON_APPEND_BOOL(&leo, "updatedExisting", true);
  } else if (upsert) {
    c = &store_.Obtain(r.db, name);
    const uint64_t rid = store_.Insert(*c, UpsertDocument(query, *update));
    const DocBytes& stored = c->docs.at(rid);
    BSON_APPEND_INT32(&leo, "n", 1);
    BSON_APPEND_BOOL(&leo, "updatedExisting", false);
    AppendValue(&leo, "upserted", *Get(DocValue(stored), "_id"));
    if (return_new) value = Copy(stored);
  } else {
    BSON_APPEND_INT32(&leo, "n", 0);
    BSON_APPEND_BOOL(&leo, "updatedExisting", false);
  }
  bson_append_document_end(out, &leo);
  if (value) {
    // An empty projection returns the whole document. The result sits in a local because DocValue
    // only borrows it until AppendValue has copied it.
    const DocBytes shown = Elements(fields).empty() ? *value : Project(DocValue(*value), fields);
    AppendValue(out, "value", DocValue(shown));
  } else {
    // The client sees null when nothing matched, and also after an upsert that did not ask for the
    // new document.
    BSON_APPEND_NULL(out, "value");
  }
}

// Matches, sorts, skips, limits and projects, in that order. Projecting last lets the sort use
// fields the client did not ask to see.
void Commands::Find(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  const bson_value_t filter = DocOpt(r.body, "filter");
  const auto sort = ParseSort(DocOpt(r.body, "sort"));
  const bson_value_t projection = DocOpt(r.body, "projection");
  const int64_t skip = std::max<int64_t>(0, IntOpt(r.body, "skip").value_or(0));
  int64_t limit = IntOpt(r.body, "limit").value_or(0);
  bool single_batch = BoolOpt(r, "singleBatch", false);
  // A negative limit means its absolute value in a single batch: -5 returns at most five documents
  // and leaves no cursor open.
  if (limit < 0) {
    limit = -limit;
    single_batch = true;
  }
  std::vector<DocBytes> docs;
  if (const Collection* c = store_.Find(r.db, name)) {
    // Without a sort the search can stop early: skip 10 and limit 5 need only 15 matches. With a
    // sort every match is needed, which 0 asks for.
    const size_t want = sort.empty() && limit > 0 ? static_cast<size_t>(skip + limit) : 0;
    for (uint64_t rid : store_.Match(*c, filter, want)) docs.push_back(c->docs.at(rid));
  }
  SortDocuments(docs, sort);
  // Clamped to the number of documents, so skipping past the end gives an empty result.
  docs.erase(docs.begin(), docs.begin() + std::min<size_t>(docs.size(), static_cast<size_t>(skip)));
  if (limit > 0 && docs.size() > static_cast<size_t>(limit)) docs.resize(static_cast<size_t>(limit));
  if (!Elements(projection).empty())
    for (auto& d : docs) d = Project(DocValue(d), projection);
  CursorReply(out, r.db + "." + name, std::move(docs), IntOpt(r.body, "batchSize"), single_batch);
}

// Sends the first batch and, if documents are left over, stores them under a new id. The cursor
// owns copies of its documents, so later writes do not change what GetMore returns.
void Commands::CursorReply(bson_t* out, std::string ns, std::vector<DocBytes> docs,
                           std::optional<int64_t> batch_size, bool single_batch) {
  if (batch_size && *batch_size < 0)
    throw CommandError(code::kBadValue, "batchSize must be non-negative");
  Cursor cur{std::move(ns), std::move(docs), 0, clock_()};
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(out, "cursor", &cursor);
  AppendBatch(&cursor, "firstBatch", cur, batch_size, true);
  int64_t id = 0;
  if (!single_batch && cur.pos < cur.docs.size()) {
    // The shift clears the top bit, which keeps the id positive. 0 is drawn again because it tells
    // the client that there is nothing more, and ids still in use are skipped.
    do id = static_cast<int64_t>(rng_() >> 1);
    while (id == 0 || cursors_.count(id));
  }
  BSON_APPEND_INT64(&cursor, "id", id);
  BSON_APPEND_UTF8(&cursor, "ns", cur.ns.c_str());
  bson_append_document_end(out, &cursor);
  // Moved last, since the reply above still reads cur.ns.
  if (id != 0) cursors_.emplace(id, std::move(cur));
}

// Copies documents from c.pos onwards until the count, the byte limit or the end is reached, and
// moves c.pos along so that the next call continues there.
void Commands::AppendBatch(bson_t* cursor, const char* name, Cursor& c,
                           std::optional<int64_t> batch_size, bool first) {
  size_t count = SIZE_MAX;
  // A positive batchSize is taken as it is. Zero means an empty first batch but no count limit
  // later on, and a missing one means 101 first and no limit later. Of 250 small documents without
  // a batchSize, 101 come first and 149 with the next call.
  if (batch_size && *batch_size > 0) count = static_cast<size_t>(*batch_size);
  else if (batch_size) count = first ? 0 : SIZE_MAX;
  else if (first) count = kDefaultFirstBatch;
  bson_t arr;
  bson_append_array_begin(cursor, name, -1, &arr);
  size_t bytes = 0, i = 0;
  while (c.pos < c.docs.size() && i < count) {
    const DocBytes& d = c.docs[c.pos];
    // The first document is let through whatever its size; otherwise one above the limit would
    // block the cursor for good.
    if (i > 0 && bytes + d.size() > kMaxBatchBytes) break;
    AppendValue(&arr, std::to_string(i), DocValue(d));
    bytes += d.size();
    ++i;
    ++c.pos;
  }
  bson_append_array_end(cursor, &arr);
}

void Commands::GetMore(const Request& r, bson_t* out) {
  const auto idv = Get(r.body, "getMore");
  // The type is checked so that the full 64-bit id can be read directly; going through IntOpt's
  // double could change large ids.
  if (!idv || idv->value_type != BSON_TYPE_INT64)
    throw CommandError(code::kTypeMismatch, "getMore cursor id must be a long");
  const int64_t id = idv->value.v_int64;
  const std::string coll(AsString(Get(r.body, "collection").value_or(NullValue())));
  auto it = cursors_.find(id);
  // The namespace must match too, so an id is good only together with the collection it was opened
  // on. A missing collection field reads as an empty name and does not match.
  if (it == cursors_.end() || it->second.ns != r.db + "." + coll)
    throw CommandError(code::kCursorNotFound, "cursor id " + std::to_string(id) + " not found");
  Cursor& cur = it->second;
  // Restarts the idle time that ReapCursors measures.
  cur.last_used_ms = clock_();
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(out, "cursor", &cursor);
  AppendBatch(&cursor, "nextBatch", cur, IntOpt(r.body, "batchSize"), false);
  const bool done = cur.pos >= cur.docs.size();
  BSON_APPEND_INT64(&cursor, "id", done ? 0 : id);
  BSON_APPEND_UTF8(&cursor, "ns", cur.ns.c_str());
  bson_append_document_end(out, &cursor);
  // Erased at the very end because cur refers into this entry. The client was sent id 0 and needs
  // no killCursors.
  if (done) cursors_.erase(it);
}

void Commands::KillCursors(const Request& r, bson_t* out) {
  std::vector<int64_t> killed, not_found;
  for (const auto& v : Elements(Get(r.body, "cursors").value_or(NullValue()))) {
    // An entry that is no integer counts as 0, an id that is never handed out, so it is reported
    // as not found.
    const int64_t id = AsInt64(v).value_or(0);
    (cursors_.erase(id) ? killed : not_found).push_back(id);
  }
  auto append = [&](const char* key, const std::vector<int64_t>& ids) {
    bson_t arr;
    bson_append_array_begin(out, key, -1, &arr);
    for (size_t i = 0; i < ids.size(); ++i) BSON_APPEND_INT64(&arr, std::to_string(i).c_str(), ids[i]);
    bson_append_array_end(out, &arr);
  };
  append("cursorsKilled", killed);
  append("cursorsNotFound", not_found);
  append("cursorsAlive", {});
  append("cursorsUnknown", {});
}

// Skip is taken off before the limit applies: 10 matches with skip 3 and limit 5 give 7, then 5. A
// negative limit counts by its absolute value and 0 means none.
void Commands::Count(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  const bson_value_t query = DocOpt(r.body, "query");
  int64_t n = 0;
  if (const Collection* c = store_.Find(r.db, name))
    n = static_cast<int64_t>(Elements(query).empty() ? c->docs.size() : store_.Match(*c, query, 0).size());
  const int64_t skip = std::max<int64_t>(0, IntOpt(r.body, "skip").value_or(0));
  const int64_t limit = std::abs(IntOpt(r.body, "limit").value_or(0));
  n = std::max<int64_t>(0, n - skip);
  if (limit > 0) n = std::min(n, limit);
  BSON_APPEND_INT32(out, "n", static_cast<int32_t>(n));
}

// Loads the documents into a vector and lets each stage rewrite it in order, so a stage sees
// exactly what the one before it left.
void Commands::Aggregate(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  const auto pipeline = Get(r.body, "pipeline");
  if (!pipeline || pipeline->value_type != BSON_TYPE_ARRAY)
    throw CommandError(code::kTypeMismatch, "'pipeline' must be an array");
  const auto cursor_opt = Get(r.body, "cursor");
  if (!cursor_opt || cursor_opt->value_type != BSON_TYPE_DOCUMENT)
    throw CommandError(code::kFailedToParse,
                       "The 'cursor' option is required, except for aggregate with the explain "
                       "argument");
  std::vector<DocBytes> docs;
  const auto stages = Elements(*pipeline);
  // Becomes 1 when the leading $match has already been applied. For a missing collection it stays
  // 0, and all stages still run on an empty set, so bad arguments are reported there too.
  size_t first = 0;
  if (const Collection* c = store_.Find(r.db, name)) {
    // A leading $match is applied while reading the collection.
    std::optional<bson_value_t> match;
    if (!stages.empty()) match = Get(stages.front(), "$match");
    if (match && match->value_type == BSON_TYPE_DOCUMENT) {
      for (uint64_t rid : store_.Match(*c, *match, 0)) docs.push_back(c->docs.at(rid));
      first = 1;
    } else {
      for (const auto& [rid, d] : c->docs) docs.push_back(d);
    }
  }
  for (size_t s = first; s < stages.size(); ++s) {
    bson_iter_t it;
    if (!IterInit(it, stages[s]) || !bson_iter_next(&it))
      throw CommandError(40323, "A pipeline stage must be an object with exactly one field.");
    const std::string stage(IterKey(it));
    const bson_value_t arg = IterValue(it);
    if (stage == "$match") {
      if (arg.value_type != BSON_TYPE_DOCUMENT) throw CommandError(15959, "the match filter must be an expression in an object");
      std::erase_if(docs, [&](const DocBytes& d) { return !Matches(DocValue(d), arg); });
    } else if (stage == "$sort") {
      SortDocuments(docs, ParseSort(arg));
    } else if (stage == "$skip" || stage == "$limit") {
      // Integral doubles are accepted, so 2.0 works and 2.5 is refused. $skip may be 0, $limit may
      // not.
      const auto n = AsInt64(arg);
      if (!n || *n < 0 || (stage == "$limit" && *n == 0))
        throw CommandError(15956, "invalid argument to " + stage);
      if (stage == "$skip")
        docs.erase(docs.begin(), docs.begin() + std::min<size_t>(docs.size(), static_cast<size_t>(*n)));
      else if (docs.size() > static_cast<size_t>(*n))
        docs.resize(static_cast<size_t>(*n));
    } else if (stage == "$project") {
      for (auto& d : docs) d = Project(DocValue(d), arg);
    } else if (stage == "$count") {
      const auto field = AsString(arg);
      if (field.empty() || field[0] == '$' || field.find('.') != std::string_view::npos)
        throw CommandError(40156, "the count field must be a non-empty string without '$' or '.'");
      const size_t n = docs.size();
      docs.clear();
      // No input gives no output document rather than a count of 0.
      if (n > 0) {
        auto b = NewBson();
        BSON_APPEND_INT32(b.get(), std::string(field).c_str(), static_cast<int32_t>(n));
        docs.push_back(ToBytes(b.get()));
      }
    } else if (stage == "$group") {
      docs = Group(docs, arg);
    } else {
      throw CommandError(code::kUnrecognizedStage, "Unrecognized pipeline stage name: '" + stage + "'");
    }
  }
  CursorReply(out, r.db + "." + name, std::move(docs), IntOpt(*cursor_opt, "batchSize"), false);
}

// Creates what is missing and passes over indexes that already exist with the same options. When
// one conflicts, those created before it in the same request stay.
void Commands::CreateIndexes(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  const auto specs = Get(r.body, "indexes");
  if (!specs || specs->value_type != BSON_TYPE_ARRAY || Elements(*specs).empty())
    throw CommandError(code::kBadValue, "Must specify at least one index to create");
  std::vector<IndexSpec> parsed;
  // All specs are parsed before the collection is obtained, so a malformed one creates neither
  // collection nor index.
  for (const auto& s : Elements(*specs)) parsed.push_back(ParseIndexSpec(s));
  bool created_collection = false;
  Collection& c = store_.Obtain(r.db, name, &created_collection);
  // The _id index is not kept in c.indexes, so each count adds 1 for it.
  const int32_t before = static_cast<int32_t>(c.indexes.size() + 1);
  bool any_new = false;
  for (auto& ix : parsed) {
    if (ix.name == "_id_" || (ix.fields.size() == 1 && ix.fields[0] == "_id"))
      continue;  // the _id index always exists
    if (const IndexSpec* same_name = c.FindIndex(ix.name)) {
      if (same_name->SameOptions(ix)) continue;
      // The same name with another key is a key conflict; with the same key but other options it
      // is an options conflict. Clients can tell the two apart by code.
      if (!Equal(DocValue(same_name->key), DocValue(ix.key)))
        throw CommandError(code::kIndexKeySpecsConflict,
                           "An existing index has the same name as the requested index: " + ix.name);
      throw CommandError(code::kIndexOptionsConflict,
                         "An existing index has the same name as the requested index but "
                         "different options: " + ix.name);
    }
    // A second name for the same key is refused unless the partial filter differs, since indexes
    // over different subsets may share a key.
    for (const auto& existing : c.indexes)
      if (Equal(DocValue(existing.key), DocValue(ix.key)) &&
          existing.partial == ix.partial)
        throw CommandError(code::kIndexOptionsConflict,
                           "Index already exists with a different name: " + existing.name);
    store_.CreateIndex(c, std::move(ix));
    any_new = true;
  }
  BSON_APPEND_BOOL(out, "createdCollectionAutomatically", created_collection);
  BSON_APPEND_INT32(out, "numIndexesBefore", before);
  BSON_APPEND_INT32(out, "numIndexesAfter", static_cast<int32_t>(c.indexes.size() + 1));
  if (!any_new) BSON_APPEND_UTF8(out, "note", "all indexes already exist");
}

namespace {

// Builds the description of the _id index on the spot, because the collection's own index list
// does not contain it.
DocBytes IdIndexSpec() {
  auto b = NewBson();
  BSON_APPEND_INT32(b.get(), "v", 2);
  bson_t key;
  BSON_APPEND_DOCUMENT_BEGIN(b.get(), "key", &key);
  BSON_APPEND_INT32(&key, "_id", 1);
  bson_append_document_end(b.get(), &key);
  BSON_APPEND_UTF8(b.get(), "name", "_id_");
  return ToBytes(b.get());
}

}  // namespace

void Commands::ListIndexes(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  std::vector<DocBytes> specs;
  // A missing collection lists no index rather than failing.
  if (const Collection* c = store_.Find(r.db, name)) {
    specs.push_back(IdIndexSpec());
    for (const auto& ix : c->indexes) specs.push_back(ix.spec);
  }
  const auto cursor_opt = Get(r.body, "cursor");
  CursorReply(out, r.db + "." + name, std::move(specs),
              cursor_opt ? IntOpt(*cursor_opt, "batchSize") : std::nullopt, false);
}

// Gathers names first, checks them all, then drops, so one unknown name leaves every index in
// place.
void Commands::DropIndexes(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  Collection* c = store_.Find(r.db, name);
  if (!c) throw CommandError(code::kNamespaceNotFound, "ns not found " + r.db + "." + name);
  const auto index = Get(r.body, "index");
  if (!index) throw CommandError(code::kFailedToParse, "missing 'index' field");
  const int32_t was = static_cast<int32_t>(c->indexes.size() + 1);
  std::vector<std::string> names;
  if (AsString(*index) == "*") {
    // "*" spares the _id index, which is not in this list. Names are copied because DropIndex
    // changes the list.
    for (const auto& ix : c->indexes) names.push_back(ix.name);
  } else if (index->value_type == BSON_TYPE_UTF8) {
    names.emplace_back(AsString(*index));
  } else if (index->value_type == BSON_TYPE_ARRAY) {
    for (const auto& v : Elements(*index)) names.emplace_back(AsString(v));
  } else if (index->value_type == BSON_TYPE_DOCUMENT) {
    // Several indexes can share a key when their partial filters differ, so all of them are
    // collected.
    for (const auto& ix : c->indexes)
      if (Equal(DocValue(ix.key), *index)) names.push_back(ix.name);
    if (names.empty()) throw CommandError(code::kIndexNotFound, "can't find index with key: " + ToJson(*index));
  }
  for (const auto& n : names) {
    if (n == "_id_") throw CommandError(code::kInvalidOptions, "cannot drop _id index");
    if (!c->FindIndex(n)) throw CommandError(code::kIndexNotFound, "index not found with name [" + n + "]");
  }
  for (const auto& n : names) store_.DropIndex(*c, n);
  BSON_APPEND_INT32(out, "nIndexesWas", was);
}

void Commands::ListCollections(const Request& r, bson_t* out) {
  const bson_value_t filter = DocOpt(r.body, "filter");
  const bool name_only = BoolOpt(r, "nameOnly", false);
  std::vector<DocBytes> docs;
  for (const Collection* c : store_.Collections(r.db)) {
    // The filter is applied to this reply document, so it can test any field shown, but with
    // nameOnly just name and type.
    auto b = NewBson();
    BSON_APPEND_UTF8(b.get(), "name", c->name.c_str());
    BSON_APPEND_UTF8(b.get(), "type", "collection");
    if (!name_only) {
      bson_t sub;
      BSON_APPEND_DOCUMENT_BEGIN(b.get(), "options", &sub);
      bson_append_document_end(b.get(), &sub);
      BSON_APPEND_DOCUMENT_BEGIN(b.get(), "info", &sub);
      BSON_APPEND_BOOL(&sub, "readOnly", false);
      bson_append_document_end(b.get(), &sub);
      // The temporary bytes live until the end of this statement, by which time AppendValue has
      // copied them.
      AppendValue(b.get(), "idIndex", DocValue(IdIndexSpec()));
    }
    DocBytes d = ToBytes(b.get());
    if (Matches(DocValue(d), filter)) docs.push_back(std::move(d));
  }
  const auto cursor_opt = Get(r.body, "cursor");
  CursorReply(out, r.db + ".$cmd.listCollections", std::move(docs),
              cursor_opt ? IntOpt(*cursor_opt, "batchSize") : std::nullopt, false);
}

void Commands::ListDatabases(const Request& r, bson_t* out) {
  const bson_value_t filter = DocOpt(r.body, "filter");
  const bool name_only = BoolOpt(r, "nameOnly", false);
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(out, "databases", &arr);
  int64_t total = 0;
  size_t i = 0;
  for (const auto& db : store_.Databases()) {
    // The size is the sum of the documents' bytes, not space on disk, so a database whose
    // collections hold no documents counts as empty.
    int64_t size = 0;
    for (const Collection* c : store_.Collections(db))
      for (const auto& [rid, d] : c->docs) size += static_cast<int64_t>(d.size());
    auto b = NewBson();
    BSON_APPEND_UTF8(b.get(), "name", db.c_str());
    if (!name_only) {
      BSON_APPEND_INT64(b.get(), "sizeOnDisk", size);
      BSON_APPEND_BOOL(b.get(), "empty", size == 0);
    }
    const DocBytes d = ToBytes(b.get());
    if (!Matches(DocValue(d), filter)) continue;
    // Added after the filter, so the total covers only the databases that are listed.
    total += size;
    AppendValue(&arr, std::to_string(i++), DocValue(d));
  }
  bson_append_array_end(out, &arr);
  if (!name_only) BSON_APPEND_INT64(out, "totalSize", total);
}

void Commands::Create(const Request& r, bson_t*) {
  const std::string name = CollectionName(r);
  bool created = false;
  // Obtain returns an existing collection as well; the flag is what tells a new one from one
  // already there.
  store_.Obtain(r.db, name, &created);
  if (!created)
    throw CommandError(code::kNamespaceExists, "Collection " + r.db + "." + name + " already exists.");
}

void Commands::Drop(const Request& r, bson_t* out) {
  const std::string name = CollectionName(r);
  // Dropping a missing collection succeeds, as current servers answer.
  if (const Collection* c = store_.Find(r.db, name))
    BSON_APPEND_INT32(out, "nIndexesWas", static_cast<int32_t>(c->indexes.size() + 1));
  const std::string ns = r.db + "." + name;
  BSON_APPEND_UTF8(out, "ns", ns.c_str());
  // Runs after the index count above, as the collection pointer must not be used once it is
  // dropped.
  store_.Drop(r.db, name);
  // Open cursors on the collection go with it, so a later getMore gets CursorNotFound instead of
  // documents from before the drop.
  std::erase_if(cursors_, [&](const auto& kv) { return kv.second.ns == ns; });
}

void Commands::DropDatabase(const Request& r, bson_t* out) {
  store_.DropDatabase(r.db);
  BSON_APPEND_UTF8(out, "dropped", r.db.c_str());
}

// Takes the lock itself because it does not run through Run; handlers use the same cursor map
// under that mutex. A cursor idle for exactly the limit is kept, one millisecond more and it goes.
void Commands::ReapCursors(int64_t now_ms, int64_t idle_limit_ms) {
  std::lock_guard lk(store_.mutex());
  std::erase_if(cursors_, [&](const auto& kv) { return now_ms - kv.second.last_used_ms > idle_limit_ms; });
}

// Locks for the same reason, and the number may be out of date as soon as it is returned.
size_t Commands::OpenCursors() {
  std::lock_guard lk(store_.mutex());
  return cursors_.size();
}

}  // namespace mongo_standin
