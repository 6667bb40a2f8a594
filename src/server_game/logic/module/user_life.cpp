/*
 * Takes a connection from its sign-in request to an online player and back. HandleAuth checks the
 * request, loads or creates the player's record, logs out an older connection of the same player,
 * then binds a User to the new one and sends the initial data. UserLogout undoes this, and
 * DestroyAgent also closes the connection. The link between them is OnlineUsersMap:
 * SendLoginInitPak fills it, UserLogout empties it, and both then report the new count. A lost
 * identity lease stops sign-ins and reports alike.
 */
#include "server_game/logic/module/user_life.h"

#include <fmt/format.h>

#include <atomic>
#include <random>

#include "cfg/error_code.h"
#include "inner_proto.pb.h"
#include "server_common_data/server_type.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"
#include "server_game/logic/mgrs/user_basic_mgr/user_basic_mgr.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/agents.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "ostrel/skeleton.h"
#include "server_kit/time_util.h"
#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"
#include "xkit_util/circuit_breaker_mgr/circuit_breaker_mgr.h"

namespace game {
namespace {

using mgrs::Lists;
using struct_data::UserData;

// Lookups report failure as text. This one text means that the player does not exist, which leads
// to creation; another error must not, or a failed load would replace an existing player with a
// new one.
bool IsNotFound(const std::string& err) { return err == struct_data::kNotFound; }

// Atomic because the setter may run on another thread than the sign-ins and reports that read it.
std::atomic<bool> g_lease_lost{false};

// Online-count reports: this run's number (never 0), the last report's
// number, and when the next timed report is due (steady clock).
uint64_t ReportRun() {
  // Drawn once, at the first call, and kept for the life of the process. Two 32-bit draws fill the
  // high and the low half.
  static const uint64_t run = [] {
    std::random_device rd;
    const uint64_t v = (static_cast<uint64_t>(rd()) << 32) | rd();
    return v != 0 ? v : 1;
  }();
  return run;
}
uint64_t g_report_seq = 0;
int64_t g_next_report_ms = 0;
bool g_report_started = false;

// The offset is looked up for the given moment, since a zone with summer time has no single one. A
// zone eight hours ahead of UTC gives 28800; without a zone the result is 0.
int32_t ZoneOffsetSeconds(int64_t nowMs) {
  const date::time_zone* zone = time_util::DefaultTimeLocation();
  if (zone == nullptr) return 0;
  const auto info = zone->get_info(date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(nowMs)));
  return static_cast<int32_t>(info.offset.count());
}

// Every manager finishes its Awake hook before the first Start hook runs, so a Start hook can
// build on what other managers prepared. The end message goes out after the managers' own packets
// and so closes the initial data.
void SendLoginInitPak(const std::shared_ptr<User>& user, bool isFirstLogin) {
  for (const auto& m : Lists().UserMgrList) m.mgr->OnUserOnlineDataLoadedAwake(*user);
  for (const auto& m : Lists().UserMgrList) m.mgr->OnUserOnlineDataLoadedStart(*user);
  struct_data::OnlineUsersMap[user->GameUUID] = user;
  struct_data::DailyActiveUsers.insert(user->GameUUID);
  SyncGameOnlineUsersCount();
  for (const auto& m : Lists().UserMgrList) m.mgr->SendInitPak(*user);
  const auto& ctx = Ctx();
  auto end = CreateMsg(0, 0);
  auto* body = end->mutable_body()->mutable_msc_init_pak_end();
  body->set_server_open_time(ctx.serverOpenMilliTime());
  body->set_server_running_second(ctx.runningSeconds());
  body->set_is_first_login(isFirstLogin);
  body->set_second_offset(ZoneOffsetSeconds(ctx.nowMs()));
  SendMsg(user->Agent, *end);
}

}  // namespace

