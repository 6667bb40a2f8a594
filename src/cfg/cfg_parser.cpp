/*
 * Reads CSV tables and converts their cells to typed values. Parse loads a file, ParseCsvText
 * splits it into leading key rows, header, a skipped description row and data records, and the
 * callback receives the result. The query functions then find cells by column name, where a name
 * repeated in the header forms a list. Structural faults such as an unreadable file, a broken
 * record or an absent column throw CfgError, while a cell that fails conversion is only logged.
 */
#include "cfg/cfg_parser.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server_kit/xlog.h"
#include "xkit_util/xkit/str_to_num.h"

namespace cfg {
namespace {

// RFC 4180 records: "," separates, quoted cells may hold separators, line
// breaks and doubled quotes, blank lines are skipped and every record must
// have as many cells as the first one.
class CsvReader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader.
  explicit CsvReader(std::string_view text) : text_(text) {}

  enum class Status { kOk, kEnd, kError };

  // On kError the rest of the offending line is consumed, so a caller may
  // go on with the next record; record holds whatever was read.
  Status Next(std::vector<std::string>& record, std::string& error) {
    record.clear();
    SkipBlankLines();
    if (pos_ >= text_.size()) return Status::kEnd;
    // Taken before the cells are read, because a quoted cell with line breaks moves line_ on and
    // the message should name the line where the record starts.
    const int record_line = line_;
    while (true) {
      std::string cell;
      bool end_of_record = false;
      // A separator at the very end leaves pos_ at the end: an empty last cell.
      if (pos_ < text_.size() && text_[pos_] == '"') {
        if (!ReadQuoted(cell, end_of_record, error)) {
          SkipRestOfLine();
          return Status::kError;
        }
      } else if (!ReadUnquoted(cell, end_of_record, error)) {
        SkipRestOfLine();
        return Status::kError;
      }
      record.push_back(std::move(cell));
      if (end_of_record) break;
    }
    // The first record sets the width for the whole text. In ParseCsvText that may be a leading
    // "_" row, so the header and data rows must have as many cells as that row.
    if (fields_per_record_ == 0) {
      fields_per_record_ = record.size();
    } else if (record.size() != fields_per_record_) {
      error = fmt::format("record on line {}: wrong number of fields", record_line);
      return Status::kError;
    }
    return Status::kOk;
  }

 private:
  // The end of the text counts as a line end, so a last line without a break is still a full
  // record. A '\r' counts only when '\n' follows; alone it is ordinary cell content.
  bool AtLineEnd(size_t p) const {
    return p >= text_.size() || text_[p] == '\n' ||
           (text_[p] == '\r' && p + 1 < text_.size() && text_[p + 1] == '\n');
  }
  // Moves past a line break at pos_ (if any); true when the record ends here.
  void ConsumeLineEnd() {
    if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
  }
  void SkipBlankLines() {
    while (pos_ < text_.size() && AtLineEnd(pos_)) ConsumeLineEnd();
  }
  void SkipRestOfLine() {
    while (pos_ < text_.size() && !AtLineEnd(pos_)) ++pos_;
    ConsumeLineEnd();
  }
  // Counts bytes from 1 within the line. In the text a, line break, b, quote, the quote is at
  // offset 3 and the break at 1, giving column 2; on the first line there is no earlier break and
  // the result is p + 1.
  size_t Column(size_t p) const {
    size_t start = text_.rfind('\n', p == 0 ? 0 : p - 1);
    return start == std::string_view::npos || p == 0 ? p + 1 : p - start;
  }

