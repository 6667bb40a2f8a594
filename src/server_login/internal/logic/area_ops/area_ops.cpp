/*
 * Handles operations requests and server-to-server notices about the area record and account bans.
 * A request that changes something is checked, stored through ChangeGlobalInfo or StoreBanEntry,
 * announced by a broadcast and answered last, so the servers that reload on the notice find the
 * new state in the database. The notice handlers take the other side: they read the database again
 * and then act on their own connections. A failed broadcast is logged and does not undo or refuse
 * the stored change. RegisterHandlers ties the message names to one shared AreaOps, whose state is
 * its Deps.
 */
#include "server_login/internal/logic/area_ops/area_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <unordered_set>

#include "cfg/error_code.h"
#include "cs_proto.pb.h"
#include "ostrel/network/frame.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/msg_mgr/msg_mgr.h"
#include "xkit_util/storage_mgr/storage_mgr.h"

namespace area_ops {

using common_struct_data::BackgroundShowMessage;
using mgr_global::CollectionServerConfigGlobalInfo;

namespace {

// Text for the log lines of StoreBanEntry. Doubled braces print as single ones, so login 7, game 9
// and time 0 give {login_uuid:7 game_uuid:9 prohibit_time:0}.
std::string EntryText(const inner_proto::LoginAndGameUuid& e) {
  return fmt::format("{{login_uuid:{} game_uuid:{} prohibit_time:{}}}", e.login_uuid(), e.game_uuid(),
                     e.prohibit_time());
}

// The result points into g's own list, so it holds no longer than the record does. The callers
// keep their shared_ptr and use the pointer just as a test that the uuid exists.
const mgr_global::LoginAnnouncement* FindAnnouncement(const CollectionServerConfigGlobalInfo& g, uint64_t uuid) {
  for (const auto& a : g.LoginAnnouncementList) {
    if (a.UUID == uuid) return &a;
  }
  return nullptr;
}

}  // namespace

// A different store can be handed to RegisterHandlers instead. Whatever is used for save must
// report kConflict when the version has moved on, because the retry in StoreBanEntry depends on
// it.
AccountStore AccountStore::Default() {
  AccountStore s;
  s.load = account::GetLoginUserDataFromDBByLoginUUID;
  s.save = account::SaveUserWholeWithVersion;
  s.delSession = storage_mgr::DelSession;
  return s;
}

// With now 1000, a display of 500 to 2000 and a new window of 600 to 900 pass, although that
// window is already over. A new window ending at 2100 fails, since the display ends at 2000. Equal
// edges pass (display end equal to now, both begins equal, both ends equal), but a new window
// whose begin equals its end fails.
bool CheckLoginAnnouncement(const inner_proto::LoginAnnouncement& a, int64_t nowMs) {
  // Tested apart because -1 is lower than real times and would fail both comparisons of the
  // display end below.
  const bool endless = a.display_end_time() == -1;
  return (endless || a.display_end_time() >= nowMs) && a.display_begin_time() > 0 &&
         a.new_begin_time() >= a.display_begin_time() && a.new_begin_time() < a.new_end_time() &&
         (endless || a.display_end_time() >= a.new_end_time());
}

// Copies the times as they are and every language of the message, unlike the client form, which is
// built for one language.
inner_proto::LoginAnnouncement ToOpsProtobuf(const mgr_global::LoginAnnouncement& a) {
  inner_proto::LoginAnnouncement out;
  out.set_uuid(a.UUID);
  out.set_display_begin_time(a.DisplayBeginTime);
  out.set_display_end_time(a.DisplayEndTime);
  out.set_new_begin_time(a.NewBeginTime);
  out.set_new_end_time(a.NewEndTime);
  for (const auto& c : a.ChannelIDList) out.add_channel_id_list(c);
  for (const auto& m : a.MLMessageList) *out.add_message_list() = m.ToProtoBufData();
  return out;
}

// The uuid comes from the argument and the one inside the message is ignored: a create passes a
// freshly counted number, an update the number it is replacing.
mgr_global::LoginAnnouncement FromOpsProtobuf(const inner_proto::LoginAnnouncement& a, uint64_t uuid) {
  mgr_global::LoginAnnouncement out;
  out.UUID = uuid;
  out.DisplayBeginTime = a.display_begin_time();
  out.DisplayEndTime = a.display_end_time();
  out.NewBeginTime = a.new_begin_time();
  out.NewEndTime = a.new_end_time();
  out.ChannelIDList.assign(a.channel_id_list().begin(), a.channel_id_list().end());
  for (const auto& m : a.message_list()) out.MLMessageList.push_back(BackgroundShowMessage::ParseFromProtoBuf(m));
  return out;
}

// The sender is borrowed, not owned, and is used without a null check, so it must be set and must
// outlive this object.
AreaOps::AreaOps(Deps deps) : deps_(std::move(deps)) {}

// ---- replies and notices ----

void AreaOps::ReplyToController(const InnerMsg& req, const inner_msg::BodyFill& fill) {
  inner_msg::ReplyToController(*deps_.sender, req, fill);
}

void AreaOps::ReplyToRequester(const InnerMsg& req, const inner_msg::BodyFill& fill) {
  inner_msg::ReplyToRequester(*deps_.sender, req, fill);
}

// Sends the refusal but does not end the handler; callers return right after it, or they would go
// on to send a success as well.
void AreaOps::Refuse(int32_t code, const InnerMsg& req) { inner_msg::Refuse(*deps_.sender, code, req); }

// Gives the caller no result, so a notice handler carries on whether or not the reload worked. The
// handler argument just names the caller in the log.
void AreaOps::ReloadArea(const char* handler) {
  auto r = mgr_global::LoadGlobalInfo();
  if (!r.ok()) {
    // The record in use stays; the change takes effect at the next reload.
    xlog::Error(handler, "area record reload failed:", r.error);
  } else if (!r.value) {
    xlog::Error(handler, "area record not found; the one in use is kept");
  }
}

// Sends the list of the record now in memory, so it must run after the change has been stored. A
// missing record or a missing list is passed on as null.
void AreaOps::BroadcastWhiteList() {
  auto msg = deps_.sender->CreateSyncMsg();
  // The local shared_ptr keeps this record alive while its list is read, even if the current one
  // is replaced.
  auto g = mgr_global::GlobalInfo();
  *msg->mutable_body()->mutable_on_white_list_update()->mutable_white_list_info() =
      common_struct_data::ToRpcProtoBuf(g && g->LoginWhiteListInfo ? &*g->LoginWhiteListInfo : nullptr);
  // The two sends are independent: a failure towards the game servers does not keep the login
  // servers from hearing of the change.
  if (auto err = deps_.sender->BroadcastToGame(*msg); !err.empty()) xlog::Error("BroadcastToGame error", err);
  // The other login servers reload the stored record on it.
  if (auto err = deps_.sender->BroadcastToLogin(*msg); !err.empty()) xlog::Error("BroadcastToLogin error", err);
}

void AreaOps::BroadcastOnLoginAnnouncementUpdate() {
  auto msg = deps_.sender->CreateSyncMsg();
  // The mutable_ call marks the field as present though nothing is filled in. The notice needs no
  // content, because receivers load the stored record.
  msg->mutable_body()->mutable_on_login_announcement_update();
  if (auto err = deps_.sender->BroadcastToLogin(*msg); !err.empty()) {
    xlog::Error("BroadcastOnLoginAnnouncementUpdate error", err);
  }
}

// The uuids name accounts whose ban state changed, in either direction, and repeats are sent as
// they are; HandleOnProhibitUpdate drops them. With toAll the notice goes out through
// BroadcastToAll, otherwise just to the login servers. An empty list sends nothing.
void AreaOps::BroadcastProhibit(const std::vector<uint64_t>& loginUuids, bool toAll) {
  if (loginUuids.empty()) return;
  auto msg = deps_.sender->CreateSyncMsg();
  auto* b = msg->mutable_body()->mutable_on_user_prohibit_update();
  for (uint64_t u : loginUuids) b->add_login_uuid_list(u);
  auto err = toAll ? deps_.sender->BroadcastToAll(*msg) : deps_.sender->BroadcastToLogin(*msg);
  if (!err.empty()) xlog::Error("Broadcast OnUserProhibitUpdate error", err);
}

// ---- notices ----

void AreaOps::HandleOnBlackListUpdate(const InnerMsg&) {
  // Here and in the other reload handlers the content of the notice is not used. Loading the
  // stored record means that notices arriving late or out of order still end with what the
  // database holds.
  ReloadArea("HandleOnBlackListUpdate");
}

void AreaOps::HandleOnWhiteListUpdate(const InnerMsg&) {
  ReloadArea("HandleOnWhiteListUpdate");
}

void AreaOps::HandleOnEnableLoginUuidListUpdate(const InnerMsg&) {
  ReloadArea("handleOnEnableLoginUuidListUpdate");
}

// The notice does not say whether an account was banned or freed, so each online account is loaded
// and its user is thrown out just when the ban holds now. A notice about a lifted ban therefore
// disconnects nobody who is no longer banned.
void AreaOps::HandleOnProhibitUpdate(const InnerMsg& msg) {
  const int64_t now = time_util::Now();
  std::unordered_set<uint64_t> seen;
  for (uint64_t uuid : msg.body().on_user_prohibit_update().login_uuid_list()) {
    // The same login uuid can come twice, for example when two game accounts of one login were
    // banned in one request.
    if (!seen.insert(uuid).second) continue;
    // Looked up before the database read, so that accounts not online here cost no load.
    auto user = login_data::OnlineUsersMap().Get(uuid);
    if (!user) continue;
    auto acc = deps_.accounts.load(uuid);
    if (!acc.ok()) {
      xlog::Error("HandleOnProhibitUpdate load account error", uuid, acc.error);
      // One unreadable account must not keep the rest of the list from being checked.
      continue;
    }
    if (!acc.value || !acc.value->IsProhibitLoginUuid(now)) continue;
    // The user may have no connection at the moment, and calling an empty destroyAgent would
    // throw.
    if (auto agent = user->GetAgent(); agent && deps_.destroyAgent) {
      xlog::Info("HandleOnProhibitUpdate kick out", uuid);
      deps_.destroyAgent(agent);
    }
  }
}

void AreaOps::HandleOnLoginAnnouncementUpdate(const InnerMsg&) {
  // The reload comes before the push, so that a client asking for the announcements on receiving
  // it is answered from the reloaded record.
  ReloadArea("HandleOnLoginAnnouncementUpdate");
  // One message, serialised and compressed once, for every open connection.
  net_proto::CSMsg push = msg_mgr::CreateMsg(0, 0);
  push.mutable_body()->mutable_msc_sync_login_announcement_is_changed();
  const std::string bytes = push.SerializeAsString();
  // The span only views bytes, which must stay alive and unchanged until Compress returns.
  auto c = ostrel::network::Compress(true, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // No client is told in this case, but the reloaded record stays in use.
  if (!c.error.empty()) {
    xlog::Error("Compress error: ", c.error);
    return;
  }
  // The plain size goes along when the bytes were compressed, else 0: a push of 300 bytes is sent
  // with 300 if compressed and with 0 if left as it was.
  const uint32_t guess = c.compressed ? static_cast<uint32_t>(bytes.size()) : 0;
  xlog::Info("Sync AnnouncementIsChanged to online user count:", login_data::AgentMap().Len());
  login_data::AgentMap().RLockRange([&](const auto&, const login_data::AgentInfo& info) {
    msg_mgr::SendBytes(info.agent.get(), guess, c.bytes, "MscSyncLoginAnnouncementIsChanged");
  });
}

// ---- white list and allowed uuids ----

void AreaOps::HandleReqGetLoginServerWhiteListInfo(const InnerMsg& msg) {
  // This read can also write: a record without a white list first gets an empty one, which is
  // stored. If there is no record at all, nothing is created and the reply is built from null.
  auto g = mgr_global::GlobalInfo();
  if (g && !g->LoginWhiteListInfo) {
    auto err = mgr_global::ChangeGlobalInfo([](CollectionServerConfigGlobalInfo& r) { r.LoginWhiteListInfo.emplace(); },
                                            true);
    if (!err.empty()) {
      xlog::Error("handleReqGetLoginServerWhiteListInfo save error", err);
      Refuse(cfg::E_500, msg);
      return;
    }
    // Fetched again because a change replaces the record; the old pointer would still show no
    // list.
    g = mgr_global::GlobalInfo();
  }
  ReplyToController(msg, [&](inner_proto::InnerMsgBody& b) {
    *b.mutable_rsp_get_login_server_white_list_info()->mutable_white_list_info() =
        common_struct_data::ToRpcProtoBuf(g && g->LoginWhiteListInfo ? &*g->LoginWhiteListInfo : nullptr);
  });
}

void AreaOps::HandleReqAddLoginServerWhiteListInfo(const InnerMsg& msg) {
  const auto& req = msg.body().req_add_login_server_white_list_info();
  if (req.ip().empty()) {
    Refuse(cfg::E_550, msg);
    return;
  }
  auto r = mgr_global::AddLoginWhiteList(req.ip(), req.desc());
  if (!r.ok()) {
    xlog::Error("handleReqAddLoginServerWhiteListInfo save error", req.ip(), r.error);
    Refuse(cfg::E_500, msg);
    return;
  }
  // Already listed: nothing was stored, so no notice goes out and the request is refused as a bad
  // one, not as a storage failure.
  if (!r.value) {
    Refuse(cfg::E_550, msg);
    return;
  }
  // The list is sent from memory, which took the new address when AddLoginWhiteList succeeded.
  BroadcastWhiteList();
  ReplyToController(msg, [](inner_proto::InnerMsgBody& b) { b.mutable_rsp_add_login_server_white_list_info(); });
}

void AreaOps::HandleReqRemoveLoginServerWhiteListInfo(const InnerMsg& msg) {
  const auto& ip = msg.body().req_remove_login_server_white_list_info().ip();
  if (ip.empty()) {
    Refuse(cfg::E_550, msg);
    return;
  }
  auto r = mgr_global::RemoveLoginWhiteList(ip);
  if (!r.ok()) {
    xlog::Error("handleReqRemoveLoginServerWhiteListInfo save error", ip, r.error);
    Refuse(cfg::E_500, msg);
    return;
  }
  // The address was not on the list, so there is nothing to announce.
  if (!r.value) {
    Refuse(cfg::E_550, msg);
    return;
  }
  BroadcastWhiteList();
  ReplyToController(msg, [](inner_proto::InnerMsgBody& b) { b.mutable_rsp_remove_login_server_white_list_info(); });
}

void AreaOps::HandleReqEnableLoginUuidList(const InnerMsg& msg) {
  // The request replaces the whole list and does not add to it: with 1 and 2 stored, a request of
  // 3 leaves just 3, and an empty request clears the list.
  const auto& list = msg.body().req_enable_login_uuid_list().login_uuid_list();
  auto err = mgr_global::ChangeGlobalInfo(
      [&](CollectionServerConfigGlobalInfo& g) { g.LoginWhiteUUIDList.assign(list.begin(), list.end()); }, true);
  if (!err.empty()) {
    xlog::Error("handleReqEnableLoginUuidList save error", err);
    Refuse(cfg::E_500, msg);
    return;
  }
  // Built after the save, since receivers react by loading the stored record.
  auto notice = deps_.sender->CreateSyncMsg();
  *notice->mutable_body()->mutable_on_enable_login_uuid_list_update()->mutable_login_uuid_list() = list;
  if (auto e = deps_.sender->BroadcastToLogin(*notice); !e.empty()) {
    xlog::Error("Broadcast OnEnableLoginUuidListUpdate error", e);
  }
  ReplyToController(msg, [](inner_proto::InnerMsgBody& b) { b.mutable_rsp_enable_login_uuid_list(); });
}

void AreaOps::HandleReqGetEnableLoginUuidList(const InnerMsg& msg) {
  auto g = mgr_global::GlobalInfo();
  ReplyToController(msg, [&](inner_proto::InnerMsgBody& b) {
    auto* r = b.mutable_rsp_get_enable_login_uuid_list();
    // Without a record the reply still goes out, with an empty list.
    if (g) r->mutable_login_uuid_list()->Assign(g->LoginWhiteUUIDList.begin(), g->LoginWhiteUUIDList.end());
  });
}

// ---- bans ----
// Each entry is stored before it counts: the reply and the notice list only
// stored entries, sessions are deleted only for stored bans, and any entry
// that could not be read or stored refuses the request with E_500 (the
// entries that were stored still take effect and are announced).

bool AreaOps::StoreBanEntry(const char* handler, uint64_t loginUuid, const std::string& entry,
                            const std::function<void(account::CollectionUser&)>& change,
                            const std::function<bool(const account::CollectionUser&)>& stored) {
  // A save that finds another version (the player's sign-in or selection
  // saved meanwhile) loads the account again and applies the change once more.
  for (int attempt = 0;; ++attempt) {
    // Loaded afresh in each round, so that the second try carries the new version and does not
    // overwrite what the other save wrote.
    auto acc = deps_.accounts.load(loginUuid);
    if (!acc.ok()) {
      xlog::Error(handler, "error", entry, acc.error);
      return false;
    }
    if (!acc.value) {
      xlog::Info(handler, "no account", entry);
      // A missing account counts as handled and does not refuse the request. As `stored` is not
      // run, the entry shows up in neither the reply nor the notice.
      return true;
    }
    auto& user = *acc.value;
    // This may run twice, each time on a freshly loaded account, so `change` must do nothing but
    // edit the account it is given.
    change(user);
    const auto s = deps_.accounts.save(user);
    // Reached at most once per entry, which is why `stored` may append to the reply and the notice
    // without doubling them.
    if (s.ok()) return stored(user);
    // Just a conflict in the first round (attempt 0) is retried. A conflict at attempt 1 or
    // another kind of failure ends the entry, so there are at most two loads and two saves.
    if (s.status != account::SaveStatus::kConflict || attempt >= 1) {
      // A conflict may come without an error text, so one is supplied for the log.
      xlog::Error(handler, "error", entry, s.error.empty() ? "version conflict" : s.error);
      return false;
    }
    xlog::Warn(handler, "version conflict, retried", entry);
  }
}

// The number in an ok result is not looked at; just a failed call counts as a failure.
bool AreaOps::DeleteSession(uint64_t gameUuid) {
  if (auto d = deps_.accounts.delSession(gameUuid); !d.ok()) {
    xlog::Error("DelSession error", gameUuid, d.error);
    return false;
  }
  return true;
}

void AreaOps::HandleReqLoginServerProhibit(const InnerMsg& msg) {
  bool failed = false;
  std::vector<uint64_t> notice;
  inner_proto::RspLoginServerProhibit rsp;
  for (const auto& e : msg.body().req_login_server_prohibit().uuid_list()) {
    // The |= still evaluates its right side when failed is already true, so one bad entry does not
    // stop those after it.
    failed |= !StoreBanEntry(
        "handleReqLoginServerProhibit", e.login_uuid(), EntryText(e),
        [&](account::CollectionUser& user) {
          // When no game account matches, the account is saved as it was, and the entry appears in
          // neither the reply nor the notice.
          for (auto& gd : user.GameDataList) {
            if (gd.GameServerUserUUID == e.game_uuid()) gd.ProhibitEndTime = e.prohibit_time();
          }
        },
        [&](const account::CollectionUser& user) {
          bool ok = true;
          for (const auto& gd : user.GameDataList) {
            if (gd.GameServerUserUUID != e.game_uuid()) continue;
            *rsp.add_uuid_list() = e;
            // Added before the session is deleted: the ban is already stored, so it is announced
            // even if the deletion fails.
            notice.push_back(e.login_uuid());
            // A failed deletion makes the request fail, but the ban stays stored.
            ok &= DeleteSession(e.game_uuid());
          }
          return ok;
        });
  }
  // Sent before failed is looked at. If the first of two entries is stored and the second cannot
  // be read, the notice names the first and the request is then refused with E_500.
  BroadcastProhibit(notice, false);
  if (failed) {
    Refuse(cfg::E_500, msg);
  } else {
    ReplyToController(msg, [&](inner_proto::InnerMsgBody& b) { *b.mutable_rsp_login_server_prohibit() = rsp; });
  }
}

void AreaOps::HandleReqLoginServerEnable(const InnerMsg& msg) {
  bool failed = false;
  std::vector<uint64_t> notice;
  for (const auto& e : msg.body().req_login_server_enable().uuid_list()) {
    failed |= !StoreBanEntry(
        "handleReqLoginServerEnable", e.login_uuid(), EntryText(e),
        [&](account::CollectionUser& user) {
          // An end time of 0 lifts the ban of this game account; the ban on the whole login is a
          // separate field and stays as it is.
          for (auto& gd : user.GameDataList) {
            if (gd.GameServerUserUUID == e.game_uuid()) gd.ProhibitEndTime = 0;
          }
        },
        [&](const account::CollectionUser& user) {
          // No session is touched when a ban is lifted, so this step cannot fail and just collects
          // the uuid for the notice.
          for (const auto& gd : user.GameDataList) {
            if (gd.GameServerUserUUID == e.game_uuid()) notice.push_back(e.login_uuid());
          }
          return true;
        });
  }
  BroadcastProhibit(notice, false);
  if (failed) {
    Refuse(cfg::E_500, msg);
  } else {
    ReplyToController(msg, [](inner_proto::InnerMsgBody& b) { b.mutable_rsp_login_server_enable(); });
  }
}

// Bans the login itself, not one game account: the end time goes into the account's own field, and
// the sessions of all its game accounts are deleted.
void AreaOps::HandleReqLoginServerProhibitLoginUuid(const InnerMsg& msg) {
  bool failed = false;
  std::vector<uint64_t> notice;
  inner_proto::RspLoginServerProhibitLoginUuid rsp;
  for (const auto& e : msg.body().req_login_server_prohibit_login_uuid().uuid_and_time_list()) {
    failed |= !StoreBanEntry(
        "handleReqLoginServerProhibitLoginUuid", e.login_uuid(),
        fmt::format("{{login_uuid:{} prohibit_time:{}}}", e.login_uuid(), e.prohibit_time()),
        [&](account::CollectionUser& user) { user.ProhibitEndTime = e.prohibit_time(); },
        [&](const account::CollectionUser& user) {
          bool ok = true;
          // The reply gets one pair per game account: login 7 with games 71 and 72 gives (7, 71)
          // and (7, 72). A login without game accounts adds no pair but is still announced below.
          for (const auto& gd : user.GameDataList) {
            auto* pair = rsp.add_uuid_list();
            pair->set_login_uuid(user.LoginServerUUID);
            pair->set_game_uuid(gd.GameServerUserUUID);
            // DeleteSession stands on the right of &=, so the remaining sessions are deleted even
            // after one deletion failed.
            ok &= DeleteSession(gd.GameServerUserUUID);
          }
          notice.push_back(e.login_uuid());
          return ok;
        });
  }
  BroadcastProhibit(notice, false);
  if (failed) {
    Refuse(cfg::E_500, msg);
  } else {
    ReplyToController(msg,
                      [&](inner_proto::InnerMsgBody& b) { *b.mutable_rsp_login_server_prohibit_login_uuid() = rsp; });
  }
}

// Clears the ban of the login alone; end times set on single game accounts remain in force.
void AreaOps::HandleReqLoginServerEnableLoginUuid(const InnerMsg& msg) {
  bool failed = false;
  std::vector<uint64_t> notice;
  for (uint64_t uuid : msg.body().req_login_server_enable_login_uuid().login_uuid_list()) {
    failed |= !StoreBanEntry(
        "handleReqLoginServerEnableLoginUuid", uuid, std::to_string(uuid),
        [](account::CollectionUser& user) { user.ProhibitEndTime = 0; },
        [&](const account::CollectionUser&) {
          notice.push_back(uuid);
          return true;
        });
  }
  // Unlike the other three ban handlers, this one passes true, so the notice goes out through
  // BroadcastToAll.
  BroadcastProhibit(notice, true);
  if (failed) {
    Refuse(cfg::E_500, msg);
  } else {
    ReplyToController(msg, [](inner_proto::InnerMsgBody& b) { b.mutable_rsp_login_server_enable_login_uuid(); });
  }
}

// ---- announcements ----

void AreaOps::HandleReqLoginGetAnnouncementList(const InnerMsg& msg) {
  auto g = mgr_global::GlobalInfo();
  ReplyToRequester(msg, [&](inner_proto::InnerMsgBody& b) {
    auto* r = b.mutable_rsp_login_get_announcement_list();
    // The body is already marked as present here, so without a record the requester gets an empty
    // list and not a refusal.
    if (!g) return;
    // No filter by time: announcements that have ended or not yet begun are listed too.
    for (const auto& a : g->LoginAnnouncementList) *r->add_announcement_list() = ToOpsProtobuf(a);
  });
}

void AreaOps::HandleReqLoginCreateAnnouncement(const InnerMsg& msg) {
  const auto& req = msg.body().req_login_create_announcement().announcement();
  if (!CheckLoginAnnouncement(req, time_util::Now())) {
    Refuse(cfg::E_550, msg);
    return;
  }
  // Filled in by the change below and sent back once the save has succeeded.
  uint64_t uuid = 0;
  auto err = mgr_global::ChangeGlobalInfo(
      [&](CollectionServerConfigGlobalInfo& g) {
        // The counter is stored with the list and deleting does not lower it, so numbers are not
        // reused: a counter of 4 gives uuid 5, and the next one is 6 even if 5 was deleted. When
        // the save fails the step is dropped with the rest, and the next create gets 5.
        uuid = ++g.LoginAnnouncementUUIDCounter;
        g.LoginAnnouncementList.push_back(FromOpsProtobuf(req, uuid));
      },
      true);
  if (!err.empty()) {
    xlog::Error("handleReqLoginCreateAnnouncement save error", err);
    Refuse(cfg::E_500, msg);
    return;
  }
  BroadcastOnLoginAnnouncementUpdate();
  ReplyToRequester(msg, [&](inner_proto::InnerMsgBody& b) { b.mutable_rsp_login_create_announcement()->set_uuid(uuid); });
}

void AreaOps::HandleReqLoginDeleteAnnouncement(const InnerMsg& msg) {
  const uint64_t uuid = msg.body().req_login_delete_announcement().uuid();
  auto g = mgr_global::GlobalInfo();
  // Checked before the change, so that an unknown uuid is refused without a save.
  if (!g || !FindAnnouncement(*g, uuid)) {
    Refuse(cfg::E_550, msg);
    return;
  }
  auto err = mgr_global::ChangeGlobalInfo(
      [&](CollectionServerConfigGlobalInfo& r) {
        auto& list = r.LoginAnnouncementList;
        // Searched again because the change works on its own record; a pointer found in g would
        // not belong to this list.
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a.UUID == uuid; });
        if (it != list.end()) list.erase(it);
      },
      true);
  if (!err.empty()) {
    xlog::Error("handleReqLoginDeleteAnnouncement save error", err);
    Refuse(cfg::E_500, msg);
    return;
  }
  BroadcastOnLoginAnnouncementUpdate();
  ReplyToRequester(msg, [](inner_proto::InnerMsgBody& b) { b.mutable_rsp_login_delete_announcement(); });
}

