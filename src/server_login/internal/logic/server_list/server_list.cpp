/*
 * Keeps the registry of game servers in memory, shows it to clients, and turns a player's choice
 * of server into a session. RefreshFromDB loads the stored servers and SetList publishes them as
 * an immutable list, which readers take as a snapshot; an edit copies a record, changes the copy
 * and publishes a new list. Online counts enter through TakeOnlineCount, live in memory alone, and
 * help decide whether HandleSelectServer lets a player in. Since an edit reads the list and later
 * stores a changed copy, two edits must not run at the same time, or one would be lost.
 */
#include "server_login/internal/logic/server_list/server_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "cfg/error_code.h"
#include "ostrel/network/frame.h"
#include "server_common_data/common_struct_data.h"
#include "server_common_data/records_bson.h"
#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/account/account.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "server_login/internal/msg_mgr/msg_mgr.h"
#include "xkit_util/aes256cbc/aes256cbc.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/random_util/random_util.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace mgr_server {

void FromBson(const db_mgr::BsonReader& doc, CollectionGameServer& r);

using common_struct_data::E_GameServer_Status;
using db_mgr::BsonDoc;
using db_mgr::BsonReader;
using db_mgr::BsonWriter;

namespace {

// Swapped as a whole with atomic_load and atomic_store, so a reader needs no lock and sees either
// the old list or the new one. It starts as an empty list, not null, because readers dereference
// it untested.
std::shared_ptr<const std::vector<GameServerPtr>> g_list =
    std::make_shared<const std::vector<GameServerPtr>>();

std::mutex g_addr_mu;
// Plain address to its encrypted text, guarded by g_addr_mu.
std::unordered_map<std::string, std::string> g_encrypted;

std::shared_mutex g_version_mu;
// Guarded by g_version_mu: shared for reading, exclusive for a change.
common_struct_data::VersionData g_version;

const std::string& ServerColl() { return db_mgr::LoginDB.CollectionName.GameServer; }

// A monotonic clock, so that the age of a report does not jump when the wall clock is set.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::atomic<int64_t (*)()> g_online_clock{&SteadyMs};

// A record built anew (reloaded, edited by operations) keeps what the game
// server last reported: a reload must not make every count 0 again.
void SetList(std::vector<GameServerPtr> list) {
  const auto old = std::atomic_load(&g_list);
  for (auto& rec : list) {
    // A record that already carries a report, such as one from TakeOnlineCount, is newer than the
    // list and stays as it is.
    if (rec->OnlineHeardAtMs != 0) continue;
    for (const auto& o : *old) {
      if (o->ServerGameId != rec->ServerGameId || o->OnlineHeardAtMs == 0) continue;
      // Published records are shared and const, so the report goes into a copy. If server 7 last
      // reported 120 players and a reload builds it anew, the copy takes the 120 together with its
      // time, run and sequence, and the check for late notices goes on working.
      auto kept = std::make_shared<CollectionGameServer>(*rec);
      kept->OnlineUsersCount = o->OnlineUsersCount;
      kept->LastSyncOnlineUsersTime = o->LastSyncOnlineUsersTime;
      kept->OnlineHeardAtMs = o->OnlineHeardAtMs;
      kept->OnlineRun = o->OnlineRun;
      kept->OnlineSeq = o->OnlineSeq;
      kept->OnlineRunBefore = o->OnlineRunBefore;
      rec = std::move(kept);
      break;
    }
  }
  // The list is published after the carry-over, so no reader sees a reloaded server without its
  // count.
  std::atomic_store(&g_list, std::make_shared<const std::vector<GameServerPtr>>(std::move(list)));
}

// Logic thread: the last logged standing of each server's count.
std::map<int32_t, bool>& LoggedKnown() {
  // Has no lock of its own, which is why its users have to stay on one thread.
  static std::map<int32_t, bool> known;
  return known;
}

}  // namespace

// An entry of "*" or "0" opens the server to all channels; otherwise the text must match exactly.
// With an empty list the server is visible to nobody.
bool CollectionGameServer::CanBeSeeForUser(std::string_view channel) const {
  for (const auto& c : ChannelList) {
    if (c == "*" || c == "0" || c == channel) return true;
  }
  return false;
}

// Returns 0 for a usable record, or the number of the first check that failed: 1 for a missing id,
// 2 for a missing client address, 3 for a missing bind address. A server being added may still
// have id 0.
int CollectionGameServer::IsValid(bool isAddNewGameServer) const {
  if (!isAddNewGameServer && ServerGameId == 0) return 1;
  if (ServerGameWSAddr.empty()) return 2;
  if (ServerGameWSAddrBind.empty()) return 3;
  return 0;
}

