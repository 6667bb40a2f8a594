/*
 * Pins down how C++ values and records turn into BSON and back, mostly by writing a document and
 * then checking stored types or reading it again. Two sample records, Inner and Outer, supply
 * ToBson and FromBson overloads that the record helpers go through. Lenient reading turns what it
 * cannot use into zeros, while strict reading returns an error text that names the key and is
 * empty on success. Awkward input is built with BCON or made by overwriting bytes of a good
 * document.
 */
#include "xkit_util/db_mgr/bson_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace db_mgr_test {
namespace {

using db_mgr::BsonDoc;
using db_mgr::BsonField;
using db_mgr::BsonReader;
using db_mgr::BsonWriter;

// The member defaults make up the zero record that lenient reads fall back to, and the defaulted
// equality lets a test compare a whole record at once.
struct Inner {
  int32_t N = 0;
  std::string S;
  bool operator==(const Inner&) const = default;
};

// Holds one of each nested shape: a single record, a list of records and a list of plain numbers.
struct Outer {
  uint32_t Id = 0;
  uint64_t Uuid = 0;
  int64_t Count = 0;
  Inner One;
  std::vector<Inner> Many;
  std::vector<int64_t> Days;
  bool operator==(const Outer&) const = default;
};

// Inner lists its keys once; Outer spells both directions out by hand.
constexpr db_mgr::BsonKeys kInnerKeys{db_mgr::BsonKey{"N", &Inner::N},
                                      db_mgr::BsonKey{"S", &Inner::S}};
// Both directions go through the same key table, so a field added there is written and read
// without a second edit.
void ToBson(const Inner& r, BsonWriter& w) { kInnerKeys.Write(r, w); }
void FromBson(const BsonReader& r, Inner& out) { kInnerKeys.Read(r, out); }

// The keys must match the ones in FromBson below. Uuid is stored as UD and Count as Ct, and the
// strict errors quote these stored keys, not the member names.
void ToBson(const Outer& r, BsonWriter& w) {
  w.Put("Id", r.Id)
      .Put("UD", r.Uuid)
      .Put("Ct", r.Count)
      .Put("One", r.One)
      .Put("Many", r.Many)
      .Put("Days", r.Days);
}
void FromBson(const BsonReader& r, Outer& out) {
  // Clearing first means a key missing from the document ends up zero instead of keeping what the
  // caller had in the record.
  out = {};
  // Fields are matched by key, so their order in the document does not matter, and an unknown key
  // falls through every branch unread.
  for (const BsonField& f : r) {
    const std::string_view k = f.Key();
    if (k == "Id")
      f.Read(out.Id);
    else if (k == "UD")
      f.Read(out.Uuid);
    else if (k == "Ct")
      f.Read(out.Count);
    else if (k == "One")
      f.Read(out.One);
    else if (k == "Many")
      f.Read(out.Many);
    else if (k == "Days")
      f.Read(out.Days);
  }
}

// Follows a dotted path into nested values. BSON arrays are keyed by decimal index, so "arr.1" is
// the second element. A path that is not found gives BSON_TYPE_EOD, which no stored value has, so
// a missing key fails the comparison.
bson_type_t TypeOf(const bson_t* doc, const char* dotted) {
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, dotted, &found)) {
    return BSON_TYPE_EOD;
  }
  return bson_iter_type(&found);
}

