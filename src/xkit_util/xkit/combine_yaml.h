// Settings files: a base YAML file with an optional local overlay whose
// top-level keys replace those the base has.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace xkit {

// The base with every top-level key that both have taken whole from the
// overlay; keys only the overlay has are dropped with a warning naming
// overlayName and the key. The overlay may hold several documents ("---"),
// applied in order, so a generated overlay can be appended to an operator's.
// Without an overlay the base comes back unchanged; otherwise the result is
// the base written anew. Unparsable YAML ends the process (fatal log).
std::string CombineYaml(std::string_view base, std::optional<std::string_view> overlay,
                        std::string_view overlayName = "overlay");

// Reads the base file (a failure is fatal) and, when it can be read, the
// overlay file; a missing overlay is a warning and the base is used as is.
std::string TryCombineYamlByPath(const std::string& base_path, const std::string& overlay_path);

}  // namespace xkit
