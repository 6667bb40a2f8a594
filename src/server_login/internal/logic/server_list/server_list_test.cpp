#include "server_login/internal/logic/server_list/server_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>

#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_kit/time_util.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/struct_data/fake_agent.h"

namespace mgr_server {
namespace {

using common_struct_data::E_GameServer_Status;

// The token follows from the id, so the token test knows that "token1" is taken. The record comes
// back const, as the registry holds it; a test that needs another field set copies it first.
std::shared_ptr<const CollectionGameServer> Server(int32_t id, int32_t idx, int32_t status,
                                                   std::vector<std::string> channels,
                                                   std::string addr = "ws://10.0.0.9:9101/") {
  auto s = std::make_shared<CollectionGameServer>();
  s->ServerGameId = id;
  s->Idx = idx;
  s->Status = status;
  s->ChannelList = std::move(channels);
  s->ServerGameWSAddr = std::move(addr);
  s->ServerGameWSAddrBind = "0.0.0.0:9101";
  s->ConfigToken = "token" + std::to_string(id);
  return s;
}

class ServerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The decryption test hands this same text to the openssl tool, so the two must change
    // together.
    server_config::LogicConfig.SecretPassphrase = "list-test-passphrase";
    auto area = std::make_shared<mgr_global::CollectionServerConfigGlobalInfo>();
    area->LoginWhiteListInfo.emplace();
    area->LoginWhiteListInfo->ItemList.push_back({"1.1.1.1", "office"});
    mgr_global::SetGlobalInfoForTest(area);
  }
  void TearDown() override {
    mgr_global::SetGlobalInfoForTest(nullptr);
    SetGameServerListForTest({});
  }
};

// Idx runs against id order here, so the expected rows also prove the sorting: channel 7 gets 3,
// 5, 1 by idx 3, 4, 5. Server 2 lists no channel and is shown to no one, although idx 1 would put
// it first. The white address sees the NotShow and MainTain servers as GmTest, but the channel
// rule still holds for it: server 3 stays out for channel 8.
TEST_F(ServerListTest, VisibilityByChannelStatusAndAddress) {
  // With idx 0 and every channel open, this record would head each list if the removed mark were
  // ignored.
  auto removed = std::make_shared<CollectionGameServer>(*Server(6, 0, E_GameServer_Status::New, {"*"}));
  removed->IsRemoved = true;
  SetGameServerListForTest({
      Server(1, 5, E_GameServer_Status::New, {"0"}),
      Server(2, 1, E_GameServer_Status::Hot, {}),
      Server(3, 3, E_GameServer_Status::New, {"7"}),
      Server(4, 2, E_GameServer_Status::NotShow, {"*"}),
      Server(5, 4, E_GameServer_Status::MainTain, {"*"}),
      removed,
  });
  struct Shown {
    int32_t id;
    int32_t status;
  };
  struct Case {
    std::string ip, channel;
    std::vector<Shown> want;  // in idx order
  } cases[] = {
      {"2.2.2.2", "7", {{3, E_GameServer_Status::New}, {5, E_GameServer_Status::MainTain}, {1, E_GameServer_Status::New}}},
      {"2.2.2.2", "8", {{5, E_GameServer_Status::MainTain}, {1, E_GameServer_Status::New}}},
      {"1.1.1.1", "8",
       {{4, E_GameServer_Status::GmTest}, {5, E_GameServer_Status::GmTest}, {1, E_GameServer_Status::New}}},
  };
  for (const auto& c : cases) {
    auto got = GetServersAsProtoForClientReq(c.ip, c.channel);
    // Stops the test on a mismatch, since the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.ip << " " << c.channel;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id(), c.want[i].id) << c.ip << " " << c.channel << " #" << i;
      EXPECT_EQ(got[i].status(), c.want[i].status) << c.ip << " " << c.channel << " #" << i;
      EXPECT_TRUE(got[i].tcpaddress().empty());
    }
  }
  EXPECT_EQ(FindServer(6), nullptr) << "a removed record is not selectable";
  // The lookup does not judge status: a server in maintenance is still found.
  EXPECT_NE(FindServer(5), nullptr);
}