  bool ReadUnquoted(std::string& cell, bool& end_of_record, std::string& error) {
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && !AtLineEnd(pos_)) {
      // A quote may only open a cell: ab"c is an error, not a cell containing a quote.
      if (text_[pos_] == '"') {
        error = fmt::format("parse error on line {}, column {}: bare \" in non-quoted-field", line_,
                            Column(pos_));
        return false;
      }
      ++pos_;
    }
    cell.assign(text_.substr(start, pos_ - start));
    // A comma is consumed and the record goes on; otherwise the loop stopped at a line end, which
    // closes the record.
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
    } else {
      ConsumeLineEnd();
      end_of_record = true;
    }
    return true;
  }

  // Starts on the opening quote and stops after the separator or line end behind the closing one.
  // The cell "a""b" reads as a"b, and commas inside the quotes are kept as text.
  bool ReadQuoted(std::string& cell, bool& end_of_record, std::string& error) {
    const int start_line = line_;
    ++pos_;  // opening quote
    while (true) {
      // An unclosed quote runs across line breaks to the end of the text, so the message names the
      // line where the cell began.
      if (pos_ >= text_.size()) {
        error = fmt::format("parse error on line {}: extraneous or missing \" in quoted-field",
                            start_line);
        return false;
      }
      char c = text_[pos_];
      if (c != '"') {
        if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
          // Only the '\r' is dropped; the '\n' goes through the next round, which stores it and
          // advances line_.
          ++pos_;
          continue;  // a quoted line break reads as "\n"
        }
        if (c == '\n') ++line_;
        cell.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;  // closing quote, or the first of a doubled one
      if (pos_ < text_.size() && text_[pos_] == '"') {
        cell.push_back('"');
        ++pos_;
      } else if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        return true;
      } else if (AtLineEnd(pos_)) {
        ConsumeLineEnd();
        end_of_record = true;
        return true;
      } else {
        error = fmt::format(
            "parse error on line {}, column {}: extraneous or missing \" in quoted-field", line_,
            Column(pos_));
        return false;
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t fields_per_record_ = 0;
};

[[noreturn]] void ThrowReadError(const std::string& error) {
  throw CfgError(fmt::format("Error: {}", error));
}

// A missing column throws instead of giving a default, so a renamed or forgotten header stops the
// load even though empty cells are allowed.
int ColumnOrThrow(const CsvObj& table, std::string_view column) {
  int idx = table.GetFirstHeadNameIdx(column);
  if (idx < 0) throw CfgError(fmt::format("{} not found in {},csv", column, table.Name));
  return idx;
}

// Every column index of that name, left to right; fewer than two is a table
// error named by what (the words of the failing query).
std::vector<int> ListColumns(const CsvObj& table, std::string_view column, std::string_view what) {
  // The header ID, cost, cost, name gives columns 1 and 2 for cost. A single cost column throws,
  // so a list column needs at least two cells even when one value is used.
  int count = table.GetHeadNameCount(column);
  if (count < 2) {
    throw CfgError(fmt::format("{} {} .csv {} {}", what, table.Name, column, count));
  }
  std::vector<int> out;
  out.reserve(count);
  for (int i = 0; i < static_cast<int>(table.Head.size()); ++i) {
    if (table.Head[i] == column) out.push_back(i);
  }
  return out;
}

const std::string& CellAt(const CsvObj& table, int row, int col) {
  // at() checks both indexes and throws std::out_of_range for a row or column outside the table.
  return table.Records.at(static_cast<size_t>(row)).at(static_cast<size_t>(col));
}

}  // namespace

int CsvObj::GetFirstHeadNameIdx(std::string_view column) const {
  for (size_t i = 0; i < Head.size(); ++i) {
    if (Head[i] == column) return static_cast<int>(i);
  }
  return -1;
}

int CsvObj::GetHeadNameCount(std::string_view column) const {
  int n = 0;
  for (const auto& h : Head) n += h == column ? 1 : 0;
  return n;
}

// A text that ends before the header or before the first data row is no error: the table comes
// back with what was read so far and no records.
CsvObj ParseCsvText(std::string_view name, std::string_view text) {
  CsvObj table;
  table.Name = std::string(name);
  CsvReader reader(text);
  std::vector<std::string> record;
  std::string error;

  auto status = reader.Next(record, error);
  // Leading rows whose first cell starts with '_' are key and value pairs; the first other row
  // becomes the header. Further down, such a row is ordinary data.
  while (status == CsvReader::Status::kOk && !record[0].empty() && record[0][0] == '_') {
    table.HeadKV.push_back({record[0], record.size() > 1 ? record[1] : std::string()});
    status = reader.Next(record, error);
  }
  if (status == CsvReader::Status::kError) ThrowReadError(error);
  if (status == CsvReader::Status::kEnd) return table;
  table.Head = std::move(record);

  // The row after the header describes the columns for the designers; even
  // a malformed one is skipped.
  status = reader.Next(record, error);
  if (status == CsvReader::Status::kEnd) return table;

  while ((status = reader.Next(record, error)) == CsvReader::Status::kOk) {
    table.Records.push_back(std::move(record));
    // Gives the next round a fresh vector after the move.
    record = {};
  }
  if (status == CsvReader::Status::kError) ThrowReadError(error);
  return table;
}