// Carries the address in plain text and the status as stored. GetSingleServerProtoBufInfo replaces
// both where needed, so replies to clients are built through that function.
net_proto::ServerInfo CollectionGameServer::ToProtoBufTemp() const {
  net_proto::ServerInfo s;
  s.set_id(ServerGameId);
  s.set_idx(Idx);
  s.set_wsaddress(ServerGameWSAddr);
  *s.mutable_server_game_display_name() = ServerGameDisplayName.ToProtoBufData();
  s.set_status(Status);
  s.set_is_recommend_server(IsRecommendServer);
  s.set_server_open_time(OpenMilliTime);
  return s;
}

namespace {
// Calls itself for the parameters, since each of them is again a text with parameters; an empty
// parameter list ends the descent.
server_config::EnvMLString ToEnv(const common_struct_data::MLString& m) {
  server_config::EnvMLString e;
  e.Type = m.Type;
  e.Value = m.Value;
  for (const auto& p : m.Params) e.Params.push_back(ToEnv(p));
  return e;
}
}  // namespace

server_config::GameServerEnv CollectionGameServer::ToGameServerEnv() const {
  server_config::GameServerEnv e;
  e.WSBindAddr = ServerGameWSAddrBind;
  e.ServerStatus = Status;
  e.DisplayName = ToEnv(ServerGameDisplayName);
  return e;
}

// The online count and its run, sequence and times are not written, so they last only as long as
// the process. The keys must match those in FromBson, and "ID" is also the key that
// UpsertGameServerInfoToDatabase filters by.
BsonDoc ToDoc(const CollectionGameServer& r) {
  BsonDoc doc;
  doc.Writer()
      .Put("ID", r.ServerGameId)
      .Put("Idx", r.Idx)
      .Put("ServerGameDisplayName", r.ServerGameDisplayName)
      .Put("ServerGameWSAddr", r.ServerGameWSAddr)
      .Put("ServerGameWSAddrBind", r.ServerGameWSAddrBind)
      .Put("Status", r.Status)
      .Put("TempCreateMilliTime", r.TempCreateMilliTime)
      .Put("OpenMilliTime", r.OpenMilliTime)
      .Put("ChannelList", r.ChannelList)
      .Put("IsRecommendServer", r.IsRecommendServer)
      .Put("ConfigToken", r.ConfigToken)
      .Put("IsRemoved", r.IsRemoved)
      .Put("ServerChannel", r.ServerChannel)
      .Put("CreateAt", r.CreateAt)
      .Put("UpdateAt", r.UpdateAt);
  return doc;
}

void FromBson(const BsonReader& doc, CollectionGameServer& r) {
  // Clearing first means a key absent from the document leaves its default and not a value from an
  // earlier use of r. Keys not named below are passed over.
  r = CollectionGameServer{};
  for (const auto& f : doc) {
    const std::string_view k = f.Key();
    if (k == "ID") f.Read(r.ServerGameId);
    else if (k == "Idx") f.Read(r.Idx);
    else if (k == "ServerGameDisplayName") f.Read(r.ServerGameDisplayName);
    else if (k == "ServerGameWSAddr") f.Read(r.ServerGameWSAddr);
    else if (k == "ServerGameWSAddrBind") f.Read(r.ServerGameWSAddrBind);
    else if (k == "Status") f.Read(r.Status);
    else if (k == "TempCreateMilliTime") f.Read(r.TempCreateMilliTime);
    else if (k == "OpenMilliTime") f.Read(r.OpenMilliTime);
    else if (k == "ChannelList") f.Read(r.ChannelList);
    else if (k == "IsRecommendServer") f.Read(r.IsRecommendServer);
    else if (k == "ConfigToken") f.Read(r.ConfigToken);
    else if (k == "IsRemoved") f.Read(r.IsRemoved);
    else if (k == "ServerChannel") f.Read(r.ServerChannel);
    else if (k == "CreateAt") f.Read(r.CreateAt);
    else if (k == "UpdateAt") f.Read(r.UpdateAt);
  }
}

// Lenient, for a look at a stored entry; the list itself is read strictly.
CollectionGameServer FromDoc(const bson_t* doc) {
  CollectionGameServer r;
  FromBson(BsonReader(doc), r);
  return r;
}

// Returns a copy of the pointers, not of the records. The caller may keep it while the list is
// replaced, but won't see the replacement.
std::vector<GameServerPtr> GameServerList() { return *std::atomic_load(&g_list); }

