/*
 * Pins down the behaviour of the shared records: how multi-language texts render, how rewards
 * merge and convert, and how the login lists and online days are kept. Most cases build a record,
 * run it through one operation or a wire round trip, and compare it with literal values. The text
 * tests share a fixture because the text lookup is global state, installed before each test and
 * removed after it. The other tests need no setup.
 */
#include <gtest/gtest.h>

#include "cs_struct.pb.h"
#include "server_common_data/login_records.h"
#include "server_common_data/ml_string.h"
#include "server_common_data/reward_data.h"
#include "server_common_data/reward_util.h"

namespace common_struct_data {
namespace {

// Builds a text whose value is used literally, apart from its ##n## placeholders.
MLString Text(std::string v, std::vector<MLString> params = {}) {
  return MLString{MLString::kTypeString, std::move(v), std::move(params)};
}
// Builds a text whose value is a key, resolved through the installed lookup at rendering time.
MLString Key(std::string v, std::vector<MLString> params = {}) {
  return MLString{MLString::kTypeTextId, std::move(v), std::move(params)};
}

class MLStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup puts the language column into its answer, so an expected string shows which
    // language was asked for. Numbers without a column of their own, such as 4 and 7, fall to
    // "en".
    SetTextLookup([](std::string_view key, uint32_t lang) -> std::string {
      const std::string column = lang == 0   ? "zh"
                                 : lang == 2 ? "zh_tw"
                                 : lang == 3 ? "ja"
                                 : lang == 5 ? "ko"
                                             : "en";
      if (key == "greet") return column + ":hello ##0##";
      if (key == "cat") return column + "-cat";
      // An unknown key gives an empty string, which the tests below expect to see as the rendered
      // text.
      return "";
    });
  }
  // Clearing the lookup keeps this fixture's texts from reaching tests that run later in the same
  // process.
  void TearDown() override { SetTextLookup(nullptr); }
};

TEST_F(MLStringTest, PlaceholdersFillInParamOrderWhereverTheyStand) {
  // The number in a placeholder is an index into the params, so ##1## takes "B" both times
  // although it stands first.
  auto s = Text("first ##1##, then ##0##, again ##1##", {Text("A"), Text("B")});
  EXPECT_EQ(s.ToSpecificLanguageString(1), "first B, then A, again B");
  // A param's own text is not substituted again.
  EXPECT_EQ(Text("##0## ##1##", {Text("##1##"), Text("x")}).ToDefaultLanguageString(), "##1## x");
}

TEST_F(MLStringTest, TextKeysRenderInTheRequestedLanguage) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "zh:hello zh-cat"}, {1, "en:hello en-cat"}, {2, "zh_tw:hello zh_tw-cat"},
      {3, "ja:hello ja-cat"}, {5, "ko:hello ko-cat"}, {4, "en:hello en-cat"},
      {7, "en:hello en-cat"}};
  // The param is itself a key, so each case also proves that the requested language reaches nested
  // texts: language 3 must give "ja" in both halves.
  auto s = Key("greet", {Key("cat")});
  for (auto [lang, want] : cases) EXPECT_EQ(s.ToSpecificLanguageString(lang), want) << lang;
  EXPECT_EQ(Key("missing").ToDefaultLanguageString(), "");
  EXPECT_EQ(Key("").ToDefaultLanguageString(), "");
  // Type 9 is neither a literal nor a key, and it renders as empty even though "greet" is a known
  // key.
  EXPECT_EQ((MLString{9, "greet", {}}).ToDefaultLanguageString(), "");
  // With no lookup installed, a key that resolved a moment ago renders as empty instead of
  // failing.
  SetTextLookup(nullptr);
  EXPECT_EQ(Key("greet").ToDefaultLanguageString(), "");
}

TEST_F(MLStringTest, WireRoundTripAndEmptiness) {
  // Params two levels deep show that conversion recurses in both directions and keeps the param
  // order.
  auto s = Key("greet", {Text("a", {Text("b")}), Key("cat")});
  auto wire = s.ToProtoBufData();
  ASSERT_EQ(wire.params_size(), 2);
  EXPECT_EQ(wire.params(0).params(0).value(), "b");
  EXPECT_EQ(MLString::ParseFromProtoBuf(wire), s);
  EXPECT_TRUE(MLString{}.IsEmpty());
  EXPECT_TRUE(Text("", {Text("x")}).IsEmpty()) << "params are not looked at";
  // A key text counts as non-empty even with an empty value, so emptiness depends on the type as
  // well as the value.
  EXPECT_FALSE(Key("").IsEmpty());
}

