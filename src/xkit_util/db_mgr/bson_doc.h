// A thin RAII layer over libbson for the records this system stores in
// MongoDB: an owning document, a writer that appends fields by C++ type, and
// a lenient reader.
//
// Stored number types follow the C++ type of the field:
//   signed up to 32 bits -> int32      signed 64 bits   -> int64
//   unsigned up to 32    -> int64      unsigned 64 bits -> int64 (bit pattern)
// Unsigned 32-bit values go to int64 so that they never read negative inside
// the database: queries, sorts and "$gt" 0 partial filters see the true
// value. Unsigned 64-bit ids keep their bits, so an id above 2^63 reads back
// unchanged (the database sees it as a negative int64).
//
// Reading is lenient by default, as stored data may come from older writers
// or tools: numbers are read across int32, int64, double (and bool as 0/1);
// an integer narrower than the stored value keeps its low bits; a double is
// truncated toward zero and saturates at the target's range (NaN reads 0); a
// missing key or a value of another type reads as the zero value; unknown
// keys are skipped.
//
// A strict reader (BsonReader::Strict, FromBsonStrict) is for records that
// are written back whole: a zero read from a mistyped field would replace
// the stored value at the next save. It accepts only what widens exactly
// (int32 or int64 within the target's range, a double holding an integral
// value; any number for a double), null as the zero value, and throws
// BsonReadError naming the dotted key for anything else, including damaged
// data. Missing keys still read as zero and unknown keys are still skipped.
//
// A record type T takes part by declaring, in its own namespace (found by
// argument-dependent lookup):
//   void ToBson(const T& rec, db_mgr::BsonWriter& w);        // appends fields
//   void FromBson(const db_mgr::BsonReader& r, T& out);      // resets out
// BsonKeys lists a record's stored keys once for both directions.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace db_mgr {

class BsonWriter;
class BsonArrayWriter;
class BsonReader;

namespace bson_detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace bson_detail

// A stored value a strict reader cannot take, with the dotted key it sits at
// ("Basic.Level", "Item.List.3.Count").
class BsonReadError : public std::exception {
 public:
  BsonReadError(std::string_view key, std::string problem);
  const std::string& Key() const { return key_; }
  // Records the enclosing key as the caller unwinds out of a nested value.
  void Within(std::string_view parent);
  const char* what() const noexcept override;

 private:
  std::string key_;
  std::string problem_;
  mutable std::string what_;
};

// An owning BSON document (heap bson_t), movable, not copyable; a moved-from
// document may only be assigned to or destroyed.
class BsonDoc {
 public:
  BsonDoc();
  // Takes ownership of a document made by bson_new, bson_copy or similar.
  static BsonDoc Adopt(bson_t* owned);
  static BsonDoc Copy(const bson_t* doc);

  BsonDoc(BsonDoc&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  BsonDoc& operator=(BsonDoc&& other) noexcept;
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  ~BsonDoc();

  bson_t* get() { return doc_; }
  const bson_t* get() const { return doc_; }
  BsonWriter Writer();
  BsonReader Reader() const;
  bool empty() const;
  // Relaxed extended JSON, for logs and test messages.
  std::string Json() const;

 private:
  explicit BsonDoc(bson_t* owned) : doc_(owned) {}
  bson_t* doc_ = nullptr;
};

// Appends fields to a document it does not own.
class BsonWriter {
 public:
  explicit BsonWriter(bson_t* doc) : doc_(doc) {}
  bson_t* get() const { return doc_; }

  BsonWriter& Int32(std::string_view key, int32_t v);
  BsonWriter& Int64(std::string_view key, int64_t v);
  BsonWriter& UInt32(std::string_view key, uint32_t v);  // stored as int64
  BsonWriter& UInt64(std::string_view key, uint64_t v);  // int64 bit pattern
  BsonWriter& Double(std::string_view key, double v);
  BsonWriter& Bool(std::string_view key, bool v);
  BsonWriter& Text(std::string_view key, std::string_view v);
  BsonWriter& Null(std::string_view key);
  BsonWriter& ObjectId(std::string_view key, const bson_oid_t& v);

  // A nested document filled by fill(BsonWriter&).
  template <typename F>
  BsonWriter& Doc(std::string_view key, F&& fill);
  // An array filled by fill(BsonArrayWriter&).
  template <typename F>
  BsonWriter& Array(std::string_view key, F&& fill);

  // A value stored by its C++ type (see the table at the top); vectors
  // become arrays and records nested documents.
  template <typename T>
  BsonWriter& Put(std::string_view key, const T& v);
  BsonWriter& Put(std::string_view key, const char* v) { return Text(key, v); }

