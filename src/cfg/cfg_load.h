// Helpers shared by the table loaders (not part of the public interface).
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "cfg/cfg_data.h"
#include "cfg/cfg_parser.h"

namespace cfg::detail {

// Parses the table's file and calls perRow(table, row) for every data row.
template <typename PerRow>
void LoadRows(const DataStc& data, std::string_view table, PerRow&& perRow) {
  Parse(data.Config, table, [&](const CsvObj& t) {
    for (int row = 0; row < static_cast<int>(t.Records.size()); ++row) perRow(t, row);
  });
}

// The entry under key, or null.
template <typename Map, typename Key>
typename Map::mapped_type Find(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// A failed check: the load stops with this text.
template <typename... Args>
[[noreturn]] void CheckFailed(fmt::format_string<Args...> f, Args&&... args) {
  throw CfgError(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace cfg::detail