// Goes round SetList, so nothing is carried over from the previous list. Records without a report
// are marked as heard from now, or selections would be refused because the count is unknown.
void SetGameServerListForTest(std::vector<GameServerPtr> list) {
  for (auto& rec : list) {
    if (rec->OnlineHeardAtMs != 0) continue;
    auto heard = std::make_shared<CollectionGameServer>(*rec);
    heard->OnlineHeardAtMs = OnlineClockMs();
    rec = std::move(heard);
  }
  std::atomic_store(&g_list, std::make_shared<const std::vector<GameServerPtr>>(std::move(list)));
  LoggedKnown().clear();
}

int64_t OnlineClockMs() { return g_online_clock.load()(); }
// Null puts the real clock back.
void SetOnlineClockForTest(int64_t (*now_ms)()) { g_online_clock.store(now_ms != nullptr ? now_ms : &SteadyMs); }

// A heard time of 0 means no report since the start. A report aged exactly kOnlineCountStaleMs
// still counts; one millisecond more and it does not.
bool OnlineCountKnown(const CollectionGameServer& rec, int64_t now_ms) {
  return rec.OnlineHeardAtMs != 0 && now_ms - rec.OnlineHeardAtMs <= kOnlineCountStaleMs;
}

// Returns false for an unknown server or an outdated notice. Run 0 is ordered by syncTime alone.
// Other runs go by sequence: with run 5 at sequence 9, (5, 9) is refused and (5, 10) taken; (6, 1)
// is then taken as a new run, after which (5, 11) is refused because 5 is the run before.
// Sequences of different runs are never compared.
bool TakeOnlineCount(int32_t serverGameId, int32_t count, int64_t syncTime, uint64_t run, uint64_t seq) {
  for (const auto& s : GameServerList()) {
    if (s->ServerGameId != serverGameId) continue;
    // Notices may overtake each other on the bus; only a newer report counts.
    if (run == 0 ? syncTime <= s->LastSyncOnlineUsersTime
                 : (run == s->OnlineRun && seq <= s->OnlineSeq) || (run != s->OnlineRun && run == s->OnlineRunBefore)) {
      return false;
    }
    auto next = std::make_shared<CollectionGameServer>(*s);
    // Remembering the replaced run is what lets its late notices be told from those of a new run.
    // One run back is kept.
    if (run != s->OnlineRun) next->OnlineRunBefore = s->OnlineRun;
    next->OnlineRun = run;
    next->OnlineSeq = seq;
    next->OnlineUsersCount = count;
    next->LastSyncOnlineUsersTime = syncTime;
    // This server's own clock and not syncTime, so the sender's clock has no part in deciding when
    // the count is stale.
    next->OnlineHeardAtMs = OnlineClockMs();
    (void)ReplaceGameServer(std::move(next));
    // Called at once so that a returning server is logged now and not at the next pass of the
    // loop. It uses LoggedKnown, so this function belongs on the logic thread too.
    LogOnlineCountChanges();
    return true;
  }
  return false;
}

void LogOnlineCountChanges() {
  const int64_t now = OnlineClockMs();
  auto& logged = LoggedKnown();
  for (const auto& s : GameServerList()) {
    if (s->IsRemoved) continue;
    const bool known = OnlineCountKnown(*s, now);
    // Logs changes, not states. A server first seen with a known count is entered silently; when
    // its reports stop, the stored true meets false and one warning follows; later passes find
    // false equal to false and stay quiet until a report arrives.
    auto [it, fresh] = logged.try_emplace(s->ServerGameId, known);
    // A server never heard from since the start is reported once too.
    if (!fresh && it->second == known) continue;
    if (fresh && known) continue;
    it->second = known;
    if (known) {
      xlog::InfoF("game server {} reports its online count again: {}", s->ServerGameId, s->OnlineUsersCount);
    } else {
      xlog::WarnF("game server {} not heard from for {} s: online count unknown, no players sent there",
                  s->ServerGameId, kOnlineCountStaleMs / 1000);
    }
  }
}

