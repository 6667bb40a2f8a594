#include "server_game/logic/mgrs/sender_table/sender_table.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "inner_proto.pb.h"
#include "server_game/logic/mgrs/sender_table/test_bus_node.h"

namespace game::sender_table {
namespace {

using game::testbus::Node;

TEST(SenderTable, EveryRowIsABusMessageOnceWithSenders) {
  std::set<std::string> cases;
  const auto* body = inner_proto::InnerMsgBody::descriptor();
  for (int i = 0; i < body->field_count(); ++i) {
    if (const auto* m = body->field(i)->message_type()) cases.insert(std::string(m->name()));
  }
  std::set<std::string_view> seen;
  for (const auto& row : Rows()) {
    EXPECT_TRUE(cases.contains(std::string(row.name))) << row.name;
    EXPECT_TRUE(seen.insert(row.name).second) << row.name << " twice";
    EXPECT_FALSE(row.senders.empty()) << row.name;
  }
}

TEST(SenderTable, NameWithoutRowIsRefusedAtRegistration) {
  Node game(inner_proto::GameServer, testbus::kGameId, {});
  EXPECT_THROW(Register(*game.sender, "ReqLoginAddGameServer", [](const auto&) { return true; }),
               std::logic_error);
  EXPECT_NO_THROW(Register(*game.sender, "ReqGetBookInfo", [](const auto&) { return true; }));
}

// A message reaches its handler only from the types of its row; a request
// from another type is answered E_551 and changes nothing.
TEST(SenderTable, WrongSenderTypeHasNoEffect) {
  Node game(inner_proto::GameServer, testbus::kGameId, testbus::GameSubjects());
  Node login(inner_proto::LoginServer, 1, testbus::LoginSubjects());
  Node controller(inner_proto::ControllerServer, 0, testbus::ControllerSubjects());
  int book = 0, invitee = 0;
  Register(*game.sender, "ReqGetBookInfo", [&](const auto&) { return ++book, true; });
  Register(*game.sender, "SyncOnNewInviteeEvent", [&](const auto&) { return ++invitee, true; });

  struct Case {
    Node* from;
    bool request;
    int want_book, want_invitee;
  };
  const Case cases[] = {
      {&login, true, 0, 0},       // book request from a login server
      {&controller, true, 1, 0},  // from the controller
      {&controller, false, 1, 0}, // invitee notice from the controller
      {&login, false, 1, 1},      // from a login server
  };
  for (const auto& c : cases) {
    auto m = c.request ? c.from->sender->CreateReqMsg() : c.from->sender->CreateSyncMsg();
    if (c.request) {
      m->mutable_body()->mutable_req_get_book_info();
    } else {
      m->mutable_body()->mutable_sync_on_new_invitee_event()->set_invite_game_uuid(5);
    }
    ASSERT_TRUE(c.from->sender->SendToGameServerWithoutCallback(testbus::kGameId, *m).error.empty());
    ASSERT_TRUE(game.DispatchOne());
    EXPECT_EQ(book, c.want_book);
    EXPECT_EQ(invitee, c.want_invitee);
  }
  // The refused request was answered E_551 on the login server's subject.
  auto rsp = login.Next();
  ASSERT_NE(rsp, nullptr);
  EXPECT_EQ(rsp->head().error_code(), cross_server_msg_sender::kE551);
}

}  // namespace
}  // namespace game::sender_table
