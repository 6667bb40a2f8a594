/*
 * Wraps libbson so that stored records are written and read by C++ type. The writer appends
 * straight into a borrowed bson_t. A reader opens an iterator over a document and hands out each
 * position as a field, which converts its value leniently or strictly. The strict flag passes from
 * reader to field and on to nested readers, so one choice at the top governs the whole record.
 * Strict failures are thrown at the innermost key and gain their outer keys while unwinding.
 */
#include "xkit_util/db_mgr/bson_doc.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace db_mgr {
namespace {

// Lengths are passed explicitly to libbson, so a key view need not end in a zero byte.
int KeyLen(std::string_view key) { return static_cast<int>(key.size()); }

// Casting a double outside the int64 range is undefined, so the limits are tested first. 2^63 is
// tested with >= because it is itself a double but one past the largest int64, while -2^63 still
// fits.
int64_t DoubleToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

// Negative values go through int64, so -1.0 gives 2^64 - 1, the same as a stored int64 of -1.
uint64_t DoubleToUInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  if (d >= 0) return static_cast<uint64_t>(d);
  return static_cast<uint64_t>(DoubleToInt64(d));
}

const char* TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "a double";
    case BSON_TYPE_UTF8:
      return "a string";
    case BSON_TYPE_DOCUMENT:
      return "a document";
    case BSON_TYPE_ARRAY:
      return "an array";
    case BSON_TYPE_BINARY:
      return "binary data";
    case BSON_TYPE_OID:
      return "an ObjectId";
    case BSON_TYPE_BOOL:
      return "a bool";
    case BSON_TYPE_DATE_TIME:
      return "a date";
    case BSON_TYPE_INT32:
      return "an int32";
    case BSON_TYPE_INT64:
      return "an int64";
    case BSON_TYPE_DECIMAL128:
      return "a decimal128";
    case BSON_TYPE_TIMESTAMP:
      return "a timestamp";
    default:
      return "a value of another type";
  }
}

// 2^63 as a double: the first value past the int64 range.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

// ---- BsonReadError ----

BsonReadError::BsonReadError(std::string_view key, std::string problem)
    : key_(key), problem_(std::move(problem)) {}

// Called from the innermost value outwards: "Level" becomes "Basic.Level" when the nested read of
// "Basic" fails. The key is empty when the reader itself found the damage, and then the parent's
// name stands alone. The cached text is dropped because it shows the old key.
void BsonReadError::Within(std::string_view parent) {
  key_ = key_.empty() ? std::string(parent) : fmt::format("{}.{}", parent, key_);
  what_.clear();
}

// Builds the text at the first call and keeps it, so the returned pointer stays valid until Within
// changes the key or the error is destroyed.
const char* BsonReadError::what() const noexcept {
  if (what_.empty()) {
    try {
      what_ = key_.empty() ? problem_ : fmt::format("key \"{}\": {}", key_, problem_);
    } catch (...) {
      // Formatting may run out of memory, and an exception leaving a noexcept function would end
      // the program.
      return "stored record unreadable";
    }
  }
  return what_.c_str();
}

// ---- BsonDoc ----

BsonDoc::BsonDoc() : doc_(bson_new()) {}

BsonDoc BsonDoc::Adopt(bson_t* owned) { return BsonDoc(owned); }

// Null gives an empty document.
BsonDoc BsonDoc::Copy(const bson_t* doc) { return BsonDoc(doc ? bson_copy(doc) : bson_new()); }

BsonDoc& BsonDoc::operator=(BsonDoc&& other) noexcept {
  if (this != &other) {
    if (doc_ != nullptr) bson_destroy(doc_);
    doc_ = std::exchange(other.doc_, nullptr);
  }
  return *this;
}

BsonDoc::~BsonDoc() {
  if (doc_ != nullptr) bson_destroy(doc_);
}

// The writer borrows the heap bson_t, which must outlive it.
BsonWriter BsonDoc::Writer() { return BsonWriter(doc_); }

// Take the reader after the last append, since appending may move the buffer it points into. A
// moved-from document gives a reader without fields.
BsonReader BsonDoc::Reader() const { return BsonReader(doc_); }

bool BsonDoc::empty() const { return doc_ == nullptr || bson_count_keys(doc_) == 0; }

std::string BsonDoc::Json() const {
  if (doc_ == nullptr) return {};
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(doc_, &len);
  if (s == nullptr) return {};
  std::string out(s, len);
  // The text was allocated by libbson and must go back through its own free function.
  bson_free(s);
  return out;
}

// ---- BsonWriter ----
// Appends fail only when a document would pass the 2 GiB format limit, far
// beyond what the server accepts; the server then refuses the command.

