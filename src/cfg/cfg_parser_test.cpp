/*
 * Pins down how CSV text becomes a table and how the typed queries read its cells. The cases first
 * feed text straight to ParseCsvText and look at HeadKV, Head and Records, then run the queries on
 * small tables, and last go through Parse with a real file on disk. Bad input must surface as
 * CfgError, and the message text is compared too, so rewording an error breaks these tests. Row
 * numbers given to the queries count data rows from 0, after the header and the ignored row.
 */
#include "cfg/cfg_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace cfg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(CsvFileForm, KeyValueRowsHeaderIgnoredRowAndData) {
  // The key/value rows are padded with commas to the header's three cells. The blank line is
  // dropped instead of being read as a data row, which leaves two records: row 0 is 2000001 and
  // row 1 is 2000002.
  CsvObj t = ParseCsvText("item",
                          "_version,3,\n"
                          "_solo,,\n"
                          "ID,name,cost\n"
                          "1,this row describes the columns,9\n"
                          "\n"
                          "2000001,diamond,0\n"
                          "2000002,gold,5\n");
  ASSERT_EQ(t.HeadKV.size(), 2u);
  EXPECT_EQ(t.HeadKV[0].key, "_version");
  EXPECT_EQ(t.HeadKV[0].value, "3");
  EXPECT_EQ(t.HeadKV[1].value, "");
  EXPECT_THAT(t.Head, ElementsAre("ID", "name", "cost"));
  ASSERT_EQ(t.Records.size(), 2u);
  EXPECT_EQ(GetCell(t, 0, "name"), "diamond");
  EXPECT_EQ(QueryString(t, 1, "ID"), "2000002");
  EXPECT_EQ(t.Name, "item");
}

TEST(CsvFileForm, EmptyFirstCellAndByteOrderMarkStartTheHeader) {
  // An empty first cell does not start with "_", so ",b" is already the header, "x,y" is the
  // ignored row and "1,2" the single record.
  CsvObj empty_first = ParseCsvText("t", ",b\nx,y\n1,2\n");
  EXPECT_THAT(empty_first.Head, ElementsAre("", "b"));
  EXPECT_EQ(empty_first.Records.size(), 1u);

  // The mark stays part of the first cell, so "_k" is not a key/value row.
  CsvObj bom = ParseCsvText("t", "\xEF\xBB\xBF_k,v\nID,x\n1,2\n");
  // With no key/value row recognised, the marked line becomes the header and "ID,x" falls into the
  // ignored row. The column answers only to its name with the three mark bytes in front.
  EXPECT_THAT(bom.HeadKV, IsEmpty());
  EXPECT_EQ(bom.Head[0], "\xEF\xBB\xBF_k");
  EXPECT_THROW(GetCell(bom, 0, "_k"), CfgError);
}

TEST(CsvFileForm, ShortFiles) {
  struct Case {
    const char* text;
    size_t columns;
    size_t rows;
  } cases[] = {
      {"", 0, 0},
      {"_k,v\n", 0, 0},
      {"ID,x\n", 2, 0},
      {"ID,x\nnote,note\n", 2, 0},
  };
  // A file may stop after any part of its form without an error: no header means zero columns, and
  // a header alone or with the ignored row means an empty record list.
  for (const auto& c : cases) {
    CsvObj t = ParseCsvText("t", c.text);
    EXPECT_EQ(t.Head.size(), c.columns) << c.text;
    EXPECT_EQ(t.Records.size(), c.rows) << c.text;
  }
}

TEST(CsvFileForm, QuotingFollowsRfc4180) {
  CsvObj t = ParseCsvText("t",
                          "ID,text\r\n"
                          "-,-\r\n"
                          "1,\"a, b\"\r\n"
                          "2,\"two\r\nlines\"\r\n"
                          "3,\"say \"\"hi\"\"\"\r\n"
                          "4,  spaced\r\n");
  ASSERT_EQ(t.Records.size(), 4u);
  // Quotes keep the comma inside one cell, a CRLF within them comes out as a single "\n", a
  // doubled quote stands for one, and leading spaces of an unquoted cell survive.
  EXPECT_EQ(GetCell(t, 0, "text"), "a, b");
  EXPECT_EQ(GetCell(t, 1, "text"), "two\nlines");
  EXPECT_EQ(GetCell(t, 2, "text"), "say \"hi\"");
  EXPECT_EQ(GetCell(t, 3, "text"), "  spaced");
}

