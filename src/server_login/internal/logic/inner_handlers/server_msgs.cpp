// Bus messages of the login server beyond the registry's changes: the
// version notice, game servers' online counts, opening times and wallet
// bindings, and the settings, status and purge requests of operations.
#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <memory>

#include "cfg/error_code.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/account/account.h"
#include "server_login/internal/logic/inner_handlers/inner_handlers.h"
#include "server_login/internal/logic/struct_data/struct_data.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/message_queue3/inner_msg_util.h"
#include "xkit_util/pprof_util/pprof_util.h"
#include "xkit_util/tool/tool.h"

namespace inner_handlers {

using inner_msg::CrossServerMsgSender;
using inner_msg::InnerMsg;
using mgr_server::CollectionGameServer;

namespace {

void HandleSyncGameOnlineUsersCount(const InnerMsg& m) {
  const auto& b = m.body().sync_game_online_users_count();
  (void)mgr_server::TakeOnlineCount(b.game_server_id(), b.user_count(), b.sync_time(), b.run_number(),
                                    b.report_seq());
}

void HandleGetServerControllerConfig(CrossServerMsgSender& sender, const InnerMsg& req) {
  const auto& c = server_config::LoginServer;
  // The reply carries secrets: the sender logs messages only by name or in
  // their redacted form.
  inner_msg::ReplyToController(sender, req, [&](inner_proto::InnerMsgBody& b) {
    auto* cfg = b.mutable_rsp_login_get_server_controller_config()->mutable_server_config();
    cfg->set_server_login_id(c.ServerLoginId);
    cfg->set_db_url(c.DBUrl);
    cfg->set_db_name(c.DBName);
    cfg->set_time_zone(c.TimeZone);
    cfg->set_redis_address(c.RedisAddress);
    cfg->set_redis_password(c.RedisPassword);
    cfg->set_nats_url(c.NatsUrl);
    cfg->set_nats_token(c.NatsToken);
  });
}

void HandleGetLoginServerConfig(CrossServerMsgSender& sender, const InnerMsg& req) {
  const auto& c = server_config::LoginServer;
  inner_msg::ReplyToController(sender, req, [&](inner_proto::InnerMsgBody& b) {
    auto* cfg = b.mutable_rsp_login_get_login_server_config()->mutable_config();
    cfg->set_db_url(TrimSpace(c.DBUrl));
    cfg->set_db_name(TrimSpace(c.DBName));
  });
}

// Pulls the game server's entries from every account holding one, raising
// the version of exactly those accounts, so that a save of a copy loaded
// before the purge fails its version check instead of bringing them back.
xkit::Result<int64_t> PullGameAccounts(int32_t gameServerId) {
  xkit::Result<int64_t> out;
  auto c = db_mgr::LoginDB.GetCollectionUser();
  if (!c) {
    out.error = c.error();
    return out;
  }
  db_mgr::BsonDoc filter;
  filter.Writer().Int32("GameDataList.ServerID", gameServerId);
  db_mgr::BsonDoc update;
  update.Writer()
      .Doc("$pull",
           [&](db_mgr::BsonWriter& w) {
             w.Doc("GameDataList",
                   [&](db_mgr::BsonWriter& e) { e.Int32("ServerID", gameServerId); });
           })
      .Doc("$inc", [](db_mgr::BsonWriter& w) { w.Int64("V", 1); });
  bson_t reply;
  bson_error_t err;
  if (!mongoc_collection_update_many(c.get(), filter.get(), update.get(), nullptr, &reply, &err)) {
    out.error = err.message;
  } else {
    bson_iter_t it;
    if (bson_iter_init_find(&it, &reply, "modifiedCount") && BSON_ITER_HOLDS_NUMBER(&it)) {
      out.value = bson_iter_as_int64(&it);
    }
  }
  bson_destroy(&reply);
  return out;
}

void HandleDeleteGameAccount(CrossServerMsgSender& sender, const InnerMsg& req) {
  const int32_t id = req.body().req_login_delete_game_account().game_server_id();
  if (!env::IsDev()) {
    xlog::Warn("HandleReqLoginDeleteGameAccount refused outside development mode", id);
    inner_msg::Refuse(sender, cfg::E_550, req);
    return;
  }
  auto r = PullGameAccounts(id);
  if (!r.ok()) {
    xlog::ErrorF("HandleReqLoginDeleteGameAccount UpdateMany err:{}", r.error);
    inner_msg::Refuse(sender, cfg::E_500, req);
    return;
  }
  xlog::InfoF("HandleReqLoginDeleteGameAccount UpdateMany result:{}", r.value);
  inner_msg::ReplyToController(
      sender, req, [](inner_proto::InnerMsgBody& b) { b.mutable_rsp_login_delete_game_account(); });
}

void HandleSetGameServerOpenTime(CrossServerMsgSender& sender, const InnerMsg& req) {
  const int32_t id = message_queue3::GetSenderServerId(req.head().sender_id());
  const int64_t openTime = req.body().req_login_set_game_server_open_time().server_open_time();
  if (auto rec = mgr_server::FindServer(id)) {
    CollectionGameServer next = *rec;
    next.OpenMilliTime = openTime;
    if (auto err = mgr_server::UpsertGameServerInfoToDatabase(next); !err.empty()) {
      xlog::Error("handleReqLoginSetGameServerOpenTime error", id, err);
      inner_msg::Refuse(sender, cfg::E_500, req);
      return;
    }
    (void)mgr_server::ReplaceGameServer(
        std::make_shared<const CollectionGameServer>(std::move(next)));
  }
  inner_msg::ReplyToRequester(sender, req, [](inner_proto::InnerMsgBody& b) {
    b.mutable_rsp_login_set_game_server_open_time();
  });
}

void HandleGetLoginServerStatus(CrossServerMsgSender& sender, const InnerMsg& req) {
  inner_msg::ReplyToController(sender, req, [](inner_proto::InnerMsgBody& b) {
    auto* s = b.mutable_rsp_get_login_server_status()->mutable_login_server_status();
    s->set_online_user_count(static_cast<int32_t>(login_data::OnlineUsersMap().Len()));
    s->set_agent_count(static_cast<int32_t>(login_data::AgentMap().Len()));
    s->set_server_current_time(time_util::Now());
    s->set_msg(fmt::format("服务器运行时间: {}\n服务器版本: [{}]\n服务器资源版本: [{}]\n",
                           tool::TimeSincePro(tool::StartTime()), xkit::ServerUpdateMDInfo(),
                           xkit::ServerCsvCfgInfo()));
    *s->mutable_sys_status() = pprof_util::GetServerProcessStatus();
  });
}

// True once the binding is settled: stored (now or by an earlier copy), or
// refused for good (the address or the account taken, no such account);
// false after a store failure, which the game server's next attempt may get
// past.
bool HandleOnLineUserBindWallet(const InnerMsg& m) {
  const auto& b = m.body().on_line_user_bind_wallet();
  xlog::Info("handleOnLineUserBindWallet", message_queue3::Stringify(m));
  const uint64_t gameUuid =
      account::GameUuidOf(b.login_uuid(), message_queue3::GetSenderServerId(m.head().sender_id()));
  auto failed = [&](std::string_view why) {
    // Without the binding the wallet would later sign in as a new account:
    // everything an operator needs to bind it by hand.
    xlog::ErrorF(
        "BindWallet failed,  LoginUUID: {}, LineAccount: {}, wallet: {}, GameUUID: {}, error: {}",
        b.login_uuid(), b.line_account(), b.wallet_address(), gameUuid, why);
  };
  auto exist = db_mgr::IsAddressExistInLoginUserDB(b.wallet_address());
  if (!exist.ok()) {
    failed(exist.error);
    return false;
  }
  if (exist.value) {
    // The game server sends a binding until answered: a copy after the first
    // was stored finds the address on this very account.
    auto holder = account::GetLoginUserDataFromDBByAddress(b.wallet_address());
    if (!holder.ok()) {
      failed(holder.error);
      return false;
    }
    if (holder.value && holder.value->LoginServerUUID == b.login_uuid()) {
      xlog::InfoF("BindWallet already stored, LoginUUID: {}, wallet: {}", b.login_uuid(), b.wallet_address());
      return true;
    }
    xlog::ErrorF(
        "handleOnLineUserBindWallet error, walletAddress is exist, LoginUuid: {}  line: {}, "
        "wallet: {}",
        b.login_uuid(), b.line_account(), b.wallet_address());
    return true;
  }
  if (auto err = TryBindWallet(b.login_uuid(), b.wallet_address()); !err.empty()) {
    failed(err);
    return err == "login user not found" || err == "wallet is not empty" || err == "wallet address already bound";
  }
  xlog::InfoF("BindWallet success, LoginUUID: {}, LineAccount: {}, wallet: {}", b.login_uuid(),
              b.line_account(), b.wallet_address());
  return true;
}

}  // namespace

std::string TryBindWallet(uint64_t loginUuid, const std::string& wallet) {
  std::string err;
  for (int attempt = 0; attempt < kBindWalletTries; ++attempt) {
    if (attempt > 0) xlog::Info("tryBindWallet again", loginUuid);
    auto loaded = account::GetLoginUserDataFromDBByLoginUUID(loginUuid);
    if (!loaded.ok()) return loaded.error;
    if (!loaded.value) {
      xlog::ErrorF("handleOnLineUserBindWallet error, loginUser is nil, LoginUuid: {}", loginUuid);
      return "login user not found";
    }
    account::CollectionUser& rec = *loaded.value;
    if (rec.WalletAddress == wallet) return {};  // stored by an earlier copy
    if (!rec.WalletAddress.empty()) {
      xlog::ErrorF(
          "handleOnLineUserBindWallet error, walletAddress is not empty, LoginUuid: {}  "
          "existWallet: {}  "
          "newWallet: {}",
          loginUuid, rec.WalletAddress, wallet);
      return "wallet is not empty";
    }
    rec.WalletAddress = wallet;
    const auto saved = account::SaveUserWholeWithVersion(rec);
    if (saved.ok()) return {};
    // The unique index on the address: another account holds it.
    if (saved.status == account::SaveStatus::kDuplicate) return "wallet address already bound";
    err = saved.error;
    // A version conflict (the player's account was saved meanwhile) or a
    // database error: load it again and retry.
    xlog::Error("handleOnLineUserBindWallet error", loginUuid, saved.error);
  }
  return err;
}

namespace {

constexpr std::string_view kInviteeEvent = "invitee event";

int32_t GameServerOf(uint64_t gameUuid) { return static_cast<int32_t>(gameUuid & ((1u << 22) - 1)); }

}  // namespace

void SendNewInviteeUntilAnswered(CrossServerMsgSender& sender, int32_t gameServerId, uint64_t inviterGameUuid,
                                 uint64_t invitee) {
  auto* q = sender.FindUntilAnswered(kInviteeEvent);
  if (q == nullptr) return;
  inner_proto::InnerMsgBody body;
  auto* b = body.mutable_sync_on_new_invitee_event();
  b->set_invite_game_uuid(inviterGameUuid);
  b->set_invitee_login_uuid(invitee);
  b->set_inviteeeventtype(1);
  q->Send(invitee, gameServerId, std::move(body));
}

std::size_t UnansweredInviteeEvents(CrossServerMsgSender& sender) {
  auto* q = sender.FindUntilAnswered(kInviteeEvent);
  return q != nullptr ? q->Size() : 0;
}

std::size_t SendStoredInviteeEvents(CrossServerMsgSender& sender) {
  auto r = account::GetAccountsWithInviteeEventPending();
  if (!r.ok()) {
    // Still stored: the next start sends them.
    xlog::Error("stored invitee events not read", r.error);
    return 0;
  }
  std::size_t sent = 0;
  for (const auto& rec : r.value) {
    if (!rec.InviterUserInfo) continue;
    const uint64_t inviter = rec.InviterUserInfo->GameUuid;
    const int32_t id = GameServerOf(inviter);
    if (!mgr_server::FindServer(id)) {
      xlog::Warn("stored invitee event not sent, its game server is not listed", id, inviter, rec.LoginServerUUID);
      continue;
    }
    SendNewInviteeUntilAnswered(sender, id, inviter, rec.LoginServerUUID);
    ++sent;
  }
  if (sent > 0) xlog::Info("stored invitee events sent again:", sent);
  return sent;
}

void RegisterServerHandlers(inner_msg::Registrar& reg) {
  CrossServerMsgSender& sender = reg.Sender();
  sender.AddUntilAnswered({.what = std::string(kInviteeEvent),
                           .target_type = inner_proto::GameServer,
                           .cap = kMaxUnansweredInvitees,
                           .target_listed = [](int32_t id) { return mgr_server::FindServer(id) != nullptr; },
                           .settled =
                               [](uint64_t invitee, const InnerMsg&) {
                                 // Not cleared: sent once more after a start, and applied once.
                                 if (auto err = account::ClearInviteeEventPending(invitee); !err.empty()) {
                                   xlog::Warn("invitee event answered, its stored mark not cleared", invitee, err);
                                 }
                               }});
  reg.Handle("OnVersionUpdate", [](const InnerMsg& m) {
    const auto& b = m.body().on_version_update();
    mgr_server::TryUpdateVersion(b.app_version(), b.url());
  });
  reg.Handle("SyncGameOnlineUsersCount", HandleSyncGameOnlineUsersCount);
  reg.Handle("ReqLoginGetServerControllerConfig",
             [&sender](const InnerMsg& m) { HandleGetServerControllerConfig(sender, m); });
  reg.Handle("ReqLoginDeleteGameAccount",
             [&sender](const InnerMsg& m) { HandleDeleteGameAccount(sender, m); });
  reg.Handle("ReqLoginSetGameServerOpenTime",
             [&sender](const InnerMsg& m) { HandleSetGameServerOpenTime(sender, m); });
  reg.Handle("ReqLoginGetLoginServerConfig",
             [&sender](const InnerMsg& m) { HandleGetLoginServerConfig(sender, m); });
  reg.Handle("ReqGetLoginServerStatus",
             [&sender](const InnerMsg& m) { HandleGetLoginServerStatus(sender, m); });
  // Sent as a request, it is answered (a reply without a body) once settled;
  // the game server sends it again until then.
  // A store failure is answered E_500: the game server sends it again.
  reg.Handle("OnLineUserBindWallet", [&sender](const InnerMsg& m) {
    const bool settled = HandleOnLineUserBindWallet(m);
    if (m.head().req_sequence() != 0) sender.SendRspErrorCode(settled ? 0 : cfg::E_500, m);
  });
}

}  // namespace inner_handlers
