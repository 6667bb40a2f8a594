/*
 * Updates, projects and sorts BSON documents held as byte strings. An update opens the old
 * document as a tree, runs its operators on that tree in order, writes it out as new bytes and
 * then checks that _id survived; an upsert builds its starting document from the filter and sends
 * it down the same path. Projection turns its paths into a tree and walks it alongside the
 * document, while sorting extracts its keys before it orders anything. Values are mostly views, so
 * the source bytes must outlive the work done on them. Rejected input throws CommandError, and the
 * source documents stay as they were.
 */
#include "tools/mongo_standin/document.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <numeric>

#include "tools/mongo_standin/matcher.h"

namespace mongo_standin {
namespace {

// A document being rewritten. Untouched values stay views into the old
// document or the update; only containers on a written path are expanded.
struct Node {
  // kValue covers scalars and also containers not yet opened, so a document or array may sit under
  // it until ExpandInPlace runs.
  enum class Kind { kValue, kDoc, kArray };
  Kind kind = Kind::kValue;
  // Written out only while the kind is kValue. After expansion the kids hold the content and this
  // keeps just the old bytes and type.
  bson_value_t value{};
  // A vector keeps field order, which BSON preserves. For arrays the names carry no meaning and
  // may be empty, since position gives the index.
  std::vector<std::pair<std::string, Node>> kids;

  static Node Of(const bson_value_t& v) {
    Node n;
    n.value = v;
    return n;
  }
  static Node EmptyDoc() {
    Node n;
    n.kind = Kind::kDoc;
    return n;
  }
  static Node Null() { return Of(NullValue()); }

  // Opens one level only; the new kids are themselves unopened views. Calling it again, or on a
  // scalar, does nothing, so callers need not check first.
  void ExpandInPlace() {
    if (kind != Kind::kValue || !IsDocLike(value)) return;
    kind = value.value_type == BSON_TYPE_DOCUMENT ? Kind::kDoc : Kind::kArray;
    bson_iter_t it;
    if (IterInit(it, value))
      while (bson_iter_next(&it)) kids.emplace_back(std::string(IterKey(it)), Of(IterValue(it)));
  }
  bool IsArray() const {
    return kind == Kind::kArray || (kind == Kind::kValue && value.value_type == BSON_TYPE_ARRAY);
  }
};

// Writes a node under the given key and recurses through opened containers. A kValue node is
// appended as it stands, so a subtree that no update path entered is not rebuilt.
void AppendNode(bson_t* out, std::string_view key, const Node& n) {
  const int len = static_cast<int>(key.size());
  switch (n.kind) {
    case Node::Kind::kValue:
      AppendValue(out, key, n.value);
      break;
    case Node::Kind::kDoc: {
      bson_t child;
      bson_append_document_begin(out, key.data(), len, &child);
      for (const auto& [k, v] : n.kids) AppendNode(&child, k, v);
      bson_append_document_end(out, &child);
      break;
    }
    case Node::Kind::kArray: {
      bson_t child;
      bson_append_array_begin(out, key.data(), len, &child);
      // Elements are numbered afresh from their position, which closes the gaps left by $pull and
      // gives pushed elements, stored without a name, their keys.
      for (size_t i = 0; i < n.kids.size(); ++i) AppendNode(&child, std::to_string(i), n.kids[i].second);
      bson_append_array_end(out, &child);
      break;
    }
  }
}

// Reads only the root's kids, so the root must have been expanded; an unopened one would come out
// as an empty document.
DocBytes Serialize(const Node& root) {
  auto b = NewBson();
  for (const auto& [k, v] : root.kids) AppendNode(b.get(), k, v);
  return ToBytes(b.get());
}

const char* TypeName(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "object";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BOOL: return "bool";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_INT32: return "int";
    case BSON_TYPE_INT64: return "long";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_OID: return "objectId";
    default: return "other";
  }
}

// Edits the caller's tree in place and may throw halfway. The tree is then discarded by
// ApplyUpdate, so a half-applied update never becomes a document.
class Updater {
 public:
  Updater(Node& root, bool inserting) : root_(root), inserting_(inserting) {}

