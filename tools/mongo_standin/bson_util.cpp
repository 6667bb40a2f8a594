/*
 * Wraps raw BSON in bson_value_t views and gives them one sort order, matching byte keys,
 * dotted-path lookup and JSON text. Nearly everything passes through IterInit and IterValue, which
 * walk the bytes in place, so the views returned by Get, Elements, Resolve and Expand point into
 * the source document and die with it. Compare and AppendKey both start from TypeRank and then
 * branch on the rank number, so a change to a rank has to be made in all three. CommandError
 * carries failures, with a numeric code that is turned into a name on demand.
 */
#include "tools/mongo_standin/bson_util.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace mongo_standin {

// The view borrows the bytes and copies nothing, so never build one from a temporary that ends
// before the view is used. The const_cast only satisfies the libbson field type; the helpers here
// read through it and do not write.
bson_value_t DocValue(std::string_view bytes) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOCUMENT;
  v.value.v_doc.data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
  v.value.v_doc.data_len = static_cast<uint32_t>(bytes.size());
  return v;
}

bson_value_t NullValue() {
  bson_value_t v{};
  v.value_type = BSON_TYPE_NULL;
  return v;
}

bson_value_t Int32Value(int32_t i) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_INT32;
  v.value.v_int32 = i;
  return v;
}

bson_value_t Int64Value(int64_t i) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_INT64;
  v.value.v_int64 = i;
  return v;
}

bson_value_t DoubleValue(double d) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOUBLE;
  v.value.v_double = d;
  return v;
}

bson_value_t BoolValue(bool b) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_BOOL;
  v.value.v_bool = b;
  return v;
}

// Borrows the characters like DocValue does. The length travels separately, so the text need not
// end in a NUL.
bson_value_t StringValue(std::string_view s) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_UTF8;
  v.value.v_utf8.str = const_cast<char*>(s.data());
  v.value.v_utf8.len = static_cast<uint32_t>(s.size());
  return v;
}

// bson_init_static borrows the bytes and refuses them when their length prefix does not agree with
// the given size. On that refusal, or for a value that is no document or array, the view becomes
// an empty document, so get() returns a usable bson_t either way.
BsonView::BsonView(const bson_value_t& doc) {
  if (!IsDocLike(doc) || !bson_init_static(&b_, doc.value.v_doc.data, doc.value.v_doc.data_len))
    bson_init(&b_);
}

BsonView::BsonView(std::string_view bytes) {
  if (!bson_init_static(&b_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
    bson_init(&b_);
}

bool IsDocLike(const bson_value_t& v) {
  return v.value_type == BSON_TYPE_DOCUMENT || v.value_type == BSON_TYPE_ARRAY;
}

bool IsNumber(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return true;
    default:
      return false;
  }
}

bool IsNullish(const bson_value_t& v) {
  return v.value_type == BSON_TYPE_NULL || v.value_type == BSON_TYPE_UNDEFINED ||
         v.value_type == BSON_TYPE_EOD;
}

// NaN counts as true, since it differs from 0. Strings, documents and arrays are true even when
// empty, because only the nullish types fail the last test.
bool Truthy(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_BOOL:
      return v.value.v_bool;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return AsDouble(v) != 0;
    default:
      return !IsNullish(v);
  }
}

namespace {

// Goes through the decimal text form, since the 128-bit value has no native type here; digits
// beyond long double precision are rounded away.
long double DecimalToLongDouble(const bson_decimal128_t& d) {
  char buf[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&d, buf);
  return std::strtold(buf, nullptr);
}

long double AsLongDouble(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      return v.value.v_int32;
    case BSON_TYPE_INT64:
      return static_cast<long double>(v.value.v_int64);
    case BSON_TYPE_DOUBLE:
      return v.value.v_double;
    case BSON_TYPE_DECIMAL128:
      return DecimalToLongDouble(v.value.v_decimal128);
    default:
      return 0;
  }
}

