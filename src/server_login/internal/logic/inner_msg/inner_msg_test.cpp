/*
 * Checks the sender table against the protobuf schema, then against real dispatch, and last the
 * error for an unknown name. The dispatch test registers a counting handler for each row and feeds
 * hand-made messages directly to the sender, so a count can be read as soon as the call returns.
 * The tests that build a BusNode need the test NATS server; the schema test does not.
 */
#include "server_login/internal/logic/inner_msg/inner_msg.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "server_login/internal/logic/inner_msg/bus_node_for_test.h"

namespace inner_msg {
namespace {

constexpr int32_t kArea = 7;

// A message whose body case is the payload called name, from the given
// sender type (id 3 within the type); a request number for requests.
InnerMsg MsgNamed(std::string_view name, int32_t senderType, uint32_t reqSeq) {
  InnerMsg m;
  // The type sits in the last two digits: type 20 gives 320, and 320 % 100 is 20 again.
  m.mutable_head()->set_sender_id(senderType + 3 * 100);
  m.mutable_head()->set_req_sequence(reqSeq);
  auto* body = m.mutable_body();
  const auto* d = body->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // Matched by the payload's type name, not the field name, since the table uses type names.
    // Creating the empty submessage is enough to select it.
    if (f->message_type() != nullptr && f->message_type()->name() == name) {
      body->GetReflection()->MutableMessage(body, f);
      return m;
    }
  }
  // Not fatal: the test is marked failed but goes on with a message that has only a head.
  ADD_FAILURE() << "no body case for " << name;
  return m;
}

TEST(SenderTable, EveryRowNamesOnePayloadOfTheSchema) {
  std::set<std::string> payloads;
  const auto* d = inner_proto::InnerMsgBody::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->message_type()) payloads.insert(d->field(i)->message_type()->name());
  }
  std::set<std::string_view> seen;
  for (const auto& row : SenderTable()) {
    EXPECT_TRUE(payloads.contains(std::string(row.name))) << row.name;
    EXPECT_TRUE(seen.insert(row.name).second) << "twice: " << row.name;
    EXPECT_FALSE(row.allowed.empty()) << row.name;
  }
  // Change this number together with the table, so that a row added or lost by accident is
  // noticed.
  EXPECT_EQ(SenderTable().size(), 34u);
}

// Which sender types reach a handler, through the real sender's dispatch.
TEST(SenderTable, OnlyTheListedSenderTypesReachAHandler) {
  // Plain numbers where the table uses inner_proto's names, so a type renumbered in the schema can
  // show up as a mismatch.
  enum : int32_t { I = 2, L = 3, G = 4, C = 5, O = 20, W = 21 };
  testing::BusNode login(kArea, L, 1, message_queue3::LoginSubjects(kArea, 1));
  Registrar reg(*login.sender, {});
  std::map<std::string, int, std::less<>> calls;
  for (const auto& row : SenderTable()) {
    reg.Handle(row.name,
               [&calls, name = std::string(row.name)](const InnerMsg&) { ++calls[name]; });
  }
  ASSERT_EQ(reg.Error(), "");

  // A sample of 18 of the 34 rows; a new kind of sender list needs a case here to be covered.
  struct Case {
    std::string_view name;
    std::set<int32_t> taken;
  } cases[] = {
      {"OnVersionUpdate", {I}},
      {"SyncGameOnlineUsersCount", {G}},
      {"ReqLoginSetGameServerOpenTime", {G}},
      {"OnLineUserBindWallet", {G}},
      {"OnGameServerAdd", {L}},
      {"OnGameServerUpdate", {L}},
      {"OnGameServerDelete", {L}},
      {"OnEnableLoginUuidListUpdate", {L}},
      {"OnLoginAnnouncementUpdate", {L}},
      {"OnUserProhibitUpdate", {L}},
      {"OnWhiteListUpdate", {L}},
      {"OnBlackListUpdate", {C, O, W}},
      {"ReqLoginGetServerControllerConfig", {C, O, W}},
      {"ReqLoginDeleteGameAccount", {C, O, W}},
      {"ReqLoginAddGameServer", {C, O, W}},
      {"ReqLoginDeleteGameServer", {C, O, W}},
      {"ReqLoginServerProhibit", {C, O, W}},
      {"ReqLoginCreateAnnouncement", {C, O, W}},
  };
  for (const auto& c : cases) {
    for (int32_t type : {I, L, G, C, O, W}) {
      // Counts add up over the six types, so the difference is compared. For OnBlackListUpdate the
      // count stays 0 for types 2, 3 and 4, then goes to 1, 2 and 3 for types 5, 20 and 21.
      const int before = calls[std::string(c.name)];
      login.sender->HandlerServerMsg(MsgNamed(c.name, type, c.name.starts_with("Req") ? 9 : 0));
      EXPECT_EQ(calls[std::string(c.name)] - before, c.taken.contains(type) ? 1 : 0)
          << c.name << " from type " << type;
    }
  }
}

TEST(SenderTable, AHandlerWithoutARowIsAStartError) {
  testing::BusNode login(kArea, inner_proto::LoginServer, 1, {});
  Registrar reg(*login.sender, {});
  reg.Handle("OnVersionUpdate", [](const InnerMsg&) {});
  EXPECT_EQ(reg.Error(), "");
  // A name the table lacks. The check before it shows that a known name leaves the error empty, so
  // the text found next comes from this call.
  reg.Handle("ReqGameInvokeGm", [](const InnerMsg&) {});
  EXPECT_NE(reg.Error().find("ReqGameInvokeGm"), std::string::npos) << reg.Error();
}

}  // namespace
}  // namespace inner_msg