  // Operators run in the order written, and each field sees the changes made before it. An
  // operator with an empty document does nothing.
  void Apply(const bson_value_t& update) {
    bson_iter_t it;
    IterInit(it, update);
    while (bson_iter_next(&it)) {
      const std::string op(IterKey(it));
      const bson_value_t fields = IterValue(it);
      if (fields.value_type != BSON_TYPE_DOCUMENT)
        throw CommandError(code::kFailedToParse, "Modifiers operate on fields but we found type " +
                                                     std::string(TypeName(fields)) + " instead.");
      bson_iter_t f;
      IterInit(f, fields);
      while (bson_iter_next(&f)) ApplyOne(op, IterKey(f), IterValue(f));
    }
  }

 private:
  // New nodes keep views into the operand, so the update's bytes must stay alive until the tree
  // has been serialised.
  void ApplyOne(const std::string& op, std::string_view path, const bson_value_t& operand) {
    if (op == "$set") {
      Set(path, Node::Of(operand));
    } else if (op == "$setOnInsert") {
      // On an ordinary update the field is skipped before its path is looked at, so $setOnInsert
      // can neither change anything nor fail there.
      if (inserting_) Set(path, Node::Of(operand));
    } else if (op == "$unset") {
      Unset(path);
    } else if (op == "$inc") {
      Inc(path, operand);
    } else if (op == "$push" || op == "$addToSet") {
      Push(path, operand, op == "$addToSet");
    } else if (op == "$pull") {
      Pull(path, operand);
    } else {
      throw CommandError(code::kFailedToParse,
                         "Unknown modifier: " + op +
                             ". Expected a valid update modifier or pipeline-style update "
                             "specified as an array");
    }
  }

  // Looks up one path part, opening the parent on the way. The result is null for a scalar parent,
  // an absent field, an index past the end or a non-index name on an array. The pointer goes into
  // the parent's vector, so adding a kid to that parent can invalidate it.
  static Node* Child(Node& parent, std::string_view name) {
    parent.ExpandInPlace();
    if (parent.kind == Node::Kind::kArray) {
      if (!IsArrayIndex(name)) return nullptr;
      const size_t i = std::stoul(std::string(name));
      return i < parent.kids.size() ? &parent.kids[i].second : nullptr;
    }
    if (parent.kind == Node::Kind::kDoc)
      for (auto& [k, v] : parent.kids)
        if (k == name) return &v;
    return nullptr;
  }

  // Called after Child has returned null, so the parent is already opened and the name is known to
  // be absent.
  Node& CreateChild(Node& parent, std::string_view name, std::string_view path) {
    if (parent.kind == Node::Kind::kArray) {
      if (!IsArrayIndex(name))
        throw CommandError(code::kPathNotViable, "Cannot create field '" + std::string(name) +
                                                     "' in element {" + std::string(path) + "}");
      // Fills the gap with nulls up to the index. Setting tags.2 on ["a"] adds slots 1 and 2, and
      // the caller then overwrites slot 2, giving ["a", null, "z"].
      const size_t i = std::stoul(std::string(name));
      while (parent.kids.size() <= i) parent.kids.emplace_back(std::string(), Node::Null());
      return parent.kids[i].second;
    }
    // Reached when the path still has parts to go below a scalar, as with n.x.y where n is 1.
    if (parent.kind != Node::Kind::kDoc)
      throw CommandError(code::kPathNotViable, "Cannot create field '" + std::string(name) +
                                                   "' in element of type " +
                                                   TypeName(parent.value) + " on path " +
                                                   std::string(path));
    // The new field starts as an empty document so that the rest of the path can be built inside
    // it; p.q creates p this way. When it is the last part, Set replaces it.
    parent.kids.emplace_back(std::string(name), Node::EmptyDoc());
    return parent.kids.back().second;
  }