void AreaOps::HandleReqLoginUpdateAnnouncement(const InnerMsg& msg) {
  const auto& req = msg.body().req_login_update_announcement().announcement();
  // The same check as for a new announcement, so one whose display has ended can be edited only if
  // the request moves the end to now or later, or makes it endless.
  if (!CheckLoginAnnouncement(req, time_util::Now())) {
    Refuse(cfg::E_550, msg);
    return;
  }
  auto g = mgr_global::GlobalInfo();
  if (!g || !FindAnnouncement(*g, req.uuid())) {
    Refuse(cfg::E_550, msg);
    return;
  }
  auto err = mgr_global::ChangeGlobalInfo(
      [&](CollectionServerConfigGlobalInfo& r) {
        for (auto& a : r.LoginAnnouncementList) {
          if (a.UUID != req.uuid()) continue;
          // Replaces the whole entry at its place in the list. A request without channels or
          // messages leaves them empty; nothing is merged with the old entry.
          a = FromOpsProtobuf(req, req.uuid());
          break;
        }
      },
      true);
  if (!err.empty()) {
    xlog::Error("handleReqLoginUpdateAnnouncement save error", err);
    Refuse(cfg::E_500, msg);
    return;
  }
  BroadcastOnLoginAnnouncementUpdate();
  ReplyToRequester(msg, [](inner_proto::InnerMsgBody& b) { b.mutable_rsp_login_update_announcement(); });
}

