/*
 * Keeps collections in memory and, with a data folder, makes them durable through an append-only
 * journal and an occasional whole snapshot. A mutation changes the maps and buffers a checksummed
 * record; Commit, or Ticket followed by AwaitJournal, gets the buffered group written, one waiting
 * thread writing for the others. Load locks the folder, replays the snapshot and the journal
 * records numbered after it, and then turns journaling on. After a failed write, memory is rebuilt
 * from the folder before it is relied on again. Callers serialise access to the maps with the
 * store's mutex, while journal_mu_ guards the buffer, the groups and the failure text.
 */
#include "tools/mongo_standin/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tools/mongo_standin/document.h"
#include "tools/mongo_standin/matcher.h"

namespace mongo_standin {
namespace {

constexpr const char* kSnapshotFile = "snapshot.bson";
constexpr const char* kJournalFile = "journal.bson";
constexpr const char* kLockFile = "mongo_standin.lock";
// Snapshots of version 1 were written before the checksums.
constexpr int32_t kSnapshotVersion = 2;
// A written journal buffer up to this size is kept for the next records.
constexpr size_t kKeptJournalBuffer = size_t{1} << 20;

// Values whose equality match is exactly a lookup of their index key (no
// arrays, documents, nulls, regular expressions or NaN).
bool IsIndexableScalar(const bson_value_t& v) {
  // Doubles are not in the list, so an equality on one is answered by the full scan in Match.
  switch (v.value_type) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_UTF8:
    case BSON_TYPE_OID:
    case BSON_TYPE_BOOL:
    case BSON_TYPE_DATE_TIME:
      return true;
    default:
      return false;
  }
}

// Index keys of a document; none when a sparse or partial index leaves it out.
std::vector<std::string> IndexKeys(const IndexSpec& ix, const bson_value_t& doc) {
  if (!ix.partial.empty() && !Matches(doc, DocValue(ix.partial))) return {};
  // One empty key is the seed of the product below. If the first field yields 1 and 2 and the
  // second yields 3, the keys become (1), (2) and then (1,3), (2,3).
  std::vector<std::string> keys{std::string()};
  bool any_present = false;
  for (const auto& field : ix.fields) {
    const PathValues pv = Resolve(doc, field);
    if (!pv.leaves.empty()) any_present = true;
    auto values = Expand(pv, false);
    // A missing field is keyed as null, so under a unique index that is not sparse two documents
    // without the field collide.
    if (values.empty() || pv.missing) values.push_back(NullValue());
    std::vector<std::string> next;
    for (const auto& k : keys) {
      for (const auto& v : values) {
        std::string key = k;
        AppendKey(key, v);
        next.push_back(std::move(key));
      }
    }
    keys = std::move(next);
  }
  // A compound sparse index leaves a document out when none of its fields is present; one present
  // field is enough to index it.
  if (ix.sparse && !any_present) return {};
  // Repeated values give equal keys, and a document needs one entry for each distinct key.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

[[noreturn]] void ThrowDuplicate(const Collection& c, const std::string& index_name,
                                 const bson_value_t& key_pattern, const bson_value_t& doc) {
  auto value = NewBson();
  bson_iter_t it;
  IterInit(it, key_pattern);
  while (bson_iter_next(&it)) {
    const PathValues pv = Resolve(doc, IterKey(it));
    // The error shows the first value of a field, or null where the field is missing, even if
    // another value of an array caused the clash.
    AppendValue(value.get(), IterKey(it), pv.leaves.empty() ? NullValue() : pv.leaves.front());
  }
  const DocBytes value_bytes = ToBytes(value.get());
  CommandError e(code::kDuplicateKey, "E11000 duplicate key error collection: " + c.db + "." +
                                          c.name + " index: " + index_name +
                                          " dup key: " + ToJson(DocValue(value_bytes)));
  // The pattern's bytes are copied into the error, so it can outlive the index they came from.
  e.key_pattern.assign(reinterpret_cast<const char*>(key_pattern.value.v_doc.data),
                       key_pattern.value.v_doc.data_len);
  e.key_value = value_bytes;
  throw e;
}

const DocBytes& IdKeyPattern() {
  static const DocBytes pattern = [] {
    auto b = NewBson();
    BSON_APPEND_INT32(b.get(), "_id", 1);
    return ToBytes(b.get());
  }();
  return pattern;
}

std::optional<std::string> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as absent, an empty one as an empty string. ReadFolder
  // depends on the difference: no snapshot is normal, an empty one is damage.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Running CRC-32C (Castagnoli): start from ~0u, finish with ~.
uint32_t Crc32cTable(uint32_t crc, std::string_view data) {
  static constexpr auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Eight shift steps work out in advance what one byte does to the checksum, so the loop
      // below needs one lookup per byte.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  for (const char ch : data) crc = kTable[(crc ^ static_cast<uint8_t>(ch)) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The target attribute allows the instruction in this function alone, so the rest can run on
// processors without it; calls must come after the check in Crc32cUpdate.
__attribute__((target("sse4.2"))) uint32_t Crc32cSse42(uint32_t crc, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  uint64_t wide = crc;
  // Whole groups of eight bytes go first, then the rest singly: 20 bytes take two wide steps and
  // four narrow ones. The result equals the table's, so files can move between machines.
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    wide = _mm_crc32_u64(wide, v);
  }
  crc = static_cast<uint32_t>(wide);
  for (; n > 0; ++p, --n) crc = _mm_crc32_u8(crc, static_cast<uint8_t>(*p));
  return crc;
}
#endif

// Every journal record is summed on the write path: the table takes about
// fifteen times as long as the instruction.
uint32_t Crc32cUpdate(uint32_t crc, std::string_view data) {
#if defined(__x86_64__)
  // The processor is asked once and the answer kept.
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (sse42) return Crc32cSse42(crc, data);
#endif
  return Crc32cTable(crc, data);
}

uint32_t Crc32c(std::string_view data) { return ~Crc32cUpdate(~0u, data); }

// A stored record ends in the element {k: int64 CRC-32C of every byte before
// it, length prefix included}, so that it stays a plain BSON document.
constexpr size_t kChecksumTail = 12;  // type, "k\0", the int64, the document's end
// The explicit length 3 keeps the zero byte in the view; without it the view would end at "k".
constexpr std::string_view kChecksumKey("\x12k\0", 3);

// The checksum of r once the checksum element is added.
int64_t RecordChecksum(const bson_t* r) {
  // The element goes in front of the closing zero, which the 12-byte tail already counts, so a
  // 30-byte record grows to 41 bytes and not 42.
  const uint32_t len = r->len + kChecksumTail - 1;
  // The elements alone: without the four length bytes in front and the closing zero behind.
  const std::string_view elements(reinterpret_cast<const char*>(bson_get_data(r)) + 4, r->len - 5);
  // The sum starts with the new length, not r's own, because a reader sums the record as it is
  // stored.
  const uint32_t crc =
      Crc32cUpdate(~0u, std::string_view(reinterpret_cast<const char*>(&len), 4));
  return static_cast<int64_t>(~Crc32cUpdate(crc, elements));
}

// Appends r with its checksum element.
void AppendChecksummed(std::string& out, const bson_t* r, int64_t checksum) {
  // The layout must match RecordChecksum byte for byte, and r must not change between the two
  // calls, or the record will be refused when read.
  const uint32_t len = r->len + kChecksumTail - 1;
  out.append(reinterpret_cast<const char*>(&len), 4);
  out.append(reinterpret_cast<const char*>(bson_get_data(r)) + 4, r->len - 5);  // the elements
  out.append(kChecksumKey);
  out.append(reinterpret_cast<const char*>(&checksum), 8);
  out.push_back('\0');
}

void AppendChecksummed(std::string& out, const bson_t* r) {
  AppendChecksummed(out, r, RecordChecksum(r));
}

// The length of a whole, valid record at off, or 0.
size_t PlainRecordAt(std::string_view data, size_t off) {
  // The offset is compared first, since the unsigned subtraction would wrap around for one past
  // the end.
  if (off > data.size() || data.size() - off < 5) return 0;
  uint32_t len = 0;
  std::memcpy(&len, data.data() + off, 4);
  if (len < 5 || len > data.size() - off) return 0;
  bson_t b;
  size_t bad = 0;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(data.data() + off), len) ||
      !bson_validate(&b, BSON_VALIDATE_NONE, &bad))
    return 0;
  return len;
}