  // The container holding the path's last part; nullptr when it does not
  // exist and create is false.
  Node* Parent(const std::vector<std::string_view>& parts, bool create, std::string_view path) {
    Node* cur = &root_;
    // Stops before the last part, so a path of one part returns the root itself.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      Node* next = Child(*cur, parts[i]);
      if (!next) {
        if (!create) return nullptr;
        next = &CreateChild(*cur, parts[i], path);
      }
      cur = next;
    }
    // The loop opens a node only when it looks inside it, so the final one may still be closed.
    // Unset reads the kind directly and relies on this.
    cur->ExpandInPlace();
    // Still a plain value after expansion means a scalar. {"$set": {"n.x": 1}} with n = 1 ends
    // here and fails, whereas $unset on the same path just finds nothing.
    if (cur->kind == Node::Kind::kValue) {
      if (!create) return nullptr;
      throw CommandError(code::kPathNotViable, "Cannot create field '" + std::string(parts.back()) +
                                                   "' in element of type " + TypeName(cur->value) +
                                                   " on path " + std::string(path));
    }
    return cur;
  }

  // Creates nothing. It may open containers along the path, but that does not alter what is
  // serialised. Null covers both a missing container and a missing last part.
  Node* Find(std::string_view path) {
    const auto parts = SplitPath(path);
    Node* parent = Parent(parts, false, path);
    return parent ? Child(*parent, parts.back()) : nullptr;
  }

  // An existing field is overwritten in its slot and keeps its place in the document; a new one
  // goes to the end. Missing containers on the way are created.
  void Set(std::string_view path, Node value) {
    const auto parts = SplitPath(path);
    Node* parent = Parent(parts, true, path);
    Node* slot = Child(*parent, parts.back());
    if (!slot) slot = &CreateChild(*parent, parts.back(), path);
    *slot = std::move(value);
  }

  // A path that leads nowhere is left alone and not treated as an error, which gives the unchanged
  // document and a modified count of 0.
  void Unset(std::string_view path) {
    const auto parts = SplitPath(path);
    Node* parent = Parent(parts, false, path);
    if (!parent) return;
    if (parent->kind == Node::Kind::kDoc) {
      std::erase_if(parent->kids, [&](const auto& kv) { return kv.first == parts.back(); });
    } else if (Node* slot = Child(*parent, parts.back())) {
      *slot = Node::Null();  // array slots are nulled, not removed
    }
  }

  // Chooses the result type. A double on either side makes it a double, so 1 + 0.5 is 1.5. Two
  // int32 values stay int32 while the sum fits, so 2147483647 + 1 becomes the int64 2147483648. An
  // int64 on either side keeps int64 even for small sums, which the counter test depends on.
  static bson_value_t Add(const bson_value_t& a, const bson_value_t& b, std::string_view path) {
    if (a.value_type == BSON_TYPE_DECIMAL128 || b.value_type == BSON_TYPE_DECIMAL128)
      throw CommandError(code::kBadValue, "$inc on decimal values is not supported");
    if (a.value_type == BSON_TYPE_DOUBLE || b.value_type == BSON_TYPE_DOUBLE)
      return DoubleValue(AsDouble(a) + AsDouble(b));
    // Inc has already checked that both are numbers, and the branches above took decimals and
    // doubles, so both dereferences rest on integers.
    const int64_t x = *AsInt64(a), y = *AsInt64(b);
    int64_t sum = 0;
    // The builtin returns true when the sum does not fit 64 bits, and the update then fails
    // instead of storing a wrapped value.
    if (__builtin_add_overflow(x, y, &sum))
      throw CommandError(code::kBadValue, "Failed to apply $inc operations to current value of '" +
                                              std::string(path) + "': integer overflow");
    if (a.value_type == BSON_TYPE_INT32 && b.value_type == BSON_TYPE_INT32 &&
        sum >= INT32_MIN && sum <= INT32_MAX)
      return Int32Value(static_cast<int32_t>(sum));
    return Int64Value(sum);
  }