TEST(CsvFileForm, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"ID,x\n-,-\n1,2,3\n", "wrong number of fields"},
      {"ID,x\n-,-\n1\n", "wrong number of fields"},
      {"_k,v,w\nID,x\n", "wrong number of fields"},
      {"ID,x\n-,-\n1,a\"b\n", "bare \""},
      {"ID,x\n-,-\n1,\"ab\"c\n", "extraneous or missing \""},
      {"ID,x\n-,-\n1,\"never closed\n", "extraneous or missing \""},
  };
  // Key/value rows obey the width rule as well: the three cells of "_k,v,w" do not fit the
  // two-cell header.
  for (const auto& c : cases) {
    try {
      ParseCsvText("t", c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const CfgError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.text;
      EXPECT_THAT(e.what(), ::testing::StartsWith("Error: "));
    }
  }
}

// Text that ends in a separator, with nothing readable past its end (the
// copy sits in a heap block of exactly its size, so AddressSanitizer
// reports a read beyond it).
TEST(CsvFileForm, TextEndingInASeparatorEndsWithAnEmptyCell) {
  struct Case {
    const char* text;
    std::vector<std::string> last;  // the header when there are no rows
  } cases[] = {
      {"ID,x\n-,-\n1,", {"1", ""}},
      {"ID,x\n-,-\n1,\"2\"\n3,", {"3", ""}},
      {"ID,", {"ID", ""}},
  };
  for (const auto& c : cases) {
    // The view leaves out the literal's terminating zero, so the heap copy has no spare byte
    // behind the final separator.
    std::string_view text = c.text;
    auto exact = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), exact.get());
    CsvObj t = ParseCsvText("t", std::string_view(exact.get(), text.size()));
    EXPECT_EQ(t.Records.empty() ? t.Head : t.Records.back(), c.last) << c.text;
  }
}

TEST(CsvFileForm, MalformedDescriptionRowIsSkipped) {
  // The ignored row is exempt from the width rule: its one cell against two columns raises no
  // error, and the data row after it still loads.
  CsvObj t = ParseCsvText("t", "ID,x\nonly-one-cell\n1,2\n");
  ASSERT_EQ(t.Records.size(), 1u);
  EXPECT_EQ(GetCell(t, 0, "x"), "2");
}

TEST(CsvQueries, UnknownColumnIsATableError) {
  CsvObj t = ParseCsvText("item", "ID,x\n-,-\n1,2\n");
  try {
    GetCell(t, 0, "price");
    ADD_FAILURE();
  } catch (const CfgError& e) {
    EXPECT_STREQ(e.what(), "price not found in item,csv");
  }
}

TEST(CsvQueries, BoolAndNumbers) {
  CsvObj t = ParseCsvText("t",
                          "ID,flag,n,u,big,f\n"
                          "-,-,-,-,-,-\n"
                          "1,1,,7,123456789012345,1.5\n"
                          "2,0,-3,-1,-4,2\n"
                          "3,true,abc,x,y,z\n"
                          "4,1,2*50,-1,3600*24,7/2\n");
  EXPECT_TRUE(QueryBool(t, 0, "flag"));
  EXPECT_FALSE(QueryBool(t, 1, "flag"));
  EXPECT_FALSE(QueryBool(t, 2, "flag"));  // logged, read as false

  EXPECT_EQ(QueryNum<int32_t>(t, 0, "n"), 0);  // empty cell
  EXPECT_EQ(QueryNum<int32_t>(t, 1, "n"), -3);
  EXPECT_EQ(QueryNum<int32_t>(t, 2, "n"), 0);  // logged
  EXPECT_EQ(QueryNum<uint32_t>(t, 0, "u"), 7u);
  EXPECT_EQ(QueryNum<int64_t>(t, 0, "big"), 123456789012345);
  EXPECT_EQ(QueryNum<int64_t>(t, 1, "big"), -4);
  EXPECT_DOUBLE_EQ(QueryNum<double>(t, 0, "f"), 1.5);
  EXPECT_EQ(QueryNum<int64_t>(t, 2, "big"), 0);
  // Cells are expressions.
  EXPECT_EQ(QueryNum<int32_t>(t, 3, "n"), 100);
  // The expression is worked out before the conversion, so 3600*24 reads as 86400; for a double,
  // 7/2 keeps its fraction and gives 3.5.
  EXPECT_EQ(QueryNum<int64_t>(t, 3, "big"), 86400);
  EXPECT_DOUBLE_EQ(QueryNum<double>(t, 3, "f"), 3.5);
  EXPECT_EQ(QueryNum<uint32_t>(t, 3, "u"), 4294967295u);  // range error logged, cut value kept
}