BsonWriter& BsonWriter::Int32(std::string_view key, int32_t v) {
  bson_append_int32(doc_, key.data(), KeyLen(key), v);
  return *this;
}

BsonWriter& BsonWriter::Int64(std::string_view key, int64_t v) {
  bson_append_int64(doc_, key.data(), KeyLen(key), v);
  return *this;
}

BsonWriter& BsonWriter::UInt32(std::string_view key, uint32_t v) {
  return Int64(key, static_cast<int64_t>(v));
}

BsonWriter& BsonWriter::UInt64(std::string_view key, uint64_t v) {
  return Int64(key, static_cast<int64_t>(v));
}

BsonWriter& BsonWriter::Double(std::string_view key, double v) {
  bson_append_double(doc_, key.data(), KeyLen(key), v);
  return *this;
}

BsonWriter& BsonWriter::Bool(std::string_view key, bool v) {
  bson_append_bool(doc_, key.data(), KeyLen(key), v);
  return *this;
}

BsonWriter& BsonWriter::Text(std::string_view key, std::string_view v) {
  bson_append_utf8(doc_, key.data(), KeyLen(key), v.data(), static_cast<int>(v.size()));
  return *this;
}

BsonWriter& BsonWriter::Null(std::string_view key) {
  bson_append_null(doc_, key.data(), KeyLen(key));
  return *this;
}

BsonWriter& BsonWriter::ObjectId(std::string_view key, const bson_oid_t& v) {
  bson_append_oid(doc_, key.data(), KeyLen(key), &v);
  return *this;
}

// The view may point into k or at a constant string inside libbson, so k must live until the
// append is done. Each call uses up an index; call it once per element.
std::string_view BsonArrayWriter::NextKey(KeyBuf& k) {
  const char* key = nullptr;
  const size_t n = bson_uint32_to_string(next_++, &key, k.buf, sizeof k.buf);
  return {key, n};
}

// ---- BsonField ----

std::string_view BsonField::Key() const {
  return {bson_iter_key(&it_), static_cast<size_t>(bson_iter_key_len(&it_))};
}

// The lenient base of the narrower integer reads. Null, text and other types without a number give
// 0.
int64_t BsonField::Int64() const {
  switch (Type()) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it_);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it_);
    case BSON_TYPE_DOUBLE:
      return DoubleToInt64(bson_iter_double(&it_));
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it_) ? 1 : 0;
    default:
      return 0;
  }
}

// Keeps the low 32 bits: a stored 4294967301 (2^32 + 5) reads as 5.
int32_t BsonField::Int32() const { return static_cast<int32_t>(Int64()); }

uint32_t BsonField::UInt32() const { return static_cast<uint32_t>(Int64()); }

// Doubles are handled apart because Int64 would saturate those from 2^63 up at the int64 maximum.
uint64_t BsonField::UInt64() const {
  if (Type() == BSON_TYPE_DOUBLE) return DoubleToUInt64(bson_iter_double(&it_));
  return static_cast<uint64_t>(Int64());
}

double BsonField::Double() const {
  switch (Type()) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it_);
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it_);
    case BSON_TYPE_INT64:
      return static_cast<double>(bson_iter_int64(&it_));
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it_) ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

bool BsonField::Bool() const {
  switch (Type()) {
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it_);
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it_) != 0;
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it_) != 0;
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it_) != 0.0;
    default:
      return false;
  }
}

std::string_view BsonField::TextView() const {
  if (Type() != BSON_TYPE_UTF8) return {};
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it_, &len);
  return {s, len};
}

bson_oid_t BsonField::ObjectId() const {
  bson_oid_t out{};
  if (Type() == BSON_TYPE_OID) bson_oid_copy(bson_iter_oid(&it_), &out);
  return out;
}

BsonReader BsonField::Doc() const {
  BsonReader r;
  // Nested fields would fall back to lenient reads if the flag were not handed on.
  r.strict_ = strict_;
  if (Type() == BSON_TYPE_DOCUMENT) {
    r.valid_ = bson_iter_recurse(&it_, &r.it_);
    // Keeps a nested value that failed to open apart from one of another type: begin throws for
    // the first when strict, while the second simply has no fields.
    r.damaged_ = !r.valid_;
  }
  return r;
}

BsonReader BsonField::Array() const {
  BsonReader r;
  r.strict_ = strict_;
  if (Type() == BSON_TYPE_ARRAY) {
    r.valid_ = bson_iter_recurse(&it_, &r.it_);
    r.damaged_ = !r.valid_;
  }
  return r;
}

// ---- strict reads ----

void BsonField::Fail(std::string_view problem) const { throw BsonReadError(Key(), std::string(problem)); }