 private:
  bson_t* doc_;
};

// Appends array elements under the keys "0", "1", ...
class BsonArrayWriter {
 public:
  explicit BsonArrayWriter(bson_t* array) : array_(array) {}

  template <typename T>
  BsonArrayWriter& Put(const T& v) {
    KeyBuf k;
    BsonWriter(array_).Put(NextKey(k), v);
    return *this;
  }
  template <typename F>
  BsonArrayWriter& Doc(F&& fill) {
    KeyBuf k;
    BsonWriter(array_).Doc(NextKey(k), std::forward<F>(fill));
    return *this;
  }

 private:
  struct KeyBuf {
    char buf[16];
  };
  std::string_view NextKey(KeyBuf& k);
  bson_t* array_;
  uint32_t next_ = 0;
};

// The value at one position of a document or array.
class BsonField {
 public:
  std::string_view Key() const;
  bson_type_t Type() const { return bson_iter_type(&it_); }
  bool IsNull() const { return Type() == BSON_TYPE_NULL; }

  int32_t Int32() const;
  int64_t Int64() const;
  uint32_t UInt32() const;
  uint64_t UInt64() const;
  double Double() const;
  bool Bool() const;
  // Empty unless the value is a text; the view lives as long as the document.
  std::string_view TextView() const;
  std::string Text() const { return std::string(TextView()); }
  // All zero unless the value is an ObjectId.
  bson_oid_t ObjectId() const;
  // Readers over a nested document or array; empty for any other value.
  BsonReader Doc() const;
  BsonReader Array() const;

  // Reads the value into out by out's C++ type (the writer's Put rules);
  // a strict field throws BsonReadError for a value it cannot take.
  template <typename T>
  void Read(T& out) const;

  bool Strict() const { return strict_; }
  // Throws BsonReadError for this key.
  [[noreturn]] void Fail(std::string_view problem) const;
  // For a strict field: throws unless the value is of type want or null;
  // true when it is null. A lenient field answers Type() != want.
  bool NullOr(bson_type_t want) const;
  // Runs read() over this value's contents, naming this key in what it throws.
  template <typename F>
  void Nested(F&& read) const;

 private:
  friend class BsonReader;
  int64_t StrictInt(int64_t lo, int64_t hi) const;
  uint64_t StrictUInt64() const;
  double StrictDouble() const;
  bool StrictBool() const;
  std::string_view StrictText() const;
  bson_oid_t StrictObjectId() const;

  bson_iter_t it_{};
  bool strict_ = false;
};

// Iterates the fields of a document (or the elements of an array) it does
// not own; the document must outlive the reader. Damaged data ends the
// iteration early instead of being read.
class BsonReader {
 public:
  BsonReader() = default;  // reads nothing
  explicit BsonReader(const bson_t* doc);

  // The same fields read strictly (see the top of this file).
  BsonReader Strict() const {
    BsonReader r = *this;
    r.strict_ = true;
    return r;
  }

  class Iterator {
   public:
    using value_type = BsonField;
    using difference_type = std::ptrdiff_t;
    const BsonField& operator*() const { return field_; }
    const BsonField* operator->() const { return &field_; }
    Iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    friend class BsonReader;
    void Advance(std::string_view previousKey);
    BsonField field_;
    bool done_ = true;
  };

  Iterator begin() const;
  std::default_sentinel_t end() const { return {}; }

 private:
  friend class BsonField;
  bson_iter_t it_{};  // positioned before the first field
  bool valid_ = false;
  bool damaged_ = false;  // a document or nested value that failed to open
  bool strict_ = false;
};

// One stored key of a record and the member it holds.
template <typename T, typename M>
struct BsonKey {
  std::string_view key;
  M T::*member;
};

// The stored keys of a record, in document order:
//   constexpr db_mgr::BsonKeys kPairKeys{db_mgr::BsonKey{"First", &Pair::First}, ...};
// Write appends every member under its key; Read resets the record and
// fills the members whose keys the document holds.
template <typename T, typename... Ms>
class BsonKeys {
 public:
  constexpr explicit BsonKeys(BsonKey<T, Ms>... keys) : keys_(keys...) {}

  void Write(const T& rec, BsonWriter& w) const {
    std::apply([&](const auto&... k) { (w.Put(k.key, rec.*(k.member)), ...); }, keys_);
  }

  void Read(const BsonReader& r, T& out) const;