// Returns an empty text on success. Each error returns before SetList, so a failed load leaves the
// current list untouched.
std::string RefreshFromDB() {
  BsonDoc filter;
  // In MongoDB $ne also matches documents that lack the field, so entries stored without IsRemoved
  // are loaded.
  filter.Writer().Doc("IsRemoved", [](BsonWriter& w) { w.Bool("$ne", true); });
  auto r = login_db::FindMany(ServerColl(), filter);
  if (!r.ok()) {
    xlog::Error("Server Cache DoInit", r.error);
    return r.error;
  }
  std::vector<GameServerPtr> list;
  for (const auto& d : r.value) {
    // Entries are written back whole (an open time, a demotion): read
    // strictly, so that no value read as a default is stored.
    auto rec = std::make_shared<CollectionGameServer>();
    if (auto bad = db_mgr::FromBsonStrict(BsonReader(d.get()), *rec); !bad.empty()) {
      xlog::Error("Server Cache DoInit: stored game server unreadable", bad);
      // One unreadable entry fails the whole load; leaving it out would make an existing server
      // vanish from the list without notice.
      return "stored game server unreadable: " + bad;
    }
    list.push_back(std::move(rec));
  }
  const auto& cfg = server_config::LoginServer;
  // Removed servers were filtered out above, so a collection that holds nothing else counts as
  // empty here.
  if (list.empty() && cfg.IsCreateDefaultServer) {
    const int64_t now = time_util::Now();
    CollectionGameServer def;
    def.ServerGameId = cfg.TempDefaultServerGameID;
    def.Idx = 1;
    def.ServerGameDisplayName.Type = common_struct_data::MLString::kTypeString;
    def.ServerGameDisplayName.Value = fmt::format("Quillmark_{}", cfg.TempDefaultServerGameIndex);
    def.ServerGameWSAddr = cfg.TempDefaultServerGameWSAddr;
    def.ServerGameWSAddrBind = cfg.TempDefaultServerGameWSAddrBind;
    def.Status = E_GameServer_Status::New;
    def.TempCreateMilliTime = now;
    def.ConfigToken = cfg.TempDefaultServerConfigToken;
    // Without an entry the new server would be visible to no channel.
    def.ChannelList = {"*"};
    def.CreateAt = now;
    auto ins = login_db::InsertOne(ServerColl(), ToDoc(def));
    // The default server joins the list only once it is stored, so memory never offers a server
    // that the database refused.
    if (!ins.ok()) return "Server Cache " + ins.error;
    xlog::Info("insert default game server", def.ServerGameId);
    list.push_back(std::make_shared<const CollectionGameServer>(std::move(def)));
  }
  SetList(std::move(list));
  return {};
}

// Writes the database and leaves the list in memory alone; that takes a ReplaceGameServer as well.
// UpdateAt is set in the caller's record even if the write fails. An id not stored yet is
// inserted.
std::string UpsertGameServerInfoToDatabase(CollectionGameServer& rec) {
  rec.UpdateAt = time_util::Now();
  auto r = login_db::ReplaceOne(ServerColl(), login_db::FilterI32("ID", rec.ServerGameId), ToDoc(rec), true);
  if (!r.ok()) {
    xlog::Error("UpdateGameServerInfoToDatabase error", r.error);
    return r.error;
  }
  xlog::Debug("UpsertGameServerInfoToDatabase", rec.ServerGameId);
  return {};
}

// Null for an unknown id and for a removed server alike. The pointer keeps the record alive even
// if the list is replaced meanwhile.
GameServerPtr FindServer(int32_t serverGameId) {
  for (const auto& s : GameServerList()) {
    if (s->ServerGameId == serverGameId && !s->IsRemoved) return s;
  }
  return nullptr;
}

// The first match in list order wins if several are marked; 0 means there is none.
int32_t RecommendServerId() {
  for (const auto& s : GameServerList()) {
    if (s->IsRecommendServer && !s->IsRemoved) return s->ServerGameId;
  }
  return 0;
}

std::string GenerateConfigToken() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // One snapshot serves all tries, so a token is unique among the servers in memory at this
  // moment. A clash draws all 32 letters again.
  const auto list = GameServerList();
  for (;;) {
    std::string t;
    for (int i = 0; i < 32; ++i) {
      t.push_back(kLetters[static_cast<size_t>(random_util::Default().RandomInt(0, 52))]);
    }
    if (std::none_of(list.begin(), list.end(), [&](const GameServerPtr& s) { return s->ConfigToken == t; })) {
      return t;
    }
  }
}

namespace {

// Serialised once, compressed once, written as bytes to many connections.
void SendSerialized(login_data::Agent* agent, const std::string& bytes, std::string_view logName) {
  auto c = ostrel::network::Compress(
      false, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!c.error.empty()) xlog::Error("Compress error: ", c.error);
  // The size before compression tells the receiver that the bytes are compressed: 900 bytes that
  // were compressed go out with 900, and bytes left as they were go out with 0.
  msg_mgr::SendBytes(agent, c.compressed ? static_cast<uint32_t>(bytes.size()) : 0, c.bytes, logName);
}

}  // namespace

// Swaps one pointer in a copy of the list. It never adds a server: an unknown id is an error and
// nothing is published. rec must not be null.
std::string ReplaceGameServer(GameServerPtr rec) {
  auto list = GameServerList();
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const GameServerPtr& s) { return s->ServerGameId == rec->ServerGameId; });
  if (it == list.end()) return fmt::format("not found: {}", rec->ServerGameId);
  *it = std::move(rec);
  SetList(std::move(list));
  return {};
}

