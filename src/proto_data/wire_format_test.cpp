// Encoded bytes of the schema: numbering gaps, irregular numbers, packages.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "cs_proto.pb.h"
#include "cs_struct.pb.h"
#include "inner_proto.pb.h"
#include "proto_struct_common.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Writes two lower-case digits per byte, high half first, the same form as the hex column of the
// golden rows, so that results compare as plain strings.
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The loop variable is unsigned so that bytes from 0x80 up give an index of 8 to 15 and not a
  // negative one.
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

// Inverse of ToHex for an even number of digits; a single digit left at the end is ignored.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  // Testing i + 1 rather than i keeps the two-digit slice inside the text, and an empty text gives
  // no bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Creates an empty message from its full name, package included, so that a table row can name its
// type as text. The caller owns the result; an unknown name gives nullptr.
std::unique_ptr<Message> NewMessage(std::string_view full_name) {
  const Descriptor* d =
      DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return nullptr;
  // The prototype is a shared immutable instance owned by the factory; New() makes a separate one
  // that may be changed.
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Make sure every generated file is linked into this test, so the pool knows all types.
[[maybe_unused]] const Message* const kLinked[] = {
    &net_proto::MLString::default_instance(), &net_proto::CSMsg::default_instance(),
    &inner_proto::InnerMsg::default_instance(),
    &proto_struct_common::MapDataCollection::default_instance()};

// One message written twice: as protobuf text and as the hex of its encoded bytes. The type is the
// full name, since both packages have messages with the same short name.
struct GoldenRow {
  std::string_view type;
  std::string_view text;
  std::string_view hex;
  bool has_map = false;  // map entries have no fixed order: compare decoded messages only
};

// A key is number * 8 + wire type, written as a varint. Field 16 gives 128, so it needs two bytes,
// 80 01, where field 3 fits in one, 18. In a2 ce 01 00 the key is 26402 = 3300 * 8 + 2, a
// length-delimited field 3300, and 00 is its length. A submessage that is set but empty still
// appears, as in 0a 00, while an enum at its zero value writes nothing at all.
constexpr GoldenRow kGolden[] = {
    // Server envelope: a controller request, an error reply, empty head and body.
    {"inner_proto.InnerMsg", "head { req_sequence: 1 sender_id: 5 } body { req_get_book_info {} }",
     "0a04300150051204a2ce0100"},
    {"inner_proto.InnerMsg", "head { error_code: 9000560 rsp_sequence: 7 sender_id: 5 } body {}",
     "0a0920f0aca504380750051200"},
    {"inner_proto.InnerMsg", "head {} body {}", "0a001200"},
    // Server cases out of numeric order, and an empty notice inside its case.
    {"inner_proto.InnerMsg", "body { rsp_game_server_kick_out {} }", "1204da800100"},
    {"inner_proto.InnerMsg", "body { req_get_login_white_list_info {} }", "1203825a00"},
    {"inner_proto.InnerMsg", "body { on_black_list_update {} }", "1203925800"},
    {"inner_proto.OnBlackListUpdate", "", ""},
    // The relay carries a whole body.
    {"inner_proto.ReqControllerHandleInnerMsg",
     "server_type: GameServer server_id: 4 inner_msg { req_get_book_info {} }",
     "080410041a04a2ce0100"},
    // Field 16 against field 3.
    {"inner_proto.RspTestProto", "a: 1 b: 2 c: true", "08011002800101"},
    {"inner_proto.ReqTestProto", "a: 1 b: 2 c: true", "080110021801"},
    {"inner_proto.TestProto2", "c: true", "800101"},
    {"net_proto.TestProto2", "c: true", "800101"},
    // Negative 64-bit values take ten bytes.
    {"inner_proto.LoginAnnouncement", "display_end_time: -1", "18ffffffffffffffffff01"},
    {"inner_proto.LoginAndGameUuid", "prohibit_time: -1", "18ffffffffffffffffff01"},
    // The server announcement holds the client's five-field BackgroundShowMessage.
    {"inner_proto.LoginAnnouncement", "message_list { sign: \"s\" }", "3a032a0173"},
    // Single fields that are not number 1.
    {"inner_proto.RspGetLoginWhiteListInfo", "white_list_info {}", "6200"},
    {"inner_proto.ReqLoginServerProhibit", "uuid_list { login_uuid: 1 }", "32020801"},
    {"inner_proto.ReqLoginServerEnable", "uuid_list { login_uuid: 1 }", "32020801"},
    {"inner_proto.RspLoginServerProhibit", "uuid_list { login_uuid: 1 }", "12020801"},
    {"inner_proto.RspLoginServerProhibitLoginUuid", "uuid_list { login_uuid: 1 }", "0a020801"},
    {"inner_proto.SyncGameServerConfiguration", "server_display_name { value: \"x\" }",
     "1a03120178"},
    {"inner_proto.RspControllerGetGameServerStatus", "game_server_status { online_user_count: 1 }",
     "12020801"},
    {"inner_proto.ReqSetBookInfo", "fake_count: 3", "1003"},
    {"inner_proto.SyncOnNewInviteeEvent", "inviteeEventType: 1", "5001"},
    {"inner_proto.RspControllerGetSelfServerStatus", "msg: \"x\"", "520178"},
    // Like fields with different numbers.
    {"inner_proto.ExchangeCodeBatchInfo", "batch_code: \"b\" activity_name: \"a\"", "5201625a0161"},
    {"inner_proto.ReqLoginExchangeCodeAdd", "activity_name: \"a\"", "520161"},
    {"inner_proto.GameServerConfigForOpsServer", "channel_list: \"0\" config_token: \"t\"",
     "b2020130e2020174"},
    {"inner_proto.SysStatus", "HeapAlloc: \"a\" NumGC: 1", "a2010161b00301"},
    // Client envelope and messages.
    {"net_proto.CSMsg", "head { sequence: 3 } body {}", "0a0218031200"},
    {"net_proto.CSMsg", "body { mcs_login_at_other_place_feedback {} }", "1203ca2500"},
    {"net_proto.SCSelectInitCatRsp", "selected_cat_uuid: 5", "1005"},
    {"net_proto.CSLoginGameServerReq",
     "session: \"s\" temp_client_initial_app_version: 9 temp_client_app_version: 13",
     "2809520173680d"},
    {"net_proto.ItemData", "id: 2000003 next_recover_time: 1", "0883897a2801"},
    {"net_proto.UserTaskData", "task_special {}", "3a00"},
    {"net_proto.UserMapData", "current_grid_data {}", "1a00"},
    {"net_proto.MapGridData", "event_status: E_MapGridEvent_None", ""},
    {"net_proto.MapGridData", "event_status: E_MapGridEvent_Finished", "1803"},
    {"net_proto.SCInitBaseInfo", "newInfo { is_set_name_free_used: true }", "9203021001"},
    {"net_proto.ServerInfo", "status: 1024 is_recommend_server: true", "5080086801"},
    {"net_proto.RewardNotice", "type: E_RewardNoticeType_Shop reward {} create_time: 5",
     "080222003005"},
    {"net_proto.CSCreatePaymentReq", "currency_code: KAIA", "1064"},
    // Map data file: packed indexes.
    {"proto_struct_common.MapGridData", "index: 1 next_index_list: [2, 3] is_start: true",
     "08011a0202032001"},
    // Maps.
    {"net_proto.SCSyncItem",
     "item_map { key: 7 value { id: 7 } } item_map { key: 9 value { id: 9 count: 2 } }",
     "0a0808091204080910020a06080712020807", true},
    {"net_proto.CatManualInfo", "manual_id_to_level { key: 1 value: -1 }",
     "0a0d080110ffffffffffffffffff01", true},
    {"net_proto.SCInitRecordInfo", "custom_map { key: \"k\" value: \"v\" }", "2a060a016b120176",
     true},
    {"net_proto.UserPayData", "", "", true},
};

// Checks each row in both directions: the hex must decode to the message that the text describes,
// and that message must encode to the same hex. The decoding half alone would accept other valid
// encodings of the same value.
TEST(WireFormat, GoldenBytes) {
  for (const GoldenRow& row : kGolden) {
    SCOPED_TRACE(std::string(row.type) + " { " + std::string(row.text) + " }");
    std::unique_ptr<Message> expected = NewMessage(row.type);
    // A wrong type name, text or hex string stops the whole test here, while a mere mismatch below
    // is reported and the next row still runs.
    ASSERT_NE(expected, nullptr);
    ASSERT_TRUE(TextFormat::ParseFromString(std::string(row.text), expected.get()));

    // New() on a message gives an empty one of the same type, so both sides share a descriptor,
    // which the comparison needs.
    std::unique_ptr<Message> decoded(expected->New());
    ASSERT_TRUE(decoded->ParseFromString(FromHex(row.hex)));
    // Parsing succeeds even when a field number is wrong, because the value then lands among the
    // unknown fields; this comparison is what exposes it.
    EXPECT_TRUE(MessageDifferencer::Equals(*expected, *decoded)) << decoded->ShortDebugString();
    if (!row.has_map) {
      // Relies on fields being written in ascending number order, which is why the rows list their
      // bytes that way.
      EXPECT_EQ(ToHex(expected->SerializeAsString()), row.hex);
    }
  }
}

// Fields that name a message of the other package, or one of two same-named messages.
TEST(WireFormat, FieldsBindToTheRightPackage) {
  // Encoded bytes carry no type names, so two messages with compatible fields could be swapped
  // unnoticed by the golden rows. The binding is therefore read from the descriptors.
  struct Row {
    std::string_view field;  // full field name
    std::string_view type;   // full message type name
  };
  // Protobuf resolves an unqualified name in the enclosing package first. Inside inner_proto a
  // bare BackgroundShowMessage means the inner one, and a field that needs the client's message
  // has to name net_proto. The two message_list rows pin one case of each.
  constexpr Row kRows[] = {
      {"inner_proto.LoginAnnouncement.message_list", "net_proto.BackgroundShowMessage"},
      {"inner_proto.ReqControllerSendGameServerMail.message_list",
       "inner_proto.BackgroundShowMessage"},
      {"inner_proto.CommonServerStatus.sys_status", "inner_proto.SysStatus"},
      {"net_proto.CommonServerStatus.sys_status", "net_proto.SysStatus"},
      {"inner_proto.ServerStatus.sys_status", "inner_proto.SysStatus"},
      {"inner_proto.RspControllerGetSelfServerStatus.server_status",
       "inner_proto.CommonServerStatus"},
      {"inner_proto.SyncGameGlobalTopTip.text", "net_proto.MLString"},
      {"inner_proto.RspGameGetUserItemList.item_list", "net_proto.ItemInfo"},
      {"inner_proto.OnWhiteListUpdate.white_list_info", "net_proto.StcLoginWhiteListInfo"},
      {"inner_proto.ReqControllerHandleInnerMsg.inner_msg", "inner_proto.InnerMsgBody"},
      {"inner_proto.RspControllerHandleInnerMsg.inner_msg", "inner_proto.InnerMsgBody"},
      {"net_proto.UserMapData.current_grid_data", "net_proto.MapGridData"},
      {"proto_struct_common.MapData.map_grid_data_list", "proto_struct_common.MapGridData"},
      {"net_proto.SCGetLoginAnnouncementsRsp.announcement_list", "net_proto.LoginAnnouncement"},
      {"inner_proto.RspLoginGetAnnouncementList.announcement_list",
       "inner_proto.LoginAnnouncement"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.field);
    const auto* field = DescriptorPool::generated_pool()->FindFieldByName(std::string(row.field));
    ASSERT_NE(field, nullptr);
    // message_type() is null for scalar and enum fields, so this also catches a field that has
    // turned into another kind.
    ASSERT_NE(field->message_type(), nullptr);
    EXPECT_EQ(field->message_type()->full_name(), row.type);
  }
}

TEST(WireFormat, FilesHoldTheirDeclaredContents) {
  struct Row {
    std::string_view file;
    std::string_view package;
    int messages;
    int enums;
  };
  // Adding or removing a top-level message or enum in one of these files means changing its counts
  // here.
  constexpr Row kRows[] = {
      {"cs_struct.proto", "net_proto", 41, 7},
      {"cs_proto.proto", "net_proto", 119, 3},
      {"inner_proto.proto", "inner_proto", 149, 1},
      {"proto_struct_common.proto", "proto_struct_common", 3, 1},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.file);
    // Looks the file up by the exact name recorded at generation time, with no directory in front;
    // a different proto root would make this null.
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(std::string(row.file));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), row.package);
    // The golden rows depend on proto3 rules: plain fields at their zero value are left out, and
    // repeated numbers are packed.
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // Counts top-level declarations only; nested messages and the entry types generated for map
    // fields are not included.
    EXPECT_EQ(file->message_type_count(), row.messages);
    EXPECT_EQ(file->enum_type_count(), row.enums);
  }
}