 private:
  std::tuple<BsonKey<T, Ms>...> keys_;
};

// The document of a record, and a record read from a document.
template <typename T>
BsonDoc ToBsonDoc(const T& rec) {
  BsonDoc doc;
  BsonWriter w = doc.Writer();
  ToBson(rec, w);
  return doc;
}

template <typename T>
T FromBsonDoc(const bson_t* doc) {
  T out{};
  FromBson(BsonReader(doc), out);
  return out;
}

// Reads a record strictly: empty on success, else the failure naming the key
// (out is then reset and must not be stored).
template <typename T>
std::string FromBsonStrict(const BsonReader& r, T& out) {
  try {
    FromBson(r.Strict(), out);
    return {};
  } catch (const BsonReadError& e) {
    out = T{};
    return e.what();
  }
}

// ---- templates ----

template <typename F>
BsonWriter& BsonWriter::Doc(std::string_view key, F&& fill) {
  bson_t child;
  bson_append_document_begin(doc_, key.data(), static_cast<int>(key.size()), &child);
  BsonWriter w(&child);
  std::forward<F>(fill)(w);
  bson_append_document_end(doc_, &child);
  return *this;
}

template <typename F>
BsonWriter& BsonWriter::Array(std::string_view key, F&& fill) {
  bson_t child;
  bson_append_array_begin(doc_, key.data(), static_cast<int>(key.size()), &child);
  BsonArrayWriter w(&child);
  std::forward<F>(fill)(w);
  bson_append_array_end(doc_, &child);
  return *this;
}

template <typename T>
BsonWriter& BsonWriter::Put(std::string_view key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Bool(key, v);
  } else if constexpr (std::is_enum_v<T>) {
    return Put(key, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) <= 4)
        return Int32(key, v);
      else
        return Int64(key, v);
    } else {
      if constexpr (sizeof(T) <= 4)
        return UInt32(key, v);
      else
        return UInt64(key, v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return Double(key, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Text(key, v);
  } else if constexpr (std::is_same_v<T, bson_oid_t>) {
    return ObjectId(key, v);
  } else if constexpr (bson_detail::IsVector<T>::value) {
    static_assert(!std::is_same_v<typename T::value_type, bool>, "vector<bool> is not stored");
    return Array(key, [&v](BsonArrayWriter& a) {
      for (const auto& e : v) a.Put(e);
    });
  } else {
    return Doc(key, [&v](BsonWriter& w) { ToBson(v, w); });
  }
}

template <typename F>
void BsonField::Nested(F&& read) const {
  if (!strict_) {
    std::forward<F>(read)();
    return;
  }
  try {
    std::forward<F>(read)();
  } catch (BsonReadError& e) {
    e.Within(Key());
    throw;
  }
}

template <typename T>
void BsonField::Read(T& out) const {
  if (strict_) {
    if constexpr (std::is_same_v<T, bool>) {
      out = StrictBool();
      return;
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_signed_v<T>) {
        out = static_cast<T>(
            StrictInt(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
      } else if constexpr (sizeof(T) <= 4) {
        out = static_cast<T>(StrictInt(0, std::numeric_limits<T>::max()));
      } else {
        out = StrictUInt64();
      }
      return;
    } else if constexpr (std::is_floating_point_v<T>) {
      out = static_cast<T>(StrictDouble());
      return;
    } else if constexpr (std::is_same_v<T, std::string>) {
      out.assign(StrictText());
      return;
    } else if constexpr (std::is_same_v<T, bson_oid_t>) {
      out = StrictObjectId();
      return;
    } else if constexpr (bson_detail::IsVector<T>::value) {
      out.clear();
      if (NullOr(BSON_TYPE_ARRAY)) return;
      Nested([&] {
        for (const BsonField& e : Array()) e.Read(out.emplace_back());
      });
      return;
    } else if constexpr (!std::is_enum_v<T>) {
      if (NullOr(BSON_TYPE_DOCUMENT)) {
        FromBson(BsonReader().Strict(), out);
        return;
      }
      Nested([&] { FromBson(Doc(), out); });
      return;
    }
  }
  if constexpr (std::is_same_v<T, bool>) {
    out = Bool();
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    Read(u);
    out = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) <= 4)
        out = static_cast<T>(Int32());
      else
        out = Int64();
    } else {
      if constexpr (sizeof(T) <= 4)
        out = static_cast<T>(UInt32());
      else
        out = UInt64();
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(Double());
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.assign(TextView());
  } else if constexpr (std::is_same_v<T, bson_oid_t>) {
    out = ObjectId();
  } else if constexpr (bson_detail::IsVector<T>::value) {
    out.clear();
    for (const BsonField& e : Array()) e.Read(out.emplace_back());
  } else {
    FromBson(Doc(), out);
  }
}

template <typename T, typename... Ms>
void BsonKeys<T, Ms...>::Read(const BsonReader& r, T& out) const {
  out = T{};
  for (const BsonField& f : r) {
    const std::string_view name = f.Key();
    std::apply(
        [&](const auto&... k) {
          (void)((name == k.key ? (f.Read(out.*(k.member)), true) : false) || ...);
        },
        keys_);
  }
}

}  // namespace db_mgr