  void Inc(std::string_view path, const bson_value_t& operand) {
    if (!IsNumber(operand))
      throw CommandError(code::kTypeMismatch, "Cannot increment with non-numeric argument: {" +
                                                  std::string(path) + ": " + ToJson(operand) + "}");
    Node* cur = Find(path);
    // A missing field behaves as zero but takes the operand's own type: {"$inc": {"m": -2}} stores
    // -2.
    if (!cur) {
      Set(path, Node::Of(operand));
      return;
    }
    if (cur->kind != Node::Kind::kValue || !IsNumber(cur->value))
      throw CommandError(code::kTypeMismatch,
                         "Cannot apply $inc to a value of non-numeric type. The field '" +
                             std::string(path) + "' has a non-numeric type");
    *cur = Node::Of(Add(cur->value, operand, path));
  }

  // Gives a node as one BSON value so that it can be compared or matched. An unopened node already
  // has its bytes; an opened one must be written out, because its old bytes may be stale.
  bson_value_t ValueOf(const Node& n) {
    if (n.kind == Node::Kind::kValue) return n.value;
    // Works on a copy, since the kind and the kid names are changed below and the tree itself must
    // not be.
    Node doc = n;
    doc.kind = Node::Kind::kDoc;
    // Serialize uses the kid names at the top level, and array kids may have none, so the indexes
    // are filled in first. The type is set back to array once the bytes exist.
    if (n.kind == Node::Kind::kArray)
      for (size_t i = 0; i < doc.kids.size(); ++i) doc.kids[i].first = std::to_string(i);
    arena_.push_back(Serialize(doc));
    bson_value_t v = DocValue(arena_.back());
    if (n.kind == Node::Kind::kArray) v.value_type = BSON_TYPE_ARRAY;
    return v;
  }

  // Serves both $push and $addToSet; as_set turns on the duplicate check. A plain operand counts
  // as a list of one item, even when it is an array, which is then added as a single element.
  void Push(std::string_view path, const bson_value_t& operand, bool as_set) {
    std::vector<bson_value_t> items;
    if (auto each = Get(operand, "$each"); each && operand.value_type == BSON_TYPE_DOCUMENT) {
      if (each->value_type != BSON_TYPE_ARRAY)
        throw CommandError(code::kBadValue, "The argument to $each must be an array");
      items = Elements(*each);
    } else {
      items.push_back(operand);
    }
    Node* cur = Find(path);
    if (!cur) {
      Node arr;
      arr.kind = Node::Kind::kArray;
      Set(path, std::move(arr));
      // The array was moved into the tree, so the node has to be looked up again; the local one is
      // no longer the array being edited.
      cur = Find(path);
    }
    cur->ExpandInPlace();
    if (cur->kind != Node::Kind::kArray)
      throw CommandError(code::kBadValue, "The field '" + std::string(path) +
                                              "' must be an array but is of type " +
                                              TypeName(cur->value));
    // The duplicate check also covers items added earlier in this loop. With ["a"] and $each ["a",
    // "c", "c"], the first is skipped, "c" is added once and its repeat is skipped, giving ["a",
    // "c"].
    for (const auto& item : items) {
      if (as_set && std::any_of(cur->kids.begin(), cur->kids.end(), [&](const auto& kv) {
            return Equal(ValueOf(kv.second), item);
          }))
        continue;
      cur->kids.emplace_back(std::string(), Node::Of(item));
    }
  }

