// The game-server registry over the bus: operations requests write the
// database and announce the change on the login broadcast; every login
// server of the area, the writer included, reloads on that notice and
// pushes the change to its clients.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "cfg/cfg_text.h"
#include "cfg/error_code.h"
#include "server_common_data/server_type.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/inner_handlers/inner_handlers.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/tool/tool.h"

namespace inner_handlers {

using common_struct_data::E_GameServer_Status;
using inner_msg::CrossServerMsgSender;
using inner_msg::InnerMsg;
using mgr_server::CollectionGameServer;
using mgr_server::GameServerPtr;

namespace {

// Returned by reference from the shared collection names in db_mgr::LoginDB, so every read or
// write through it follows that configuration.
const std::string& ServerColl() { return db_mgr::LoginDB.CollectionName.GameServer; }

// The list entry with the id, a record marked removed in memory included.
GameServerPtr Listed(int32_t id) {
  // A linear scan that skips no entry by its removed flag, so callers that care must test
  // IsRemoved on the result. An unknown id gives nullptr, and the handlers below check for that
  // before they use the record.
  for (const auto& s : mgr_server::GameServerList()) {
    if (s->ServerGameId == id) return s;
  }
  return nullptr;
}

// Replaces the stored record with the same id; never inserts one.
std::string StoreExisting(const CollectionGameServer& rec) {
  // The filter is the ID field alone and the whole document is replaced, so rec has to be a
  // complete record, such as a changed copy of a listed one, not just the fields that differ.
  auto r = login_db::ReplaceOne(ServerColl(), login_db::FilterI32("ID", rec.ServerGameId),
                                mgr_server::ToDoc(rec), false);
  // An empty string means success; callers test it with empty() and leave the list in memory alone
  // when there is text.
  return r.error;
}

// The key that joins the queue registered in RegisterRegistryHandlers to the lookup in
// SendStatusUntilAnswered. Both sides have to use this same constant, or the lookup finds no
// queue.
constexpr std::string_view kStatusChange = "status change";

// A game server that misses its status (maintenance) goes on taking
// players: the change is sent until the game server answers, while it is
// listed; a newer change to the same server replaces it.
void SendStatusUntilAnswered(CrossServerMsgSender& sender, int32_t id, int32_t status, int64_t openTime) {
  inner_proto::InnerMsgBody body;
  auto* info = body.mutable_req_game_server_set_server_info();
  info->set_server_status(status);
  info->set_server_open_time(openTime);
  // The server id is passed twice, first widened as the key of the pending change and then as the
  // target. If no queue is registered under the name, nothing is sent, so registration has to come
  // before the first update request.
  if (auto* q = sender.FindUntilAnswered(kStatusChange)) q->Send(static_cast<uint64_t>(id), id, std::move(body));
}

// Callers store their change in the database before calling this, because the receivers reload
// from there when the notice arrives. It returns nothing, so the reply to the requester does not
// depend on how the broadcast went.
void Broadcast(CrossServerMsgSender& sender,
               const std::function<void(inner_proto::InnerMsgBody&)>& fill) {
  auto m = sender.CreateSyncMsg();
  // The fill callback runs here, before the send, so callers may capture their locals by
  // reference.
  fill(*m->mutable_body());
  sender.BroadcastToLogin(*m);  // a failure is logged by the sender
}

// At most one valid recommended server: the one just added or changed.
void DemoteOthers(int32_t keepId) {
  // Runs on each login server that handles the notice, so no further broadcast is made for the
  // demoted records. For example, if 5 and 7 are both recommended and the notice names 7, then 5
  // is stored and pushed with the flag off. Records for which IsValid(false) gives a non-zero code
  // are passed over.
  for (const auto& s : mgr_server::GameServerList()) {
    if (s->ServerGameId == keepId || !s->IsRecommendServer || s->IsValid(false) != 0) continue;
    // Listed records are shared through pointers, so the change is made on a copy and whoever
    // still holds the old record sees no half-made edit.
    auto next = std::make_shared<CollectionGameServer>(*s);
    next->IsRecommendServer = false;
    next->UpdateAt = time_util::Now();
    // Database first, memory second: when the write fails the record keeps its flag in memory too,
    // and the loop goes on with the next server.
    if (auto err = StoreExisting(*next); !err.empty()) {
      xlog::Error("demote recommended game server error", s->ServerGameId, err);
      continue;
    }
    xlog::Info("demote recommended game server", s->ServerGameId, "for", keepId);
    (void)mgr_server::UpdateGameServerAndSyncToClient(std::move(next));
  }
}

// Shared first step of the three notice handlers. On false they return at once, so clients are not
// sent an entry after a failed reload. The what argument serves only as the log prefix.
bool Reload(std::string_view what, int32_t id) {
  if (auto err = mgr_server::RefreshFromDB(); !err.empty()) {
    xlog::Error(what, "reload error", id, err);
    return false;
  }
  return true;
}

// The notice carries just the id; the record itself comes from the reloaded list. Others are
// demoted after the new entry has gone out, and only if that entry is recommended.
void HandleOnGameServerAdd(const InnerMsg& m) {
  const int32_t id = m.body().on_game_server_add().game_server_id();
  if (!Reload("HandleOnGameServerAdd", id)) return;
  auto rec = Listed(id);
  if (!rec) {
    xlog::Error("HandleOnGameServerAdd server not found", id);
    return;
  }
  (void)mgr_server::UpdateGameServerAndSyncToClient(rec);
  if (rec->IsRecommendServer) DemoteOthers(id);
}

void HandleOnGameServerUpdate(CrossServerMsgSender& sender, const InnerMsg& m) {
  const int32_t id = m.body().on_game_server_update().game_server_id();
  // Has to be taken before the reload, since the status comparison below needs the old record. It
  // may be null when this server had not listed the id yet, and then no delete is pushed.
  const GameServerPtr before = Listed(id);
  if (!Reload("HandleOnGameServerUpdate", id)) return;
  auto rec = Listed(id);
  if (!rec) {
    xlog::Error("HandleOnGameServerUpdate server not found", id);
    return;
  }
  // Only the step from a shown status to NotShow sends the delete. A server that was already
  // NotShow and gets another change goes straight to the update, and so does one that becomes
  // visible again.
  if (before && before->Status != E_GameServer_Status::NotShow &&
      rec->Status == E_GameServer_Status::NotShow) {
    // White-list clients keep it: they get its new entry below.
    mgr_server::SyncDeleteServerInfoToClient(id, true);
  }
  (void)mgr_server::UpdateGameServerAndSyncToClient(rec);
  if (rec->IsRecommendServer) DemoteOthers(id);
  // The game server is told its display name as well. This goes out once with no callback, unlike
  // the status change, which is repeated until answered.
  auto sync = sender.CreateSyncMsg();
  *sync->mutable_body()->mutable_sync_game_server_configuration()->mutable_server_display_name() =
      rec->ServerGameDisplayName.ToProtoBufData();
  sender.SendToGameServerWithoutCallback(id, *sync);
}

void HandleOnGameServerDelete(const InnerMsg& m) {
  const int32_t id = m.body().on_game_server_delete().game_server_id();
  if (!Reload("HandleOnGameServerDelete", id)) return;
  // After the reload the id is expected to be gone from the list. If it is still there, a copy
  // marked as removed takes its place in memory, the mismatch is logged, and clients get no delete
  // message from this handler.
  if (auto rec = Listed(id)) {
    auto marked = std::make_shared<CollectionGameServer>(*rec);
    marked->IsRemoved = true;
    (void)mgr_server::ReplaceGameServer(std::move(marked));
    xlog::Error("HandleOnGameServerDelete server not deleted", id);
    return;
  }
  mgr_server::SyncDeleteServerInfoToClient(id, false);
}

void HandleGetGameServerConfigList(CrossServerMsgSender& sender, const InnerMsg& req) {
  std::vector<inner_proto::GameServerConfigForOpsServer> list;
  for (const auto& s : mgr_server::GameServerList()) {
    if (!s->IsRemoved) list.push_back(ToOpsProtoBuf(*s));
  }
  // Stable, so servers that share an index keep the order they have in the list.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.server_index() < b.server_index();
  });
  // The callback holds list by reference and moves its elements out, so it has to run before the
  // handler returns, and list must not be read afterwards.
  inner_msg::ReplyToController(sender, req, [&](inner_proto::InnerMsgBody& b) {
    auto* rsp = b.mutable_rsp_login_get_game_server_config_list();
    for (auto& c : list) *rsp->add_config_list() = std::move(c);
  });
}