// Returns -1, 0 or 1 using only <, so it also works for unsigned lengths and bools, where a
// subtraction could wrap.
template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Two integers are compared as int64 without any conversion; a mixed pair such as int 1 and double
// 1.5 goes through long double. The dereferences of AsInt64 hold because it has a value for both
// integer types.
int CompareNumbers(const bson_value_t& a, const bson_value_t& b) {
  const bool ai = a.value_type == BSON_TYPE_INT32 || a.value_type == BSON_TYPE_INT64;
  const bool bi = b.value_type == BSON_TYPE_INT32 || b.value_type == BSON_TYPE_INT64;
  if (ai && bi) return Sign(*AsInt64(a), *AsInt64(b));
  // long double holds every int64 and every double exactly on x86-64.
  const long double x = AsLongDouble(a);
  const long double y = AsLongDouble(b);
  const bool xn = std::isnan(x), yn = std::isnan(y);
  // Two NaNs are equal to each other. Without this branch Sign would call NaN equal to every
  // number, as each < on it is false, and sorting would lose a consistent order.
  if (xn || yn) return xn && yn ? 0 : (xn ? -1 : 1);  // NaN sorts below every number
  return Sign(x, y);
}

// Bytes decide first and length only breaks a tie, so "ab" sorts before "abc" but "b" sorts after
// "abc".
int CompareBytes(const void* a, size_t alen, const void* b, size_t blen) {
  const int r = std::memcmp(a, b, std::min(alen, blen));
  if (r != 0) return r < 0 ? -1 : 1;
  return Sign(alen, blen);
}

// Walks both values in step and returns at the first difference: type rank, then field name, then
// value. {a: 5} is below {a: "x"} because rank 3 is below rank 4. When one side ends first it is
// the smaller, so {a: 1} is below {a: 1, b: 0}.
int CompareDocs(const bson_value_t& a, const bson_value_t& b) {
  bson_iter_t ia, ib;
  const bool oka = IterInit(ia, a), okb = IterInit(ib, b);
  if (!oka || !okb) return Sign(oka, okb);
  for (;;) {
    const bool na = bson_iter_next(&ia), nb = bson_iter_next(&ib);
    if (!na || !nb) return Sign(na, nb);
    const bson_value_t va = IterValue(ia), vb = IterValue(ib);
    if (int r = Sign(TypeRank(va.value_type), TypeRank(vb.value_type))) return r;
    // Array keys are only positions, so names are compared for documents alone.
    if (a.value_type == BSON_TYPE_DOCUMENT) {
      if (int r = std::strcmp(bson_iter_key(&ia), bson_iter_key(&ib))) return r < 0 ? -1 : 1;
    }
    if (int r = Compare(va, vb)) return r;
  }
}

}  // namespace

double AsDouble(const bson_value_t& v) { return static_cast<double>(AsLongDouble(v)); }

std::optional<int64_t> AsInt64(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      return v.value.v_int32;
    case BSON_TYPE_INT64:
      return v.value.v_int64;
    case BSON_TYPE_DOUBLE: {
      const double d = v.value.v_double;
      // The range is half open because 2^63 fits a double but not an int64; casting it would be
      // undefined. So 3.0 gives 3, while 3.5, NaN and infinity give no value.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0)
        return static_cast<int64_t>(d);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::string_view AsString(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_UTF8) return {};
  return {v.value.v_utf8.str, v.value.v_utf8.len};
}

bool IterInit(bson_iter_t& it, const bson_value_t& doc) {
  if (!IsDocLike(doc)) return false;
  return bson_iter_init_from_data(&it, doc.value.v_doc.data, doc.value.v_doc.data_len);
}

bool IterInit(bson_iter_t& it, std::string_view bytes) {
  return bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  bytes.size());
}

// The iterator must stand on an element, after a successful next or find. bson_iter_value fills a
// field of the iterator and returns its address, hence the const_cast; the struct is copied out
// here, but its string and document pointers still refer to the source bytes.
bson_value_t IterValue(const bson_iter_t& it) { return *bson_iter_value(const_cast<bson_iter_t*>(&it)); }

std::string_view IterKey(const bson_iter_t& it) {
  return {bson_iter_key(&it), bson_iter_key_len(&it)};
}

// Looks at the top level only and takes the key literally, so "a.b" means a field with a dot in
// its name. Resolve is the one that follows paths.
std::optional<bson_value_t> Get(const bson_value_t& doc, std::string_view key) {
  bson_iter_t it;
  if (!IterInit(it, doc)) return std::nullopt;
  if (!bson_iter_find_w_len(&it, key.data(), static_cast<int>(key.size()))) return std::nullopt;
  return IterValue(it);
}