  // A missing field is left missing. Emptying an array leaves [] and does not remove the field.
  void Pull(std::string_view path, const bson_value_t& operand) {
    Node* cur = Find(path);
    if (!cur) return;
    cur->ExpandInPlace();
    if (cur->kind != Node::Kind::kArray)
      throw CommandError(code::kBadValue, "Cannot apply $pull to a non-array value");
    // Decides how the operand is read. An operator document such as {"$gt": 5} is tested against
    // each element directly, a plain document acts as a filter on elements that are documents, and
    // other operands remove equal elements.
    const bool operators = IsOperatorDoc(operand);
    std::erase_if(cur->kids, [&](const auto& kv) {
      const bson_value_t v = ValueOf(kv.second);
      if (operators) return ValueMatchesOperators(v, operand);
      // The type test comes first so that scalar elements are kept and never reach the filter.
      if (operand.value_type == BSON_TYPE_DOCUMENT)
        return v.value_type == BSON_TYPE_DOCUMENT && Matches(v, operand);
      return Equal(v, operand);
    });
  }

  Node& root_;
  bool inserting_;
  // A deque, because views returned by ValueOf point into earlier entries and push_back on a deque
  // does not move them. The buffers live as long as the updater.
  std::deque<DocBytes> arena_;
};


// An old document without _id accepts any new one, which lets an upsert start from an empty
// document. Otherwise the _id must still be there, equal and of the same BSON type, so swapping an
// int32 for an int64 of equal value counts as a change.
bool SameId(const bson_value_t& a, const bson_value_t& b) {
  const auto x = Get(a, "_id"), y = Get(b, "_id");
  if (!x) return true;
  return y && Equal(*x, *y) && x->value_type == y->value_type;
}

}  // namespace

// Sorts updates into operators and replacements by the first character of their top-level keys. An
// empty document has no operators and therefore counts as a replacement.
bool IsOperatorUpdate(const bson_value_t& update) {
  bson_iter_t it;
  if (!IterInit(it, update)) return false;
  int ops = 0, plain = 0;
  while (bson_iter_next(&it)) (bson_iter_key(&it)[0] == '$' ? ops : plain)++;
  if (ops && plain)
    throw CommandError(code::kFailedToParse, "Update documents cannot mix operators and fields");
  return ops > 0;
}

// Returns new bytes and leaves old_doc alone. The inserting flag matters only for operator
// updates, where it enables $setOnInsert.
DocBytes ApplyUpdate(const bson_value_t& old_doc, const bson_value_t& update, bool inserting) {
  if (update.value_type != BSON_TYPE_DOCUMENT)
    throw CommandError(code::kFailedToParse, "Update argument must be a document");
  if (!IsOperatorUpdate(update)) {
    const auto old_id = Get(old_doc, "_id");
    const auto new_id = Get(update, "_id");
    // Checked before anything is built. A replacement may repeat the stored _id or omit it, but
    // may not alter its value or type.
    if (old_id && new_id && !(Equal(*old_id, *new_id) && old_id->value_type == new_id->value_type))
      throw CommandError(code::kImmutableField,
                         "After applying the update, the (immutable) field '_id' was found to "
                         "have been altered to _id: " + ToJson(*new_id));
    auto b = NewBson();
    // The _id is written first and the loop below skips it, so it appears once wherever the
    // replacement had it. {"k": 1} over a document with _id 1 gives {"_id": 1, "k": 1}.
    if (old_id) AppendValue(b.get(), "_id", *old_id);
    else if (new_id) AppendValue(b.get(), "_id", *new_id);
    bson_iter_t it;
    IterInit(it, update);
    while (bson_iter_next(&it))
      if (IterKey(it) != "_id") AppendValue(b.get(), IterKey(it), IterValue(it));
    return ToBytes(b.get());
  }
  Node root = Node::Of(old_doc);
  // Needed even when no operator changes anything, because Serialize looks only at the kids.
  root.ExpandInPlace();
  Updater(root, inserting).Apply(update);
  DocBytes out = Serialize(root);
  // Compared after all operators have run, so setting _id to its present value passes, while
  // changing or unsetting it throws and drops the result.
  if (!SameId(old_doc, DocValue(out)))
    throw CommandError(code::kImmutableField,
                       "Performing an update on the path '_id' would modify the immutable field "
                       "'_id'");
  return out;
}


