/*
 * Checks text lookup by language, the error codes with their texts, and the enum names. Tests that
 * need rows the samples lack edit a private TableDir before LoadDataStc reads it; the error text
 * test loads the samples directly. The tests of code identity and enum names load no table.
 */
#include "cfg/cfg_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfg/cfg_data.h"
#include "cfg/cfg_enum.h"
#include "cfg/cfg_test_util.h"
#include "cfg/error_code.h"

namespace cfg {
namespace {

TEST(Texts, LanguageIndexPicksTheColumn) {
  testing::TableDir dir;
  // Each column holds a different word, so a mix-up between two of them shows in the result.
  dir.Append("text_i18n", "999001,zh,en,tw,ja,ko");
  dir.Append("text", "lang_probe,999001");
  auto data = LoadDataStc(dir.Path(), testing::SampleMaps());
  auto text = data->Text.GetByIDString("lang_probe");
  ASSERT_TRUE(text);
  struct {
    uint32_t language;
    const char* text;
  } cases[] = {{0, "zh"}, {1, "en"}, {2, "tw"}, {3, "ja"},
               {4, "en"}, {5, "ko"}, {6, "en"}, {99, "en"}};
  for (auto c : cases) EXPECT_EQ(text->GetTextByLang(c.language), c.text) << c.language;
}

TEST(Texts, LineBreaksEmptyKeysAndMissingRows) {
  testing::TableDir dir;
  dir.Append("text", "orphan,424242");  // its i18n row does not exist
  // Builds a chain that breaks at its last link: code 9001351 points to the key orphan, which
  // points to the absent row 424242.
  dir.Replace("error_code", "9001351,error_9001351", "9001351,orphan");
  auto data = LoadDataStc(dir.Path(), testing::SampleMaps());

  auto welcome = data->TextInfo.Get(9600001);
  ASSERT_TRUE(welcome);
  // The expected literal holds a real line break, the form the loader makes from backslash-n.
  EXPECT_EQ(GetTextByLang(welcome->Text, 1), "Welcome to Cat Town\nRoll the dice to set off");

  auto empty = data->Text.GetByIDString("");
  // Compares pointers: the empty key must give the one shared entry, not just an equal one.
  EXPECT_EQ(empty, EmptyText());
  EXPECT_EQ(GetTextByLang(empty, 0), "");
  EXPECT_FALSE(data->Text.GetByIDString("no_such_key"));
  EXPECT_EQ(GetTextByLang(nullptr, 1), "");

  auto orphan = data->Text.GetByIDString("orphan");
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(orphan->i18n_Cfg);
  EXPECT_EQ(orphan->GetTextByLang(0), "");
  // The code row exists, so the result is empty and not the "error not found" text.
  EXPECT_EQ(data->ErrorCode.GetErrorCodeStrById(9001351), "");
}

TEST(ErrorCodes, TextsOfTheTable) {
  auto data = LoadDataStc(testing::SampleCsvDir(), testing::SampleMaps());
  EXPECT_EQ(data->ErrorCode.GetErrorCodeStrById(E_1300), "Not enough dice");
  EXPECT_EQ(data->ErrorCode.GetErrorCodeStrById(12345), "error not found 12345");
  auto row = data->ErrorCode.GetErrorCode(E_1014);
  ASSERT_TRUE(row);
  EXPECT_EQ(GetTextByLang(row->MsgCfg, 0), "你的账号已经被封禁，请联系客服或者游戏管理员");
  EXPECT_FALSE(data->ErrorCode.GetErrorCode(12345));
  // Every code the programs send has a player text in the sample table.
  for (const auto& [err, code] : errorToCodeMap()) {
    // message() is the number, a space and the developer text. Without that text it is just one
    // character longer than the number, as in "9000200 " with 8 against 7, and the code is
    // skipped.
    if (err.message().size() > std::to_string(code).size() + 1) {
      EXPECT_NE(data->ErrorCode.GetErrorCodeStrById(code), "") << code;
    }
  }
}

TEST(ErrorCodes, ValuesMapBackToCodesByIdentity) {
  EXPECT_EQ(E_500, 9000500);
  EXPECT_EQ(E_1505, 9001505);
  // Pins the number of distinct codes, so adding one to the table means raising this count.
  EXPECT_EQ(errorToCodeMap().size(), 116u);
  EXPECT_EQ(ErrorToCode(Err_1351), 9001351);
  EXPECT_EQ(Err_1351.message(), "9001351 猫咪未找到");
  EXPECT_EQ(Err_521.message(), "9000521 Coming Soon");
  EXPECT_EQ(Err_200.message(), "9000200 ");
  // The same number in another category is another error.
  EXPECT_EQ(ErrorToCode(std::error_code(9001351, std::generic_category())), std::nullopt);
  // A default error_code means success: value 0 in the system category, which has no game code.
  EXPECT_EQ(ErrorToCode(std::error_code()), std::nullopt);
}

TEST(Enums, Names) {
  // The last two cases expect the fallback of FromType_ plus the number, even for the named
  // enumerator FromType_Draw.
  struct {
    FromType from;
    const char* text;
  } from_cases[] = {
      {FromType_Normal, "Normal"}, {FromType_GM, "GM"},     {FromType_AutoRecover, "AutoRecover"},
      {FromType_Map, "Map"},       {FromType_Init, "Init"}, {FromType_Draw, "FromType_10"},
      {FromType(5), "FromType_5"}};
  for (auto c : from_cases) EXPECT_EQ(ToString(c.from), c.text);

  // Codes 0 and 6 lie just outside the run from 1 to 5 and must give an empty name; KAIA stands
  // apart at 100.
  struct {
    int32_t code;
    const char* text;
  } currency_cases[] = {{1, "USD"}, {2, "KRW"},    {3, "JPY"}, {4, "TWD"},
                        {5, "THB"}, {100, "KAIA"}, {0, ""},    {6, ""}};
  for (auto c : currency_cases) EXPECT_EQ(CurrencyCodeToString(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace cfg