// The managers fill the record before it is cached and before the creation trigger fires, so
// handlers see a complete player. HandleAuth calls this only after a lookup has said that the
// player does not exist.
std::shared_ptr<UserData> CreateUserBefore(uint64_t loginUuid, uint64_t gameUuid,
                                           const std::string& walletAddress,
                                           const std::string& lineAccount) {
  xlog::InfoF("first login gameUuid: {}, wallet: {}, lineAccount: {}", gameUuid, walletAddress,
              lineAccount);
  auto rec = struct_data::NewUserData(loginUuid, gameUuid, walletAddress, lineAccount);
  for (const auto& m : Lists().UserMgrList) m.mgr->InitUser(*rec);
  struct_data::AddAddressToUuidMap(walletAddress, gameUuid);
  struct_data::AddDataIntoCacheMap(rec);
  trigger_support::TriggerOnUserCreated(*rec);
  return rec;
}

// Returns true only when the player is signed in. Each refusal answers with the request's sequence
// number and returns false, without closing the connection. The checks that need no session or
// record come first.
bool HandleAuth(const net_proto::CSMsg& msg, const AgentPtr& agent) {
  const auto& ctx = Ctx();
  const auto& req = msg.body().mcs_login_game_server_req();
  const uint32_t seq = msg.head().sequence();

  if (auto already = GetUserFromAgent(agent)) {
    xlog::Info("handle auth already login", already->String());
    SendErrorMsg(seq, agent, cfg::E_1003);
    return false;
  }
  if (IdentityLeaseLost()) {
    xlog::Warn("sign-in refused: this process lost its identity lease", req.game_user_uuid());
    SendWarningMsg(seq, agent, cfg::E_1062);
    return false;
  }
  const int32_t status = ctx.server->ServerStatus;
  xlog::Info("get ServerStatus:", status, common_struct_data::E_GameServer_Status::MainTain);
  if (status == common_struct_data::E_GameServer_Status::MainTain) {
    const auto* list = ctx.server->LoginWhiteListInfo ? &*ctx.server->LoginWhiteListInfo : nullptr;
    if (!common_struct_data::CanPass(list, agent->RealRemoteIp())) {
      SendWarningMsg(seq, agent, cfg::E_1062);
      return false;
    }
  }
  // Only an older client is refused: with a server version of 12, 11 is turned away while 12 and
  // 13 pass. A development server skips the check.
  if (!ctx.isDev() && req.temp_client_app_version() < ctx.appVersion()) {
    xlog::Warn("client version not match", req.temp_client_app_version(), ctx.appVersion());
    SendWarningMsg(seq, agent, cfg::E_1060);
    return false;
  }

  auto session = ctx.getSession(req.game_user_uuid());
  // A failed lookup is a server error, whereas a session that is absent or differs is answered as
  // expired.
  if (!session.ok()) {
    SendErrorMsg(seq, agent, cfg::E_500);
    return false;
  }
  // The session text is compared, never logged.
  if (!session.value || session.value->Session != req.session()) {
    xlog::Info("check session isSessionExpired", req.game_user_uuid());
    SendErrorMsg(seq, agent, cfg::E_1012);
    return false;
  }
  const auto& sd = *session.value;
  // Matching text is not enough: the session must also have been issued for this login, this
  // player and this game server.
  if (sd.LoginUuid != req.login_server_uuid() || sd.GameUuid != req.game_user_uuid() ||
      sd.ServerGameId != ctx.server->ServerGameID) {
    // The client names what it likes in its request.
    xlog::WarnLimitedF(
        "sessionData not match, session: {{GSI: {}, LU: {}, GU: {}}}, loginUuid: {}, gameUuid: {}, "
        "serverGameId: {}, {}",
        sd.ServerGameId, sd.LoginUuid, sd.GameUuid, req.login_server_uuid(), req.game_user_uuid(),
        ctx.server->ServerGameID, GetAgentDesc(agent, true));
    SendErrorMsg(seq, agent, cfg::E_1012);
    return false;
  }

  const uint64_t uuid = req.game_user_uuid();
  auto found = struct_data::GetUserDataByUuid(uuid);
  std::shared_ptr<UserData> rec;
  bool isFirstLogin = false;
  if (found.ok()) {
    rec = found.value;
  } else if (!IsNotFound(found.error)) {
    xlog::Error("user login error ", found.error);
    SendErrorMsg(seq, agent, cfg::E_500);
    return false;
  } else {
    // Counts the player about to be created. With a limit of 5000, 4999 known players give 5000
    // and pass, while 5000 give 5001 and are refused.
    const int64_t n = static_cast<int64_t>(struct_data::SimpleUserDataCacheMap.size()) + 1;
    const int64_t limit = ctx.logic->GameServerUserMaxCountLimit;
    if (n > limit) {
      xlog::ErrorF("用户数量达到 {}  已经停止注册", n);
      SendErrorMsg(seq, agent, cfg::E_1017);
      return false;
    }
    if (n % 1000 == 0) ctx.notifyServerManager(fmt::format("Game 服注册人数达到：{}   上限: {}", n, limit));
    rec = CreateUserBefore(req.login_server_uuid(), uuid, sd.WalletAddress, sd.LineAccount);
    const std::string ip = agent->RealRemoteIp();
    rec->Record->FirstLoginIP = ip;
    rec->Record->FirstLoginCountryCode = ctx.countryOf(ip);
    isFirstLogin = true;
  }

  const int64_t now = ctx.nowMs();
  // Checked before the older connection is looked for, so a refused sign-in does not push anyone
  // out.
  if (rec->IsBanned(now)) {
    xlog::Warn("user is banned", uuid, "unbanned time:", time_util::GetYMD_HMS(rec->Basic->UnBannedTime));
    SendErrorMsg(seq, agent, cfg::E_1014);
    return false;
  }

  if (auto it = struct_data::OnlineUsersMap.find(uuid); it != struct_data::OnlineUsersMap.end()) {
    // A copy of the pointer, not a reference into the map: UserLogout erases that entry while
    // still using older->Agent, which it takes by reference.
    const auto older = it->second;
    auto kick = CreateMsg(0, 0);
    kick->mutable_body()->mutable_msc_login_at_other_place()->set_send_from_game(true);
    SendMsg(older->Agent, *kick);
    UserLogout(older->Agent);
    // The logout hooks have run on the player since the first lookup, so the sign-in goes on with
    // the record the cache gives now.
    auto again = struct_data::GetUserDataByUuid(uuid);
    if (!again.ok()) {
      SendErrorMsg(seq, agent, cfg::E_500);
      return false;
    }
    rec = again.value;
  }

  auto user = std::make_shared<User>();
  user->GameUUID = uuid;
  user->Agent = agent;
  if (mgrs::bridge::Skeleton) user->LinearContext.emplace(mgrs::bridge::Skeleton->NewLinearContext());
  user->MyUserData = rec;
  user->CurrentOptSequence = seq;

  auto& basicMgr = mgrs::user_basic_mgr::Ins;
  basicMgr.SetLastDevice(*rec, req.has_client_info() ? &req.client_info() : nullptr, agent);
  // Mix can be absent from a record and must exist before the session is stored in it.
  if (!rec->Mix) rec->Mix.emplace();
  rec->Mix->SetSession(req.session());
  rec->ChannelId = sd.ChannelId;
  if (rec->Basic) rec->Basic->LastLoginTime = now;
  basicMgr.OnUserLogin(agent, user);
  // A new player's first save holds what its first sign-in set; the next
  // timed save is minutes away.
  if (isFirstLogin) struct_data::ForceSaveCacheData(uuid);

  // The summary entry is what the registration limit above counts, so it is added once per new
  // player, after the login hooks have run.
  if (isFirstLogin) {
    ++struct_data::BasicStatisticsData.TotalGameUser;
    struct_data::SimpleUserDataCacheMap[uuid] = rec->GetSimpleUserData();
  }
  xlog::InfoF("[UserLogin] IP:{} GameUuid:{} CurrentUserCount:{}", agent->RealRemoteAddr(), uuid,
              struct_data::OnlineUsersMap.size());

  // Answers the request under its own sequence number, ahead of the initial data, whose end
  // message carries sequence 0.
  auto rsp = CreateMsg(0, seq);
  rsp->mutable_body()->mutable_msc_login_game_server_rsp()->set_config_or_proto_version(
      ctx.server->ConfigOrProtoVersion);
  SendMsg(agent, *rsp);
  SendLoginInitPak(user, isFirstLogin);
  return true;
}