// Builds the document to insert when nothing matched. It takes what the filter states as plain
// equality, applies the update, and ends with an _id in first place.
DocBytes UpsertDocument(const bson_value_t& filter, const bson_value_t& update) {
  if (!IsOperatorUpdate(update)) {
    DocBytes replacement = ApplyUpdate(DocValue(std::string_view("\x05\0\0\0\0", 5)), update, true);
    if (!Get(DocValue(replacement), "_id")) {
      // The replacement's own _id wins over the filter's. A filter of {"_id": 7} supplies 7, but
      // {"_id": {"$gt": 5}} names no single value, so WithIdFirst generates one.
      if (auto id = Get(filter, "_id"); id && !IsOperatorDoc(*id)) {
        auto b = NewBson();
        AppendValue(b.get(), "_id", *id);
        bson_iter_t it;
        IterInit(it, replacement);
        while (bson_iter_next(&it)) AppendValue(b.get(), IterKey(it), IterValue(it));
        replacement = ToBytes(b.get());
      }
    }
    return WithIdFirst(DocValue(replacement));
  }
  // Equality fields of the filter become a $set applied before the update.
  auto seed = NewBson();
  // A std::function because the lambda calls itself for the branches of $and.
  std::function<void(const bson_value_t&)> collect = [&](const bson_value_t& f) {
    bson_iter_t it;
    if (!IterInit(it, f)) return;
    while (bson_iter_next(&it)) {
      const std::string_view key = IterKey(it);
      const bson_value_t cond = IterValue(it);
      // Each branch of $and must hold, so its equalities are usable: [{"a": 1}, {"b": {"$eq": 2}}]
      // seeds a = 1 and b = 2. Other keys starting with '$' are skipped just below and contribute
      // nothing.
      if (key == "$and") {
        for (const auto& c : Elements(cond)) collect(c);
      } else if (key.empty() || key[0] == '$') {
        continue;
      } else if (IsOperatorDoc(cond)) {
        // Conditions such as $exists or $gt fix no value, so a field is seeded only if $eq is
        // among its operators.
        if (auto eq = Get(cond, "$eq")) AppendValue(seed.get(), key, *eq);
      } else {
        AppendValue(seed.get(), key, cond);
      }
    }
  };
  collect(filter);
  auto set = NewBson();
  BSON_APPEND_DOCUMENT(set.get(), "$set", seed.get());
  const DocBytes set_bytes = ToBytes(set.get());
  // A BSON document without fields: its four-byte length, 5, and the closing zero. The size is
  // passed explicitly because the zero bytes would otherwise end the string early.
  const DocBytes empty("\x05\0\0\0\0", 5);
  const DocBytes seeded = bson_count_keys(seed.get()) ? ApplyUpdate(DocValue(empty), DocValue(set_bytes), true) : empty;
  // The seed is treated as the old document, so an _id taken from the filter cannot be changed by
  // the update. Passing true makes $setOnInsert take effect.
  return WithIdFirst(DocValue(ApplyUpdate(DocValue(seeded), update, true)));
}

// Puts _id in front, generating an ObjectId if there is none. A document that already begins with
// _id is returned as a plain copy of its bytes.
DocBytes WithIdFirst(const bson_value_t& doc) {
  bson_iter_t it;
  if (IterInit(it, doc) && bson_iter_next(&it) && IterKey(it) == "_id")
    return DocBytes(reinterpret_cast<const char*>(doc.value.v_doc.data), doc.value.v_doc.data_len);
  auto b = NewBson();
  if (auto id = Get(doc, "_id")) {
    AppendValue(b.get(), "_id", *id);
  } else {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(b.get(), "_id", &oid);
  }
  // The test at the top has already consumed the first field, so the walk starts over; otherwise
  // that field would be lost.
  IterInit(it, doc);
  while (bson_iter_next(&it))
    if (IterKey(it) != "_id") AppendValue(b.get(), IterKey(it), IterValue(it));
  return ToBytes(b.get());
}

