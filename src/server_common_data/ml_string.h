// Multi-language text: a literal or a text-table key, with nested params that
// fill the placeholders "##0##", "##1##", ... of the rendered text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace net_proto {
class MLString;
}

namespace common_struct_data {

struct MLString {
  static constexpr uint32_t kTypeString = 0;  // Value is the text
  static constexpr uint32_t kTypeTextId = 1;  // Value is a text-table key

  uint32_t Type = 0;             // bson "A"
  std::string Value;             // bson "B"
  std::vector<MLString> Params;  // bson "C"

  bool IsEmpty() const { return Type == 0 && Value.empty(); }
  std::string ToSpecificLanguageString(uint32_t languageType) const;
  std::string ToDefaultLanguageString() const { return ToSpecificLanguageString(1); }

  net_proto::MLString ToProtoBufData() const;
  static MLString ParseFromProtoBuf(const net_proto::MLString& wire);

  bool operator==(const MLString&) const = default;
};

// Finds the text of a text-table key in a language (0 Chinese, 2 traditional
// Chinese, 3 Japanese, 5 Korean, any other index English); empty when the
// key, its entry or its multi-language row is missing. Installed at start by
// the configuration loader (the design tables build on these records, so
// this folder does not link them).
using TextLookup = std::function<std::string(std::string_view key, uint32_t language)>;
void SetTextLookup(TextLookup lookup);

}  // namespace common_struct_data
