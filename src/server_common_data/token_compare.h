// Comparison of presented secrets (route tokens, bearer tokens).
#pragma once

#include <string_view>

namespace token_compare {

// True when presented equals required, in time that does not depend on where
// they differ; an empty required token matches nothing.
bool Equal(std::string_view presented, std::string_view required);

}  // namespace token_compare
