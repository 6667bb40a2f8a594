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

// The text-table column of a language: "zh" (0), "zh_tw" (2), "ja" (3),
// "ko" (5), "en" for every other index.
std::string_view LanguageColumn(uint32_t languageType);

// Finds the text of a key in one language column; empty when the key, its
// entry or its multi-language row is missing. The design tables install it
// when they load (the tables build on these records, not the other way).
using TextLookup = std::function<std::string(std::string_view key, std::string_view column)>;
void SetTextLookup(TextLookup lookup);

}  // namespace common_struct_data
