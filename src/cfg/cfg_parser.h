// Reader of the designers' CSV tables and the typed cell queries every table
// loader fills its entries with.
//
// File form: leading key/value rows (first cell starts with "_"), the header
// row, one row that is read and ignored, then the data rows. A list column is
// written as several columns of the same name, read left to right.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cfg {

// A table that cannot be used: bad file, bad CSV, missing column, failed
// check. Loading at start turns it into a fatal log; a reload returns it.
class CfgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Log each table path and the load and check durations at debug level.
inline bool ShowLog = true;

struct CsvConfigStc {
  std::string AbsDir;  // folder of the CSV files
};

struct HeadKVData {
  std::string key;
  std::string value;
};

struct CsvObj {
  std::vector<std::string> Head;
  std::vector<std::vector<std::string>> Records;
  std::vector<HeadKVData> HeadKV;
  std::string Name;

  int GetFirstHeadNameIdx(std::string_view column) const;
  int GetHeadNameCount(std::string_view column) const;
};

// Builds a table from CSV text; throws CfgError on a read error.
CsvObj ParseCsvText(std::string_view name, std::string_view text);

// Reads <AbsDir>/<name>.csv and hands the table to reader; throws CfgError
// when the file cannot be read or is not valid CSV.
void Parse(const CsvConfigStc& config, std::string_view name,
           const std::function<void(const CsvObj&)>& reader);

// The raw cell under the first column of that name; a missing column throws.
const std::string& GetCell(const CsvObj& table, int row, std::string_view column);
inline const std::string& QueryString(const CsvObj& table, int row, std::string_view column) {
  return GetCell(table, row, column);
}

// "1" is true, "0" false; anything else logs an error and reads as false.
bool QueryBool(const CsvObj& table, int row, std::string_view column);

// The cell evaluated as an expression; empty is 0; a bad cell logs an error
// and gives what the conversion returned. T: int32_t, uint32_t, int64_t, double.
template <typename T>
T QueryNum(const CsvObj& table, int row, std::string_view column);

// List columns (at least two of that name, else CfgError). SkipEmpty ends at
// the first empty cell; UnCut keeps one value per column, empty meaning 0.
template <typename T>
std::vector<T> QueryNumListSkipEmpty(const CsvObj& table, int row, std::string_view column);
template <typename T>
std::vector<T> QueryNumListUnCut(const CsvObj& table, int row, std::string_view column);
std::vector<std::string> QueryStringListSkipEmpty(const CsvObj& table, int row,
                                                  std::string_view column);

}  // namespace cfg