std::vector<bson_value_t> Elements(const bson_value_t& doc) {
  std::vector<bson_value_t> out;
  bson_iter_t it;
  if (!IterInit(it, doc)) return out;
  while (bson_iter_next(&it)) out.push_back(IterValue(it));
  return out;
}

// All four number types share rank 3, and symbols share rank 4 with strings, so those are compared
// by content across types. End-of-data ranks as null, which lets a missing value sort with null.
int TypeRank(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_MINKEY:
      return 1;
    case BSON_TYPE_EOD:
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return 2;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return 3;
    case BSON_TYPE_SYMBOL:
    case BSON_TYPE_UTF8:
      return 4;
    case BSON_TYPE_DOCUMENT:
      return 5;
    case BSON_TYPE_ARRAY:
      return 6;
    case BSON_TYPE_BINARY:
      return 7;
    case BSON_TYPE_OID:
      return 8;
    case BSON_TYPE_BOOL:
      return 9;
    case BSON_TYPE_DATE_TIME:
      return 10;
    case BSON_TYPE_TIMESTAMP:
      return 11;
    case BSON_TYPE_REGEX:
      return 12;
    case BSON_TYPE_DBPOINTER:
      return 13;
    case BSON_TYPE_CODE:
      return 14;
    case BSON_TYPE_CODEWSCOPE:
      return 15;
    case BSON_TYPE_MAXKEY:
      return 100;
  }
  // A type value outside the enum sorts above the ranks listed up to 15 and below MaxKey.
  return 50;
}

int Compare(const bson_value_t& a, const bson_value_t& b) {
  if (int r = Sign(TypeRank(a.value_type), TypeRank(b.value_type))) return r;
  switch (TypeRank(a.value_type)) {
    case 3:
      return CompareNumbers(a, b);
    case 4: {
      auto str = [](const bson_value_t& v) -> std::string_view {
        if (v.value_type == BSON_TYPE_SYMBOL) return {v.value.v_symbol.symbol, v.value.v_symbol.len};
        return {v.value.v_utf8.str, v.value.v_utf8.len};
      };
      const auto x = str(a), y = str(b);
      return CompareBytes(x.data(), x.size(), y.data(), y.size());
    }
    case 5:
    case 6:
      return CompareDocs(a, b);
    case 7: {
      const auto& x = a.value.v_binary;
      const auto& y = b.value.v_binary;
      // Length comes before subtype and content, so two bytes of 0xFF sort below three bytes of
      // zero.
      if (int r = Sign(x.data_len, y.data_len)) return r;
      if (int r = Sign(static_cast<int>(x.subtype), static_cast<int>(y.subtype))) return r;
      return CompareBytes(x.data, x.data_len, y.data, y.data_len);
    }
    case 8:
      return CompareBytes(a.value.v_oid.bytes, 12, b.value.v_oid.bytes, 12);
    case 9:
      return Sign(a.value.v_bool, b.value.v_bool);
    case 10:
      return Sign(a.value.v_datetime, b.value.v_datetime);
    case 11: {
      const auto& x = a.value.v_timestamp;
      const auto& y = b.value.v_timestamp;
      if (int r = Sign(x.timestamp, y.timestamp)) return r;
      return Sign(x.increment, y.increment);
    }
    case 12: {
      if (int r = std::strcmp(a.value.v_regex.regex, b.value.v_regex.regex)) return r < 0 ? -1 : 1;
      // Absent regex options count as an empty string, since strcmp must not be given null.
      const char* fa = a.value.v_regex.options ? a.value.v_regex.options : "";
      const char* fb = b.value.v_regex.options ? b.value.v_regex.options : "";
      const int r = std::strcmp(fa, fb);
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    case 14:
      return CompareBytes(a.value.v_code.code, a.value.v_code.code_len, b.value.v_code.code,
                          b.value.v_code.code_len);
    // Null and undefined, MinKey and MaxKey end here: the same rank alone makes them equal.
    default:
      return 0;
  }
}

namespace {

template <typename T>
void AppendRaw(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof(v));
}

// The length in front keeps neighbouring strings apart, so content that happens to look like a
// rank byte or an end mark cannot be taken for one.
void AppendLengthPrefixed(std::string& out, const void* data, size_t len) {
  AppendRaw(out, static_cast<uint32_t>(len));
  out.append(static_cast<const char*>(data), len);
}

}  // namespace