// The length of a whole record at off whose checksum holds, or 0.
size_t ChecksummedRecordAt(std::string_view data, size_t off) {
  // Sixteen bytes is the least possible: an empty document of five plus the eleven the checksum
  // element adds.
  if (off > data.size() || data.size() - off < 4 + kChecksumTail) return 0;
  uint32_t len = 0;
  std::memcpy(&len, data.data() + off, 4);
  if (len < 4 + kChecksumTail || len > data.size() - off) return 0;
  const std::string_view rec = data.substr(off, len);
  const size_t tail = len - kChecksumTail;
  // The cheap test for the key and the closing zero comes first, so a record without a checksum is
  // turned down before its bytes are summed.
  if (rec.substr(tail, 3) != kChecksumKey || rec.back() != '\0') return 0;
  int64_t stored = 0;
  std::memcpy(&stored, rec.data() + tail + 3, 8);
  if (stored != static_cast<int64_t>(Crc32c(rec.substr(0, tail)))) return 0;
  // A matching sum shows the bytes are as written; the BSON check still makes sure they can be
  // walked as a document.
  return PlainRecordAt(data, off);
}

// The offset of the first checksummed journal record at or after from, or
// npos. Journal records open with their sequence number {s: int64}.
size_t NextChecksummedRecord(std::string_view data, size_t from) {
  constexpr std::string_view kOpening("\x12s\0", 3);
  for (size_t p = from; p + 4 < data.size(); ++p) {
    // The opening sits behind the four length bytes, so a find at 104 means a record starting at
    // 100. The same bytes can occur inside a document, so the checksum decides and the search
    // moves on after a miss.
    p = data.find(kOpening, p + 4);
    if (p == std::string_view::npos) break;
    p -= 4;
    if (ChecksummedRecordAt(data, p)) return p;
  }
  return std::string_view::npos;
}

std::runtime_error Damaged(const std::filesystem::path& file, size_t offset,
                           const std::string& what) {
  return std::runtime_error(file.string() + " is damaged at offset " + std::to_string(offset) +
                            " (" + what + "); the files are left as they are");
}

// For what must not go on: a clean stop would keep what memory holds.
[[noreturn]] void StopProcess(const std::string& why) {
  std::cerr << "mongo_standin: " << why << "; stopping at once, without a snapshot" << std::endl;
  // _Exit runs no destructors, so Server::Stop cannot write the memory's contents into a final
  // snapshot.
  std::_Exit(1);
}