bool HandleLogout(const net_proto::CSMsg&, const AgentPtr& agent) {
  if (!GetUserFromAgent(agent)) return false;
  UserLogout(agent);
  return true;
}

// Can be called again for the same connection: the second call finds no player and returns, which
// DestroyAgent relies on after a plain logout.
void UserLogout(const AgentPtr& agent) {
  xlog::Info("Before UserLogout: agentMap length:", AgentMap().size(), "onlineUser length:",
             struct_data::OnlineUsersMap.size());
  auto user = GetUserFromAgent(agent);
  if (!user) {
    xlog::Info("UserLogout user not login", GetAgentDesc(agent, true));
    return;
  }
  // Both rounds of hooks and OnLogout run while the connection still has its player and the online
  // map is untouched.
  for (const auto& m : Lists().UserMgrList) m.mgr->OnUserLogoutBefore(*user);
  for (const auto& m : Lists().UserMgrList) m.mgr->OnUserLogoutAfter(*user);
  struct_data::OnLogout(*user, Ctx().nowMs());
  SetUserOfAgent(agent, nullptr);
  // A newer login of the same player keeps its place in the map.
  if (auto it = struct_data::OnlineUsersMap.find(user->GameUUID);
      it != struct_data::OnlineUsersMap.end() && it->second == user) {
    struct_data::OnlineUsersMap.erase(it);
  }
  SyncGameOnlineUsersCount();
  xlog::InfoF("user logout({}), current user count: {}", user->GameUUID,
              struct_data::OnlineUsersMap.size());
}