namespace {

// A projection as a tree of path parts, so "a.b" and "a.c" share the node for a. The transparent
// comparator lets a string_view key be looked up without building a string.
struct ProjNode {
  std::map<std::string, ProjNode, std::less<>> kids;
  // Set where a projected path ends. It decides for the whole value, so nodes below a leaf are not
  // consulted.
  bool leaf = false;
};

// Declared ahead because documents and arrays project each other recursively.
void ProjectInto(bson_t* out, const bson_value_t& doc, const ProjNode& tree, bool include,
                 bool top, bool keep_id);

// Applies the same tree to every element, so "o.x" reaches x inside each document of an array o
// and no path part is spent on the index.
void ProjectArray(bson_t* out, const bson_value_t& arr, const ProjNode& tree, bool include) {
  // Counts the elements kept, not those read, so the keys stay consecutive. Including x over
  // [{"x": 1}, 5, {"x": 3}] drops the 5 and writes the last document under "1".
  size_t i = 0;
  for (const auto& e : Elements(arr)) {
    const std::string key = std::to_string(i);
    if (e.value_type == BSON_TYPE_DOCUMENT) {
      bson_t child;
      bson_append_document_begin(out, key.c_str(), -1, &child);
      ProjectInto(&child, e, tree, include, false, true);
      bson_append_document_end(out, &child);
    } else if (e.value_type == BSON_TYPE_ARRAY) {
      bson_t child;
      bson_append_array_begin(out, key.c_str(), -1, &child);
      ProjectArray(&child, e, tree, include);
      bson_append_array_end(out, &child);
    } else if (include) {
      continue;  // an inclusion of a sub-field drops scalar elements
    } else {
      AppendValue(out, key, e);
    }
    ++i;
  }
}

void ProjectInto(bson_t* out, const bson_value_t& doc, const ProjNode& tree, bool include,
                 bool top, bool keep_id) {
  bson_iter_t it;
  IterInit(it, doc);
  while (bson_iter_next(&it)) {
    const std::string_view key = IterKey(it);
    const bson_value_t v = IterValue(it);
    // The _id has its own switch at the top level only; inside nested documents it is a field like
    // the others, which is why the recursive calls pass top as false.
    if (top && key == "_id") {
      if (keep_id) AppendValue(out, key, v);
      continue;
    }
    auto node = tree.kids.find(key);
    // A field the projection does not name is kept by an exclusion and dropped by an inclusion.
    if (node == tree.kids.end()) {
      if (!include) AppendValue(out, key, v);
      continue;
    }
    if (node->second.leaf) {
      if (include) AppendValue(out, key, v);
      continue;
    }
    // The path goes deeper than this field. Under an inclusion the container is written even when
    // nothing inside it matches, so including "o.x" on {"o": {"y": 1}} leaves an empty o.
    if (v.value_type == BSON_TYPE_DOCUMENT) {
      bson_t child;
      bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &child);
      ProjectInto(&child, v, node->second, include, false, true);
      bson_append_document_end(out, &child);
    } else if (v.value_type == BSON_TYPE_ARRAY) {
      bson_t child;
      bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &child);
      ProjectArray(&child, v, node->second, include);
      bson_append_array_end(out, &child);
    } else if (!include) {
      // The path points below a scalar, so an exclusion has nothing to remove and keeps the value;
      // an inclusion drops it.
      AppendValue(out, key, v);
    }
  }
}

}  // namespace