bool BsonField::NullOr(bson_type_t want) const {
  const bson_type_t t = Type();
  if (!strict_) return t != want;
  if (t == want) return false;
  if (t == BSON_TYPE_NULL) return true;
  // Fail does not return, so no value is needed after it.
  Fail(fmt::format("{} where {} is kept", TypeName(t), TypeName(want)));
}

// Gives the stored integer if it lies within [lo, hi]; null gives 0 without the range test.
int64_t BsonField::StrictInt(int64_t lo, int64_t hi) const {
  int64_t v = 0;
  switch (Type()) {
    case BSON_TYPE_NULL:
      return 0;
    case BSON_TYPE_INT32:
      v = bson_iter_int32(&it_);
      break;
    case BSON_TYPE_INT64:
      v = bson_iter_int64(&it_);
      break;
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it_);
      // Written as a negation so that NaN, for which both comparisons are false, is refused too.
      // The range must hold before the cast below. 3.0 passes, 3.5 does not.
      if (!(d >= -kTwo63 && d < kTwo63) || std::trunc(d) != d) {
        Fail(fmt::format("the double {} where an integer is kept", d));
      }
      v = static_cast<int64_t>(d);
      break;
    }
    default:
      Fail(fmt::format("{} where a number is kept", TypeName(Type())));
  }
  // Refuses what a lenient read would cut: 300 read into an int8_t fails with "300 is outside
  // [-128, 127]".
  if (v < lo || v > hi) Fail(fmt::format("{} is outside [{}, {}]", v, lo, hi));
  return v;
}

uint64_t BsonField::StrictUInt64() const {
  // Unsigned 64-bit values are stored as their int64 bit pattern.
  if (Type() == BSON_TYPE_DOUBLE) {
    const double d = bson_iter_double(&it_);
    // Takes whole doubles up to 2^64, beyond what StrictInt allows. The rest fall through: -1.0 is
    // taken there as a bit pattern, while fractions and NaN throw.
    if (d >= 0 && d < 2 * kTwo63 && std::trunc(d) == d) return static_cast<uint64_t>(d);
  }
  return static_cast<uint64_t>(
      StrictInt(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
}

double BsonField::StrictDouble() const {
  switch (Type()) {
    case BSON_TYPE_NULL:
      return 0.0;
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it_);
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it_);
    case BSON_TYPE_INT64:
      // Above 2^53 not every integer has a double of its own, so the nearest one is returned.
      return static_cast<double>(bson_iter_int64(&it_));
    default:
      Fail(fmt::format("{} where a number is kept", TypeName(Type())));
  }
}

// NullOr runs first: it throws for a wrong type and answers true for null, which reads as false.
bool BsonField::StrictBool() const { return !NullOr(BSON_TYPE_BOOL) && bson_iter_bool(&it_); }

std::string_view BsonField::StrictText() const {
  return NullOr(BSON_TYPE_UTF8) ? std::string_view() : TextView();
}

bson_oid_t BsonField::StrictObjectId() const {
  return NullOr(BSON_TYPE_OID) ? bson_oid_t{} : ObjectId();
}

// ---- BsonReader ----

BsonReader::BsonReader(const bson_t* doc) {
  // A null document counts as empty, not damaged; only one that libbson cannot open is marked
  // damaged.
  valid_ = doc != nullptr && bson_iter_init(&it_, doc);
  damaged_ = doc != nullptr && !valid_;
}

BsonReader::Iterator BsonReader::begin() const {
  if (strict_ && damaged_) throw BsonReadError({}, "damaged document");
  Iterator i;
  // Set before the first Advance, which consults the flag to decide whether damage throws.
  i.field_.strict_ = strict_;
  if (valid_) {
    // Works on a copy, so each begin starts again at the first field.
    i.field_.it_ = it_;
    i.Advance({});
  }
  return i;
}

BsonReader::Iterator& BsonReader::Iterator::operator++() {
  // The key view points into the document, not the iterator, so it stays readable while the
  // iterator moves on.
  Advance(field_.Key());
  return *this;
}

void BsonReader::Iterator::Advance(std::string_view previousKey) {
  done_ = !bson_iter_next(&field_.it_);
  // libbson ends the walk at damaged data and leaves its offset behind.
  if (done_ && field_.strict_ && field_.it_.err_off != 0) {
    // The failing position has no usable key, so the error carries none and names the last good
    // one in its text; enclosing keys are added by Within.
    throw BsonReadError({}, previousKey.empty() ? std::string("damaged document")
                                                : fmt::format("damaged data after key \"{}\"",
                                                              previousKey));
  }
}

}  // namespace db_mgr