std::string UpdateGameServerAndSyncToClient(std::shared_ptr<const CollectionGameServer> rec) {
  // Memory is changed first, so a client that asks for the list after its push finds the same data
  // there. The database is not written here.
  if (auto err = ReplaceGameServer(rec); !err.empty()) return err;
  // The push depends on the receiver only through these two values: the channel decides
  // visibility, and the address matters just for being on the white list or not. With 3 channels
  // there are at most 6 different messages, however many players are connected.
  struct Key {
    std::string channel;
    bool white;
    bool operator<(const Key& o) const { return std::tie(channel, white) < std::tie(o.channel, o.white); }
  };
  std::map<Key, std::string> cache;
  login_data::AgentMap().RLockRange([&](const auto&, const login_data::AgentInfo& info) {
    auto user = login_data::UserOf(*info.agent);
    // Connections without a signed-in user have no channel to test and get no push.
    if (!user || rec->ChannelList.empty()) return;
    const std::string ip = info.agent->RealRemoteIp();
    const bool white = mgr_global::IsWhiteListIp(ip);
    // A hidden server is announced to white-listed addresses alone; other clients are not told
    // that it exists.
    if (rec->Status == E_GameServer_Status::NotShow && !white) return;
    if (!rec->CanBeSeeForUser(user->GetChannelId())) return;
    auto [pos, fresh] = cache.try_emplace(Key{user->GetChannelId(), white});
    // The first receiver of a kind builds the bytes, and later ones with the same key reuse them.
    // Its ip can stand for theirs because only its white-list standing enters the message.
    if (fresh) {
      net_proto::CSMsg push = msg_mgr::CreateMsg(0, 0);
      *push.mutable_body()->mutable_msc_sync_server_info()->mutable_server_info() =
          GetSingleServerProtoBufInfo(ip, *rec);
      if (!push.SerializeToString(&pos->second)) xlog::Error("Marshal error: ", rec->ServerGameId);
    }
    SendSerialized(info.agent.get(), pos->second, "csmsgbody_mscsyncserverinfo");
  });
  return {};
}

void SyncDeleteServerInfoToClient(int32_t serverGameId, bool keepForWhite) {
  // Sequence 0, as this is a push and answers no request.
  net_proto::CSMsg push = msg_mgr::CreateMsg(0, 0);
  push.mutable_body()->mutable_msc_sync_delete_server_info()->set_game_server_id(serverGameId);
  const std::string bytes = push.SerializeAsString();
  login_data::AgentMap().RLockRange([&](const auto&, const login_data::AgentInfo& info) {
    // Lets white-listed addresses keep a server that disappears for everybody else. The other
    // connections are told whether signed in or not.
    if (keepForWhite && mgr_global::IsWhiteListIp(info.agent->RealRemoteIp())) return;
    SendSerialized(info.agent.get(), bytes, "MscSyncDeleteServerInfo");
  });
}

std::string EncryptedAddress(const std::string& addr) {
  // Held during the encryption as well, so two threads asking for a new address do not both do the
  // work.
  std::lock_guard lk(g_addr_mu);
  auto it = g_encrypted.find(addr);
  if (it != g_encrypted.end()) return it->second;
  auto r = aes256cbc::EncryptString(server_config::LogicConfig.SecretPassphrase, addr);
  if (!r.ok()) {
    xlog::Error("EncryptString", r.error);
    // A failure is not cached, so the next call tries again.
    return {};
  }
  // The address alone is the key, so entries made with one passphrase would outlive a change of
  // it.
  g_encrypted.emplace(addr, r.value);
  return r.value;
}

net_proto::ServerInfo GetSingleServerProtoBufInfo(std::string_view ip, const CollectionGameServer& rec) {
  net_proto::ServerInfo s = rec.ToProtoBufTemp();
  // White-listed addresses may enter a server under maintenance or a hidden one, so they are shown
  // GmTest in place of its real status.
  if ((rec.Status == E_GameServer_Status::MainTain || rec.Status == E_GameServer_Status::NotShow) &&
      mgr_global::IsWhiteListIp(ip)) {
    s.set_status(E_GameServer_Status::GmTest);
  }
  // If the encryption fails the address goes out empty, not in plain text.
  if (!rec.ServerGameWSAddr.empty()) s.set_wsaddress(EncryptedAddress(rec.ServerGameWSAddr));
  return s;
}

std::vector<net_proto::ServerInfo> GetServersAsProtoForClientReq(std::string_view ip,
                                                                 std::string_view channel) {
  std::vector<net_proto::ServerInfo> out;
  for (const auto& s : GameServerList()) {
    if (s->IsRemoved || !s->CanBeSeeForUser(channel)) continue;
    // Hidden servers appear for white-listed addresses alone. Servers under maintenance stay in
    // the list for all and are refused at the selection.
    if (s->Status == E_GameServer_Status::NotShow && !mgr_global::IsWhiteListIp(ip)) continue;
    out.push_back(GetSingleServerProtoBufInfo(ip, *s));
  }
  // The sort is stable, so servers with equal idx keep their list order: A with 2, B with 1 and C
  // with 2 come out as B, A, C.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.idx() < b.idx(); });
  return out;
}