// Writes the rank byte and then the content, recursing into documents and arrays. Numbers and
// lengths go in with the machine's own byte order, so the keys serve equality and hashing within a
// process; their byte order says nothing about sort order.
void AppendKey(std::string& out, const bson_value_t& v) {
  const int rank = TypeRank(v.value_type);
  out.push_back(static_cast<char>(rank));
  switch (rank) {
    case 3: {
      // Integral doubles are written as int64, so 1 and 1.0 both give rank 3, 'i' and the same
      // eight bytes, and -0.0 meets 0. A value like 1.5 is written as 'd' with its double, and
      // every NaN becomes the single mark 'n'.
      if (auto i = AsInt64(v)) {
        out.push_back('i');
        AppendRaw(out, *i);
      } else {
        const double d = AsDouble(v);
        out.push_back(std::isnan(d) ? 'n' : 'd');
        if (!std::isnan(d)) AppendRaw(out, d);
      }
      break;
    }
    case 4:
      if (v.value_type == BSON_TYPE_SYMBOL)
        AppendLengthPrefixed(out, v.value.v_symbol.symbol, v.value.v_symbol.len);
      else
        AppendLengthPrefixed(out, v.value.v_utf8.str, v.value.v_utf8.len);
      break;
    case 5:
    case 6: {
      bson_iter_t it;
      if (IterInit(it, v)) {
        while (bson_iter_next(&it)) {
          // A 1 byte opens each element and a 0 byte closes the container, so [[1], 2] and [[1,
          // 2]] get different keys. Field names go in for documents only.
          out.push_back('\x01');
          if (rank == 5) AppendLengthPrefixed(out, bson_iter_key(&it), bson_iter_key_len(&it));
          AppendKey(out, IterValue(it));
        }
      }
      out.push_back('\0');
      break;
    }
    case 7:
      out.push_back(static_cast<char>(v.value.v_binary.subtype));
      AppendLengthPrefixed(out, v.value.v_binary.data, v.value.v_binary.data_len);
      break;
    case 8:
      out.append(reinterpret_cast<const char*>(v.value.v_oid.bytes), 12);
      break;
    case 9:
      out.push_back(v.value.v_bool ? '\x01' : '\0');
      break;
    case 10:
      AppendRaw(out, v.value.v_datetime);
      break;
    case 11:
      AppendRaw(out, v.value.v_timestamp.timestamp);
      AppendRaw(out, v.value.v_timestamp.increment);
      break;
    case 12: {
      const char* opts = v.value.v_regex.options ? v.value.v_regex.options : "";
      AppendLengthPrefixed(out, v.value.v_regex.regex, std::strlen(v.value.v_regex.regex));
      AppendLengthPrefixed(out, opts, std::strlen(opts));
      break;
    }
    case 14:
      AppendLengthPrefixed(out, v.value.v_code.code, v.value.v_code.code_len);
      break;
    default:
      break;
  }
}

// Gives at least one part, so callers may read parts[0]: "a.b" gives "a" and "b", "" gives one
// empty part, and "a." gives "a" and an empty part. The parts are views into the path.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// At most nine digits, so any accepted part also fits an int32.
bool IsArrayIndex(std::string_view part) {
  if (part.empty() || part.size() > 9) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// Looks up parts[i] in the container and recurses with i + 1 until the last part, whose value
// becomes a leaf. For {a: [{b: 1}, {b: 2}, 3]} and "a.b" the leaves are 1 and 2, and missing is
// set because 3 has no fields. A path can thus yield leaves and be missing at once.
void Walk(const bson_value_t& container, const std::vector<std::string_view>& parts, size_t i,
          PathValues& out) {
  auto v = Get(container, parts[i]);
  if (!v) {
    out.missing = true;
    return;
  }
  if (i + 1 == parts.size()) {
    out.leaves.push_back(*v);
    return;
  }
  if (v->value_type == BSON_TYPE_DOCUMENT) {
    Walk(*v, parts, i + 1, out);
  } else if (v->value_type == BSON_TYPE_ARRAY) {
    // BSON arrays store their positions as keys "0", "1" and so on, so Get in the next call finds
    // the element by name. A numeric part is tried only as an index, not as a field name inside
    // the elements.
    if (IsArrayIndex(parts[i + 1])) {
      Walk(*v, parts, i + 1, out);
      return;
    }
    bool any = false;
    for (const auto& e : Elements(*v)) {
      any = true;
      if (e.value_type == BSON_TYPE_DOCUMENT)
        Walk(e, parts, i + 1, out);
      else
        out.missing = true;
    }
    // An empty array leads to no leaf, so it has to be reported as missing.
    if (!any) out.missing = true;
  } else {
    out.missing = true;
  }
}

}  // namespace