TEST(BsonWriter, StoresEachCppTypeAsItsDocumentedBsonType) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  BsonDoc doc;
  // The string is built with an explicit length of 3 because its middle byte is zero; a plain
  // literal would stop after the first letter.
  doc.Writer()
      .Put("i32", int32_t{-5})
      .Put("i64", int64_t{1} << 40)
      .Put("u32", std::numeric_limits<uint32_t>::max())
      .Put("u64", std::numeric_limits<uint64_t>::max() - 1)
      .Put("d", 2.5)
      .Put("b", true)
      .Put("s", std::string("a\0b", 3))
      .Put("lit", "text")
      .Put("oid", oid)
      .Doc("doc", [](BsonWriter& w) { w.Put("x", int32_t{1}); })
      .Put("arr", std::vector<std::string>{"p", "q"})
      .Null("nil");

  const bson_t* b = doc.get();
  const std::vector<std::pair<const char*, bson_type_t>> want = {
      {"i32", BSON_TYPE_INT32},    {"i64", BSON_TYPE_INT64},   {"u32", BSON_TYPE_INT64},
      {"u64", BSON_TYPE_INT64},    {"d", BSON_TYPE_DOUBLE},    {"b", BSON_TYPE_BOOL},
      {"s", BSON_TYPE_UTF8},       {"lit", BSON_TYPE_UTF8},    {"oid", BSON_TYPE_OID},
      {"doc", BSON_TYPE_DOCUMENT}, {"doc.x", BSON_TYPE_INT32}, {"arr", BSON_TYPE_ARRAY},
      {"arr.1", BSON_TYPE_UTF8},   {"nil", BSON_TYPE_NULL},
  };
  for (const auto& [key, type] : want) EXPECT_EQ(TypeOf(b, key), type) << key;

  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, b, "u32"));
  EXPECT_EQ(bson_iter_int64(&it), 4294967295);  // never negative in the database
  // A uint64 has no BSON type of its own, so its 64 bits are kept as a signed value and must be
  // cast back on reading.
  ASSERT_TRUE(bson_iter_init_find(&it, b, "u64"));
  EXPECT_EQ(bson_iter_int64(&it), -2);  // the bit pattern of 2^64 - 2
  ASSERT_TRUE(bson_iter_init_find(&it, b, "s"));
  uint32_t len = 0;
  // The length has to come from the iterator, since treating the pointer as a C string would cut
  // the text at the inner zero byte.
  const char* s = bson_iter_utf8(&it, &len);
  EXPECT_EQ(std::string(s, len), std::string("a\0b", 3));

  // Every value reads back through the reader with the same C++ type.
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double d = 0;
  bool bo = false;
  std::string str, lit;
  bson_oid_t oid_back{};
  std::vector<std::string> arr;
  for (const BsonField& f : doc.Reader()) {
    const std::string_view k = f.Key();
    if (k == "i32") f.Read(i32);
    if (k == "i64") f.Read(i64);
    if (k == "u32") f.Read(u32);
    if (k == "u64") f.Read(u64);
    if (k == "d") f.Read(d);
    if (k == "b") f.Read(bo);
    if (k == "s") f.Read(str);
    if (k == "lit") f.Read(lit);
    if (k == "oid") f.Read(oid_back);
    if (k == "arr") f.Read(arr);
  }
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(i64, int64_t{1} << 40);
  EXPECT_EQ(u32, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(bo);
  EXPECT_EQ(str, std::string("a\0b", 3));
  EXPECT_EQ(lit, "text");
  EXPECT_TRUE(bson_oid_equal(&oid, &oid_back));
  EXPECT_EQ(arr, (std::vector<std::string>{"p", "q"}));
}

// One stored value and what each number reader makes of it.
struct NumberCase {
  // Labels the failure trace and also selects the expected text at the end of the loop, so
  // renaming the text case means changing it in both places.
  const char* name;
  // A lambda without captures converts to this plain pointer. Each one appends a single value, and
  // the test looks at the first field only.
  void (*append)(bson_t*);
  int32_t i32;
  int64_t i64;
  uint32_t u32;
  uint64_t u64;
  double d;
  bool b;
};