std::string InitVersion() {
  auto r = storage_mgr::GetVersion();
  if (!r.ok()) return "get version error: " + r.error;
  // A read that succeeds but finds no record is an error too, as there would be no version to
  // serve.
  if (!r.value) return "get version is nil";
  {
    std::unique_lock lk(g_version_mu);
    g_version = *r.value;
  }
  xlog::Info("On Init TryUpdateVersion", r.value->Encode());
  return {};
}

// Changes the two given fields and leaves the rest of the record as InitVersion read it. The log
// line is inside the lock because it reads the record.
void TryUpdateVersion(int32_t appVersion, const std::string& url) {
  std::unique_lock lk(g_version_mu);
  g_version.AppVersion = appVersion;
  g_version.URL = url;
  xlog::Info("On Update TryUpdateVersion", g_version.Encode());
}

int32_t GetAppVersion() {
  std::shared_lock lk(g_version_mu);
  return g_version.AppVersion;
}

namespace {

constexpr std::string_view kSelectLog = "csmsgbody_mcsselectserverreq";

// Code 0 is success, and only then does gameUuid carry a value. Otherwise Answer picks the kind of
// message from text and warning.
struct SelectOutcome {
  int32_t code = 0;
  bool warning = false;
  uint64_t gameUuid = 0;
  std::optional<std::string> text;  // a warning with a text
};

SelectOutcome Fail(int32_t code, bool warning = false) { return {code, warning, 0, std::nullopt}; }

// Either the address or the account is enough here. The ban checks in ApplySelection ask for the
// address alone, so a white-listed account does not escape a ban.
bool IsWhitePlayer(const login_data::AgentPtr& agent, uint64_t loginUuid) {
  return mgr_global::IsWhiteListIp(agent->RealRemoteIp()) || mgr_global::IsWhiteLoginUuid(loginUuid);
}

// The checks and changes of one selection on one loaded record. Quiet: a
// trial on a record that may be stale, whose refusal is not the answer (the
// record is read and the selection applied again), so it logs none.
SelectOutcome ApplySelection(account::CollectionUser& rec, const net_proto::CSSelectServerReq& req,
                             const login_data::AgentPtr& agent, bool quiet = false) {
  // The refusals all come before the first change to rec, so a refused selection leaves no
  // half-made edit in it.
  const int32_t serverId = req.server_id();
  // A banned account gets no session, as it gets no sign-in: a connection
  // signed in before the ban (or that escaped its kick) stops here.
  if (rec.IsProhibitLoginUuid(time_util::Now()) && !mgr_global::IsWhiteListIp(agent->RealRemoteIp())) {
    if (!quiet) xlog::Info("handleSelectServer, account banned", rec.LoginServerUUID);
    // A negative end time has no date to show, so it gets a code of its own; other bans carry a
    // text made from the end time.
    if (rec.ProhibitEndTime < 0) return Fail(cfg::E_1018);
    SelectOutcome o = Fail(cfg::E_1014, true);
    o.text = account::ProhibitNoticeText(rec.ProhibitEndTime);
    return o;
  }
  // An account stays on the server of its first entry. Past this check, a list that is not empty
  // has at least one entry on serverId, so a new game account is made only for a player who has
  // none at all.
  if (!rec.GameDataList.empty() && rec.GameDataList.front().ServerID != serverId) {
    if (!quiet) {
      xlog::WarnF("handleSelectServer, user {} select wrong server, select serverId: {},  account in serverId: {}",
                  rec.LoginServerUUID, serverId, rec.GameDataList.front().ServerID);
    }
    return Fail(cfg::E_1019);
  }
  GameServerPtr server = FindServer(serverId);
  if (!server) {
    if (!quiet) xlog::Warn("服务器不存在", serverId);
    return Fail(cfg::E_1061);
  }
  const bool white = IsWhitePlayer(agent, rec.LoginServerUUID);
  if ((server->Status == E_GameServer_Status::MainTain || server->Status == E_GameServer_Status::GmTest ||
       server->Status == E_GameServer_Status::NotShow) &&
      !white) {
    if (!quiet) xlog::Warn("服务器不存在(不可见)", serverId);
    return Fail(cfg::E_1062);
  }
  if (!white && !OnlineCountKnown(*server, OnlineClockMs())) {
    // Not heard from lately: gone, or its count unknown.
    return Fail(cfg::E_1062);
  }
  // The limit itself is already full: with 2000, a reported 1999 lets the player in and 2000 does
  // not. The count is the last one reported, not a live one.
  if (!white && server->OnlineUsersCount >= server_config::LogicConfig.OnlineUserCountLimit) {
    return Fail(cfg::E_1013);
  }
  std::vector<size_t> onServer;
  for (size_t i = 0; i < rec.GameDataList.size(); ++i) {
    if (rec.GameDataList[i].ServerID == serverId) onServer.push_back(i);
  }
  const uint64_t wanted = req.game_uuid();
  std::optional<size_t> chosen;
  if (wanted != 0) {
    // The player's own account on that server; never a second one with the same uuid.
    for (size_t i : onServer) {
      if (rec.GameDataList[i].GameServerUserUUID == wanted) {
        chosen = i;
        break;
      }
    }
    if (!chosen) return Fail(cfg::E_550, true);
  } else {
    // Without a uuid in the request, several accounts on the server leave no way to tell which is
    // meant, so none is guessed.
    if (onServer.size() > 1) return Fail(cfg::E_550, true);
    if (!onServer.empty()) chosen = onServer.front();
  }
  const int64_t now = time_util::Now();
  // A ban on the game account, apart from the ban on the whole account tested at the top.
  if (chosen && !mgr_global::IsWhiteListIp(agent->RealRemoteIp())) {
    const auto& g = rec.GameDataList[*chosen];
    if (g.ProhibitEndTime < 0) return Fail(cfg::E_1018);
    if (g.IsProhibit(now)) return Fail(cfg::E_1014);
  }
  if (!chosen) {
    auto flag = storage_mgr::GetGameRegistrationEnabled(serverId);
    // If the setting cannot be read, the selection fails and no account is created on a guess.
    if (!flag.ok()) {
      if (!quiet) xlog::Error("GetGameRegistrationEnabled", serverId, flag.error);
      return Fail(cfg::E_500);
    }
    if (flag.value) return Fail(cfg::E_1017);
    account::CreateUserInfoForGameServer(rec, serverId);
    // Relies on CreateUserInfoForGameServer adding its entry at the end. An index is kept, as a
    // pointer into the vector could be invalid after it grows.
    chosen = rec.GameDataList.size() - 1;
  }
  // Set once and kept; LastServerID below follows each selection.
  if (rec.FirstLoginGameServerId == 0) rec.FirstLoginGameServerId = serverId;
  rec.LastServerID = serverId;
  rec.GameDataList[*chosen].LastLoginMilliTime = now;
  return {0, false, rec.GameDataList[*chosen].GameServerUserUUID, std::nullopt};
}

void Answer(const SelectOutcome& o, uint32_t seq, login_data::Agent* agent) {
  // Tested first, because an outcome with a text is also marked as a warning and would lose its
  // text in the next branch.
  if (o.text) {
    msg_mgr::SendWarningMsgStr(kSelectLog, seq, agent, o.code, *o.text);
  } else if (o.warning) {
    msg_mgr::SendWarningMsg(kSelectLog, seq, agent, o.code);
  } else {
    msg_mgr::SendErrorMsg(kSelectLog, seq, agent, o.code);
  }
}

}  // namespace