void HandleAddGameServer(CrossServerMsgSender& sender, const InnerMsg& req) {
  const auto& config = req.body().req_login_add_game_server().config();
  auto n = db_mgr::NextSeq(db_mgr::LoginDB.DBName, db_mgr::LoginDB.CollectionName.Counters,
                           "GameServerID", 1);
  if (!n.ok()) {
    xlog::Error("handleReqLoginAddGameServer error:", n.error);
    inner_msg::Refuse(sender, cfg::E_500, req);
    return;
  }
  xlog::Info("handleReqLoginAddGameServer, new GameServerId", n.value);
  // The limit is tested on the raw counter value, before the login server's offset is added. The
  // number has been drawn by then, so it is not handed to a later request even if this one is
  // refused.
  if (n.value > kMaxGameServersPerArea) {
    xlog::Error("服务器数量超过上限 error", n.value);
    inner_msg::Refuse(sender, cfg::E_500, req);
    return;
  }
  // Each login server id gets its own block of 65536 ids: counter 3 on login server 2 gives 2 *
  // 65536 + 3 = 131075. Blocks stay apart as long as the counter value is below 65536.
  const int32_t id = static_cast<int32_t>(n.value) + env::GetServerLoginId() * 65536;
  CollectionGameServer rec = NewCollectionGameServerByOpsGameServerConfig(id, config);
  if (const int code = rec.IsValid(true); code != 0) {
    xlog::Error("handleReqLoginAddGameServer error", code);
    inner_msg::Refuse(sender, cfg::E_550, req);
    return;
  }
  // Set after the check and before the insert, so the stored record and the reply both carry the
  // token.
  rec.ConfigToken = mgr_server::GenerateConfigToken();
  rec.UpdateAt = time_util::Now();
  if (auto r = login_db::InsertOne(ServerColl(), mgr_server::ToDoc(rec)); !r.ok()) {
    xlog::Error("handleReqLoginAddGameServer insert error", id, r.error);
    inner_msg::Refuse(sender, cfg::E_550, req);
    return;
  }
  Broadcast(sender, [&](inner_proto::InnerMsgBody& b) {
    b.mutable_on_game_server_add()->set_game_server_id(id);
  });
  // Sends back the full record, since the requester did not know the id or the token beforehand.
  inner_msg::ReplyToController(sender, req, [&](inner_proto::InnerMsgBody& b) {
    *b.mutable_rsp_login_add_game_server()->mutable_config() = ToOpsProtoBuf(rec);
  });
}

