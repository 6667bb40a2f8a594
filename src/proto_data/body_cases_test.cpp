/*
 * Checks the case tables of the client and inner bodies against the generated schema and a few
 * hand-written rows. Both whole-table tests first run a shared consistency check, showing that
 * lookups by number, case name and type name return the very elements of the case list; the order
 * and naming checks then build on it. Further tests set a case on real messages and compare the
 * two ways of finding it, parse a field number that no body declares, and hand over types that are
 * not the expected body.
 */
#include "proto_data/body_cases.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cs_proto.pb.h"
#include "inner_proto.pb.h"

namespace {

using proto_data::BodyCase;
using proto_data::BodyCaseTable;

// CS<Name> -> mcs_<name>, SC<Name> -> msc_<name>: words split at capitals, a run
// of capitals is one word, underscores of the message name stay.
std::string ClientCaseName(std::string_view type) {
  // The first two characters are dropped unchecked: whatever is not "CS" is treated as "SC".
  std::string name = type.substr(0, 2) == "CS" ? "mcs" : "msc";
  const std::string_view rest = type.substr(2);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    const bool prev_upper = i > 0 && std::isupper(static_cast<unsigned char>(rest[i - 1])) != 0;
    const bool next_lower =
        i + 1 < rest.size() && std::islower(static_cast<unsigned char>(rest[i + 1])) != 0;
    // A capital opens a word after a non-capital, or when a lower-case letter follows it, which
    // ends a run of capitals. In "GMReq" the M stays with the G, while the R has an e after it, so
    // the result is gm_req.
    const bool starts_word = i == 0 || (upper && (!prev_upper || next_lower));
    // In "Event_1_Finished" the F opens a word right after an underscore; without the second test
    // the name would get two in a row.
    if (starts_word && name.back() != '_') name += '_';
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

// The ASSERT lines guard the dereferences after them; a failure there leaves only this helper, and
// the calling test goes on.
void ExpectLookupsAgree(const BodyCaseTable& table, std::string_view file) {
  std::set<int> numbers;
  std::set<std::string_view> types;
  for (const BodyCase& c : table.cases()) {
    SCOPED_TRACE(std::string(c.case_name));
    numbers.insert(c.number);
    types.insert(c.type_name);
    ASSERT_NE(c.field, nullptr);
    ASSERT_NE(c.field->message_type(), nullptr);
    EXPECT_EQ(c.field->message_type()->name(), c.type_name);
    EXPECT_EQ(c.field->message_type()->file()->name(), file);
    // Addresses are compared, not values, so a lookup that returned an equal copy would fail.
    EXPECT_EQ(table.ByNumber(c.number), &c);
    EXPECT_EQ(table.ByCaseName(c.case_name), &c);
    EXPECT_EQ(table.ByTypeName(c.type_name), &c);
  }
  // A set drops duplicates, so equal sizes mean that no number and no type name occurs twice.
  EXPECT_EQ(numbers.size(), table.cases().size());
  EXPECT_EQ(types.size(), table.cases().size());
}

TEST(BodyCases, ClientBodyHasItsCasesInOrderAndNamedByTheRule) {
  const BodyCaseTable& table = proto_data::ClientBodyCases();
  ASSERT_EQ(table.cases().size(), 95u);
  ExpectLookupsAgree(table, "cs_proto.proto");

  int to_server = 0;
  int previous = 0;
  for (const BodyCase& c : table.cases()) {
    SCOPED_TRACE(std::string(c.type_name));
    // Strict ascent from 0 also rules out repeated numbers.
    EXPECT_GT(c.number, previous);
    previous = c.number;
    // The naming rule would split FeedBack into feed_back, but the schema spells it as one word,
    // so this case is compared with a literal.
    if (c.number == 601) {
      EXPECT_EQ(c.type_name, "CSLoginAtOtherPlaceFeedBack");
      EXPECT_EQ(c.case_name, "mcs_login_at_other_place_feedback");
    } else {
      EXPECT_EQ(c.case_name, ClientCaseName(c.type_name));
    }
    if (c.case_name.starts_with("mcs_")) ++to_server;
  }
  // The other 58 of the 95 cases carry the msc_ prefix, as the name comparison in the loop
  // requires.
  EXPECT_EQ(to_server, 37);
}

TEST(BodyCases, InnerBodyHasItsCasesWithTheStatedIrregularOrder) {
  const BodyCaseTable& table = proto_data::InnerBodyCases();
  ASSERT_EQ(table.cases().size(), 93u);
  ExpectLookupsAgree(table, "inner_proto.proto");

  // Ascending but for two places: 1440-1441 before 1420, and 2059 right after 2008.
  std::vector<int> descents;
  const auto cases = table.cases();
  for (std::size_t i = 1; i < cases.size(); ++i) {
    // Records the number that follows a drop: 1441 to 1420 and 2059 to 2032 give the two expected
    // entries.
    if (cases[i].number < cases[i - 1].number) descents.push_back(cases[i].number);
  }
  EXPECT_EQ(descents, (std::vector<int>{1420, 2032}));
  // Subtracting pointers gives a position because lookups return elements of the array that
  // cases() spans; the number must therefore have a case.
  const auto index_of = [&](int number) { return table.ByNumber(number) - cases.data(); };
  EXPECT_EQ(index_of(1441), index_of(1440) + 1);
  EXPECT_EQ(index_of(1420), index_of(1441) + 1);
  EXPECT_EQ(index_of(2059), index_of(2008) + 1);
  EXPECT_EQ(index_of(2032), index_of(2059) + 1);
}

TEST(BodyCases, IrregularCasesResolve) {
  struct Row {
    bool client;
    int number;
    std::string_view case_name;
    std::string_view type_name;
  };
  constexpr Row kRows[] = {
      {true, 500, "mcs_gm_req", "CSGMReq"},
      {true, 601, "mcs_login_at_other_place_feedback", "CSLoginAtOtherPlaceFeedBack"},
      {true, 1651, "mcs_map_event_1_finished_req", "CSMapEvent_1_Finished_Req"},
      {true, 2103, "mcs_task_special_get_reward_req", "CSTaskSpecialGetRewardReq"},
      {true, 2104, "msc_get_task_special_reward_rsp", "SCGetTaskSpecialRewardRsp"},
      {false, 100, "m_test_1", "TestProto1"},
      {false, 1441, "rsp_get_login_white_list_info", "RspGetLoginWhiteListInfo"},
      {false, 2059, "rsp_game_server_kick_out", "RspGameServerKickOut"},
      {false, 3000, "req_controller_handle_inner_msg", "ReqControllerHandleInnerMsg"},
      {false, 3303, "rsp_set_book_info", "RspSetBookInfo"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.case_name));
    const BodyCaseTable& table =
        row.client ? proto_data::ClientBodyCases() : proto_data::InnerBodyCases();
    const BodyCase* c = table.ByNumber(row.number);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->case_name, row.case_name);
    EXPECT_EQ(c->type_name, row.type_name);
  }
  // Misses by number, type name and case name all give nullptr; the last one tries the spelling
  // that the naming rule would produce for case 601.
  EXPECT_EQ(proto_data::ClientBodyCases().ByNumber(2009), nullptr);
  EXPECT_EQ(proto_data::InnerBodyCases().ByTypeName("TestProto1")->number, 100);
  EXPECT_EQ(proto_data::InnerBodyCases().ByTypeName("ReqGameGetUserItemList"), nullptr);
  EXPECT_EQ(proto_data::ClientBodyCases().ByCaseName("mcs_login_at_other_place_feed_back"),
            nullptr);
}