void HandleSelectServer(const net_proto::CSMsg& msg, const login_data::AgentPtr& agent) {
  const uint32_t seq = msg.head().sequence();
  const auto& req = msg.body().mcs_select_server_req();
  auto user = login_data::UserOf(*agent);
  if (!user) {
    msg_mgr::SendErrorMsg(kSelectLog, seq, agent.get(), cfg::E_1004);
    return;
  }
  account::CollectionUser rec;
  SelectOutcome outcome;
  // The record this connection stored last spares the read when its save
  // takes: every writer of an account raises its version, so a save that
  // finds the version unchanged found the record unchanged. A refusal or a
  // failed save on it counts for nothing: the selection goes the reading way.
  bool saved = false;
  if (auto last = user->StoredRecord()) {
    // Works on a copy, since the stored record is shared and const and the trial may be thrown
    // away.
    rec = *last;
    outcome = ApplySelection(rec, req, agent, true);
    saved = outcome.code == 0 && account::SaveUserWholeWithVersion(rec).ok();
  }
  // A save that finds another version (the player's other device saved)
  // reloads and applies the selection once more.
  for (int attempt = 0; !saved; ++attempt) {
    // Runs at most twice. A conflict on the first save leads to a second read; a conflict on the
    // second save, or any other save error, ends in E_500.
    auto loaded = account::GetLoginUserDataFromDBByLoginUUID(user->GetLoginServerUUID());
    if (!loaded.ok() && loaded.error.starts_with(account::kUnreadableAccount)) {
      // A stored value this server cannot take is its own fault, not the player's.
      msg_mgr::SendErrorMsg(kSelectLog, seq, agent.get(), cfg::E_500);
      return;
    }
    // A failed read and a missing account get the same answer here; unreadable values were dealt
    // with above.
    if (!loaded.ok() || !loaded.value) {
      msg_mgr::SendWarningMsg(kSelectLog, seq, agent.get(), cfg::E_550);
      return;
    }
    rec = std::move(*loaded.value);
    outcome = ApplySelection(rec, req, agent);
    if (outcome.code != 0) {
      Answer(outcome, seq, agent.get());
      return;
    }
    const auto save = account::SaveUserWholeWithVersion(rec);
    if (save.ok()) break;
    if (save.status != account::SaveStatus::kConflict || attempt >= 1) {
      xlog::Error("DoSaveDB error", rec.LoginServerUUID, save.error);
      msg_mgr::SendErrorMsg(kSelectLog, seq, agent.get(), cfg::E_500);
      return;
    }
  }
  // Reached only after a successful save, so the next selection on this connection may try this
  // record first.
  user->SetStoredRecord(std::make_shared<const account::CollectionUser>(rec));
  common_struct_data::SessionData s;
  s.ServerGameId = req.server_id();
  s.LoginUuid = rec.LoginServerUUID;
  s.GameUuid = outcome.gameUuid;
  s.WalletAddress = rec.WalletAddress;
  s.LineAccount = rec.LineAccount;
  s.Session = random_util::Default().RandomComplexString(12);
  // The device text comes from the client, so it is capped before it is stored in the session;
  // without client info it is empty.
  s.Imei = req.has_client_info() ? login_data::CappedDeviceText(req.client_info().imei()) : std::string();
  s.ChannelId = rec.ChannelId;
  s.FirstEnterGameServerId = rec.FirstLoginGameServerId;
  const auto ttl = std::chrono::seconds(server_config::LogicConfig.SessionExpireTimeSec);
  std::string err;
  // The session is written and answered while this connection holds the
  // account: a later sign-in of the account, which tells this connection it
  // signed in elsewhere, comes before (no session) or after (the answer went
  // first), never between the check and the write.
  const bool held = login_data::WhileSignedIn(*agent, user, [&] {
    err = storage_mgr::SetSession(s, ttl);
    if (!err.empty()) return;
    net_proto::CSMsg rsp = msg_mgr::CreateMsg(0, seq);
    auto* body = rsp.mutable_body()->mutable_msc_select_server_rsp();
    body->set_game_user_uuid(outcome.gameUuid);
    body->set_session(s.Session);
    msg_mgr::SendMsg(agent.get(), rsp);
  });
  if (!held) {
    xlog::Info("handleSelectServer, signed out meanwhile", rec.LoginServerUUID);
    msg_mgr::SendErrorMsg(kSelectLog, seq, agent.get(), cfg::E_1004);
    return;
  }
  if (!err.empty()) {
    xlog::Error("set session error:", err);
    msg_mgr::SendErrorMsg(kSelectLog, seq, agent.get(), cfg::E_500);
  }
}