DocBytes Project(const bson_value_t& doc, const bson_value_t& projection) {
  ProjNode tree;
  bool keep_id = true;
  // Empty until a field other than _id settles the mode, so _id may be given either way in both
  // modes, as in {"q": 1, "_id": 0}.
  std::optional<bool> include;
  bson_iter_t it;
  if (IterInit(it, projection)) {
    while (bson_iter_next(&it)) {
      const std::string_view path = IterKey(it);
      const bson_value_t v = IterValue(it);
      if (!IsNumber(v) && v.value_type != BSON_TYPE_BOOL)
        throw CommandError(code::kBadValue, "Unsupported projection option: " + std::string(path));
      const bool in = Truthy(v);
      if (path == "_id") {
        keep_id = in;
        continue;
      }
      // The first field sets the mode and a later one that disagrees is refused, since unnamed
      // fields could not be both kept and dropped.
      if (include && *include != in)
        throw CommandError(in ? 31253 : 31254,
                           std::string("Cannot do ") + (in ? "inclusion" : "exclusion") +
                               " on field " + std::string(path) + " in " +
                               (in ? "exclusion" : "inclusion") + " projection");
      include = in;
      ProjNode* node = &tree;
      // operator[] adds the missing nodes, so the loop builds the path and stops at its last part.
      for (auto part : SplitPath(path)) node = &node->kids[std::string(part)];
      node->leaf = true;
    }
  }
  auto b = NewBson();
  // With no field but _id the mode falls back to exclusion over an empty tree: {"_id": 0} drops
  // just the _id, and an empty projection returns the whole document.
  ProjectInto(b.get(), doc, tree, include.value_or(false), true, keep_id);
  return ToBytes(b.get());
}

// Keys keep the order written, which is their precedence. An empty sort gives no keys, and
// SortDocuments then leaves the order alone.
std::vector<SortKey> ParseSort(const bson_value_t& sort) {
  std::vector<SortKey> keys;
  bson_iter_t it;
  if (!IterInit(it, sort)) return keys;
  while (bson_iter_next(&it)) {
    const bson_value_t v = IterValue(it);
    // The sign gives the direction, so any negative number means descending, and zero is refused
    // because it has none.
    if (!IsNumber(v) || AsDouble(v) == 0)
      throw CommandError(code::kBadValue, "bad sort document");
    keys.push_back({std::string(IterKey(it)), AsDouble(v) < 0 ? -1 : 1});
  }
  return keys;
}

// Reduces a document to one value per key. When the path yields several, ascending order uses the
// smallest and descending the largest: 3 and 9 sort as 3 or as 9. The result may be a view into
// doc, which must stay alive.
bson_value_t SortValue(const bson_value_t& doc, const SortKey& key) {
  const PathValues pv = Resolve(doc, key.path);
  auto candidates = Expand(pv, false);
  // A missing field sorts as null. This also guarantees a candidate, so the pick below never
  // dereferences the end iterator.
  if (pv.missing || candidates.empty()) candidates.push_back(NullValue());
  const auto pick = key.direction > 0
                        ? std::min_element(candidates.begin(), candidates.end(),
                                           [](auto& a, auto& b) { return Compare(a, b) < 0; })
                        : std::max_element(candidates.begin(), candidates.end(),
                                           [](auto& a, auto& b) { return Compare(a, b) < 0; });
  return *pick;
}

void SortDocuments(std::vector<DocBytes>& docs, const std::vector<SortKey>& keys) {
  if (keys.empty() || docs.size() < 2) return;
  // The keys are extracted once per document and not in each comparison. They may point into the
  // docs strings, so those must not move until the ordering is done.
  std::vector<std::vector<bson_value_t>> values(docs.size());
  for (size_t i = 0; i < docs.size(); ++i)
    for (const auto& k : keys) values[i].push_back(SortValue(DocValue(docs[i]), k));
  std::vector<size_t> order(docs.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indexes and leaves the documents in place. The first key that differs decides, and a
  // stable sort keeps documents that tie on every key in their incoming order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < keys.size(); ++k)
      if (int c = Compare(values[a][k], values[b][k])) return keys[k].direction > 0 ? c < 0 : c > 0;
    return false;
  });
  std::vector<DocBytes> sorted;
  sorted.reserve(docs.size());
  // Moving a string can invalidate views into it, so this comes after the last comparison.
  for (size_t i : order) sorted.push_back(std::move(docs[i]));
  docs = std::move(sorted);
}

}  // namespace mongo_standin