// To be called while the login server sets up its handlers, with a registrar whose sender lives as
// long as they do, since just its address is kept.
void RegisterHandlers(inner_msg::Registrar& reg, AccountStore accounts) {
  Deps deps;
  deps.sender = &reg.Sender();
  // Taken once, here; a hook set on the registrar later would not reach these handlers.
  deps.destroyAgent = reg.GetHooks().destroyAgent;
  deps.accounts = std::move(accounts);
  // Shared by the handlers below, which keep it alive after this function returns.
  auto ops = std::make_shared<AreaOps>(std::move(deps));
  using H = void (AreaOps::*)(const InnerMsg&);
  // The names are the keys the handlers are filed under, so they must match the message names
  // exactly. A new handler needs a row here to be reached.
  const std::pair<std::string_view, H> table[] = {
      {"OnBlackListUpdate", &AreaOps::HandleOnBlackListUpdate},
      {"OnWhiteListUpdate", &AreaOps::HandleOnWhiteListUpdate},
      {"OnUserProhibitUpdate", &AreaOps::HandleOnProhibitUpdate},
      {"ReqGetLoginServerWhiteListInfo", &AreaOps::HandleReqGetLoginServerWhiteListInfo},
      {"ReqAddLoginServerWhiteListInfo", &AreaOps::HandleReqAddLoginServerWhiteListInfo},
      {"ReqRemoveLoginServerWhiteListInfo", &AreaOps::HandleReqRemoveLoginServerWhiteListInfo},
      {"ReqEnableLoginUuidList", &AreaOps::HandleReqEnableLoginUuidList},
      {"ReqGetEnableLoginUuidList", &AreaOps::HandleReqGetEnableLoginUuidList},
      {"OnEnableLoginUuidListUpdate", &AreaOps::HandleOnEnableLoginUuidListUpdate},
      {"ReqLoginServerProhibit", &AreaOps::HandleReqLoginServerProhibit},
      {"ReqLoginServerEnable", &AreaOps::HandleReqLoginServerEnable},
      {"ReqLoginServerProhibitLoginUuid", &AreaOps::HandleReqLoginServerProhibitLoginUuid},
      {"ReqLoginServerEnableLoginUuid", &AreaOps::HandleReqLoginServerEnableLoginUuid},
      {"ReqLoginGetAnnouncementList", &AreaOps::HandleReqLoginGetAnnouncementList},
      {"ReqLoginCreateAnnouncement", &AreaOps::HandleReqLoginCreateAnnouncement},
      {"ReqLoginDeleteAnnouncement", &AreaOps::HandleReqLoginDeleteAnnouncement},
      {"ReqLoginUpdateAnnouncement", &AreaOps::HandleReqLoginUpdateAnnouncement},
      {"OnLoginAnnouncementUpdate", &AreaOps::HandleOnLoginAnnouncementUpdate},
  };
  for (const auto& [name, h] : table) {
    // ops and h are captured by copy because the table and the local pointer are gone once this
    // function returns.
    reg.Handle(name, [ops, h](const InnerMsg& m) { ((*ops).*h)(m); });
  }
}

}  // namespace area_ops