// Builds a string node without params; the nesting is done by the caller, which assigns the result
// into a slot from add_params().
net_proto::MLString Text(std::string_view value, unsigned type = 0) {
  net_proto::MLString s;
  s.set_type(type);
  s.set_value(std::string(value));
  return s;
}

// Builds four levels, root, second, third and deepest, with siblings before and after the deep
// branch, so that both the depth and the order of params are checked.
TEST(WireFormat, NestedMLStringSurvivesARoundTrip) {
  net_proto::MLString root = Text("tip", 1);
  *root.add_params() = Text("first");
  // The returned pointer refers to an element owned by root, so the branch is filled in place.
  // Assigning to it replaces the whole message, params included, and so must come before its
  // children are added.
  net_proto::MLString* second = root.add_params();
  *second = Text("second", 1);
  net_proto::MLString* third = second->add_params();
  *third = Text("third");
  *third->add_params() = Text("deepest", 1);
  *root.add_params() = Text("last");

  net_proto::MLString decoded;
  ASSERT_TRUE(decoded.ParseFromString(root.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(root, decoded));
  // Has to stop the test on a wrong size, because the indexed reads below require the elements to
  // exist.
  ASSERT_EQ(decoded.params_size(), 3);
  EXPECT_EQ(decoded.params(0).value(), "first");
  EXPECT_EQ(decoded.params(2).value(), "last");
  // Follows the branch by position: second is param 1 of root, and third and deepest are each
  // param 0 of their parent.
  EXPECT_EQ(decoded.params(1).params(0).params(0).value(), "deepest");
  EXPECT_EQ(decoded.params(1).params(0).params(0).type(), 1u);
}

// Proto3 enums are open: a number without a name is stored in the field as it is, not dropped or
// reset to zero, so a relay can forward values newer than its own schema.
TEST(WireFormat, UnknownEnumNumberSurvivesDecodeAndEncode) {
  net_proto::CSCreatePaymentReq payment;
  ASSERT_TRUE(payment.ParseFromString(FromHex("1006")));
  // The key 10 is field 2 as a varint, and 06 is a value that the enum does not name.
  EXPECT_EQ(static_cast<int>(payment.currency_code()), 6);
  EXPECT_EQ(ToHex(payment.SerializeAsString()), "1006");
  // Text output falls back to the number when there is no name, which also shows that 6 really is
  // undeclared.
  EXPECT_THAT(payment.ShortDebugString(), testing::HasSubstr("currency_code: 6"));

  inner_proto::ReqControllerHandleInnerMsg relay;
  ASSERT_TRUE(relay.ParseFromString(FromHex("0806")));  // GameMiddleware
  EXPECT_EQ(relay.server_type(), inner_proto::GameMiddleware);
  // ParseFromString clears the message first, so the same object can be reused and nothing of the
  // earlier value remains. Hex 63 is 99.
  ASSERT_TRUE(relay.ParseFromString(FromHex("0863")));  // 99: no such type
  EXPECT_EQ(static_cast<int>(relay.server_type()), 99);
  EXPECT_EQ(ToHex(relay.SerializeAsString()), "0863");
}

}  // namespace
