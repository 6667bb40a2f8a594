// BSON helpers of the stand-in: owned documents, value views, the BSON
// comparison order, canonical keys and dotted-path lookup.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mongo_standin {

struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
inline BsonPtr NewBson() { return BsonPtr(bson_new()); }

// A document kept as its raw bytes.
using DocBytes = std::string;

inline DocBytes ToBytes(const bson_t* b) {
  return DocBytes(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

// A value view over a document's bytes (the bytes must outlive it).
bson_value_t DocValue(std::string_view bytes);
bson_value_t NullValue();
bson_value_t Int32Value(int32_t v);
bson_value_t Int64Value(int64_t v);
bson_value_t DoubleValue(double v);
bson_value_t BoolValue(bool v);
bson_value_t StringValue(std::string_view s);

// bson_t view over the data of a document or array value.
class BsonView {
 public:
  explicit BsonView(const bson_value_t& doc);
  explicit BsonView(std::string_view bytes);
  const bson_t* get() const { return &b_; }

 private:
  bson_t b_;
};

bool IsDocLike(const bson_value_t& v);  // document or array
bool IsNumber(const bson_value_t& v);
bool IsNullish(const bson_value_t& v);  // null or undefined
bool Truthy(const bson_value_t& v);     // bools, non-zero numbers; anything else not null
double AsDouble(const bson_value_t& v);
std::optional<int64_t> AsInt64(const bson_value_t& v);  // integral numbers only
std::string_view AsString(const bson_value_t& v);       // empty for non-strings

// Iterates the elements of a document or array value.
bool IterInit(bson_iter_t& it, const bson_value_t& doc);
bool IterInit(bson_iter_t& it, std::string_view bytes);
bson_value_t IterValue(const bson_iter_t& it);
std::string_view IterKey(const bson_iter_t& it);
std::optional<bson_value_t> Get(const bson_value_t& doc, std::string_view key);
std::vector<bson_value_t> Elements(const bson_value_t& doc_or_array);

// Canonical type rank of the BSON sort order.
int TypeRank(bson_type_t t);
// Full BSON comparison: type rank first, numbers by value, documents field by field.
int Compare(const bson_value_t& a, const bson_value_t& b);
inline bool Equal(const bson_value_t& a, const bson_value_t& b) { return Compare(a, b) == 0; }

// Appends a byte key equal for values that compare equal (1 == 1.0 == 1L).
void AppendKey(std::string& out, const bson_value_t& v);

// Values reached by a dotted path: arrays on the way are entered element by
// element, a numeric part indexes an array. Leaves are not expanded.
struct PathValues {
  std::vector<bson_value_t> leaves;
  bool missing = false;  // some branch of the path ended without a value
};
PathValues Resolve(const bson_value_t& doc, std::string_view path);
// Leaves with arrays replaced by their elements (the array itself kept when keep_arrays).
std::vector<bson_value_t> Expand(const PathValues& pv, bool keep_arrays);

std::vector<std::string_view> SplitPath(std::string_view path);
bool IsArrayIndex(std::string_view part);

// Relaxed extended JSON of a document, or of one value, for error texts.
std::string ToJson(const bson_value_t& v);

void AppendValue(bson_t* out, std::string_view key, const bson_value_t& v);

// A command failure answered as {ok: 0, code, codeName, errmsg}.
class CommandError : public std::runtime_error {
 public:
  CommandError(int code, std::string msg);
  int code() const { return code_; }
  std::string code_name() const;
  // Extra fields of a duplicate-key failure.
  std::string key_pattern, key_value;

 private:
  int code_;
};

namespace code {
inline constexpr int kInternalError = 1;
inline constexpr int kBadValue = 2;
inline constexpr int kFailedToParse = 9;
inline constexpr int kTypeMismatch = 14;
inline constexpr int kNamespaceNotFound = 26;
inline constexpr int kIndexNotFound = 27;
inline constexpr int kPathNotViable = 28;
inline constexpr int kCursorNotFound = 43;
inline constexpr int kNamespaceExists = 48;
inline constexpr int kCommandNotFound = 59;
inline constexpr int kImmutableField = 66;
inline constexpr int kCannotCreateIndex = 67;
inline constexpr int kInvalidOptions = 72;
inline constexpr int kInvalidNamespace = 73;
inline constexpr int kIndexOptionsConflict = 85;
inline constexpr int kIndexKeySpecsConflict = 86;
inline constexpr int kUnsupportedOpQueryCommand = 352;
inline constexpr int kUnrecognizedStage = 40324;
inline constexpr int kDuplicateKey = 11000;
}  // namespace code

}  // namespace mongo_standin