// Needs no signed-in user; the channel and language come from the request. An answer is sent in
// any case, with an empty list if there is no global record.
void HandleGetLoginAnnouncements(const net_proto::CSMsg& msg, const login_data::AgentPtr& agent) {
  const auto& req = msg.body().mcs_get_login_announcements_req();
  net_proto::CSMsg rsp = msg_mgr::CreateMsg(0, msg.head().sequence());
  auto* body = rsp.mutable_body()->mutable_msc_get_login_announcements_rsp();
  const int64_t now = time_util::Now();
  if (auto info = mgr_global::GlobalInfo()) {
    for (const auto& a : info->LoginAnnouncementList) {
      // Both ends are included, and an end of -1 means no end: with 1000 to 2000 an entry shows at
      // 1000 and at 2000, but not at 2001.
      if (now < a.DisplayBeginTime) continue;
      if (a.DisplayEndTime != -1 && a.DisplayEndTime < now) continue;
      // Only "*" stands for all channels here; "0", which CanBeSeeForUser also accepts for all, is
      // compared like any other text.
      const bool forChannel = std::any_of(a.ChannelIDList.begin(), a.ChannelIDList.end(),
                                          [&](const std::string& c) { return c == "*" || c == req.channel_id(); });
      if (!forChannel) continue;
      // An entry for which ToProtobuf yields nothing is left out of the answer.
      if (auto p = a.ToProtobuf(req.language_type(), now)) *body->add_announcement_list() = std::move(*p);
    }
  }
  msg_mgr::SendMsg(agent.get(), rsp);
}

}  // namespace mgr_server