TEST(CsvQueries, ListColumns) {
  CsvObj t = ParseCsvText("t",
                          "ID,v,v,v,s,s,one\n"
                          "-,-,-,-,-,-,-\n"
                          "1,5,,7,a,,9\n"
                          "2,,8,9,,b,9\n"
                          "3,1,2,3,a,b,9\n");
  // Row 0 holds 5, empty, 7. SkipEmpty stops at the gap and never reaches the 7, while UnCut keeps
  // all three positions and fills the gap with 0. Row 1 starts with the empty cell, so SkipEmpty
  // gives nothing at all.
  EXPECT_THAT(QueryNumListSkipEmpty<int32_t>(t, 0, "v"), ElementsAre(5));
  EXPECT_THAT(QueryNumListUnCut<int64_t>(t, 0, "v"), ElementsAre(5, 0, 7));
  EXPECT_THAT(QueryNumListSkipEmpty<uint32_t>(t, 1, "v"), IsEmpty());
  EXPECT_THAT(QueryNumListUnCut<int64_t>(t, 1, "v"), ElementsAre(0, 8, 9));
  EXPECT_THAT(QueryNumListSkipEmpty<int64_t>(t, 2, "v"), ElementsAre(1, 2, 3));
  EXPECT_THAT(QueryStringListSkipEmpty(t, 0, "s"), ElementsAre("a"));
  EXPECT_THAT(QueryStringListSkipEmpty(t, 1, "s"), IsEmpty());
  EXPECT_THAT(QueryStringListSkipEmpty(t, 2, "s"), ElementsAre("a", "b"));
}

TEST(CsvQueries, ListColumnWrittenOnceIsATableError) {
  CsvObj t = ParseCsvText("shop", "ID,one\n-,-\n1,9\n");
  struct Case {
    // Wrapping the queries in lambdas makes each one throw inside the loop's try block, not while
    // the cases are being built. The number that ends each message is how many columns have that
    // name: 1 for "one", 0 for "none".
    std::function<void()> query;
    const char* error;
  } cases[] = {
      {[&] { QueryNumListSkipEmpty<int32_t>(t, 0, "one"); },
       "err in QueryNumListSkipEmpty csv shop .csv one 1"},
      {[&] { QueryNumListUnCut<int64_t>(t, 0, "one"); },
       "err in QueryInt32List csv shop .csv one 1"},
      {[&] { QueryStringListSkipEmpty(t, 0, "one"); },
       "err in QueryStringList csv shop .csv one 1"},
      {[&] { QueryNumListSkipEmpty<int32_t>(t, 0, "none"); },
       "err in QueryNumListSkipEmpty csv shop .csv none 0"},
  };
  for (const auto& c : cases) {
    try {
      c.query();
      ADD_FAILURE() << c.error;
    } catch (const CfgError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(CsvParse, ReadsTheFileNamedAfterTheTable) {
  // The process id in the folder name keeps test processes running at the same time out of each
  // other's files.
  auto dir =
      std::filesystem::temp_directory_path() / ("cfg_parser_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "draw.csv") << "ID,name\n-,-\n7,seven\n";
  CsvConfigStc config{dir.string()};
  // Counted because the checks inside the callback would pass unnoticed if Parse never called it.
  int calls = 0;
  Parse(config, "draw", [&](const CsvObj& t) {
    ++calls;
    EXPECT_EQ(t.Name, "draw");
    EXPECT_EQ(GetCell(t, 0, "name"), "seven");
  });
  EXPECT_EQ(calls, 1);
  try {
    // An unreadable file must throw before the reader runs, so both a call of the reader and a
    // normal return count as failures.
    Parse(config, "missing", [](const CsvObj&) { ADD_FAILURE(); });
    ADD_FAILURE();
  } catch (const CfgError& e) {
    EXPECT_THAT(e.what(), HasSubstr("missing.csv"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cfg