void HandleUpdateGameServerConfig(CrossServerMsgSender& sender, const InnerMsg& req) {
  const auto& config = req.body().req_login_update_game_server_config().config();
  const int32_t id = config.server_id();
  auto old = mgr_server::FindServer(id);
  if (!old) {
    xlog::Info("game server not found:", id);
    inner_msg::Refuse(sender, cfg::E_550, req);
    return;
  }
  // A prefix test that accepts both ws and wss addresses. It looks at the text as sent, before the
  // builder trims it, so a leading blank is refused.
  if (!config.server_ws_addr().starts_with("ws")) {
    xlog::Error("handleReqLoginUpdateGameServerConfig error:", config.server_ws_addr());
    inner_msg::Refuse(sender, cfg::E_550, req);
    return;
  }
  CollectionGameServer rec = NewCollectionGameServerByOpsGameServerConfig(id, config);
  // The builder does not read a token from the request, so the existing one is carried over here;
  // without this line an update would store a record with no token.
  rec.ConfigToken = old->ConfigToken;
  if (const int code = rec.IsValid(false); code != 0) {
    xlog::Error("handleReqLoginUpdateGameServerConfig error:", code);
    inner_msg::Refuse(sender, cfg::E_550, req);
    return;
  }
  // The list in memory takes the record on the notice, after the write.
  if (auto err = mgr_server::UpsertGameServerInfoToDatabase(rec); !err.empty()) {
    xlog::Error("handleReqLoginUpdateGameServerConfig error:", err);
    inner_msg::Refuse(sender, cfg::E_500, req);
    return;
  }
  Broadcast(sender, [&](inner_proto::InnerMsgBody& b) {
    b.mutable_on_game_server_update()->set_game_server_id(id);
  });
  inner_msg::ReplyToController(sender, req, [](inner_proto::InnerMsgBody& b) {
    b.mutable_rsp_login_update_game_server_config();
  });
  // Takes status and open time straight from the request, and is sent on every accepted update,
  // even if neither value changed.
  SendStatusUntilAnswered(sender, id, config.status(), config.server_open_time());
}

