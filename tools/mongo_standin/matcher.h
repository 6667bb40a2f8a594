// Query filters as the server evaluates them.
#pragma once

#include "tools/mongo_standin/bson_util.h"

namespace mongo_standin {

// True when the document matches the filter. Throws CommandError(BadValue)
// for an operator it does not know.
bool Matches(const bson_value_t& doc, const bson_value_t& filter);

// True when one value satisfies an operator document such as {$gt: 1}
// (array values match when one of their elements does).
bool ValueMatchesOperators(const bson_value_t& value, const bson_value_t& ops);

// True when a filter value is an operator document ({$gt: ...}).
bool IsOperatorDoc(const bson_value_t& v);

}  // namespace mongo_standin
