// What the game server keeps in MongoDB across starts: the first-start
// server records, a ban written into a stored player, the forced repair
// pass over the stored players, a new player's first save, and the
// request-limit count.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "inner_proto.pb.h"
#include "server_game/logic/mgrs/sender_table/test_bus_node.h"
#include "tests/game/game_fixture.h"

namespace gametest {
namespace {

using Case = net_proto::CSMsgBody::BodyOneofCase;
constexpr int32_t kE1014 = 9001014, kRecordsE510 = 9000510;

// A direct line to the test's database.
class Db {
 public:
  explicit Db(const std::string& name, const std::string& uri = testsvc::Mongo().Uri()) : name_(name) {
    static const bool inited = [] {
      mongoc_init();
      return true;
    }();
    (void)inited;
    client_ = mongoc_client_new(uri.c_str());
  }
  ~Db() { mongoc_client_destroy(client_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool Run(const char* coll, const std::function<bool(mongoc_collection_t*)>& f) {
    mongoc_collection_t* c = mongoc_client_get_collection(client_, name_.c_str(), coll);
    const bool ok = f(c);
    mongoc_collection_destroy(c);
    return ok;
  }
  int64_t Count(const char* coll, bson_t* filter) {
    int64_t n = -1;
    Run(coll, [&](mongoc_collection_t* c) {
      n = mongoc_collection_count_documents(c, filter, nullptr, nullptr, nullptr, nullptr);
      return n >= 0;
    });
    bson_destroy(filter);
    return n;
  }
  bool Insert(const char* coll, bson_t* doc) {
    const bool ok = Run(coll, [&](mongoc_collection_t* c) {
      return mongoc_collection_insert_one(c, doc, nullptr, nullptr, nullptr);
    });
    bson_destroy(doc);
    return ok;
  }
  bool Update(const char* coll, bson_t* filter, bson_t* update) {
    const bool ok = Run(coll, [&](mongoc_collection_t* c) {
      return mongoc_collection_update_one(c, filter, update, nullptr, nullptr, nullptr);
    });
    bson_destroy(filter);
    bson_destroy(update);
    return ok;
  }
  // An int64 field of the first matching document (dotted path), -1 without one.
  int64_t Int64(const char* coll, bson_t* filter, const char* path) {
    int64_t out = -1;
    Find(coll, filter, path, [&](const bson_iter_t& found) {
      out = BSON_ITER_HOLDS_INT32(&found) ? bson_iter_int32(&found) : bson_iter_as_int64(&found);
    });
    return out;
  }
  // The first matching document as extended JSON; none without one.
  std::optional<std::string> Json(const char* coll, bson_t* filter) {
    std::optional<std::string> out;
    Run(coll, [&](mongoc_collection_t* c) {
      mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
      const bson_t* doc = nullptr;
      if (mongoc_cursor_next(cur, &doc)) {
        char* j = bson_as_canonical_extended_json(doc, nullptr);
        out = j;
        bson_free(j);
      }
      mongoc_cursor_destroy(cur);
      return true;
    });
    bson_destroy(filter);
    return out;
  }
  // A text field of the first matching document; none without one.
  std::optional<std::string> Text(const char* coll, bson_t* filter, const char* path) {
    std::optional<std::string> out;
    Find(coll, filter, path, [&](const bson_iter_t& found) {
      if (BSON_ITER_HOLDS_UTF8(&found)) out = bson_iter_utf8(&found, nullptr);
    });
    return out;
  }

 private:
  void Find(const char* coll, bson_t* filter, const char* path, const std::function<void(const bson_iter_t&)>& f) {
    Run(coll, [&](mongoc_collection_t* c) {
      mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
      const bson_t* doc = nullptr;
      if (mongoc_cursor_next(cur, &doc)) {
        bson_iter_t it, found;
        if (bson_iter_init(&it, doc) && bson_iter_find_descendant(&it, path, &found)) f(found);
      }
      mongoc_cursor_destroy(cur);
      return true;
    });
    bson_destroy(filter);
  }

  std::string name_;
  mongoc_client_t* client_ = nullptr;
};

net_proto::CSMsg Login(uint32_t seq, const common_struct_data::SessionData& s, const std::string& imei = "") {
  net_proto::CSMsg m;
  m.mutable_head()->set_sequence(seq);
  m.mutable_head()->set_timestamp(GameClient::NowMs());
  auto* r = m.mutable_body()->mutable_mcs_login_game_server_req();
  r->set_login_server_uuid(s.LoginUuid);
  r->set_game_user_uuid(s.GameUuid);
  r->set_session(s.Session);
  r->set_temp_client_app_version(100);
  if (!imei.empty()) {
    r->mutable_client_info()->set_imei(imei);
    r->mutable_client_info()->set_operating_system("linux");
  }
  return m;
}

// The first message after the sign-in request: the reply or a refusal.
std::optional<net_proto::CSMsg> SignIn(GameServer& game, const common_struct_data::SessionData& s,
                                       const std::string& imei = "") {
  auto c = game.Connect();
  if (!c->connected() || !c->Read()) return std::nullopt;
  c->Send(Login(1, s, imei));
  return c->Read();
}

TEST(GameRecords, FirstStartWritesTheServerRecordsOnce) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  ASSERT_EQ(game.Stop(), 0);
  EXPECT_TRUE(game.proc().LogContains("start Create BasicDBInfo"));
  EXPECT_TRUE(game.proc().LogContains("finished Create BasicDBInfo"));
  Db db(game.dbName());
  EXPECT_EQ(db.Count("game_global_info", BCON_NEW("ServerGameID", BCON_INT32(kServerGameId))), 1);
  EXPECT_EQ(db.Count("game_counters", BCON_NEW("ServerGameID", BCON_INT32(kServerGameId))), 1);

  ASSERT_TRUE(game.Start()) << game.proc().Output();
  ASSERT_EQ(game.Stop(), 0);
  EXPECT_TRUE(game.proc().LogContains("skip Create Create BasicDBInfo"));
}

// The game clock runs ahead of the real clock by the stored offset (ms); a
// slip of unit would move every game time.
TEST(GameRecords, TheStoredClockOffsetIsAppliedAtStart) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  ASSERT_EQ(game.Stop(), 0);
  Db db(game.dbName());
  constexpr int64_t kDay = 86'400'000;
  ASSERT_TRUE(db.Update("game_global_info", BCON_NEW("ServerGameID", BCON_INT32(kServerGameId)),
                        BCON_NEW("$set", "{", "TimeOffsetMilliSecond", BCON_INT64(kDay), "}")));
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  auto c = game.Connect();
  ASSERT_TRUE(c->connected());
  auto first = c->Read();
  ASSERT_TRUE(first);
  const int64_t ahead = first->head().timestamp() - GameClient::NowMs();
  EXPECT_GT(ahead, kDay - 60'000) << "the messages carry the game clock";
  EXPECT_LT(ahead, kDay + 60'000);
  ASSERT_EQ(game.Stop(), 0);
  EXPECT_EQ(db.Int64("game_global_info", BCON_NEW("ServerGameID", BCON_INT32(kServerGameId)),
                     "TimeOffsetMilliSecond"),
            kDay)
      << "kept across the stop";
}

// What the controller sets at run time lives in the server record: it is
// written at the stop and read again at the next start.
TEST(GameRecords, TheServerRecordKeepsWhatTheControllerSets) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  game::testbus::Node controller(inner_proto::ControllerServer, 0, game::testbus::ControllerSubjects());
  auto channel = controller.sender->CreateSyncMsg();
  channel->mutable_body()->mutable_set_server_channel()->set_server_channel("channel-b");
  ASSERT_EQ(controller.sender->SendToGameServerWithoutCallback(kServerGameId, *channel).error, "");
  // The reply to the next request also shows the first one was taken.
  auto setBook = controller.sender->CreateReqMsg();
  setBook->mutable_body()->mutable_req_set_book_info()->set_fake_count(77);
  bool answered = false;
  ASSERT_EQ(controller.sender->SendToGameServer(kServerGameId, *setBook, [&](const auto&) { answered = true; }).error,
            "");
  ASSERT_TRUE(controller.DispatchOne(std::chrono::seconds(10)));
  ASSERT_TRUE(answered);
  ASSERT_EQ(game.Stop(), 0);

  Db db(game.dbName());
  const auto server = [] { return BCON_NEW("ServerGameID", BCON_INT32(kServerGameId)); };
  EXPECT_EQ(db.Text("game_global_info", server(), "ServerChannel"), "channel-b");
  EXPECT_EQ(db.Int64("game_global_info", server(), "BookUserCountFake"), 77);

  ASSERT_TRUE(game.Start()) << game.proc().Output();
  auto getBook = controller.sender->CreateReqMsg();
  getBook->mutable_body()->mutable_req_get_book_info();
  int64_t fake = -1;
  ASSERT_EQ(controller.sender
                ->SendToGameServer(kServerGameId, *getBook,
                                   [&](const auto& rsp) { fake = rsp.body().rsp_get_book_info().fake_count(); })
                .error,
            "");
  ASSERT_TRUE(controller.DispatchOne(std::chrono::seconds(10)));
  EXPECT_EQ(fake, 77) << "read back at the start";
  ASSERT_EQ(game.Stop(), 0);
  EXPECT_EQ(db.Text("game_global_info", server(), "ServerChannel"), "channel-b") << "and kept by the next stop";
}

TEST(GameRecords, ABanRefusesUntilItsEnd) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto s = GameServer::SessionFor(61, "s-ban");
  GameServer::WriteSession(s);
  auto first = SignIn(game, s);
  ASSERT_TRUE(first && first->body().has_msc_login_game_server_rsp());
  ASSERT_EQ(game.Stop(), 0);