TEST_F(ServerListTest, AddressesEncryptedOnceInTheOpensslFormat) {
  SetGameServerListForTest({Server(1, 1, E_GameServer_Status::New, {"*"}, "wss://game.example:443/ws")});
  const auto a = GetServersAsProtoForClientReq("2.2.2.2", "x");
  const auto b = GetServersAsProtoForClientReq("3.3.3.3", "y");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // The format carries a random salt, so encrypting twice would give two different texts; equal
  // ones show that the first was kept and reused, even for another address and channel.
  EXPECT_EQ(a[0].wsaddress(), b[0].wsaddress()) << "one text per address";
  EXPECT_NE(a[0].wsaddress(), "wss://game.example:443/ws");

  // OpenSSL 3 derives with SHA-256 by default; the clients use MD5.
  const std::string cmd = "printf '%s\\n' '" + a[0].wsaddress() +
                          "' | openssl enc -d -aes-256-cbc -md md5 -a -pass pass:list-test-passphrase";
  // Having pclose as the deleter ends the pipe and reaps the child on every way out of the test.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  ASSERT_TRUE(p);
  std::string out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  EXPECT_EQ(out, "wss://game.example:443/ws");
}

TEST_F(ServerListTest, ConfigTokensAreLettersAndUnique) {
  SetGameServerListForTest({Server(1, 1, E_GameServer_Status::New, {"*"})});
  // The tokens made here are not put into the registry, so their being distinct rests on the
  // random source: 32 places of 52 letters leave no practical chance of a repeat.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = GenerateConfigToken();
    ASSERT_EQ(t.size(), 32u);
    for (char ch : t) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) << t;
    EXPECT_NE(t, "token1");
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(ServerListTest, AnnouncementsByWindowChannelAndLanguage) {
  const int64_t now = time_util::Now();
  // Works on a copy of the fixture's area, which keeps the white list, and installs it once all
  // the announcements are in.
  auto area = std::make_shared<mgr_global::CollectionServerConfigGlobalInfo>(*mgr_global::GlobalInfo());
  // Each call differs from the first in one respect, so a wrong result points at the rule that
  // failed. The 600'000 offsets lie far enough from now that a slow run cannot cross them.
  auto add = [&](uint64_t uuid, int64_t begin, int64_t end, std::vector<std::string> channels,
                 uint32_t lang = 1) {
    mgr_global::LoginAnnouncement a;
    a.UUID = uuid;
    a.DisplayBeginTime = begin;
    a.DisplayEndTime = end;
    a.NewBeginTime = begin;
    a.NewEndTime = begin + 1;
    a.ChannelIDList = std::move(channels);
    common_struct_data::BackgroundShowMessage m;
    m.LanguageType = lang;
    m.Title = "t" + std::to_string(uuid);
    a.MLMessageList.push_back(m);
    area->LoginAnnouncementList.push_back(std::move(a));
  };
  add(1, now - 1000, now + 600'000, {"*"});
  add(2, now + 600'000, -1, {"*"});         // not shown yet
  add(3, now - 2000, now - 1000, {"*"});     // over
  add(4, now - 1000, -1, {"c7"});            // no end
  add(5, now - 1000, -1, {"0"});             // "0" names no channel here
  add(6, now - 1000, -1, {"*"}, 2);          // no text in the language asked for
  mgr_global::SetGlobalInfoForTest(area);

  // Returns the ids in reply order, so the comparisons below fix the order too. The reply must
  // carry the request's sequence number, and the title check shows that the text belongs to the
  // announcement it came with.
  auto ask = [](const std::string& channel) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(6);
    m.mutable_body()->mutable_mcs_get_login_announcements_req()->set_channel_id(channel);
    m.mutable_body()->mutable_mcs_get_login_announcements_req()->set_language_type(1);
    auto agent = std::make_shared<login_data::testing::FakeAgent>();
    HandleGetLoginAnnouncements(m, agent);
    std::vector<uint64_t> uuids;
    const net_proto::CSMsg rsp = agent->Last();
    EXPECT_EQ(rsp.head().sequence(), 6u);
    for (const auto& a : rsp.body().msc_get_login_announcements_rsp().announcement_list()) {
      uuids.push_back(a.uuid());
      EXPECT_EQ(a.title(), "t" + std::to_string(a.uuid()));
    }
    return uuids;
  };
  // Announcement 1 matches by the wildcard and 4 by naming c7; for c8 only the wildcard is left.
  EXPECT_EQ(ask("c7"), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(ask("c8"), (std::vector<uint64_t>{1}));
}

// Needs no fixture, as these methods work on the record alone. The checks run in a fixed order, so
// filling one field at a time moves the code from 1 to 2 to 3 to 0.
TEST(CollectionGameServer, ChecksAndForms) {
  CollectionGameServer s;
  EXPECT_FALSE(s.CanBeSeeForUser("7"));
  s.ChannelList = {"0"};
  EXPECT_TRUE(s.CanBeSeeForUser("anything"));
  // False means the record is not being added, and only then is id 0 an error.
  EXPECT_EQ(s.IsValid(false), 1);
  s.ServerGameId = 65537;
  EXPECT_EQ(s.IsValid(false), 2);
  s.ServerGameWSAddr = "ws://a/";
  EXPECT_EQ(s.IsValid(false), 3);
  s.ServerGameWSAddrBind = "0.0.0.0:1";
  EXPECT_EQ(s.IsValid(false), 0);
  s.Status = 8;
  s.ServerGameDisplayName.Value = "Quillmark_1";
  const auto env = s.ToGameServerEnv();
  EXPECT_EQ(env.WSBindAddr, "0.0.0.0:1");
  EXPECT_EQ(env.ServerStatus, 8);
  EXPECT_EQ(env.DisplayName.Value, "Quillmark_1");
}


TEST_F(ServerListTest, ChangedAndRemovedServersArePushedToThoseWhoSeeThem) {
  using login_data::testing::FakeAgent;
  SetGameServerListForTest({Server(1, 1, E_GameServer_Status::New, {"*"})});
  struct Conn {
    std::shared_ptr<FakeAgent> agent;
    std::string channel;  // empty: not signed in
  };
  // One connection for each way to differ: another channel, the right channel from an ordinary
  // address, the right channel from the white address, and not signed in.
  std::vector<Conn> conns = {{std::make_shared<FakeAgent>("2.2.2.2"), "7"},
                             {std::make_shared<FakeAgent>("2.2.2.3"), "8"},
                             {std::make_shared<FakeAgent>("1.1.1.1"), "8"},
                             {std::make_shared<FakeAgent>("2.2.2.4"), ""}};
  uint64_t uuid = 100;
  for (auto& c : conns) {
    login_data::AgentMap().Set(c.agent->Id(), {c.agent, std::make_shared<std::atomic<int64_t>>(0)});
    if (!c.channel.empty()) c.agent->SetUserData(std::make_shared<login_data::User>(++uuid, c.channel, c.agent));
  }
  EXPECT_EQ(UpdateGameServerAndSyncToClient(Server(9, 1, 1, {"*"})), "not found: 9");

  // Hidden and limited to channel 8: the first connection fails on channel, the second on status,
  // and the fourth has no user to judge by.
  auto hidden = Server(1, 1, E_GameServer_Status::NotShow, {"8"});
  ASSERT_EQ(UpdateGameServerAndSyncToClient(hidden), "");
  const size_t pushed[] = {0, 0, 1, 0};  // only the white connection of channel 8
  for (size_t i = 0; i < conns.size(); ++i) {
    EXPECT_EQ(conns[i].agent->Written().size(), pushed[i]) << i;
  }
  EXPECT_EQ(conns[2].agent->Last().body().msc_sync_server_info().server_info().status(),
            E_GameServer_Status::GmTest);
  // GmTest is made up for the white viewer alone; the registry keeps the stored status.
  EXPECT_EQ(GameServerList().front()->Status, E_GameServer_Status::NotShow);

  for (auto& c : conns) c.agent->Clear();
  SyncDeleteServerInfoToClient(1, true);
  // A removal looks at neither channel nor sign-in, so the fourth connection gets it too;
  // keepForWhite spares 1.1.1.1.
  const size_t removed[] = {1, 1, 0, 1};  // every connection but the white one
  for (size_t i = 0; i < conns.size(); ++i) {
    EXPECT_EQ(conns[i].agent->Written().size(), removed[i]) << i;
  }
  EXPECT_EQ(conns[0].agent->Last().body().msc_sync_delete_server_info().game_server_id(), 1);
  // The fixture's TearDown does not touch the agent map, so the connections are taken out here.
  for (auto& c : conns) login_data::AgentMap().Del(c.agent->Id());
}

}  // namespace
}  // namespace mgr_server