void WriteAll(int fd, std::string_view data) {
  // A throw can leave part of the data in the file. Callers clean up: AwaitJournal cuts the
  // journal back, Snapshot deletes its temporary file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CommandError(code::kInternalError,
                         std::string("journal write failed: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

int64_t FirstDateMs(const bson_value_t& doc, const std::string& field, bool& found) {
  // With several dates the earliest counts. If there is none, `found` stays false and the
  // INT64_MAX returned has no meaning.
  int64_t min = INT64_MAX;
  found = false;
  for (const auto& v : Expand(Resolve(doc, field), false)) {
    if (v.value_type != BSON_TYPE_DATE_TIME) continue;
    found = true;
    min = std::min(min, v.value.v_datetime);
  }
  return min;
}

}  // namespace

std::string IdKey(const bson_value_t& id) {
  std::string k;
  AppendKey(k, id);
  return k;
}

bool IndexSpec::SameOptions(const IndexSpec& o) const {
  // The name is not compared, and the partial filter is compared as bytes, so the same conditions
  // in another order count as different.
  return Equal(DocValue(key), DocValue(o.key)) && unique == o.unique && sparse == o.sparse &&
         partial == o.partial && expire_after_seconds == o.expire_after_seconds;
}

std::string DefaultIndexName(const bson_value_t& key) {
  std::string name;
  bson_iter_t it;
  IterInit(it, key);
  // {a: 1, b: -1} becomes "a_1_b_-1", and a text value is appended as it is.
  while (bson_iter_next(&it)) {
    if (!name.empty()) name += '_';
    name += IterKey(it);
    name += '_';
    const bson_value_t v = IterValue(it);
    if (auto i = AsInt64(v)) {
      name += std::to_string(*i);
    } else if (v.value_type == BSON_TYPE_UTF8) {
      name += AsString(v);
    } else {
      std::ostringstream ss;
      ss << AsDouble(v);
      name += ss.str();
    }
  }
  return name;
}

IndexSpec ParseIndexSpec(const bson_value_t& spec) {
  IndexSpec ix;
  const auto key = Get(spec, "key");
  if (!key || key->value_type != BSON_TYPE_DOCUMENT || Elements(*key).empty())
    throw CommandError(code::kCannotCreateIndex, "index spec needs a non-empty 'key' document");
  bson_iter_t it;
  IterInit(it, *key);
  while (bson_iter_next(&it)) {
    const bson_value_t v = IterValue(it);
    if (!IsNumber(v) || AsDouble(v) == 0)
      throw CommandError(code::kCannotCreateIndex,
                         "Values in the index key pattern must be non-zero numbers: " +
                             std::string(IterKey(it)));
    ix.fields.emplace_back(IterKey(it));
  }
  ix.key.assign(reinterpret_cast<const char*>(key->value.v_doc.data), key->value.v_doc.data_len);
  const auto name = Get(spec, "name");
  // A name that is not a string is treated like a missing one and derived from the key.
  ix.name = name && name->value_type == BSON_TYPE_UTF8 ? std::string(AsString(*name))
                                                        : DefaultIndexName(*key);
  if (ix.name.empty()) throw CommandError(code::kCannotCreateIndex, "index name cannot be empty");
  if (auto v = Get(spec, "unique")) ix.unique = Truthy(*v);
  if (auto v = Get(spec, "sparse")) ix.sparse = Truthy(*v);
  if (auto v = Get(spec, "partialFilterExpression")) {
    if (v->value_type != BSON_TYPE_DOCUMENT)
      throw CommandError(code::kCannotCreateIndex, "partialFilterExpression must be an object");
    ix.partial.assign(reinterpret_cast<const char*>(v->value.v_doc.data), v->value.v_doc.data_len);
    (void)Matches(DocValue(std::string_view("\x05\0\0\0\0", 5)), *v);  // rejects unknown operators
  }
  if (auto v = Get(spec, "expireAfterSeconds")) {
    if (!IsNumber(*v) || AsDouble(*v) < 0)
      throw CommandError(code::kCannotCreateIndex, "expireAfterSeconds must be a non-negative number");
    // A fraction is cut off: 90.5 is kept as 90 seconds.
    ix.expire_after_seconds = static_cast<int64_t>(AsDouble(*v));
  }
  // The spec is rebuilt from the parsed values, with options that are off left out. Journal and
  // snapshot store this form and replay parses it again, so whatever is added to IndexSpec has to
  // be written here as well.
  auto b = NewBson();
  BSON_APPEND_INT32(b.get(), "v", 2);
  AppendValue(b.get(), "key", *key);
  BSON_APPEND_UTF8(b.get(), "name", ix.name.c_str());
  if (ix.unique) BSON_APPEND_BOOL(b.get(), "unique", true);
  if (ix.sparse) BSON_APPEND_BOOL(b.get(), "sparse", true);
  if (!ix.partial.empty()) AppendValue(b.get(), "partialFilterExpression", DocValue(ix.partial));
  if (ix.expire_after_seconds) BSON_APPEND_INT64(b.get(), "expireAfterSeconds", *ix.expire_after_seconds);
  ix.spec = ToBytes(b.get());
  return ix;
}

const IndexSpec* Collection::FindIndex(std::string_view index_name) const {
  for (const auto& ix : indexes)
    if (ix.name == index_name) return &ix;
  return nullptr;
}

Store::Store(Options options) : options_(std::move(options)) {
  // With a folder, construction throws when another process holds the lock or the files are
  // damaged.
  if (options_.dbpath) Load();
}

Store::~Store() {
  // Buffered records are not written here, so callers commit first. The lock is released last,
  // after the journal is closed.
  if (journal_fd_ >= 0) ::close(journal_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Collection* Store::Find(std::string_view db, std::string_view coll) {
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return nullptr;
  auto c = d->second.find(std::string(coll));
  return c == d->second.end() ? nullptr : &c->second;
}

Collection& Store::Obtain(const std::string& db, const std::string& coll, bool* created) {
  // The names are checked before dbs_[db] creates anything, so a refused name leaves no empty
  // database behind.
  if (db.empty() || coll.empty() || db.find_first_of("/\\. \"$") != std::string::npos ||
      coll.find('$') != std::string::npos)
    throw CommandError(code::kInvalidNamespace, "Invalid namespace specified '" + db + "." + coll + "'");
  auto& colls = dbs_[db];
  auto [it, inserted] = colls.try_emplace(coll);
  if (created) *created = inserted;
  if (inserted) {
    // The collection carries its own names, which the journal records of later writes are built
    // from.
    it->second.db = db;
    it->second.name = coll;
    // The creation is journaled by itself, so a collection still empty at a restart comes back.
    auto r = NewBson();
    BSON_APPEND_UTF8(r.get(), "o", "c");
    BSON_APPEND_UTF8(r.get(), "db", db.c_str());
    BSON_APPEND_UTF8(r.get(), "c", coll.c_str());
    Journal(r.get());
  }
  return it->second;
}

bool Store::Drop(const std::string& db, const std::string& coll) {
  auto d = dbs_.find(db);
  // Nothing is journaled when there was nothing to drop, and the caller learns that from false.
  if (d == dbs_.end() || d->second.erase(coll) == 0) return false;
  // A database disappears along with its last collection.
  if (d->second.empty()) dbs_.erase(d);
  auto r = NewBson();
  BSON_APPEND_UTF8(r.get(), "o", "d");
  BSON_APPEND_UTF8(r.get(), "db", db.c_str());
  BSON_APPEND_UTF8(r.get(), "c", coll.c_str());
  Journal(r.get());
  return true;
}

bool Store::DropDatabase(const std::string& db) {
  if (dbs_.erase(db) == 0) return false;
  auto r = NewBson();
  BSON_APPEND_UTF8(r.get(), "o", "D");
  BSON_APPEND_UTF8(r.get(), "db", db.c_str());
  Journal(r.get());
  return true;
}

std::vector<std::string> Store::Databases() const {
  std::vector<std::string> names;
  for (const auto& [name, colls] : dbs_)
    if (!colls.empty()) names.push_back(name);
  return names;
}

std::vector<const Collection*> Store::Collections(const std::string& db) const {
  // The pointers refer to the stored collections, so they must not be used after a drop.
  std::vector<const Collection*> out;
  if (auto d = dbs_.find(db); d != dbs_.end())
    for (const auto& [name, c] : d->second) out.push_back(&c);
  return out;
}

void Store::CheckUnique(const Collection& c, uint64_t rid, const bson_value_t& doc) const {
  // This runs before any change, so a duplicate leaves the collection as it was. `rid` names the
  // record allowed to hold the keys already: Replace passes its own, so unchanged keys do not
  // clash with themselves.
  const auto id = Get(doc, "_id");
  if (!id) throw CommandError(code::kInternalError, "document without _id");
  if (auto it = c.by_id.find(IdKey(*id)); it != c.by_id.end() && it->second != rid)
    ThrowDuplicate(c, "_id_", DocValue(IdKeyPattern()), doc);
  for (const auto& ix : c.indexes) {
    if (!ix.unique) continue;
    for (const auto& key : IndexKeys(ix, doc))
      if (auto it = ix.entries.find(key); it != ix.entries.end() && it->second != rid)
        ThrowDuplicate(c, ix.name, DocValue(ix.key), doc);
  }
}

void Store::AddEntries(Collection& c, uint64_t rid, const bson_value_t& doc) {
  // Get is dereferenced without a test because CheckUnique has already refused a document without
  // _id.
  c.by_id[IdKey(*Get(doc, "_id"))] = rid;
  // Entries are kept for unique indexes alone; queries on other indexes go through the scan in
  // Match.
  for (auto& ix : c.indexes)
    if (ix.unique)
      for (auto& key : IndexKeys(ix, doc)) ix.entries[std::move(key)] = rid;
}

void Store::RemoveEntries(Collection& c, uint64_t rid, const bson_value_t& doc) {
  // Keys are worked out again from `doc`, so it must be the document as stored, before it is
  // overwritten.
  if (auto id = Get(doc, "_id")) c.by_id.erase(IdKey(*id));
  for (auto& ix : c.indexes) {
    if (!ix.unique) continue;
    for (const auto& key : IndexKeys(ix, doc))
      if (auto it = ix.entries.find(key); it != ix.entries.end() && it->second == rid)
        ix.entries.erase(it);
  }
}

namespace {

BsonPtr PutRecord(const Collection& c, const DocBytes& doc) {
  // There is no sequence number here: Snapshot writes these records as they are and puts one
  // number for the whole file in its header.
  auto r = NewBson();
  BSON_APPEND_UTF8(r.get(), "o", "p");
  BSON_APPEND_UTF8(r.get(), "db", c.db.c_str());
  BSON_APPEND_UTF8(r.get(), "c", c.name.c_str());
  AppendValue(r.get(), "d", DocValue(doc));
  return r;
}

}  // namespace

uint64_t Store::Insert(Collection& c, DocBytes doc) {
  CheckUnique(c, 0, DocValue(doc));
  const uint64_t rid = c.next_rid++;
  // Numbers count up and are not reused. The document is moved into the map, so the lines below
  // work on `stored`, not on the emptied parameter.
  const DocBytes& stored = c.docs[rid] = std::move(doc);
  AddEntries(c, rid, DocValue(stored));
  JournalPut(c, stored);
  return rid;
}

void Store::Replace(Collection& c, uint64_t rid, DocBytes doc) {
  auto it = c.docs.find(rid);
  if (it == c.docs.end()) return;
  // The new document is checked while the old keys are still in place; a throw leaves the old
  // record whole. After that the order is old keys out, bytes replaced, new keys in.
  CheckUnique(c, rid, DocValue(doc));
  RemoveEntries(c, rid, DocValue(it->second));
  it->second = std::move(doc);
  AddEntries(c, rid, DocValue(it->second));
  JournalPut(c, it->second);
}

void Store::Remove(Collection& c, uint64_t rid) {
  auto it = c.docs.find(rid);
  if (it == c.docs.end()) return;
  const bson_value_t doc = DocValue(it->second);
  RemoveEntries(c, rid, doc);
  if (journaling_) {
    auto r = NewBson();
    BSON_APPEND_UTF8(r.get(), "o", "r");
    BSON_APPEND_UTF8(r.get(), "db", c.db.c_str());
    BSON_APPEND_UTF8(r.get(), "c", c.name.c_str());
    AppendValue(r.get(), "id", *Get(doc, "_id"));
    Journal(r.get());
  }
  // Erased last, because the index keys and the journal record above are taken from the stored
  // document.
  c.docs.erase(it);
}

std::vector<uint64_t> Store::Match(const Collection& c, const bson_value_t& filter,
                                   size_t limit) const {
  std::vector<uint64_t> out;
  // {_id: value} is answered from the _id index.
  bson_iter_t it;
  if (IterInit(it, filter) && bson_iter_next(&it) && IterKey(it) == "_id") {
    std::optional<bson_value_t> id = IterValue(it);
    // {_id: {$eq: 5}} is unwrapped to 5, while {_id: {$gt: 5}} or two operators together clear the
    // value and fall through to the code below.
    if (IsOperatorDoc(*id)) id = Elements(*id).size() == 1 ? Get(*id, "$eq") : std::nullopt;
    // A regular expression is no key: the matcher refuses it.
    if (id && !IsDocLike(*id) && !IsNullish(*id) && id->value_type != BSON_TYPE_REGEX &&
        !bson_iter_next(&it)) {
      if (auto f = c.by_id.find(IdKey(*id)); f != c.by_id.end()) out.push_back(f->second);
      // An unknown _id is a complete answer too, so no scan follows.
      return out;
    }
  }
  // An equality on the single field of a unique index names at most one
  // record: look it up and test the whole filter on it alone. A sparse index
  // serves too, since a document equal to a non-null value has the field and
  // is therefore indexed; a partial one may leave a matching document out.
  if (IterInit(it, filter)) {
    while (bson_iter_next(&it)) {
      const std::string_view field = IterKey(it);
      // Operators such as $or and dotted paths are passed over. A filter's fields must all hold,
      // so one usable equality is enough to narrow the search.
      if (field.starts_with('$') || field.find('.') != std::string_view::npos) continue;
      std::optional<bson_value_t> v = IterValue(it);
      if (IsOperatorDoc(*v)) v = Elements(*v).size() == 1 ? Get(*v, "$eq") : std::nullopt;
      if (!v || !IsIndexableScalar(*v)) continue;
      for (const auto& ix : c.indexes) {
        if (!ix.unique || !ix.partial.empty() || ix.fields.size() != 1 || ix.fields[0] != field)
          continue;
        std::string key;
        AppendKey(key, *v);
        if (auto f = ix.entries.find(key); f != ix.entries.end()) {
          if (auto d = c.docs.find(f->second); d != c.docs.end() && Matches(DocValue(d->second), filter))
            out.push_back(f->second);
        }
        // Returning without a hit is right as well: a key missing from the unique index means that
        // no document has this value.
        return out;
      }
    }
  }
  for (const auto& [rid, doc] : c.docs) {
    if (!Matches(DocValue(doc), filter)) continue;
    out.push_back(rid);
    // A limit of 0 means no limit.
    if (limit && out.size() >= limit) break;
  }
  return out;
}

void Store::CreateIndex(Collection& c, IndexSpec spec) {
  if (spec.unique) {
    // The entries are built inside the new spec, so when existing documents clash the throw leaves
    // the collection and its indexes as they were.
    for (const auto& [rid, doc] : c.docs) {
      for (auto& key : IndexKeys(spec, DocValue(doc))) {
        auto [it, inserted] = spec.entries.emplace(std::move(key), rid);
        if (!inserted && it->second != rid) ThrowDuplicate(c, spec.name, DocValue(spec.key), DocValue(doc));
      }
    }
  }
  // The record is made before the spec is moved into the collection.
  if (journaling_) {
    auto r = NewBson();
    BSON_APPEND_UTF8(r.get(), "o", "i");
    BSON_APPEND_UTF8(r.get(), "db", c.db.c_str());
    BSON_APPEND_UTF8(r.get(), "c", c.name.c_str());
    AppendValue(r.get(), "spec", DocValue(spec.spec));
    Journal(r.get());
  }
  // An index with the same name is replaced, so replaying a creation twice leaves one index.
  std::erase_if(c.indexes, [&](const IndexSpec& ix) { return ix.name == spec.name; });
  c.indexes.push_back(std::move(spec));
}

void Store::DropIndex(Collection& c, const std::string& name) {
  std::erase_if(c.indexes, [&](const IndexSpec& ix) { return ix.name == name; });
  auto r = NewBson();
  BSON_APPEND_UTF8(r.get(), "o", "x");
  BSON_APPEND_UTF8(r.get(), "db", c.db.c_str());
  BSON_APPEND_UTF8(r.get(), "c", c.name.c_str());
  BSON_APPEND_UTF8(r.get(), "n", name.c_str());
  Journal(r.get());
}

size_t Store::ExpireTtl(int64_t now_ms) {
  size_t removed = 0;
  for (auto& [db, colls] : dbs_) {
    for (auto& [name, c] : colls) {
      // Numbers are gathered first, since removing a record while walking c.docs would invalidate
      // the iteration.
      std::vector<uint64_t> expired;
      for (const auto& ix : c.indexes) {
        if (!ix.expire_after_seconds || ix.fields.size() != 1) continue;
        const int64_t ttl_ms = *ix.expire_after_seconds * 1000;
        for (const auto& [rid, doc] : c.docs) {
          bool found = false;
          const int64_t at = FirstDateMs(DocValue(doc), ix.fields.front(), found);
          // With a 60-second index and now at 1,000,000 ms, dates up to and including 940,000
          // expire.
          if (found && at <= now_ms - ttl_ms) expired.push_back(rid);
        }
      }
      std::sort(expired.begin(), expired.end());
      // A document may expire under two indexes at once; without this it would be counted twice in
      // `removed`.
      expired.erase(std::unique(expired.begin(), expired.end()), expired.end());
      for (uint64_t rid : expired) Remove(c, rid);
      removed += expired.size();
    }
  }
  return removed;
}

template <typename Fill>
void Store::Journal(size_t size_hint, Fill&& fill) {
  // Journaling is off while the folder is read, so replayed records are not written a second time.
  if (!journaling_) return;
  // The sequence number lets a restart skip what the snapshot already holds.
  BsonPtr r(bson_sized_new(size_hint));
  // The sequence number must be the first element, as NextChecksummedRecord finds records by that
  // opening.
  BSON_APPEND_INT64(r.get(), "s", static_cast<int64_t>(++seq_));
  fill(r.get());
  // Built and summed before journal_mu_ is taken, which keeps the time other threads wait for it
  // short.
  const int64_t checksum = RecordChecksum(r.get());
  std::lock_guard lk(journal_mu_);
  if (!failure_.empty()) return;  // undone before the next command sees memory
  AppendChecksummed(pending_, r.get(), checksum);
  // A group stands for the records buffered between two writes and is shared by those waiting for
  // them. last_group_ still points to it while it is being written, so Ticket can hand it out then
  // too.
  if (!open_group_) open_group_ = std::make_shared<JournalGroup>();
  last_group_ = open_group_;
}

void Store::Journal(const bson_t* record) {
  // The spare 16 bytes leave room for the sequence element, which takes 11: a type byte, the key
  // with its zero and an int64.
  Journal(record->len + 16, [&](bson_t* r) { bson_concat(r, record); });
}

void Store::JournalPut(const Collection& c, const DocBytes& doc) {
  // The bytes of Journal(PutRecord(c, doc)), built once.
  Journal(doc.size() + c.db.size() + c.name.size() + 48, [&](bson_t* r) {
    BSON_APPEND_UTF8(r, "o", "p");
    BSON_APPEND_UTF8(r, "db", c.db.c_str());
    BSON_APPEND_UTF8(r, "c", c.name.c_str());
    AppendValue(r, "d", DocValue(doc));
  });
}

Store::JournalTicket Store::Ticket() {
  std::lock_guard lk(journal_mu_);
  if (!failure_.empty()) {
    // What the caller did or read may rest on refused writes: it fails too.
    auto refused = std::make_shared<JournalGroup>();
    // The group is born finished, so AwaitJournal does not wait on it and goes straight to
    // throwing its error.
    refused->done = true;
    // Copied before RestoreFromFolder, which clears failure_.
    refused->error = failure_;
    RestoreFromFolder();
    return refused;
  }
  // Null means that everything is written already. A caller that changed nothing gets the last
  // unfinished group too, so its answer waits until the data it may have read is in the journal.
  return last_group_ && !last_group_->done ? last_group_ : nullptr;
}

void Store::DropRefusedWrites() {
  std::lock_guard lk(journal_mu_);
  if (!failure_.empty()) RestoreFromFolder();
}

void Store::RestoreFromFolder() {
  try {
    // The caller holds journal_mu_, and replay goes through methods that call Journal. With
    // journaling off they return before locking that mutex; left on, they would deadlock here.
    journaling_ = false;
    dbs_.clear();
    ReadFolder();
    journaling_ = true;
  } catch (const std::exception& e) {
    StopProcess(std::string("cannot read the data folder back after a failed journal write: ") +
                e.what());
  }
  // Cleared after a full read back; until then Journal goes on refusing records.
  failure_.clear();
  last_group_ = nullptr;
  std::cerr << "mongo_standin: memory holds what the data folder holds again\n";
}

void Store::AwaitJournal(const JournalTicket& ticket) {
  if (!ticket) return;
  std::unique_lock lk(journal_mu_);
  while (!ticket->done) {
    // While A writes one group, records of B and C gather in the next; when A is done, one of the
    // two writes both and the other finds its ticket finished.
    if (writing_) {
      journal_cv_.wait(lk);
      continue;
    }
    // No write under way, so the ticket's group is the open one: write it.
    writing_ = true;
    // Buffer and group are taken together under the lock, so records made during the write go into
    // a new buffer and a new group.
    std::string data = std::move(pending_);
    pending_ = std::move(spare_);
    // The spare buffer may still hold the bytes of an earlier write; clearing it keeps its
    // capacity.
    pending_.clear();
    const JournalTicket group = std::move(open_group_);
    open_group_ = nullptr;
    lk.unlock();
    std::string error;
    try {
      WriteAll(journal_fd_, data);
    } catch (const std::exception& e) {
      error = e.what();
    }
    lk.lock();
    if (error.empty()) {
      // This counts whole groups that were written, which makes it the length to cut back to after
      // a failed write.
      journal_bytes_ += data.size();
    } else {
      // Nothing of the refused group may stay: the next record must follow
      // the last whole one, or a restart would stop in front of it.
      if (::ftruncate(journal_fd_, static_cast<off_t>(journal_bytes_)) != 0)
        StopProcess(error + ", and the journal cannot be cut back to its last whole record: " +
                    std::strerror(errno));
      std::cerr << "mongo_standin: " << error << "; undoing the writes it held\n";
      failure_ = error;
      // Records applied since build on the refused ones: they go too.
      if (open_group_) {
        open_group_->error = error;
        open_group_->done = true;
        open_group_ = nullptr;
      }
      pending_.clear();
    }
    // The error is set before `done`, and both under the lock, so a waiter that sees a finished
    // group also sees how it ended.
    group->error = std::move(error);
    group->done = true;
    // A buffer of 300 KiB is kept for reuse; one that grew beyond 1 MiB is freed, so a single
    // large write does not hold its memory for good.
    if (data.capacity() <= kKeptJournalBuffer) spare_ = std::move(data);
    writing_ = false;
    // All waiters are woken: those of this group can return, and one of the next group has to
    // become the writer.
    journal_cv_.notify_all();
  }
  if (!ticket->error.empty()) throw CommandError(code::kInternalError, ticket->error);
}

void Store::Commit() { AwaitJournal(Ticket()); }

// Commit hands records to the operating system, and this asks for them to reach the disk. A crash
// of the process alone does not lose committed records; a failing machine may lose those written
// since the last sync.
void Store::Sync() {
  if (journal_fd_ >= 0 && ::fdatasync(journal_fd_) != 0)
    std::cerr << "mongo_standin: journal sync failed: " << std::strerror(errno) << "\n";
}

bool Store::SnapshotDue() {
  // journal_bytes_ changes under this mutex when another thread finishes a write.
  std::lock_guard lk(journal_mu_);
  return journaling_ && journal_bytes_ >= options_.snapshot_after_bytes;
}

void Store::Snapshot() {
  if (!journaling_) return;
  // A refused write throws here, so a snapshot cannot keep changes the journal did not take.
  Commit();
  const auto dir = *options_.dbpath;
  // The temporary file lies in the same folder, so the rename replaces the old snapshot in one
  // step and a reader finds one or the other whole.
  const auto tmp = dir / (std::string(kSnapshotFile) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw CommandError(code::kInternalError, "cannot write " + tmp.string());
  try {
    std::string buf;
    int64_t records = 0;
    auto add = [&](const bson_t* b) {
      AppendChecksummed(buf, b);
      ++records;
      // Flushing at about 1 MiB keeps the whole data set from being held in memory a second time.
      if (buf.size() > (size_t{1} << 20)) {
        WriteAll(fd, buf);
        buf.clear();
      }
    };
    auto header = NewBson();
    BSON_APPEND_INT64(header.get(), "s", static_cast<int64_t>(seq_));
    BSON_APPEND_INT32(header.get(), "v", kSnapshotVersion);
    // Header and end record bypass `add` and are not counted: a collection with one index and two
    // documents gives n = 4.
    AppendChecksummed(buf, header.get());
    for (const auto& [db, colls] : dbs_) {
      for (const auto& [name, c] : colls) {
        auto r = NewBson();
        BSON_APPEND_UTF8(r.get(), "o", "c");
        BSON_APPEND_UTF8(r.get(), "db", db.c_str());
        BSON_APPEND_UTF8(r.get(), "c", name.c_str());
        add(r.get());
        // Indexes go before documents, so on replay each document adds its entries as it is
        // inserted.
        for (const auto& ix : c.indexes) {
          auto i = NewBson();
          BSON_APPEND_UTF8(i.get(), "o", "i");
          BSON_APPEND_UTF8(i.get(), "db", db.c_str());
          BSON_APPEND_UTF8(i.get(), "c", name.c_str());
          AppendValue(i.get(), "spec", DocValue(ix.spec));
          add(i.get());
        }
        for (const auto& [rid, doc] : c.docs) add(PutRecord(c, doc).get());
      }
    }
    // The end record makes a snapshot cut short at a record boundary show.
    auto end = NewBson();
    BSON_APPEND_UTF8(end.get(), "o", "e");
    BSON_APPEND_INT64(end.get(), "n", records);
    AppendChecksummed(buf, end.get());
    WriteAll(fd, buf);
    // The data must be on disk before the rename, or a crash could leave the final name on a file
    // with missing contents.
    if (::fsync(fd) != 0) throw CommandError(code::kInternalError, "snapshot fsync failed");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  std::filesystem::rename(tmp, dir / kSnapshotFile);
  // Syncing the folder makes the rename itself durable before the journal is emptied.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Records up to seq_ are in the snapshot now; a crash before this
  // truncation replays nothing twice since they are skipped by sequence.
  // Commit above left no record unwritten, and none can come while mu_ is held.
  std::lock_guard lk(journal_mu_);
  // If the truncation fails the size stays as it was, so SnapshotDue asks again later, and the old
  // records are skipped by their sequence numbers.
  if (::ftruncate(journal_fd_, 0) == 0) journal_bytes_ = 0;
}

void Store::Load() {
  const auto dir = *options_.dbpath;
  std::filesystem::create_directories(dir);
  // The lock lasts as long as this descriptor is open and the kernel drops it when the process
  // dies, so a leftover lock file does not block the next start. LOCK_NB fails at once and does
  // not wait.
  lock_fd_ = ::open((dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
    throw std::runtime_error("the data folder " + dir.string() + " is in use by another process");
  const FolderState found = ReadFolder();
  const auto journal_path = dir / kJournalFile;
  // O_APPEND sends each write to the file's current end, so writing goes on at the right place
  // after the file has been cut.
  journal_fd_ = ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (journal_fd_ < 0) throw std::runtime_error("cannot open " + journal_path.string());
  journaling_ = true;
  // A folder always holds a snapshot from here on: its version is what says
  // how the journal beside it is written, so no damaged journal can be taken
  // for one written before the checksums.
  if (found.old_format || !found.snapshot) Snapshot();
  if (found.old_format)
    std::cerr << "mongo_standin: rewrote the data in " << dir.string() << " with checksums\n";
}

Store::FolderState Store::ReadFolder() {
  const auto dir = *options_.dbpath;
  FolderState found;
  bool& old_format = found.old_format;
  int64_t snapshot_version = 0;  // none
  uint64_t snapshot_seq = 0;
  const auto snapshot_path = dir / kSnapshotFile;
  if (const auto snap = ReadFile(snapshot_path)) {
    found.snapshot = true;
    // A snapshot is written whole (fsync, then rename): any fault in it is damage.
    const std::string_view data = *snap;
    // The header is read without its checksum at first, because its version says whether there has
    // to be one.
    const size_t header_len = PlainRecordAt(data, 0);
    if (!header_len) throw Damaged(snapshot_path, 0, "no readable header");
    const bson_value_t header = DocValue(data.substr(0, header_len));
    // A header without "v" counts as version 1; a value that is no integer becomes 0 and is
    // refused as unknown.
    const int64_t version = AsInt64(Get(header, "v").value_or(Int32Value(1))).value_or(0);
    snapshot_version = version;
    snapshot_seq =
        static_cast<uint64_t>(AsInt64(Get(header, "s").value_or(Int64Value(0))).value_or(0));
    size_t off = header_len;
    if (version == kSnapshotVersion) {
      if (!ChecksummedRecordAt(data, 0))
        throw Damaged(snapshot_path, 0, "the header's checksum does not match");
      for (int64_t records = 0;; ++records) {
        const size_t len = ChecksummedRecordAt(data, off);
        if (!len)
          throw Damaged(
              snapshot_path, off,
              off == data.size() ? "it ends early" : "a record's checksum does not match");
        const bson_value_t r = DocValue(data.substr(off, len));
        if (AsString(Get(r, "o").value_or(NullValue())) == "e") {
          // The count leaves out header and end record. Bytes behind the end record are damage as
          // well, even when the count agrees.
          if (AsInt64(Get(r, "n").value_or(NullValue())) != records || off + len != data.size())
            throw Damaged(snapshot_path, off,
                          "the end record does not match the records before it");
          break;
        }
        ApplyRecord(r);
        off += len;
      }
    } else if (version == 1) {
      // Written before the checksums: every record must still be whole.
      old_format = true;
      while (off < data.size()) {
        const size_t len = PlainRecordAt(data, off);
        if (!len) throw Damaged(snapshot_path, off, "an unreadable record");
        // A checksummed record here means the header lost its version.
        if (ChecksummedRecordAt(data, off))
          throw Damaged(snapshot_path, 0, "the header does not match its records");
        ApplyRecord(DocValue(data.substr(off, len)));
        off += len;
      }
    } else {
      throw Damaged(snapshot_path, 0, "unknown version " + std::to_string(version));
    }
  }

  // Numbering goes on from the snapshot even if the journal is empty; starting again from 0 would
  // make the next restart skip new records as already held.
  seq_ = snapshot_seq;
  const auto journal_path = dir / kJournalFile;
  const std::string journal = ReadFile(journal_path).value_or(std::string());
  const std::string_view data = journal;
  auto apply = [&](size_t off, size_t len) {
    const bson_value_t r = DocValue(data.substr(off, len));
    const auto s = static_cast<uint64_t>(AsInt64(Get(r, "s").value_or(Int64Value(0))).value_or(0));
    // With a snapshot at 120 and a journal from 118 to 123, records 118 to 120 are skipped and 121
    // to 123 applied.
    if (s <= snapshot_seq) return;
    ApplyRecord(r);
    seq_ = std::max(seq_, s);
  };
  size_t off = 0;
  // The snapshot's version says how the journal beside it is written. Only a
  // folder without one (written before every folder got a snapshot at its
  // first start) is told by the journal's own records.
  const bool checksummed =
      snapshot_version == kSnapshotVersion ||
      (snapshot_version == 0 && (data.empty() || ChecksummedRecordAt(data, 0) ||
                                 NextChecksummedRecord(data, 1) != std::string_view::npos));
  if (checksummed) {
    while (off < data.size()) {
      if (const size_t len = ChecksummedRecordAt(data, off)) {
        apply(off, len);
        off += len;
        continue;
      }
      // Only the last write can be torn: whole records behind a bad one mean damage.
      if (const size_t next = NextChecksummedRecord(data, off + 1); next != std::string_view::npos)
        throw Damaged(journal_path, off,
                      "a record's checksum does not match and whole records follow from offset " +
                          std::to_string(next) + "; cutting the file to " + std::to_string(off) +
                          " bytes would keep only the records before it");
      break;
    }
  } else {
    // Written before the checksums: replay stops at the first unreadable record.
    while (const size_t len = PlainRecordAt(data, off)) {
      apply(off, len);
      off += len;
    }
    // Old records found in the journal make Load write a new snapshot at once, even when there was
    // none before.
    old_format = old_format || off > 0;
  }
  if (off < data.size()) {
    std::cerr
        << "mongo_standin: dropping " << (data.size() - off) << " bytes at offset " << off << " of "
        << journal_path.string()
        << ": the last record is incomplete or damaged, as a write torn by a crash leaves it\n";
    // The torn tail is cut off so that the next record follows the last whole one; behind the torn
    // bytes it would look like damage at the next start.
    std::filesystem::resize_file(journal_path, off);
  }
  journal_bytes_ = off;
  return found;
}

void Store::ApplyRecord(const bson_value_t& r) {
  const auto op = AsString(Get(r, "o").value_or(NullValue()));
  const std::string db(AsString(Get(r, "db").value_or(NullValue())));
  const std::string coll(AsString(Get(r, "c").value_or(NullValue())));
  // Replay uses the same methods as live commands, so indexes and checks are rebuilt along the
  // way. A CommandError skips one record and reports it; other exceptions end the read.
  try {
    if (op == "c") {
      Obtain(db, coll);
    } else if (op == "d") {
      Drop(db, coll);
    } else if (op == "D") {
      DropDatabase(db);
    } else if (op == "p") {
      const auto d = Get(r, "d");
      if (!d) return;
      Collection& c = Obtain(db, coll);
      DocBytes doc(reinterpret_cast<const char*>(d->value.v_doc.data), d->value.v_doc.data_len);
      const auto id = Get(DocValue(doc), "_id");
      if (!id) return;
      // Record numbers are not stored and may differ after a restart, so _id decides whether this
      // replaces a document or adds one.
      if (auto it = c.by_id.find(IdKey(*id)); it != c.by_id.end())
        Replace(c, it->second, std::move(doc));
      else
        Insert(c, std::move(doc));
    } else if (op == "r") {
      Collection* c = Find(db, coll);
      const auto id = Get(r, "id");
      if (!c || !id) return;
      // Removing a document that is not there is passed over without an error.
      if (auto it = c->by_id.find(IdKey(*id)); it != c->by_id.end()) Remove(*c, it->second);
    } else if (op == "i") {
      // The stored spec is parsed again, which rebuilds the field list and options, and
      // CreateIndex fills the entries from the documents replayed so far.
      if (auto spec = Get(r, "spec")) CreateIndex(Obtain(db, coll), ParseIndexSpec(*spec));
    } else if (op == "x") {
      if (Collection* c = Find(db, coll)) DropIndex(*c, std::string(AsString(Get(r, "n").value_or(NullValue()))));
    }
  } catch (const CommandError& e) {
    std::cerr << "mongo_standin: skipping a stored record of " << db << "." << coll << ": " << e.what()
              << "\n";
  }
}

}  // namespace mongo_standin