TEST(BsonReader, ReadsNumbersAcrossStoredTypes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  // The 32-bit columns are the low bits of the 64-bit result. For example, 1e30 clamps to 2^63-1,
  // whose low 32 bits are all ones, giving -1 as int32 and 4294967295 as uint32. 1e19 lies above
  // the int64 limit of about 9.22e18 but below the uint64 limit of about 1.84e19, so UInt64
  // returns it exactly while Int64 clamps. -3.9 becomes -3, which is 2^32-3 = 4294967293 as
  // uint32.
  const NumberCase cases[] = {
      {"int32 7", [](bson_t* b) { BSON_APPEND_INT32(b, "v", 7); }, 7, 7, 7, 7, 7.0, true},
      {"int32 -1", [](bson_t* b) { BSON_APPEND_INT32(b, "v", -1); }, -1, -1, 4294967295u, kUMax,
       -1.0, true},
      {"int64 2^32+3 keeps the low bits",
       [](bson_t* b) { BSON_APPEND_INT64(b, "v", (1LL << 32) + 3); }, 3, (1LL << 32) + 3, 3,
       (1ULL << 32) + 3, 4294967299.0, true},
      {"int64 -2 as uint64 bits", [](bson_t* b) { BSON_APPEND_INT64(b, "v", -2); }, -2, -2,
       4294967294u, kUMax - 1, -2.0, true},
      {"double 3.9 truncates", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "v", 3.9); }, 3, 3, 3, 3, 3.9,
       true},
      {"double -3.9 truncates", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "v", -3.9); }, -3, -3,
       4294967293u, kUMax - 2, -3.9, true},
      {"double 1e30 saturates", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "v", 1e30); }, -1, kMax,
       4294967295u, kUMax, 1e30, true},
      {"double 1e19 fits uint64", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "v", 1e19); }, -1, kMax,
       4294967295u, 10000000000000000000ULL, 1e19, true},
      {"double NaN reads 0", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "v", std::nan("")); }, 0, 0, 0,
       0, std::nan(""), true},
      {"bool true", [](bson_t* b) { BSON_APPEND_BOOL(b, "v", true); }, 1, 1, 1, 1, 1.0, true},
      {"text is not a number", [](bson_t* b) { BSON_APPEND_UTF8(b, "v", "5"); }, 0, 0, 0, 0, 0.0,
       false},
      {"null", [](bson_t* b) { BSON_APPEND_NULL(b, "v"); }, 0, 0, 0, 0, 0.0, false},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    BsonDoc doc;
    c.append(doc.get());
    auto r = doc.Reader();
    auto it = r.begin();
    // Stops the case here when nothing was appended, because the lines below dereference the
    // iterator.
    ASSERT_FALSE(it == r.end());
    EXPECT_EQ(it->Int32(), c.i32);
    EXPECT_EQ(it->Int64(), c.i64);
    EXPECT_EQ(it->UInt32(), c.u32);
    EXPECT_EQ(it->UInt64(), c.u64);
    // NaN is unequal to itself, so an equality check would fail even when the reader returned the
    // right value.
    if (std::isnan(c.d)) {
      EXPECT_TRUE(std::isnan(it->Double()));
    } else {
      EXPECT_EQ(it->Double(), c.d);
    }
    EXPECT_EQ(it->Bool(), c.b);
    // Numbers, bools and null are not turned into text; they give an empty view.
    EXPECT_EQ(it->TextView(), c.name == std::string_view("text is not a number") ? "5" : "");
  }
}

// The values sit where a signed or narrow type would go wrong: 4000000000 is above the int32
// maximum of 2147483647, and the Uuid has its top bit set, so it is stored as a negative int64.
// Days runs downwards to show that list order is kept.
TEST(BsonRecords, NestedRoundTrip) {
  const Outer rec{4000000000u, 0x8000000000000001ULL, -7,
                  {1, "one"},  {{2, "two"}, {3, ""}}, {30, 20, 10}};
  const BsonDoc doc = db_mgr::ToBsonDoc(rec);
  EXPECT_EQ(db_mgr::FromBsonDoc<Outer>(doc.get()), rec) << doc.Json();

  const Outer empty{};
  const BsonDoc empty_doc = db_mgr::ToBsonDoc(empty);
  EXPECT_EQ(TypeOf(empty_doc.get(), "Many"), BSON_TYPE_ARRAY);  // an empty list, not null
  EXPECT_EQ(db_mgr::FromBsonDoc<Outer>(empty_doc.get()), empty);
}

TEST(BsonRecords, MissingUnknownAndMistypedFieldsReadAsZero) {
  // Written by hand: an unknown key, a null record, a list stored as a
  // number, a number stored as text, nested numbers written as int32/double.
  bson_t* b = BCON_NEW("Extra", BCON_UTF8("x"), "Id", BCON_UTF8("12"), "UD", BCON_DOUBLE(42.0),
                       "One", BCON_NULL, "Many", "[", "{", "N", BCON_DOUBLE(5.0), "Other",
                       BCON_INT32(1), "}", "{", "}", "]", "Days", BCON_INT32(3));
  // BCON_NEW allocates a document that somebody has to destroy; it is passed to Adopt and the raw
  // pointer is not used again.
  const BsonDoc doc = BsonDoc::Adopt(b);
  Outer out;
  out.Count = 99;  // reading resets every field
  out.Days = {1};
  FromBson(doc.Reader(), out);
  // Text "12" gives Id 0, the double 42.0 gives 42, and the null One is a zero record. Many keeps
  // both elements: the first takes N from 5.0 and skips Other, the second is all zeros. The number
  // stored under Days leaves the list empty.
  EXPECT_EQ(out, (Outer{0, 42, 0, {}, {{5, ""}, {}}, {}}));

  // A document from elsewhere: nothing readable gives the zero record.
  EXPECT_EQ(db_mgr::FromBsonDoc<Outer>(nullptr), Outer{});
  const BsonDoc none;
  EXPECT_EQ(db_mgr::FromBsonDoc<Outer>(none.get()), Outer{});
}