TEST(BodyCases, ChosenCaseOfABody) {
  net_proto::CSMsg client;
  // Reading an unset body yields the default instance, which has no case set.
  EXPECT_EQ(proto_data::ChosenCase(client.body()), nullptr);
  // Calling the mutable accessor is what selects the case in the oneof; the list value only fills
  // it.
  client.mutable_body()->mutable_mcs_map_roll_req()->add_expect_num_list(3);
  const BodyCase* chosen = proto_data::ChosenCase(client.body());
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->type_name, "CSMapRollReq");
  EXPECT_EQ(proto_data::ClientBodyCases().Chosen(client.body()), chosen);

  // The relay carries a body of its own.
  inner_proto::InnerMsg inner;
  auto* relay = inner.mutable_body()->mutable_req_controller_handle_inner_msg();
  relay->mutable_inner_msg()->mutable_req_game_invoke_gm()->set_cmd("help");
  // Each level is resolved by itself: the outer body reports the relay, and the body inside it
  // reports its own request.
  EXPECT_EQ(proto_data::ChosenCase(inner.body())->type_name, "ReqControllerHandleInnerMsg");
  EXPECT_EQ(proto_data::ChosenCase(relay->inner_msg())->type_name, "ReqGameInvokeGm");
  EXPECT_EQ(proto_data::InnerBodyCases().Chosen(relay->inner_msg())->case_name,
            "req_game_invoke_gm");
}

TEST(BodyCases, UnknownCaseNumberIsNoCaseAndItsBytesSurvive) {
  // body holds field 9999 (varint 1), which neither body declares.
  const std::string bytes("\x12\x04\xf8\xf0\x04\x01", 6);
  net_proto::CSMsg client;
  // 12 04 is field 2 with four bytes of content. The key f8 f0 04 decodes to 79992, which is 9999
  // * 8 + 0: field 9999, wire type varint.
  ASSERT_TRUE(client.ParseFromString(bytes));
  EXPECT_TRUE(client.has_body());
  EXPECT_EQ(proto_data::ChosenCase(client.body()), nullptr);
  EXPECT_EQ(proto_data::ClientBodyCases().Chosen(client.body()), nullptr);
  // The parser keeps the undeclared field as an unknown field and writes it back, so a program
  // with an older schema can pass such a message on unchanged.
  EXPECT_EQ(client.SerializeAsString(), bytes);

  inner_proto::InnerMsg inner;
  ASSERT_TRUE(inner.ParseFromString(bytes));
  EXPECT_EQ(proto_data::ChosenCase(inner.body()), nullptr);
  EXPECT_EQ(inner.SerializeAsString(), bytes);
}

TEST(BodyCases, RefusesWhatIsNotABody) {
  // The envelope has plain head and body fields and the head has plain scalars, so neither
  // consists of a single oneof of messages.
  EXPECT_THROW(BodyCaseTable(*net_proto::CSMsg::descriptor()), std::invalid_argument);
  EXPECT_THROW(BodyCaseTable(*inner_proto::InnerMsgHead::descriptor()), std::invalid_argument);
  // A body of the other package is refused, since its fields do not belong to this table's
  // descriptor.
  EXPECT_THROW(proto_data::ClientBodyCases().Chosen(inner_proto::InnerMsgBody()),
               std::invalid_argument);
}

}  // namespace
