// The login server's view of the area's game servers: the registry
// ("login_game_servers"), the client server list with encrypted addresses,
// the client app version, server selection with its session record, and the
// login-screen announcements request.
//
// The registry and the version record are replaced only on the logic thread
// under RWMutexForAllLogic held exclusively (bus handlers) or before the gate
// starts; client handlers read them under the shared lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cs_proto.pb.h"
#include "server_common_data/ml_string.h"
#include "server_config/env_config_json.h"
#include "server_login/internal/logic/struct_data/struct_data.h"
#include "xkit_util/db_mgr/bson_doc.h"
#include "xkit_util/xkit/result.h"

namespace mgr_server {

struct CollectionGameServer {
  int32_t ServerGameId = 0;  // "ID"
  int32_t Idx = 0;
  common_struct_data::MLString ServerGameDisplayName;
  std::string ServerGameWSAddr;
  std::string ServerGameWSAddrBind;
  int32_t Status = 0;
  int64_t TempCreateMilliTime = 0;
  int64_t OpenMilliTime = 0;
  std::vector<std::string> ChannelList;
  bool IsRecommendServer = false;
  std::string ConfigToken;
  bool IsRemoved = false;
  std::string ServerChannel;
  int64_t CreateAt = 0;
  int64_t UpdateAt = 0;
  // Not stored: the game server's last reported online count, and when this
  // login server heard it (OnlineClockMs; 0: not heard since it started).
  int32_t OnlineUsersCount = 0;
  int64_t LastSyncOnlineUsersTime = 0;
  int64_t OnlineHeardAtMs = 0;
  // The run and number of the report held, and the run it replaced.
  uint64_t OnlineRun = 0;
  uint64_t OnlineSeq = 0;
  uint64_t OnlineRunBefore = 0;

  bool CanBeSeeForUser(std::string_view channel) const;
  // 0 valid; 1 id 0 (not adding); 2 no client address; 3 no bind address.
  int IsValid(bool isAddNewGameServer) const;
  net_proto::ServerInfo ToProtoBufTemp() const;
  server_config::GameServerEnv ToGameServerEnv() const;
};
using GameServerPtr = std::shared_ptr<const CollectionGameServer>;

db_mgr::BsonDoc ToDoc(const CollectionGameServer& rec);
CollectionGameServer FromDoc(const bson_t* doc);

// ---- online counts ----
// Game servers report their online count every 5 s; one not heard from
// within three reports is taken as gone: its count is unknown and no
// player is sent there.
inline constexpr int64_t kOnlineCountStaleMs = 15000;
// The clock of those reports: steady, in ms. Tests may replace it.
int64_t OnlineClockMs();
void SetOnlineClockForTest(int64_t (*now_ms)());
bool OnlineCountKnown(const CollectionGameServer& rec, int64_t now_ms);
// Takes a reported count (a newer report than the one held); false when the
// id is not listed or the report is older. Newer: a later number of the run
// held, or a report of another run (the game server started again) but the
// run it replaced; the game server's clock plays no part. A report without
// a run (an older game server) is newer by its time. Logic thread,
// exclusive lock.
bool TakeOnlineCount(int32_t serverGameId, int32_t count, int64_t syncTime, uint64_t run = 0,
                     uint64_t seq = 0);
// Logs each listed server whose count turned known or unknown since the
// last call. Logic thread.
void LogOnlineCountChanges();

// ---- registry ----
std::vector<GameServerPtr> GameServerList();
// Records never heard from are taken as just heard (tests of other rules).
void SetGameServerListForTest(std::vector<GameServerPtr> list);
// Reloads the registry; with an empty collection and IsCreateDefaultServer
// the default record is stored first. The failure text; a failure keeps the
// list in use.
std::string RefreshFromDB();
std::string UpsertGameServerInfoToDatabase(CollectionGameServer& rec);
// A registry record that is not marked removed.
GameServerPtr FindServer(int32_t serverGameId);
// Id of the first recommended record; 0 when none.
int32_t RecommendServerId();
// 32 letters, unique among the registry's tokens (CSPRNG).
std::string GenerateConfigToken();

// Puts the record in place of the list entry with its id and tells no
// client (online counts, opening times, marks); "not found: <id>" when the
// id is not listed. Logic thread, exclusive lock.
std::string ReplaceGameServer(GameServerPtr rec);
// Puts the record in place of the list entry with its id and pushes it to
// the signed-in connections that see it; "not found: <id>" when the id is
// not listed. Logic thread, exclusive lock.
std::string UpdateGameServerAndSyncToClient(std::shared_ptr<const CollectionGameServer> rec);
// Pushes the removal of a server to every open connection (but the white
// ones when keepForWhite).
void SyncDeleteServerInfoToClient(int32_t serverGameId, bool keepForWhite);

// ---- client list ----
std::vector<net_proto::ServerInfo> GetServersAsProtoForClientReq(std::string_view ip,
                                                                 std::string_view channel);
net_proto::ServerInfo GetSingleServerProtoBufInfo(std::string_view ip,
                                                  const CollectionGameServer& rec);
// The address in the salted OpenSSL format, computed once per address.
std::string EncryptedAddress(const std::string& addr);

// ---- version record ----
// At start: reads the version record; the fatal text when it is absent or
// cannot be read.
std::string InitVersion();
void TryUpdateVersion(int32_t appVersion, const std::string& url);
int32_t GetAppVersion();

// ---- client handlers ----
void HandleSelectServer(const net_proto::CSMsg& msg, const login_data::AgentPtr& agent);
void HandleGetLoginAnnouncements(const net_proto::CSMsg& msg, const login_data::AgentPtr& agent);

}  // namespace mgr_server