// Calls reader once, before returning, with a table that lives only for that call; the callback
// has to copy whatever it wants to keep.
void Parse(const CsvConfigStc& config, std::string_view name,
           const std::function<void(const CsvObj&)>& reader) {
  std::string path = config.AbsDir + "/" + std::string(name) + ".csv";
  if (ShowLog) xlog::Debug("load cfgPath:", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    throw CfgError(
        fmt::format("Error: {} open {}: {}", ec ? path : abs.string(), path, std::strerror(errno)));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw CfgError(fmt::format("Error: read {} failed", path));
  reader(ParseCsvText(name, content.str()));
}

// The reference points into the table and is valid only as long as the table is.
const std::string& GetCell(const CsvObj& table, int row, std::string_view column) {
  return CellAt(table, row, ColumnOrThrow(table, column));
}

// Accepts exactly "1" and "0". An empty cell is logged as an error and gives false, whereas
// QueryNum takes an empty cell as 0 without a message.
bool QueryBool(const CsvObj& table, int row, std::string_view column) {
  const std::string& cell = GetCell(table, row, column);
  if (cell == "1") return true;
  if (cell == "0") return false;
  xlog::ErrorF("QueryBool error excel:{} row:{} name:{} value: {}", table.Name, row, column, cell);
  return false;
}

template <typename T>
T QueryNum(const CsvObj& table, int row, std::string_view column) {
  const std::string& cell = GetCell(table, row, column);
  if (cell.empty()) return T{};
  auto r = xkit::TryStrToNum<T>(cell);
  // A cell that does not convert is logged and the load goes on with the value the conversion
  // returned.
  if (!r.ok()) xlog::ErrorF("QueryNum error {}, {}", cell, r.error);
  return r.value;
}

template <typename T>
std::vector<T> QueryNumListSkipEmpty(const CsvObj& table, int row, std::string_view column) {
  std::vector<T> out;
  for (int col : ListColumns(table, column, "err in QueryNumListSkipEmpty csv")) {
    const std::string& cell = CellAt(table, row, col);
    // The first empty cell ends the list and later cells are not read: 5, empty, 7 gives {5}. For
    // paired id and count columns, a gap in one of them thus shows up as unequal lengths.
    if (cell.empty()) break;
    auto r = xkit::TryStrToNum<T>(cell);
    if (!r.ok()) xlog::ErrorF("QueryNumListSkipEmpty error {}, {}", cell, r.error);
    out.push_back(r.value);
  }
  return out;
}

template <typename T>
std::vector<T> QueryNumListUnCut(const CsvObj& table, int row, std::string_view column) {
  std::vector<T> out;
  for (int col : ListColumns(table, column, "err in QueryInt32List csv")) {
    const std::string& cell = CellAt(table, row, col);
    // Empty cells count as 0 so that positions are kept: 5, empty, 7 gives {5, 0, 7}, one value
    // per column.
    auto r = xkit::TryStrToNum<T>(cell.empty() ? std::string_view("0") : std::string_view(cell));
    if (!r.ok()) xlog::ErrorF("QueryNumList error {}, {}", cell, r.error);
    out.push_back(r.value);
  }
  return out;
}

// Follows the same rule as the numeric list: the first empty cell ends it, so the result holds no
// empty strings.
std::vector<std::string> QueryStringListSkipEmpty(const CsvObj& table, int row,
                                                  std::string_view column) {
  std::vector<std::string> out;
  for (int col : ListColumns(table, column, "err in QueryStringList csv")) {
    const std::string& cell = CellAt(table, row, col);
    if (cell.empty()) break;
    out.push_back(cell);
  }
  return out;
}

// The template bodies exist only in this source file, so other files can link just the types
// instantiated below. Using a query with another type needs a line here.
template int32_t QueryNum<int32_t>(const CsvObj&, int, std::string_view);
template uint32_t QueryNum<uint32_t>(const CsvObj&, int, std::string_view);
template int64_t QueryNum<int64_t>(const CsvObj&, int, std::string_view);
template double QueryNum<double>(const CsvObj&, int, std::string_view);
template std::vector<int32_t> QueryNumListSkipEmpty<int32_t>(const CsvObj&, int, std::string_view);
template std::vector<uint32_t> QueryNumListSkipEmpty<uint32_t>(const CsvObj&, int,
                                                               std::string_view);
template std::vector<int64_t> QueryNumListSkipEmpty<int64_t>(const CsvObj&, int, std::string_view);
template std::vector<int64_t> QueryNumListUnCut<int64_t>(const CsvObj&, int, std::string_view);

}  // namespace cfg
