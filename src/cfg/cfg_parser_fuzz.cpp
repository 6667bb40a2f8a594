// libFuzzer target: the CSV reader and the typed cell queries every table
// loader runs, on arbitrary text. Built by scripts/fuzz with clang.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "cfg/cfg_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view ends where the input ends: nothing past it may be read.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cfg::CsvObj table;
  try {
    table = cfg::ParseCsvText("fuzz", text);
  } catch (const cfg::CfgError&) {
    return 0;
  }
  // Every row has the header's width, so each query below finds its cell.
  for (const auto& row : table.Records) {
    if (row.size() != table.Head.size()) __builtin_trap();
  }
  const std::set<std::string> columns(table.Head.begin(), table.Head.end());
  for (int row = 0; row < static_cast<int>(table.Records.size()); ++row) {
    for (const auto& column : columns) {
      try {
        cfg::GetCell(table, row, column);
        cfg::QueryBool(table, row, column);
        cfg::QueryNum<int32_t>(table, row, column);
        cfg::QueryNum<uint32_t>(table, row, column);
        cfg::QueryNum<int64_t>(table, row, column);
        cfg::QueryNum<double>(table, row, column);
        if (table.GetHeadNameCount(column) >= 2) {
          cfg::QueryNumListSkipEmpty<int32_t>(table, row, column);
          cfg::QueryNumListSkipEmpty<uint32_t>(table, row, column);
          cfg::QueryNumListSkipEmpty<int64_t>(table, row, column);
          cfg::QueryNumListUnCut<int64_t>(table, row, column);
          cfg::QueryStringListSkipEmpty(table, row, column);
        }
      } catch (const cfg::CfgError&) {
        __builtin_trap();  // the column exists: no query may fail
      }
    }
  }
  return 0;
}