  Db db(game.dbName());
  struct Row {
    const char* what;
    int64_t bannedUntil;
    bool admitted;
  };
  const int64_t now = GameClient::NowMs();
  const Row rows[] = {
      {"banned for a day", now + 86'400'000, false},
      {"the ban ended a minute ago", now - 60'000, true},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(db.Update("game_users", BCON_NEW("GameUUID", BCON_INT64(static_cast<int64_t>(s.GameUuid))),
                          BCON_NEW("$set", "{", "Basic.BannedTime", BCON_INT64(r.bannedUntil), "}")));
    ASSERT_TRUE(game.Start()) << game.proc().Output();
    auto m = SignIn(game, s);
    ASSERT_TRUE(m) << r.what;
    if (r.admitted) {
      EXPECT_TRUE(m->body().has_msc_login_game_server_rsp()) << r.what;
    } else {
      EXPECT_EQ(m->head().error_code(), kE1014 * 2 + 1) << r.what;
    }
    ASSERT_EQ(game.Stop(), 0);
  }
}

TEST(GameRecords, ForcedRepairWalksTheStoredPlayersOfThisServer) {
  GameServer::Settings st;
  st.args = {"-forceRepair"};
  GameServer game(st);
  Db db(game.dbName());
  auto player = [](uint64_t counter, bool withBasic, bool removed) {
    bson_t* d = BCON_NEW("GameUUID", BCON_INT64(static_cast<int64_t>(GameUuidOf(counter))), "ServerGameID",
                         BCON_INT32(kServerGameId), "Removed", BCON_BOOL(removed), "UpdateAt", BCON_INT64(0));
    if (withBasic) {
      bson_t basic;
      BSON_APPEND_DOCUMENT_BEGIN(d, "Basic", &basic);
      BSON_APPEND_UTF8(&basic, "Name", ("player" + std::to_string(counter)).c_str());
      BSON_APPEND_INT32(&basic, "Level", 1);
      bson_append_document_end(d, &basic);
    }
    return d;
  };
  ASSERT_TRUE(db.Insert("game_users", player(71, true, false)));
  ASSERT_TRUE(db.Insert("game_users", player(72, false, false)));
  ASSERT_TRUE(db.Insert("game_users", player(73, true, true)));

  ASSERT_TRUE(game.Start()) << game.proc().Output();
  ASSERT_EQ(game.Stop(), 0);
  const std::string out = game.proc().Output() + game.proc().Log();
  EXPECT_NE(out.find("[ForceRepairGameData] start"), std::string::npos);
  EXPECT_NE(out.find("total count: 2"), std::string::npos) << "the removed player is not read";
  EXPECT_EQ(out.find("countInDB"), std::string::npos);
  EXPECT_NE(out.find("[ForceRepairGameData] end"), std::string::npos);
  EXPECT_GT(db.Int64("game_users", BCON_NEW("GameUUID", BCON_INT64(static_cast<int64_t>(GameUuidOf(71)))), "UpdateAt"),
            0)
      << "the complete player is saved by the repair";
  EXPECT_EQ(db.Int64("game_users", BCON_NEW("GameUUID", BCON_INT64(static_cast<int64_t>(GameUuidOf(73)))), "UpdateAt"),
            0)
      << "the removed player is left alone";
  EXPECT_EQ(db.Int64("game_users", BCON_NEW("GameUUID", BCON_INT64(static_cast<int64_t>(GameUuidOf(72)))), "UpdateAt"),
            0)
      << "a player without a basic record is left alone";
}

// A stored player whose field has the wrong type would be saved back with
// that field zeroed; the repair pass stops the program instead.
TEST(GameRecords, ForcedRepairStopsAtAMistypedPlayer) {
  GameServer::Settings st;
  st.args = {"-forceRepair"};
  GameServer game(st);
  Db db(game.dbName());
  const int64_t uuid = static_cast<int64_t>(GameUuidOf(74));
  ASSERT_TRUE(db.Insert("game_users", BCON_NEW("GameUUID", BCON_INT64(uuid), "ServerGameID", BCON_INT32(kServerGameId),
                                               "Removed", BCON_BOOL(false), "UpdateAt", BCON_INT64(0), "Basic", "{",
                                               "Name", BCON_UTF8("p74"), "Level", BCON_UTF8("9"), "}")));
  EXPECT_FALSE(game.Start());
  game.Stop();
  const std::string out = game.proc().Output() + game.proc().Log();
  const auto at = out.find("ForceRepairAllUserData error");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find(std::to_string(uuid)), std::string::npos) << line;
  EXPECT_NE(line.find("Basic.Level"), std::string::npos) << line;
  EXPECT_EQ(db.Int64("game_users", BCON_NEW("GameUUID", BCON_INT64(uuid)), "UpdateAt"), 0) << "never written back";
}

