/*
 * Carries out the requests and notices that reach the game over the server bus, and the GM text a
 * client sends. DoInit binds one handler to each message name and then fills the GM table, through
 * which both InvokeGm and HandleGM run their commands. The bus handlers read or change shared
 * state (the global info, the GameServer settings, the online map) and, where an answer is due,
 * send it through Reply or as an error code. Kick-outs and closing statuses meet in
 * DestroyAgentsOf. The status reply embeds GameServerStatusText, which labels each timing-wheel
 * level with FormatTickTime. Nothing here takes a lock, so all of it relies on running on one
 * thread.
 */
#include "server_game/logic/mgrs/ops_gm/ops_msgs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <vector>

#include "cfg/cfg_data.h"
#include "cfg/error_code.h"
#include "inner_proto.pb.h"
#include "ostrel/skeleton.h"
#include "server_common_data/ml_string.h"
#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_game/logic/mgrs/global/global_mgr.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/ops_gm/gm_cmd.h"
#include "server_game/logic/mgrs/sender_table/sender_table.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/agents.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/message_queue3/inner_msg_util.h"
#include "xkit_util/pprof_util/pprof_util.h"
#include "xkit_util/tool/tool.h"
#include "xkit_util/xkit/redact.h"

namespace game::mgrs::ops_gm {
namespace {

using cross_server_msg_sender::CrossServerMsgSender;
using inner_proto::InnerMsg;
using server_config::GameServer;
using Status = common_struct_data::E_GameServer_Status;

int64_t NowMs() { return Ctx().NowMs(); }

// Logs out and closes the given players' connections. The agents are
// collected first: each logout changes the online map.
void DestroyAgentsOf(const std::vector<std::shared_ptr<User>>& users) {
  std::vector<AgentPtr> agents;
  agents.reserve(users.size());
  for (const auto& u : users)
    if (u && u->Agent) agents.push_back(u->Agent);
  for (const auto& a : agents) {
    // The bridge entry is tested before the call because it may be unset; in that case the players
    // simply stay connected.
    if (bridge::DestroyAgent) bridge::DestroyAgent(a);
  }
}

// Returns a snapshot that shares ownership of the users, so a caller can log players out or send
// to them without iterating over a map that changes underneath.
std::vector<std::shared_ptr<User>> AllOnline() {
  std::vector<std::shared_ptr<User>> users;
  users.reserve(struct_data::OnlineUsersMap.size());
  for (const auto& [uuid, u] : struct_data::OnlineUsersMap) users.push_back(u);
  return users;
}

// Builds a success answer (error code 0) that carries the request's sequence, by which the
// requester can match it. With toController it goes to the controller, otherwise back to the
// sender of req. A failed send is only logged: the caller is not told, and whatever the handler
// changed stays changed.
void Reply(CrossServerMsgSender& s, const InnerMsg& req, bool toController,
           const std::function<void(inner_proto::InnerMsgBody&)>& fill) {
  auto rsp = s.CreateRspMsg(0, req.head().req_sequence());
  fill(*rsp->mutable_body());
  auto r = toController ? s.SendToControllerServerWithoutCallback(*rsp) : s.SendRsp(*rsp, req);
  if (!r.error.empty()) xlog::Error("reply failed", message_queue3::GetInnerProtoName(rsp.get()).name, r.error);
}

// Applies the status first, then the opening time, and only then disconnects players. Repeating
// the same request is harmless: the status is set to the same value and an unchanged opening time
// is skipped.
void SetServerInfo(const inner_proto::ReqGameServerSetServerInfo& req) {
  GameServer.SetServerStatus(req.server_status());
  auto& global = global_mgr::Ins;
  // An open time of 0 or less leaves the stored one alone, so a request can change the status by
  // itself.
  if (req.server_open_time() > 0 && req.server_open_time() != global.GetServerOpenMilliTime()) {
    global.SetOpenServerTime(req.server_open_time(), true);
  }
  xlog::Debug("set ServerStatus and serverOpenTime:", req.server_status(), req.server_open_time());
  // These two statuses clear the server: everyone online at this moment is logged out. Other
  // statuses leave the connections alone.
  if (req.server_status() == Status::MainTain || req.server_status() == Status::NotShow) {
    DestroyAgentsOf(AllOnline());
  }
}

// True once the event is settled: the invitee is on the inviter's list
// (added now or by an earlier copy, as login sends it again until answered)
// or the inviter does not exist; false after a storage error, which login's
// next attempt may get past.
bool NewInvitee(const inner_proto::SyncOnNewInviteeEvent& ev) {
  xlog::InfoF("HandleSyncOnNewInviteeEvent InviteGameUuid :{}, InviteeLoginUuid:{}, InviteeEventType: {}",
              ev.invite_game_uuid(), ev.invitee_login_uuid(), ev.inviteeeventtype());
  auto r = struct_data::GetUserDataByUuid(ev.invite_game_uuid());
  // Only a real storage failure asks for another attempt. A "not found" error falls through to the
  // missing-value branch below, which settles the event, since repeating it would not make the
  // inviter exist.
  if (!r.ok() && !struct_data::IsNotFound(r.error)) return false;
  if (!r.value) {
    const auto text = fmt::format("HandleSyncOnNewInviteeEvent SendReward, userData not found: {}",
                                  ev.invite_game_uuid());
    if (env::IsDev()) {
      xlog::Error{text};
    } else {
      xlog::Warn{text};
    }
    return true;
  }
  auto& rec = *r.value;
  // The record part is optional and may be absent for this inviter; it must exist before the list
  // inside it is referenced.
  if (!rec.Record) rec.Record.emplace();
  auto& invitees = rec.Record->InviteeLoginUuidList;
  // The search makes repeated events harmless. With a list of [7], an event for 9 gives [7, 9] and
  // a save; a second event for 9 finds it, adds nothing and does not save again.
  if (std::ranges::find(invitees, ev.invitee_login_uuid()) == invitees.end()) {
    invitees.push_back(ev.invitee_login_uuid());
    // Login stops sending it once answered: saved now, not at the next timed save.
    struct_data::ForceSaveCacheData(rec.GameUUID);
  }
  return true;
}

// Runs the commands of one back-office text in order and stops at the first that fails. Commands
// before it keep their effect, as nothing is rolled back. The requester gets a single answer for
// the whole text: success after the last command, or E_550.
void InvokeGm(CrossServerMsgSender& s, const InnerMsg& req) {
  const auto& cmd = req.body().req_game_invoke_gm().cmd();
  xlog::Debug("handle gm from web:", cmd);
  // Set just before each send inside the try block rather than after it. If the send itself
  // throws, the catch blocks then see that an answer was already attempted and do not send a
  // second one.
  bool answered = false;
  try {
    for (auto& words : SplitGmText(cmd)) {
      // Only the command name is lowered; the arguments keep their case. Calling front() requires
      // that SplitGmText yields no empty word list.
      const std::string name = Lower(words.front());
      const std::vector<std::string> args(words.begin() + 1, words.end());
      if (auto err = Gm().HandleCmdSingle(name, args)) {
        xlog::ErrorF("backend call gm error   {},  err: {} ", fmt::join(words, " "), err->Text());
        answered = true;
        s.SendRspErrorCode(cfg::E_550, req);
        return;
      }
    }
    answered = true;
    Reply(s, req, true, [](auto& b) { b.mutable_rsp_game_invoke_gm(); });
  } catch (const std::exception& e) {
    // Answered here, once, so the sender does not answer again.
    xlog::Error("backend call gm crash", cmd, e.what());
    if (!answered) s.SendRspErrorCode(cfg::E_550, req);
  } catch (...) {
    xlog::Error("backend call gm crash", cmd, "unknown");
    if (!answered) s.SendRspErrorCode(cfg::E_550, req);
  }
}

// The handlers that answer capture s by reference, so the sender must outlive its registrations.
// Each name needs a row in the sender table, otherwise Register throws and the registrations after
// it do not happen.
void RegisterAll(CrossServerMsgSender& s) {
  using sender_table::Register;
  Register(s, "TestProto1", [](const InnerMsg&) {
    xlog::Info("On TestProto1");
    return true;
  });
  Register(s, "OnVersionUpdate", [](const InnerMsg& m) {
    global_mgr::Ins.TryUpdateVersion(&m.body().on_version_update());
    return true;
  });
  Register(s, "OnWhiteListUpdate", [](const InnerMsg& m) {
    GameServer.SetLoginWhiteListInfo(m.body().on_white_list_update().white_list_info());
    return true;
  });
  Register(s, "OnUserProhibitUpdate", [](const InnerMsg&) { return true; });
  Register(s, "SyncGameServerConfiguration", [](const InnerMsg& m) {
    GameServer.ServerGameDisplayName = common_struct_data::MLString::ParseFromProtoBuf(
        m.body().sync_game_server_configuration().server_display_name());
    return true;
  });
  Register(s, "SetServerChannel", [](const InnerMsg& m) {
    global_mgr::Ins.GetGlobalInfo().ServerChannel = m.body().set_server_channel().server_channel();
    return true;
  });
  Register(s, "ReqGetGameServerStatus", [&s](const InnerMsg& req) {
    Reply(s, req, true, [](auto& b) {
      auto* st = b.mutable_rsp_get_game_server_status()->mutable_game_server_status();
      st->set_online_user_count(static_cast<int32_t>(struct_data::OnlineUsersMap.size()));
      st->set_agent_count(static_cast<int32_t>(AgentMap().size()));
      st->set_server_current_time(NowMs());
      st->set_msg(GameServerStatusText());
      *st->mutable_sys_status() = pprof_util::GetServerProcessStatus();
    });
    return true;
  });
  // The session goes before the connection is closed, for every listed player, online or not. A
  // failed deletion is logged and does not stop the kick. The reply has no per-player result, so
  // such failures show only in the log.
  Register(s, "ReqGameServerKickOut", [&s](const InnerMsg& req) {
    std::vector<std::shared_ptr<User>> users;
    for (uint64_t uuid : req.body().req_game_server_kick_out().uuid_list()) {
      // Without its session a kicked client cannot sign straight in again;
      // it goes back through the login server.
      if (auto r = storage_mgr::DelSession(uuid); !r.ok()) {
        xlog::Error("ReqGameServerKickOut, session not deleted", uuid, r.error);
      }
      if (auto u = struct_data::GetUserOnline(uuid)) users.push_back(std::move(u));
    }
    DestroyAgentsOf(users);
    Reply(s, req, true, [](auto& b) { b.mutable_rsp_game_server_kick_out(); });
    return true;
  });
  Register(s, "ReqGameServerSetServerInfo", [&s](const InnerMsg& m) {
    SetServerInfo(m.body().req_game_server_set_server_info());
    // The login server sends the status again until it is answered.
    Reply(s, m, false, [](auto& b) { b.mutable_rsp_game_server_set_server_info(); });
    return true;
  });
  Register(s, "ReqGameInvokeGm", [&s](const InnerMsg& req) {
    InvokeGm(s, req);
    return true;
  });
  Register(s, "ReqGameReloadCsvCfg", [&s](const InnerMsg& req) {
    // A failed reload keeps the tables in use; the operator must see it.
    if (auto err = cfg::ReloadCSV(); !err.empty()) {
      xlog::Error("ReqGameReloadCsvCfg failed, old tables kept:", err);
      s.SendRspErrorCode(cfg::E_500, req);
      return true;
    }
    Reply(s, req, false, [](auto& b) { b.mutable_rsp_game_reload_csv_cfg(); });
    return true;
  });
  // Login sends it as a request, again until answered (a reply without a
  // body) once settled; E_500 after a storage error, so it comes again.
  Register(s, "SyncOnNewInviteeEvent", [&s](const InnerMsg& m) {
    const bool settled = NewInvitee(m.body().sync_on_new_invitee_event());
    // Sequence 0 marks a plain notice that nobody waits on, so it gets no answer. Otherwise code 0
    // tells login to stop and E_500 makes it try again.
    if (m.head().req_sequence() != 0) s.SendRspErrorCode(settled ? 0 : cfg::E_500, m);
    return true;
  });
  Register(s, "SyncGameGlobalTopTip", [](const InnerMsg& m) {
    // The push answers no client request, hence sequence 0. It is built once and the same message
    // is sent to each online user that has an agent.
    auto push = CreateMsg(0, 0);
    *push->mutable_body()->mutable_msc_sync_global_top_tip()->mutable_text() =
        m.body().sync_game_global_top_tip().text();
    for (const auto& u : AllOnline())
      if (u->Agent) SendMsg(u->Agent, *push);
    return true;
  });
  Register(s, "ReqGetBookInfo", [&s](const InnerMsg& req) {
    const auto& info = global_mgr::Ins.GetGlobalInfo();
    Reply(s, req, false, [&](auto& b) {
      auto* r = b.mutable_rsp_get_book_info();
      r->set_real_count(info.BookUserCount);
      r->set_fake_count(info.BookUserCountFake);
    });
    return true;
  });
  Register(s, "ReqSetBookInfo", [&s](const InnerMsg& req) {
    // Must be a reference: the fake count is written straight into the shared global info, where
    // ReqGetBookInfo reads it. The new value replaces the old one instead of adding to it, and the
    // real count is left untouched.
    auto& info = global_mgr::Ins.GetGlobalInfo();
    info.BookUserCountFake = req.body().req_set_book_info().fake_count();
    xlog::InfoF("ReqSetBookInfo RealCount: {}, FakeCount: {}", info.BookUserCount, info.BookUserCountFake);
    Reply(s, req, false, [](auto& b) { b.mutable_rsp_set_book_info(); });
    return true;
  });
}

}  // namespace

// The bus handlers come first, so a name without a table row throws before the GM table is filled.
void DoInit(CrossServerMsgSender& sender, bool dev) {
  RegisterAll(sender);
  Gm().DoInit(dev);
}

// Limits only the logged copy of the text; the commands are split from the full text.
constexpr std::size_t kMaxLoggedGmText = 1024;

// Runs a client's GM text under that client's own login. The first failing command ends the run
// with an error message and false, while the effects of earlier commands remain. The "ok" reply is
// sent once, after every command has succeeded, and also when the text splits into no commands.
bool HandleGM(const net_proto::CSMsg& msg, const AgentPtr& agent) {
  auto user = CheckLogin(msg, agent);
  if (!user) return false;
  const auto& cmd = msg.body().mcs_gm_req().cmd();
  // Client text: escaped, so a NUL or a line break cannot garble the log.
  const std::string shown = xkit::EscapeForLog(cmd, kMaxLoggedGmText);
  xlog::Info("handleGM", GetAgentDesc(agent, true), shown);
  // Read before any command runs, so the reply or error carries this request's sequence whatever a
  // command does to the user.
  const uint32_t seq = user->CurrentOptSequence;
  try {
    for (auto& words : SplitGmText(cmd)) {
      const std::string name = Lower(words.front());
      std::vector<std::string> args;
      // For these commands the player's own id becomes the first argument. The whole word list is
      // copied and the name in front is overwritten: "name 5" from player 42 gives the arguments
      // ["42", "5"]. Other commands get just the words after the name.
      if (TakesUserUuid(name)) {
        args = words;
        args.front() = std::to_string(user->GameUUID);
      } else {
        args.assign(words.begin() + 1, words.end());
      }
      if (auto err = Gm().HandleCmdSingle(name, args)) {
        xlog::Warn("handleGM", shown, "error:", err->Text());
        SendErrorMsg(seq, agent, ClientCodeOf(*err));
        return false;
      }
    }
  } catch (const std::exception& e) {
    xlog::ErrorF("error {} {}", e.what(), shown);
    SendErrorMsg(seq, agent, cfg::E_550);
    return false;
  } catch (...) {
    xlog::ErrorF("error {} {}", "unknown", shown);
    SendErrorMsg(seq, agent, cfg::E_550);
    return false;
  }
  auto rsp = CreateMsg(0, seq);
  rsp->mutable_body()->mutable_msc_gm_rsp()->set_result("ok");
  SendMsg(agent, *rsp);
  return true;
}

// Shows a duration by its two largest non-zero units, cut off rather than rounded. 90061001 ms is
// 1d 1h 1m 1s 1ms and gives "1d1h"; 3600005 ms gives "1h5ms", because zero units between are
// skipped and not counted.
std::string FormatTickTime(int64_t ms) {
  constexpr int64_t kSec = 1000, kMin = 60 * kSec, kHour = 60 * kMin, kDay = 24 * kHour;
  // Months are 30 days and years 365, so 400 days become 1y, 1mo and 5d, printed as "1y1mo". Both
  // are whole days, which is why hours and smaller units can be taken from ms directly.
  constexpr int64_t kMonth = 30 * kDay, kYear = 8760 * kHour;
  int64_t rest = ms;
  const int64_t y = rest / kYear;
  rest %= kYear;
  const int64_t mo = rest / kMonth;
  rest %= kMonth;
  const int64_t d = rest / kDay;
  // The order from largest to smallest matters, since the loop stops after two units.
  const std::array<std::pair<int64_t, const char*>, 7> units{{{y, "y"},
                                                              {mo, "mo"},
                                                              {d, "d"},
                                                              {(ms / kHour) % 24, "h"},
                                                              {(ms / kMin) % 60, "m"},
                                                              {(ms / kSec) % 60, "s"},
                                                              {ms % 1000, "ms"}}};
  std::string out;
  int written = 0;
  for (const auto& [v, unit] : units) {
    if (v == 0) continue;
    out += fmt::format("{}{}", v, unit);
    if (++written == 2) break;
  }
  return out.empty() ? "0ms" : out;
}

std::string GameServerStatusText() {
  const auto& tz = GameServer.TimeZone;
  const int64_t now = NowMs();
  const int64_t cached = static_cast<int64_t>(struct_data::UserCacheDataMgr().Size());
  // The larger of the configured maximum and the online count is shown: with a maximum of 1000 and
  // 1200 players online, the limit reads 1200.
  const int64_t limit = std::max<int64_t>(server_config::LogicConfig.UserDataCacheMaxCount,
                                          static_cast<int64_t>(struct_data::OnlineUsersMap.size()));
  ostrel::TimingTaskCountDetail tasks;
  // Without a skeleton the report is still produced, from the default-constructed counts.
  if (bridge::Skeleton) tasks = bridge::Skeleton->GetSystemTimingTaskCountDetail();
  std::string levels;
  // The first level ticks every 1 ms, and one slot of the next level spans a full turn of the
  // level before it. Levels of 256 and 64 slots put the second at 256ms and the third at 256 * 64
  // = 16384 ms, shown as "16s384ms".
  int64_t tick = 1;
  for (const auto& level : tasks.levels) {
    levels += fmt::format("{:>8} [{}]\n", FormatTickTime(tick), fmt::join(level, " "));
    tick *= static_cast<int64_t>(level.size());
  }
  std::string text;
  text += fmt::format("时区：{}  服务器运行时间: {}\n", tz, tool::TimeSincePro(tool::StartTime()));
  text += fmt::format("服务器时间({}): {}\n", tz, now == 0 ? std::string("0") : time_util::GetYMD_HMSsss(now));
  text += fmt::format("服务器版本: [{}]\n", xkit::ServerUpdateMDInfo());
  text += fmt::format("玩家缓存: {} （上限: {}） 总人数:{}\n", cached, limit,
                      struct_data::BasicStatisticsData.TotalGameUser);
  text += fmt::format("pprof port {}\n", GameServer.AddressOfPProf);
  text += fmt::format("当前服务器定时任务数 缓存Map:{} 时间轮:{}\n {}\n", tasks.inMap, tasks.inWheel, levels);
  return text;
}

}  // namespace game::mgrs::ops_gm
