// The player's whole road across two real programs: sign-in and server
// selection on login, then the game sign-in with the session login wrote,
// ending with the initial state.
#include <gtest/gtest.h>

#include <fstream>

#include "server_common_data/common_struct_data.h"
#include "tests/game/game_client.h"
#include "tests/login/login_process.h"
#include "tests/support/program_process.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace login_test {
namespace {

// The area store is opened once per test process, with the program tests' area.
using Case = net_proto::CSMsgBody::BodyOneofCase;

// The order of steps matters: the version record must exist before login starts, login must be
// running before the game server, which fetches its settings from it, and the uuids and session
// from the selection are needed for the game sign-in.
TEST(LoginRoad, SignInSelectThenPlayOnTheGameServer) {
  storage_mgr::DoInit(testsvc::Redis().Address(), testsvc::Redis().password, kArea);
  common_struct_data::VersionData v;
  // Both sign-ins below send client version 3 to match this record.
  v.AppVersion = 3;
  ASSERT_EQ(storage_mgr::SetVersionInfo(v), "");

  LoginOptions o;
  o.area = kArea;
  // A database of its own means the account "road" is not there yet, so registering it succeeds on
  // repeated runs, and the player is new to the game server.
  o.db_name = testsvc::UniqueDbName();
  LoginProcess login(o);
  ASSERT_EQ(login.Start(), "success") << login.Log();

  LoginClient c(login.tcp_port());
  net_proto::CSMsg reg;
  reg.mutable_body()->mutable_mcs_regist_by_account_req()->set_account("road");
  reg.mutable_body()->mutable_mcs_regist_by_account_req()->set_password_md5("d47674ac2c7e54972b55dccb0338e717");
  auto r = c.Call(reg);
  ASSERT_TRUE(r && r->head().error_code() == 0);

  net_proto::CSMsg in;
  auto* l = in.mutable_body()->mutable_mcs_login_req();
  l->mutable_login_common_data()->set_channel_id("road");
  l->mutable_login_common_data()->set_temp_client_app_version(3);
  l->mutable_client_info()->set_imei("imei-road");
  l->set_login_type(net_proto::Account);
  l->mutable_login_by_account()->set_account("road");
  l->mutable_login_by_account()->set_password_md5("d47674ac2c7e54972b55dccb0338e717");
  r = c.Call(in);
  ASSERT_TRUE(r && r->head().error_code() == 0);
  ASSERT_EQ(r->body().msc_login_rsp().servers_size(), 1);
  // The id is taken from login's own list, so the selection uses a server that the client was
  // really offered.
  const int32_t serverId = r->body().msc_login_rsp().servers(0).id();
  const uint64_t loginUuid = r->body().msc_login_rsp().login_server_uuid();

  net_proto::CSMsg sel;
  sel.mutable_body()->mutable_mcs_select_server_req()->set_server_id(serverId);
  sel.mutable_body()->mutable_mcs_select_server_req()->mutable_client_info()->set_imei("imei-road");
  // The game server starts below: play its online-count report until then.
  ASSERT_EQ(login_test::SelectOnceHeard(o.area, serverId, [&] {
              r = c.Call(sel);
              return r ? r->head().error_code() / 2 : -1;
            }),
            0);
  // r was last assigned inside the lambda, so here it is the reply of the selection that
  // succeeded.
  const uint64_t gameUuid = r->body().msc_select_server_rsp().game_user_uuid();
  const std::string session = r->body().msc_select_server_rsp().session();

  // The game server of that registry record takes its settings from login.
  const auto dir = testsvc::MakeTempDir("login-road-game");
  testsvc::LinkResources(std::string(XK_SOURCE_DIR) + "/resources", dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the game process is started. Index 0 names the default server that login registered,
  // and the token has to equal the one login was started with.
  std::ofstream(dir / "resources" / "conf" / "server_game_local.yaml")
      << "ServerGameIndex: 0\n"
      << "HttpLoginServerAddress: 127.0.0.1:" << login.http_port() << "\n"
      << "AuthTokenForHttpLoginServer: " << o.auth_token << "\n"
      << "AddressOfPProf: 127.0.0.1:" << testsvc::FreeLoopbackPort() << "\n"
      << "DBWorkCount: 2\n"
      << "IsDevelopment: true\n";
  testsvc::ProgramProcess game({XK_GAME_BIN, {}, {}, dir, "game"});
  ASSERT_TRUE(game.WaitLaunchStatus("success", std::chrono::seconds(90))) << game.Output() << game.Log();

  // The port is whatever follows the last colon: an address ending in ":8123" gives 8123.
  const std::string bind = login.game_ws_bind();
  const auto port = static_cast<unsigned short>(std::stoi(bind.substr(bind.rfind(':') + 1)));
  gametest::GameClient g(port);
  ASSERT_TRUE(g.connected());
  net_proto::CSMsg gl;
  // LoginClient numbers its messages itself; here the test fills in the sequence, starting at 1,
  // and the time.
  gl.mutable_head()->set_sequence(1);
  gl.mutable_head()->set_timestamp(gametest::GameClient::NowMs());
  auto* b = gl.mutable_body()->mutable_mcs_login_game_server_req();
  // Both uuids and the session must be those from login's answers, since together they tie this
  // connection to the session stored there.
  b->set_login_server_uuid(loginUuid);
  b->set_game_user_uuid(gameUuid);
  b->set_session(session);
  b->set_temp_client_app_version(3);
  b->mutable_client_info()->set_imei("imei-road");
  ASSERT_TRUE(g.Send(gl));
  // The three reads follow the order of sending: the sign-in reply, the base data, then the end of
  // the initial state.
  auto rsp = g.ReadUntil(Case::kMscLoginGameServerRsp);
  ASSERT_TRUE(rsp) << game.Output();
  EXPECT_EQ(rsp->head().error_code(), 0);
  auto base = g.ReadUntil(Case::kMscInitBaseInfo);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->body().msc_init_base_info().user_uuid(), gameUuid);
  EXPECT_EQ(base->body().msc_init_base_info().login_user_uuid(), loginUuid);
  auto end = g.ReadUntil(Case::kMscInitPakEnd);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->body().msc_init_pak_end().is_first_login());

  // The game server is stopped first, while the login server it depends on is still running.
  EXPECT_EQ(game.Stop(std::chrono::seconds(30)), 0);
  EXPECT_EQ(login.Stop(), 0);
  std::error_code ec;
  // After a failure the folder is kept with the game server's files. The error code argument keeps
  // a failed removal from throwing.
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace login_test