// A wallet binding login has not answered is kept in the player record: a
// game stopped meanwhile sends it again after its start, until login
// answers; the answer clears the mark, which the stop stores.
TEST(GameRecords, AnUnansweredWalletBindingIsSentAgainAfterARestart) {
  GameServer game({});
  Db db(game.dbName());
  const int64_t uuid = static_cast<int64_t>(GameUuidOf(81));
  const int64_t login = static_cast<int64_t>(LoginUuidOf(81));
  const char* wallet = "0x00000000000000000000000000000000000000a1";
  ASSERT_TRUE(db.Insert("game_users",
                        BCON_NEW("GameUUID", BCON_INT64(uuid), "ServerGameID", BCON_INT32(kServerGameId), "LoginUUID",
                                 BCON_INT64(login), "WalletAddress", BCON_UTF8(wallet), "WalletBindPending",
                                 BCON_BOOL(true), "LineAccount", BCON_UTF8("line-81"), "Removed", BCON_BOOL(false),
                                 "UpdateAt", BCON_INT64(0), "Basic", "{", "Name", BCON_UTF8("p81"), "Level",
                                 BCON_INT32(1), "}")));
  game::testbus::Node loginServer(inner_proto::LoginServer, 1, game::testbus::LoginSubjects());
  auto nextBinding = [&](std::chrono::milliseconds max) -> std::unique_ptr<inner_proto::InnerMsg> {
    const auto until = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < until) {
      auto m = loginServer.Next(std::chrono::milliseconds(200));
      if (m && m->body().has_on_line_user_bind_wallet()) return m;
    }
    return nullptr;
  };
  auto pending = [&] {
    bool out = false;
    db.Run("game_users", [&](mongoc_collection_t* c) {
      bson_t* filter = BCON_NEW("GameUUID", BCON_INT64(uuid));
      mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
      const bson_t* doc = nullptr;
      bson_iter_t it;
      if (mongoc_cursor_next(cur, &doc) && bson_iter_init_find(&it, doc, "WalletBindPending")) {
        out = bson_iter_as_bool(&it);
      }
      mongoc_cursor_destroy(cur);
      bson_destroy(filter);
      return true;
    });
    return out;
  };

  ASSERT_TRUE(game.Start()) << game.proc().Output();
  auto first = nextBinding(std::chrono::seconds(15));
  ASSERT_TRUE(first) << "sent at start";
  EXPECT_EQ(first->body().on_line_user_bind_wallet().login_uuid(), static_cast<uint64_t>(login));
  EXPECT_EQ(first->body().on_line_user_bind_wallet().wallet_address(), wallet);
  EXPECT_EQ(first->body().on_line_user_bind_wallet().line_account(), "line-81");
  ASSERT_EQ(game.Stop(), 0) << "stopped without an answer";
  EXPECT_TRUE(pending()) << "still marked";

  ASSERT_TRUE(game.Start()) << game.proc().Output();
  auto again = nextBinding(std::chrono::seconds(15));
  ASSERT_TRUE(again) << "sent again after the start";
  EXPECT_EQ(again->body().on_line_user_bind_wallet().wallet_address(), wallet);
  ASSERT_EQ(loginServer.sender->SendRspErrorCode(0, *again).error, "");
  EXPECT_FALSE(nextBinding(std::chrono::seconds(8))) << "answered: not sent again after the 5 s time-out";
  ASSERT_EQ(game.Stop(), 0);
  EXPECT_FALSE(pending()) << "the answer cleared the mark";
}