TEST(BsonReader, DamagedNestedLengthStopsInsteadOfOverreading) {
  const BsonDoc good = db_mgr::ToBsonDoc(Outer{1, 2, 3, {4, "four"}, {}, {}});
  std::vector<uint8_t> bytes(bson_get_data(good.get()),
                             bson_get_data(good.get()) + good.get()->len);
  // Find the nested document "One" and make its length run past the end.
  const char key[] = "One";
  // The key array is four bytes, three letters and the closing zero, just as BSON stores an
  // element name. The nested document starts right after it with its 32-bit length, which is why
  // sizeof key is added to the position.
  auto pos = std::search(bytes.begin(), bytes.end(), key, key + sizeof key);
  ASSERT_NE(pos, bytes.end());
  const size_t len_at = static_cast<size_t>(pos - bytes.begin()) + sizeof key;
  // Still positive as a signed 32-bit length, yet far larger than the buffer.
  const uint32_t huge = 0x7fffff00;
  std::memcpy(&bytes[len_at], &huge, sizeof huge);
  bson_t view;
  // The view borrows the vector's bytes, so the vector must outlive it. Only the outer length and
  // the final zero byte are checked here, which is why the damaged inner length gets through to
  // the reader.
  ASSERT_TRUE(bson_init_static(&view, bytes.data(), bytes.size()));
  const Outer out = db_mgr::FromBsonDoc<Outer>(&view);
  EXPECT_EQ(out.Id, 1u);  // fields before the damage are read
  EXPECT_EQ(out.One, Inner{});
}

// The strict read of each document: "" when it reads, else the text must
// name the key.
struct StrictCase {
  const char* name;
  // Allocated when the table is built and handed to a BsonDoc in the loop. The loop uses EXPECT
  // rather than ASSERT, so a failed case does not leave later documents without an owner.
  bson_t* doc;
  // The quotes are part of the searched text, so "One" in quotes does not match an error about
  // "One.N".
  const char* key;  // "" when the document reads
};

// The range cases sit one past the limit: 2^32 for the unsigned Id and 2^31 for the int32 N. Paths
// join nested keys with dots and count list elements from zero, so the second record of Many is
// reported as Many.1.S.
TEST(BsonStrict, RefusesWhatLenientReadingWouldZeroAndNamesTheKey) {
  const StrictCase cases[] = {
      {"int32 and integral double widen", BCON_NEW("Id", BCON_INT32(7), "Ct", BCON_DOUBLE(-3.0)), ""},
      {"null reads as zero", BCON_NEW("Id", BCON_NULL, "One", BCON_NULL, "Many", BCON_NULL), ""},
      {"bit pattern of an unsigned 64-bit id", BCON_NEW("UD", BCON_INT64(-1)), ""},
      {"text where a number is kept", BCON_NEW("Ct", BCON_UTF8("12")), "\"Ct\""},
      {"fractional double", BCON_NEW("Ct", BCON_DOUBLE(1.5)), "\"Ct\""},
      {"bool where a number is kept", BCON_NEW("Ct", BCON_BOOL(true)), "\"Ct\""},
      {"negative where unsigned 32 is kept", BCON_NEW("Id", BCON_INT64(-1)), "\"Id\""},
      {"past the unsigned 32 range", BCON_NEW("Id", BCON_INT64(int64_t{1} << 32)), "\"Id\""},
      {"past the int32 range", BCON_NEW("One", "{", "N", BCON_INT64(int64_t{1} << 31), "}"),
       "\"One.N\""},
      {"array where a document is kept", BCON_NEW("One", "[", BCON_INT32(1), "]"), "\"One\""},
      {"number where a list is kept", BCON_NEW("Days", BCON_INT32(3)), "\"Days\""},
      {"number inside a list of records",
       BCON_NEW("Many", "[", "{", "}", "{", "S", BCON_INT32(1), "}", "]"), "\"Many.1.S\""},
      {"document where a number of a list is kept",
       BCON_NEW("Days", "[", BCON_INT64(1), "{", "}", "]"), "\"Days.1\""},
  };
  for (const auto& c : cases) {
    const BsonDoc doc = BsonDoc::Adopt(c.doc);
    Outer out;
    const std::string err = db_mgr::FromBsonStrict(doc.Reader(), out);
    if (*c.key == 0) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.key), std::string::npos) << c.name << ": " << err;
      // A refused document leaves the zero record, even where an earlier element of a list was
      // readable.
      EXPECT_EQ(out, Outer{}) << c.name;
    }
  }
  // The table checks only that such values are accepted; here the results are checked too. An
  // int64 of -1 has all 64 bits set, so it reads as the largest uint64.
  const BsonDoc widened = BsonDoc::Adopt(BCON_NEW("Id", BCON_INT32(7), "Ct", BCON_DOUBLE(-3.0), "UD",
                                                  BCON_INT64(-1)));
  Outer out;
  ASSERT_EQ(db_mgr::FromBsonStrict(widened.Reader(), out), "");
  EXPECT_EQ(out.Id, 7u);
  EXPECT_EQ(out.Count, -3);
  EXPECT_EQ(out.Uuid, ~uint64_t{0});
}

