// The login program's bus handlers reached through its logic module: an
// operations request relayed by the controller, the reload notice the
// program hears on the login broadcast, and a sender type the table refuses.
#include <gtest/gtest.h>

#include <thread>

#include "cfg/error_code.h"
#include "server_common_data/common_struct_data.h"
#include "server_login/internal/logic/inner_msg/bus_node_for_test.h"
#include "tests/login/login_process.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace login_test {
namespace {

using inner_msg::testing::BusNode;
using namespace std::chrono_literals;


class LoginBusTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    storage_mgr::DoInit(testsvc::Redis().Address(), testsvc::Redis().password, kArea);
    ASSERT_TRUE(storage_mgr::Client().Command({"FLUSHALL"}).ok());
    common_struct_data::VersionData v;
    v.AppVersion = 1;
    ASSERT_EQ(storage_mgr::SetVersionInfo(v), "");
  }
};

TEST_F(LoginBusTest, RegistryRequestsReachTheProgramFromAllowedSendersOnly) {
  LoginOptions o;
  o.area = kArea;
  o.db_name = db_name_;
  LoginProcess p(o);
  ASSERT_EQ(p.Start(), "success") << p.Log();

  BusNode controller(kArea, inner_proto::ControllerServer, 0,
                     message_queue3::ControllerSubjects(kArea));
  auto add = controller.sender->CreateReqMsg();
  auto* config = add->mutable_body()->mutable_req_login_add_game_server()->mutable_config();
  config->set_server_index(1);
  config->set_server_ws_addr("ws://127.0.0.1:9301/");
  config->set_server_ws_addr_bind("0.0.0.0:9301");
  config->set_status(1);
  config->add_channel_list("*");
  ASSERT_EQ(controller.sender->SendToLoginServer(1, *add).error, "");
  auto rsp = controller.Receive(10s);
  ASSERT_TRUE(rsp) << p.Log();
  EXPECT_EQ(rsp->head().error_code(), 0);
  EXPECT_EQ(rsp->head().rsp_sequence(), add->head().req_sequence());
  EXPECT_EQ(rsp->body().rsp_login_add_game_server().config().server_id(), kArea * 65536 + 1);

  // The program takes the new server on its own add notice.
  int listed = 0;
  for (int i = 0; i < 50 && listed < 2; ++i) {
    auto ask = controller.sender->CreateReqMsg();
    ask->mutable_body()->mutable_req_login_get_game_server_config_list();
    ASSERT_EQ(controller.sender->SendToLoginServer(1, *ask).error, "");
    auto list = controller.Receive(10s);
    ASSERT_TRUE(list);
    listed = list->body().rsp_login_get_game_server_config_list().config_list_size();
    if (listed < 2) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(listed, 2) << "the default server and the new one";

  // A game server may not register servers: answered E_551 at once.
  BusNode game(kArea, inner_proto::GameServer, kArea * 65536,
               message_queue3::GameSubjects(kArea, kArea * 65536));
  auto foreign = game.sender->CreateReqMsg();
  *foreign->mutable_body()->mutable_req_login_add_game_server()->mutable_config() = *config;
  ASSERT_EQ(game.sender->SendToLoginServer(1, *foreign).error, "");
  auto refused = game.Receive(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->head().error_code(), cfg::E_551);
  EXPECT_EQ(refused->head().rsp_sequence(), foreign->head().req_sequence());

  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace login_test