// The logout comes first because it finds the player through the connection, which is closed and
// forgotten afterwards.
void DestroyAgent(const AgentPtr& agent) {
  if (!agent) return;
  xlog::Info("DestroyAgent", GetAgentDesc(agent, true));
  UserLogout(agent);
  agent->Destroy();
  Ctx().limits->RemoveConnection(ConnIdOf(agent));
  AgentMap().erase(agent.get());
}

void SetIdentityLeaseLost(bool lost) { g_lease_lost.store(lost); }
bool IdentityLeaseLost() { return g_lease_lost.load(); }

void SyncGameOnlineUsersCount() {
  // The process that holds this server's lease now reports for it.
  if (IdentityLeaseLost()) return;
  const auto& ctx = Ctx();
  inner_proto::InnerMsg msg;
  auto* head = msg.mutable_head();
  head->set_timestamp(ctx.nowMs());
  // The server type plus a hundred times the game server's id: id 7 gives 700 plus the type.
  head->set_sender_id(common_struct_data::E_ServerType::Game + ctx.server->ServerGameID * 100);
  auto* body = msg.mutable_body()->mutable_sync_game_online_users_count();
  body->set_game_server_id(ctx.server->ServerGameID);
  body->set_user_count(static_cast<int32_t>(struct_data::OnlineUsersMap.size()));
  body->set_sync_time(ctx.nowMs());
  body->set_run_number(ReportRun());
  // Raised before use, so the first report of a run carries 1. A failed broadcast uses up its
  // number too; the next report simply carries a higher one.
  body->set_report_seq(++g_report_seq);
  if (auto err = ctx.broadcastToLogin(msg); !err.empty()) {
    xlog::Warn("SyncGameOnlineUsersCount", err);
  }
}

void ReportOnlineCountWhenDue() {
  const int64_t now = Ctx().SteadyMs();
  if (g_report_started && now < g_next_report_ms) return;
  g_report_started = true;
  // Counted from now, not from the missed due time, so a late call causes no burst: due at 10000
  // but called at 12000, the next is due at 17000. Reports from sign-ins and logouts do not move
  // it.
  g_next_report_ms = now + kOnlineCountReportMs;
  SyncGameOnlineUsersCount();
}

// Resets the timing only; the run number and the sequence go on, so report numbers still rise.
void ResetOnlineCountReportForTest() {
  g_report_started = false;
  g_next_report_ms = 0;
}

}  // namespace game