void HandleDeleteGameServer(CrossServerMsgSender& sender, const InnerMsg& req) {
  const int32_t id = req.body().req_login_delete_game_server().game_server_id();
  auto rec = mgr_server::FindServer(id);
  if (!rec) {
    xlog::Info("game server not found:", id);
    inner_msg::Refuse(sender, cfg::E_550, req);
    return;
  }
  // Deletion is a flag, not an erase: the stored document stays with IsRemoved set. The flag goes
  // on a copy, so a failed write leaves the listed record as it was.
  auto marked = std::make_shared<CollectionGameServer>(*rec);
  marked->IsRemoved = true;
  marked->UpdateAt = time_util::Now();
  if (auto err = StoreExisting(*marked); !err.empty()) {
    // The record in memory stays as stored: still listed, not marked.
    xlog::Error("handleReqLoginDeleteGameServer error:", err);
    inner_msg::Refuse(sender, cfg::E_500, req);
    return;
  }
  (void)mgr_server::ReplaceGameServer(std::move(marked));
  // Memory on this server is already marked at this point; the notice makes the login servers
  // reload and tell their clients.
  Broadcast(sender, [&](inner_proto::InnerMsgBody& b) {
    b.mutable_on_game_server_delete()->set_game_server_id(id);
  });
  inner_msg::ReplyToController(
      sender, req, [](inner_proto::InnerMsgBody& b) { b.mutable_rsp_login_delete_game_server(); });
}

}  // namespace

// Strips white space at both ends and leaves the inside alone; text made only of blanks becomes an
// empty string. The cast to unsigned char is needed because std::isspace is undefined for negative
// char values, which bytes of UTF-8 text can have.
std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

inner_proto::GameServerConfigForOpsServer ToOpsProtoBuf(const CollectionGameServer& rec) {
  inner_proto::GameServerConfigForOpsServer c;
  c.set_server_id(rec.ServerGameId);
  c.set_server_index(rec.Idx);
  c.set_server_id_str(rec.ServerGameDisplayName.ToSpecificLanguageString(
      static_cast<uint32_t>(cfg::OpsLanguageType)));
  // Derived from the WebSocket address on each call, not a stored field. Like the display string
  // and the token, it is output only: the builder below does not read it back from a request.
  c.set_inner_ip(tool::GetIpFromWsAddress(rec.ServerGameWSAddr));
  c.set_server_ws_addr(rec.ServerGameWSAddr);
  c.set_server_ws_addr_bind(rec.ServerGameWSAddrBind);
  c.set_status(rec.Status);
  c.set_server_create_time(rec.TempCreateMilliTime);
  c.set_server_open_time(rec.OpenMilliTime);
  for (const auto& ch : rec.ChannelList) c.add_channel_list(ch);
  c.set_is_recommend_server(rec.IsRecommendServer);
  c.set_server_channel(rec.ServerChannel);
  c.set_config_token(rec.ConfigToken);
  return c;
}