PathValues Resolve(const bson_value_t& doc, std::string_view path) {
  PathValues out;
  Walk(doc, SplitPath(path), 0, out);
  return out;
}

// Opens one level only: a leaf [1, [2]] gives 1 and [2], with the whole array in front of them
// when keep_arrays is set.
std::vector<bson_value_t> Expand(const PathValues& pv, bool keep_arrays) {
  std::vector<bson_value_t> out;
  for (const auto& v : pv.leaves) {
    if (v.value_type == BSON_TYPE_ARRAY) {
      if (keep_arrays) out.push_back(v);
      for (const auto& e : Elements(v)) out.push_back(e);
    } else {
      out.push_back(v);
    }
  }
  return out;
}

// libbson prints whole documents only, so a lone value is first wrapped in a document under "v"
// and the wrapper is cut off the text afterwards.
std::string ToJson(const bson_value_t& v) {
  if (v.value_type == BSON_TYPE_DOCUMENT || v.value_type == BSON_TYPE_ARRAY) {
    BsonView view(v);
    char* s = v.value_type == BSON_TYPE_ARRAY ? bson_array_as_json(view.get(), nullptr)
                                              : bson_as_relaxed_extended_json(view.get(), nullptr);
    std::string out = s ? s : "";
    bson_free(s);
    return out;
  }
  auto b = NewBson();
  AppendValue(b.get(), "v", v);
  char* s = bson_as_relaxed_extended_json(b.get(), nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  // {"v" : X } -> X
  const auto colon = out.find(':');
  // For { "v" : 5 } the colon is at 6 and the size is 11, so one character is taken from position
  // 8, giving 5. The first colon is the wrapper's own, so colons inside the value do no harm.
  if (colon != std::string::npos && out.size() > colon + 3) out = out.substr(colon + 2, out.size() - colon - 4);
  return out;
}

void AppendValue(bson_t* out, std::string_view key, const bson_value_t& v) {
  bson_append_value(out, key.data(), static_cast<int>(key.size()), &v);
}

CommandError::CommandError(int code, std::string msg) : std::runtime_error(std::move(msg)), code_(code) {}

std::string CommandError::code_name() const {
  switch (code_) {
    case code::kInternalError:
      return "InternalError";
    case code::kBadValue:
      return "BadValue";
    case code::kFailedToParse:
      return "FailedToParse";
    case code::kTypeMismatch:
      return "TypeMismatch";
    case code::kNamespaceNotFound:
      return "NamespaceNotFound";
    case code::kIndexNotFound:
      return "IndexNotFound";
    case code::kPathNotViable:
      return "PathNotViable";
    case code::kCursorNotFound:
      return "CursorNotFound";
    case code::kNamespaceExists:
      return "NamespaceExists";
    case code::kCommandNotFound:
      return "CommandNotFound";
    case code::kImmutableField:
      return "ImmutableField";
    case code::kCannotCreateIndex:
      return "CannotCreateIndex";
    case code::kInvalidOptions:
      return "InvalidOptions";
    case code::kInvalidNamespace:
      return "InvalidNamespace";
    case code::kIndexOptionsConflict:
      return "IndexOptionsConflict";
    case code::kIndexKeySpecsConflict:
      return "IndexKeySpecsConflict";
    case code::kUnsupportedOpQueryCommand:
      return "UnsupportedOpQueryCommand";
    case code::kDuplicateKey:
      return "DuplicateKey";
    // Codes without a name of their own are named by number, so 40324 becomes "Location40324".
    default:
      return "Location" + std::to_string(code_);
  }
}

}  // namespace mongo_standin