// A new player is saved at once with what its first sign-in set, device
// texts cut to their limit: a crash before the first timed save, minutes
// later, loses none of it.
TEST(GameRecords, ANewPlayersFirstSaveHoldsItsFirstSignIn) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto s = GameServer::SessionFor(91, "s-first-save");
  GameServer::WriteSession(s);
  auto c = game.Connect();
  ASSERT_TRUE(c->connected() && c->Read());
  net_proto::CSMsg req = Login(1, s);
  auto* d = req.mutable_body()->mutable_mcs_login_game_server_req()->mutable_client_info();
  d->set_imei("imei-91");
  d->set_device_name(std::string(100'000, 'n'));
  c->Send(req);
  ASSERT_TRUE(c->ReadUntil(Case::kMscInitPakEnd));

  Db db(game.dbName());
  const auto player = [&] { return BCON_NEW("GameUUID", BCON_INT64(static_cast<int64_t>(s.GameUuid))); };
  std::optional<std::string> imei;
  for (int i = 0; i < 100 && !imei; ++i) {
    imei = db.Text("game_users", player(), "LastDevice.Device.Imei");
    if (!imei) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(imei, "imei-91");
  EXPECT_EQ(db.Text("game_users", player(), "Record.FIP"), "127.0.0.1");
  EXPECT_EQ(db.Text("game_users", player(), "ChannelId"), "test");
  EXPECT_GT(db.Int64("game_users", player(), "Basic.LastLoginTime"), 0);
  EXPECT_EQ(db.Text("game_users", player(), "LastDevice.Device.DeviceName").value_or("").size(), 256u);
  EXPECT_EQ(game.Stop(), 0);
}

// Each request refused by the request limit counts on the player's record,
// and the count is stored with the player.
TEST(GameRecords, RequestLimitRefusalsAreCountedOnTheStoredPlayer) {
  GameServer::Settings st;
  st.reqPerSecond = 60;  // one window for the whole exchange
  st.reqCountLimit = 3;
  GameServer game(st);
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto s = GameServer::SessionFor(81, "s-frequent");
  GameServer::WriteSession(s);
  {
    auto c = game.Connect();
    ASSERT_TRUE(c->connected() && c->Read());
    c->Send(Login(1, s));
    ASSERT_TRUE(c->ReadUntil(Case::kMscInitPakEnd));
    int refused = 0;
    for (uint32_t seq = 2; seq <= 5; ++seq) {  // the sign-in was the first of three
      c->SendReq(seq, [](net_proto::CSMsgBody& b) { b.mutable_mcs_ping(); });
      auto m = c->Read();
      while (m && !m->body().has_msc_pong() && m->head().error_code() == 0) m = c->Read();  // pushes
      ASSERT_TRUE(m) << seq;
      if (m->head().error_code() == kRecordsE510 * 2 + 1) ++refused;
    }
    ASSERT_EQ(refused, 2);
  }
  ASSERT_EQ(game.Stop(), 0);

  Db db(game.dbName());
  EXPECT_EQ(db.Int64("game_users", BCON_NEW("GameUUID", BCON_INT64(static_cast<int64_t>(s.GameUuid))),
                     "Record.FrequentErrorCount"),
            2);
}

// A game paused past its lease's expiry while another process started for
// its server and saved its player: once running again, the old game sees
// that another process held its identity, handles no more bus messages,
// stops with status 4, and none of its saves lands over the new holder's.
TEST(GameRecords, AGameWhoseIdentityAnotherTookStopsWithoutOverwriting) {
  GameServer old({});
  ASSERT_TRUE(old.Start()) << old.proc().Output();
  const auto first = GameServer::SessionFor(95, "s-on-the-old-game");
  GameServer::WriteSession(first);
  auto onOld = old.Connect();
  ASSERT_TRUE(onOld->connected() && onOld->Read());
  onOld->Send(Login(1, first));
  ASSERT_TRUE(onOld->ReadUntil(Case::kMscInitPakEnd));

  // Paused past the expiry (its key gone), then a new process for the server.
  ASSERT_EQ(::kill(old.proc().pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{old.proc().pid()};
  const std::string key =
      "Area:" + std::to_string(kArea) + ":Lease:Game:" + std::to_string(kServerGameId);
  ASSERT_TRUE(GameServer::RedisCommand({"DEL", key}));
  GameServer::Settings st;
  st.dbName = old.dbName();
  GameServer now(st);
  ASSERT_TRUE(now.Start()) << now.proc().Output() << now.proc().Log();
  auto second = GameServer::SessionFor(95, "s-on-the-new-game");
  GameServer::WriteSession(second);
  auto onNew = now.Connect();
  ASSERT_TRUE(onNew->connected() && onNew->Read());
  onNew->Send(Login(1, second));
  ASSERT_TRUE(onNew->ReadUntil(Case::kMscInitPakEnd));
  onNew.reset();
  ASSERT_EQ(now.Stop(), 0);
  Db db(old.dbName());
  const auto player = [&] {
    return BCON_NEW("GameUUID", BCON_INT64(static_cast<int64_t>(first.GameUuid)));
  };
  const auto newHolders = db.Json("game_users", player());
  ASSERT_TRUE(newHolders);
  const auto server = [] { return BCON_NEW("ServerGameID", BCON_INT32(kServerGameId)); };
  const auto newServerRecord = db.Json("game_global_info", server());

  ::kill(old.proc().pid(), SIGCONT);
  ASSERT_TRUE(testsvc::PollUntil(
      [&] { return old.proc().LogContains("another process holds its identity now"); },
      std::chrono::seconds(30)))
      << old.proc().Log();
  // A request from now on is not handled.
  game::testbus::Node controller(inner_proto::ControllerServer, 0,
                                 game::testbus::ControllerSubjects());
  auto ask = controller.sender->CreateReqMsg();
  ask->mutable_body()->mutable_req_get_book_info();
  bool answered = false;
  ASSERT_EQ(controller.sender
                ->SendToGameServer(kServerGameId, *ask, [&](const auto&) { answered = true; })
                .error,
            "");
  controller.DispatchOne(std::chrono::seconds(3));
  EXPECT_FALSE(answered);

  EXPECT_EQ(old.proc().Wait(std::chrono::seconds(60)), 4)
      << old.proc().Output() << old.proc().Log();
  EXPECT_TRUE(old.proc().LogContains(
      "final saves given up because another process holds this server's identity"))
      << "the old game's stop begins none of its queued saves: " << old.proc().Log();
  EXPECT_EQ(db.Json("game_users", player()), newHolders) << "the new holder's player is left whole";
  EXPECT_EQ(db.Json("game_global_info", server()), newServerRecord);
  EXPECT_NE(newHolders->find("\"Fence\""), std::string::npos) << *newHolders;
}

// The database itself refuses a save over a newer holder's record, even
// before the game hears of that holder from Redis: here another holder's
// number is written into the player's record while the game still holds its
// key, and the game's stop then finds its save refused, stops saving and
// exits with status 4.
TEST(GameRecords, ASaveOverANewerHoldersRecordIsRefusedByTheDatabase) {
  GameServer game({});
  ASSERT_TRUE(game.Start()) << game.proc().Output();
  const auto s = GameServer::SessionFor(96, "s-fenced");
  GameServer::WriteSession(s);
  auto c = game.Connect();
  ASSERT_TRUE(c->connected() && c->Read());
  c->Send(Login(1, s));
  ASSERT_TRUE(c->ReadUntil(Case::kMscInitPakEnd));
  Db db(game.dbName());
  const auto player = [&] {
    return BCON_NEW("GameUUID", BCON_INT64(static_cast<int64_t>(s.GameUuid)));
  };
  int64_t mine = -1;
  for (int i = 0; i < 100 && mine < 0; ++i) {
    mine = db.Int64("game_users", player(), "Fence");
    if (mine < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(mine, 0) << "the first save carries the game's lease number";
  ASSERT_TRUE(db.Update("game_users", player(),
                        BCON_NEW("$set", "{", "Fence", BCON_INT64(mine + 5), "ChannelId",
                                 BCON_UTF8("new-holder"), "}")));

  EXPECT_EQ(game.Stop(), 4) << game.proc().Log();
  EXPECT_TRUE(game.proc().LogContains("the stored record carries a newer one"))
      << game.proc().Log();
  EXPECT_TRUE(game.proc().LogContains("another process holds its identity now"));
  EXPECT_EQ(db.Text("game_users", player(), "ChannelId"), "new-holder");
  EXPECT_EQ(db.Int64("game_users", player(), "Fence"), mine + 5);
}

// A server record whose id key is stored as text is this server's record
// damaged, not an absent one: the start stops naming collection and key,
// and neither a second server record nor a blank id block is written.
TEST(GameRecords, AMistypedServerIdStopsTheStartAndKeepsTheRecords) {
  const struct {
    const char* damaged;  // the collection whose record holds its id as text
  } cases[] = {{"game_global_info"}, {"game_counters"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    GameServer game({});
    ASSERT_TRUE(game.Start()) << game.proc().Output();
    ASSERT_EQ(game.Stop(), 0);
    Db db(game.dbName());
    const auto server = [] { return BCON_NEW("ServerGameID", BCON_INT32(kServerGameId)); };
    constexpr int64_t kBattle = 5000;
    ASSERT_TRUE(db.Update("game_counters", server(), BCON_NEW("$set", "{", "BattleUUID", BCON_INT64(kBattle), "}")));
    const int64_t openTime = db.Int64("game_global_info", server(), "ServerOpenMilliTime");
    const std::string idText = std::to_string(kServerGameId);
    ASSERT_TRUE(db.Update(c.damaged, server(), BCON_NEW("$set", "{", "ServerGameID", BCON_UTF8(idText.c_str()), "}")));

    EXPECT_FALSE(game.Start()) << "the start stops";
    EXPECT_NE(game.proc().Wait(std::chrono::seconds(30)), 0);
    const std::string out = game.proc().Output() + game.proc().Log();
    EXPECT_NE(out.find(std::string("collection ") + c.damaged + " key ServerGameID holds the text"), std::string::npos)
        << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_EQ(out.find("start Create BasicDBInfo"), out.rfind("start Create BasicDBInfo")) << "only the first start";

    const auto text = [&] { return BCON_NEW("ServerGameID", BCON_UTF8(idText.c_str())); };
    const auto anyServer = [&](const char* coll) {
      return std::string(coll) == c.damaged ? text() : server();
    };
    EXPECT_EQ(db.Count("game_global_info", BCON_NEW(nullptr)), 1) << "no second server record";
    EXPECT_EQ(db.Count("game_counters", BCON_NEW(nullptr)), 1) << "no second id block";
    EXPECT_EQ(db.Int64("game_counters", anyServer("game_counters"), "BattleUUID"), kBattle) << "the id block kept";
    EXPECT_EQ(db.Int64("game_global_info", anyServer("game_global_info"), "ServerOpenMilliTime"), openTime);
  }
}

// The stop of the program while its database does not answer (the stand-in
// stopped with SIGSTOP; the driver's own time-outs): the game waits and
// says so; a second SIGTERM ends it within seconds, minutes before the
// queued saves could have waited out their time-outs, with a status that
// is not 0 and a last line naming the players left, also when only the
// server record is left.
TEST(GameRecords, ASecondStopSignalEndsAStopTheDatabaseHolds) {
  const struct {
    int players;
  } cases[] = {{3}, {0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.players);
    const int port = testsvc::FreeLoopbackPort();
    testsvc::ChildProcess standin({XK_MONGO_STANDIN, "--bind", "127.0.0.1", "--port", std::to_string(port)});
    GameServer::Settings settings;
    settings.dbUrl = "mongodb://127.0.0.1:" + std::to_string(port);
    GameServer game(settings);
    ASSERT_TRUE(game.Start()) << game.proc().Output();
    std::string names;
    std::vector<common_struct_data::SessionData> sessions;
    for (int i = 1; i <= c.players; ++i) {
      sessions.push_back(GameServer::SessionFor(static_cast<uint64_t>(900 + i), "session-stop-" + std::to_string(i)));
      GameServer::WriteSession(sessions.back());
      auto rsp = SignIn(game, sessions.back());
      ASSERT_TRUE(rsp && rsp->head().error_code() == 0) << i;
      names += (names.empty() ? "" : " ") + std::to_string(sessions.back().GameUuid);
    }

    ASSERT_EQ(::kill(standin.pid(), SIGSTOP), 0);
    // Signed in again from a device: each queues a device-record refresh,
    // all on one job worker, the first waiting on the database.
    for (const auto& s : sessions) {
      auto rsp = SignIn(game, s, "imei-stop-" + std::to_string(s.GameUuid));
      ASSERT_TRUE(rsp && rsp->head().error_code() == 0);
    }
    ASSERT_EQ(::kill(game.proc().pid(), SIGTERM), 0);
    EXPECT_TRUE(testsvc::PollUntil([&] { return game.proc().LogContains("still unsaved, waiting for the database"); },
                                   std::chrono::seconds(120)))
        << "the stop waits for the database";
    const auto secondSignal = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(game.proc().pid(), SIGTERM), 0);
    const int code = game.proc().Wait(std::chrono::seconds(120));
    const auto took = std::chrono::steady_clock::now() - secondSignal;
    ::kill(standin.pid(), SIGCONT);

    EXPECT_EQ(code, 3);
    EXPECT_LT(took, std::chrono::seconds(20));
    const std::string out = game.proc().Output() + game.proc().Log();
    const auto last = out.find("Server Closed with " + std::to_string(c.players) + " players unsaved and ");
    ASSERT_NE(last, std::string::npos) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    const std::string line = out.substr(last, out.find('\n', last) - last);
    EXPECT_EQ(line.find("and 0 other records"), std::string::npos) << line << ": the server record";
    if (names.empty()) {
      EXPECT_EQ(line.find("players:"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(line.ends_with(", players: " + names)) << line;
      // Refreshes queued behind the one waiting on the database (its
      // time-out may have let a second one begin on a loaded machine).
      const auto at = line.find(" queued jobs dropped");
      ASSERT_NE(at, std::string::npos) << line;
      const auto from = line.rfind(' ', at - 1) + 1;
      EXPECT_GE(std::stoi(line.substr(from, at - from)), 1) << line;
    }
  }
}

}  // namespace
}  // namespace gametest