// Builds a record from request fields alone. ConfigToken, UpdateAt and IsRemoved are not set here,
// so a caller that needs them has to fill them in before storing.
CollectionGameServer NewCollectionGameServerByOpsGameServerConfig(
    int32_t id, const inner_proto::GameServerConfigForOpsServer& config) {
  CollectionGameServer r;
  r.ServerGameId = id;
  r.ServerGameWSAddr = TrimSpace(config.server_ws_addr());
  r.ServerGameWSAddrBind = TrimSpace(config.server_ws_addr_bind());
  r.Status = config.status();
  r.ServerGameDisplayName.Type = common_struct_data::MLString::kTypeString;
  // The name comes from the index, not from the display string in the request: index 12 gives the
  // fixed prefix followed by 12. Changing the index therefore renames the server.
  r.ServerGameDisplayName.Value = fmt::format("Quillmark_{}", config.server_index());
  r.Idx = config.server_index();
  r.TempCreateMilliTime = config.server_create_time();
  r.OpenMilliTime = config.server_open_time();
  r.ChannelList.assign(config.channel_list().begin(), config.channel_list().end());
  r.IsRecommendServer = config.is_recommend_server();
  r.CreateAt = time_util::Now();
  return r;
}

void RegisterRegistryHandlers(inner_msg::Registrar& reg) {
  CrossServerMsgSender& sender = reg.Sender();
  // Has to happen before any update request is handled. The target_listed callback looks the id up
  // afresh each time it is called, so a pending change can be dropped once its server is no longer
  // found.
  sender.AddUntilAnswered({.what = std::string(kStatusChange),
                           .target_type = inner_proto::GameServer,
                           .cap = kMaxGameServersPerArea,
                           .target_listed = [](int32_t id) { return mgr_server::FindServer(id) != nullptr; },
                           .settled = nullptr});
  reg.Handle("OnGameServerAdd", HandleOnGameServerAdd);
  // Handlers that send messages capture the sender by reference, so it has to outlive the
  // registrations. The add and delete notices need no sender and are registered directly.
  reg.Handle("OnGameServerUpdate",
             [&sender](const InnerMsg& m) { HandleOnGameServerUpdate(sender, m); });
  reg.Handle("OnGameServerDelete", HandleOnGameServerDelete);
  reg.Handle("ReqLoginGetGameServerConfigList",
             [&sender](const InnerMsg& m) { HandleGetGameServerConfigList(sender, m); });
  reg.Handle("ReqLoginAddGameServer",
             [&sender](const InnerMsg& m) { HandleAddGameServer(sender, m); });
  reg.Handle("ReqLoginAddGameServers", [&sender](const InnerMsg& m) {
    // Nothing adds servers in bulk; the requester gets an answer instead of
    // waiting for its time-out.
    xlog::Warn("ReqLoginAddGameServers is not supported", m.head().sender_id());
    inner_msg::Refuse(sender, cfg::E_550, m);
  });
  reg.Handle("ReqLoginUpdateGameServerConfig",
             [&sender](const InnerMsg& m) { HandleUpdateGameServerConfig(sender, m); });
  reg.Handle("ReqLoginDeleteGameServer",
             [&sender](const InnerMsg& m) { HandleDeleteGameServer(sender, m); });
}

}  // namespace inner_handlers