TEST(BsonStrict, DamagedDataIsAnErrorNamingWhereItStopped) {
  const BsonDoc good = db_mgr::ToBsonDoc(Outer{1, 2, 3, {4, "four"}, {{5, "five"}}, {}});
  std::vector<uint8_t> bytes(bson_get_data(good.get()),
                             bson_get_data(good.get()) + good.get()->len);
  Outer out;
  {
    // The list's length runs past the end of the document.
    auto damaged = bytes;
    // Many is written directly after One, so One is the last key read whole and the one the error
    // has to mention.
    const char key[] = "Many";
    auto pos = std::search(damaged.begin(), damaged.end(), key, key + sizeof key);
    ASSERT_NE(pos, damaged.end());
    const uint32_t huge = 0x7fffff00;
    std::memcpy(&*(pos + sizeof key), &huge, sizeof huge);
    bson_t view;
    ASSERT_TRUE(bson_init_static(&view, damaged.data(), damaged.size()));
    const std::string err = db_mgr::FromBsonStrict(BsonReader(&view), out);
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_NE(err.find("One"), std::string::npos) << err;  // the last key read whole
  }
  {
    // A nested document cut short: its inner length shrinks below its fields.
    auto damaged = bytes;
    const char key[] = "One";
    auto pos = std::search(damaged.begin(), damaged.end(), key, key + sizeof key);
    ASSERT_NE(pos, damaged.end());
    uint32_t len = 0;
    std::memcpy(&len, &*(pos + sizeof key), sizeof len);
    // Shorten the inner document by moving its terminating zero forward.
    const auto inner = pos + sizeof key;
    // Twelve bytes hold the 4-byte length, the type byte, the two-byte name "N", its 4-byte int32
    // and the closing zero. The zero goes to offset 11, over the type byte of S. The outer
    // document then resumes at offset 12, in the middle of S, and takes the letter as a type byte,
    // which strict reading must refuse.
    const uint32_t cut = 12;
    *(inner + static_cast<long>(cut) - 1) = 0;
    std::memcpy(&*inner, &cut, sizeof cut);
    bson_t view;
    ASSERT_TRUE(bson_init_static(&view, damaged.data(), damaged.size()));
    const std::string err = db_mgr::FromBsonStrict(BsonReader(&view), out);
    EXPECT_NE(err, "");
  }
  // The same bytes undamaged read.
  bson_t view;
  ASSERT_TRUE(bson_init_static(&view, bytes.data(), bytes.size()));
  EXPECT_EQ(db_mgr::FromBsonStrict(BsonReader(&view), out), "");
}

// Covers move construction, move assignment and copying. Replacing c after the copy shows that d
// holds its own data and does not point into c.
TEST(BsonDoc, MovesOwnershipAndCopies) {
  BsonDoc a;
  a.Writer().Put("k", int32_t{1});
  BsonDoc b = std::move(a);
  EXPECT_FALSE(b.empty());
  BsonDoc c;
  c = std::move(b);
  EXPECT_EQ(c.Json(), R"({ "k" : 1 })");
  BsonDoc d = BsonDoc::Copy(c.get());
  c = BsonDoc();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(d.Json(), R"({ "k" : 1 })");
}

}  // namespace
}  // namespace db_mgr_test