// Seven calls leave four entries: the two item grants of 5 and 3 merge into 8, each cat stays
// separate, and the negative grant gets its own entry. The zero count and the unknown type add
// nothing.
TEST(RewardTest, MergeRules) {
  net_proto::Reward r;
  reward_util::AddAnyToRewardWithCheckRepeat(r, PropTypeItem, 2000002, 5, 0);
  // Asks for three cats under one uuid; the entry must still end up with count 1.
  reward_util::AddAnyToRewardWithCheckRepeat(r, PropTypeCat, 101, 3, 9001);
  reward_util::AddAnyToRewardWithCheckRepeat(r, PropTypeItem, 2000002, 3, 0);
  reward_util::AddAnyToRewardWithCheckRepeat(r, PropTypeCat, 101, 1, 9002);
  reward_util::AddAnyToRewardWithCheckRepeat(r, PropTypeItem, 2000001, 0, 0);  // skipped
  reward_util::AddAnyToRewardWithCheckRepeat(r, 7, 2000001, 4, 0);             // unknown type
  reward_util::AddAnyToRewardWithCheckRepeat(r, PropTypeItem, 2000003, -2, 0);
  ASSERT_EQ(r.list_size(), 4);
  EXPECT_EQ(r.list(0).configid(), 2000002u);
  EXPECT_EQ(r.list(0).count(), 8);
  EXPECT_EQ(r.list(1).uuid(), 9001u);
  EXPECT_EQ(r.list(1).count(), 1) << "one entry per cat";
  EXPECT_EQ(r.list(2).uuid(), 9002u);
  EXPECT_EQ(r.list(3).count(), -2);
}

TEST(RewardTest, CopiesAreIndependentAndConvertInOrder) {
  RewardNoticeData n{RewardNoticeTypeShop, Key("shop_title", {Text("p")}),
                     RewardData{{{PropTypeItem, 2000001, 0, 10}, {PropTypeCat, 5, 77, 1}}},
                     1'700'000'000'000};
  auto copy = n.DeepCopy();
  // Changes are made inside the nested vectors after the copy, where shared storage would show up
  // in the copy.
  n.Reward.List[0].Count = 99;
  n.Title.Params[0].Value = "changed";
  EXPECT_EQ(copy.Reward.List[0].Count, 10);
  EXPECT_EQ(copy.Title.Params[0].Value, "p");

  auto wire = copy.ToProtoBufData();
  EXPECT_EQ(wire.type(), net_proto::E_RewardNoticeType_Shop);
  EXPECT_EQ(wire.title().value(), "shop_title");
  ASSERT_EQ(wire.reward().list_size(), 2);
  EXPECT_EQ(wire.reward().list(1).type(), net_proto::Cat);
  EXPECT_EQ(wire.reward().list(1).uuid(), 77u);
  EXPECT_EQ(wire.create_time(), 1'700'000'000'000);
  EXPECT_EQ(RewardNoticeData{}.ToProtoBufData().reward().list_size(), 0);
  EXPECT_EQ((Pair{2000002, -5}).String(), "2000002:-5");
}

TEST(LoginRecordsTest, ListsCompareWholeAddresses) {
  StcLoginWhiteListInfo white{{{"10.0.0.12", "office"}, {"192.168.1.5", ""}}};
  EXPECT_TRUE(white.CanPass("10.0.0.12"));
  EXPECT_FALSE(white.CanPass("10.0.0.1"));
  EXPECT_FALSE(white.CanPass("10.0.0.123"));
  // The free functions accept a null list: nobody passes, and the wire form has no items.
  EXPECT_FALSE(CanPass(nullptr, "10.0.0.12"));
  EXPECT_EQ(ToRpcProtoBuf(nullptr).item_list_size(), 0);
  auto wire = ToRpcProtoBuf(&white);
  ASSERT_EQ(wire.item_list_size(), 2);
  EXPECT_EQ(wire.item_list(0).desc(), "office");
  EXPECT_EQ(StcLoginWhiteListInfo::FromRpcProtoBuf(wire), white);

  StcLoginBlackListInfo black{{{"1.2.3.4", "spam"}}};
  // On the black list, CanPass returns true for an address that is listed, so here true means a
  // hit and an empty list gives false.
  EXPECT_TRUE(black.CanPass("1.2.3.4"));
  EXPECT_FALSE(black.CanPass("1.2.3.40"));
  EXPECT_FALSE(StcLoginBlackListInfo{}.CanPass("1.2.3.4"));
}

TEST(LoginRecordsTest, OnlineDaysKeepNinetyNewestFirst) {
  constexpr int64_t kDay = 86'400'000;
  CollectionImeiRecordInfo rec;
  // The first argument is the moment of being online and the second the start of that day, which
  // is what the day record stores.
  rec.SetLastOnlineTime(5 * kDay + 100, 5 * kDay);
  rec.SetLastOnlineTime(5 * kDay + 900, 5 * kDay);
  EXPECT_EQ(rec.LastUpdateTime, 5 * kDay + 100) << "the same day changes nothing";
  // Days 6 to 95 are 90 further days, 91 with day 5, so exactly one entry has to go.
  for (int64_t d = 6; d <= 95; ++d) rec.SetLastOnlineTime(d * kDay + 1, d * kDay);
  ASSERT_EQ(rec.OnlineDayRecord.size(), 90u);
  EXPECT_EQ(rec.OnlineDayRecord.front(), 95 * kDay);
  EXPECT_EQ(rec.OnlineDayRecord.back(), 6 * kDay) << "the 91st day drops the oldest";
  EXPECT_EQ(rec.LastUpdateTime, 95 * kDay + 1);
}

TEST(LoginRecordsTest, AnnouncementTextRoundTrip) {
  BackgroundShowMessage m{3, "t", "st", "c", "s"};
  EXPECT_EQ(BackgroundShowMessage::ParseFromProtoBuf(m.ToProtoBufData()), m);
}

}  // namespace
}  // namespace common_struct_data
