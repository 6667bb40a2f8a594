/*
 * Decides whether a BSON document passes a query filter. Matches takes the filter's keys as
 * conditions that must all hold and stops at the first that fails. $and and $or recurse into it
 * through MatchLogical; any other key is resolved to the values at its path, which are tested for
 * equality or handed to the operator functions. $elemMatch re-enters the same code with an array
 * element in place of the document. Nothing is kept between calls, and forms that are not
 * supported throw CommandError.
 */
#include "tools/mongo_standin/matcher.h"

namespace mongo_standin {
namespace {

bool MatchOperator(const PathValues& pv, std::string_view op, const bson_value_t& operand);

// A regular expression as a value to match is a pattern match on the server,
// which the stand-in does not do ($regex is refused alike): refuse it rather
// than answer nothing.
void RefuseRegex(const bson_value_t& v, std::string_view where) {
  if (v.value_type == BSON_TYPE_REGEX)
    throw CommandError(code::kBadValue,
                       "regular expressions are not supported: " + std::string(where));
}

// A null operand also matches an absent path, so {"a": null} finds {"b": 1}.
bool AnyEqual(const PathValues& pv, const bson_value_t& operand) {
  if (IsNullish(operand) && pv.missing) return true;
  for (const auto& v : Expand(pv, true))
    if (Equal(v, operand)) return true;
  return false;
}

bool CompareMatches(const PathValues& pv, std::string_view op, const bson_value_t& operand) {
  // The operators that include equality let null match an absent path, as AnyEqual does; $gt and
  // $lt do not.
  const bool or_equal = op == "$gte" || op == "$lte";
  if (or_equal && IsNullish(operand) && pv.missing) return true;
  const int rank = TypeRank(operand.value_type);
  for (const auto& v : Expand(pv, true)) {
    // Comparisons stay within one type class: {$gt: 0} never matches a string.
    if (TypeRank(v.value_type) != rank) continue;
    const int c = Compare(v, operand);
    if ((op == "$gt" && c > 0) || (op == "$gte" && c >= 0) || (op == "$lt" && c < 0) ||
        (op == "$lte" && c <= 0))
      return true;
  }
  return false;
}

bool AnyIn(const PathValues& pv, const bson_value_t& operand, std::string_view op) {
  if (operand.value_type != BSON_TYPE_ARRAY)
    throw CommandError(code::kBadValue, std::string(op) + " needs an array");
  const auto candidates = Elements(operand);
  // The whole list is checked before matching starts, so a regular expression is refused even when
  // an earlier candidate would have matched.
  for (const auto& candidate : candidates) RefuseRegex(candidate, op);
  for (const auto& candidate : candidates)
    if (AnyEqual(pv, candidate)) return true;
  return false;
}

bool ElemMatch(const PathValues& pv, const bson_value_t& operand) {
  if (operand.value_type != BSON_TYPE_DOCUMENT)
    throw CommandError(code::kBadValue, "$elemMatch needs an Object");
  const bool operators = IsOperatorDoc(operand);
  // Reads the leaves unexpanded, because the array itself is needed; a value that is not an array
  // cannot match. An operator document tests elements directly, while a plain filter applies to
  // elements that are documents.
  for (const auto& v : pv.leaves) {
    if (v.value_type != BSON_TYPE_ARRAY) continue;
    for (const auto& e : Elements(v)) {
      if (operators ? ValueMatchesOperators(e, operand)
                    : (e.value_type == BSON_TYPE_DOCUMENT && Matches(e, operand)))
        return true;
    }
  }
  return false;
}

bool MatchOperator(const PathValues& pv, std::string_view op, const bson_value_t& operand) {
  if (op == "$eq") return AnyEqual(pv, operand);
  // Negates the whole search: {"$ne": 5} accepts a document without the field and rejects [5, 6].
  if (op == "$ne") return !AnyEqual(pv, operand);
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte")
    return CompareMatches(pv, op, operand);
  if (op == "$in") return AnyIn(pv, operand, op);
  if (op == "$nin") return !AnyIn(pv, operand, op);
  if (op == "$exists") return Truthy(operand) == !pv.leaves.empty();
  if (op == "$elemMatch") return ElemMatch(pv, operand);
  throw CommandError(code::kBadValue, "unknown operator: " + std::string(op));
}

// Operators search the values independently, so [1, 9] passes {"$gt": 5, "$lt": 3}, through 9 and
// then 1. $elemMatch demands one element that meets both.
bool MatchOperators(const PathValues& pv, const bson_value_t& ops) {
  bson_iter_t it;
  IterInit(it, ops);
  while (bson_iter_next(&it))
    if (!MatchOperator(pv, IterKey(it), IterValue(it))) return false;
  return true;
}

bool MatchLogical(const bson_value_t& doc, std::string_view op, const bson_value_t& clauses) {
  const auto list = Elements(clauses);
  if (clauses.value_type != BSON_TYPE_ARRAY || list.empty())
    throw CommandError(code::kBadValue, "$and/$or/$nor must be a nonempty array");
  for (const auto& c : list) {
    if (c.value_type != BSON_TYPE_DOCUMENT)
      throw CommandError(code::kBadValue, "$or/$and/$nor entries need to be full objects");
    const bool m = Matches(doc, c);
    if (op == "$and" && !m) return false;
    if (op == "$or" && m) return true;
  }
  // Reaching the end means no clause failed for $and, or none matched for $or.
  return op == "$and";
}

}  // namespace

bool IsOperatorDoc(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT) return false;
  bson_iter_t it;
  // The first key decides. An empty document is no operator document, so {"a": {}} is an equality
  // test.
  return IterInit(it, v) && bson_iter_next(&it) && bson_iter_key(&it)[0] == '$';
}

bool Matches(const bson_value_t& doc, const bson_value_t& filter) {
  bson_iter_t it;
  if (!IterInit(it, filter)) return true;
  while (bson_iter_next(&it)) {
    const std::string_view key = IterKey(it);
    const bson_value_t cond = IterValue(it);
    if (key == "$and" || key == "$or") {
      if (!MatchLogical(doc, key, cond)) return false;
      continue;
    }
    if (!key.empty() && key[0] == '$')
      throw CommandError(code::kBadValue, "unknown top level operator: " + std::string(key));
    RefuseRegex(cond, key);
    const PathValues pv = Resolve(doc, key);
    if (IsOperatorDoc(cond) ? !MatchOperators(pv, cond) : !AnyEqual(pv, cond)) return false;
  }
  return true;
}

bool ValueMatchesOperators(const bson_value_t& value, const bson_value_t& ops) {
  PathValues pv;
  pv.leaves.push_back(value);
  return MatchOperators(pv, ops);
}

}  // namespace mongo_standin
