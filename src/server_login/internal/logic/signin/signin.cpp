#include "server_login/internal/logic/signin/signin.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include "cfg/error_code.h"
#include "server_common_data/line_util.h"
#include "server_common_data/token_compare.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/log_limit.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/account/account.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/server_list/server_list.h"
#include "server_login/internal/logic/signin/address_limit.h"
#include "server_login/internal/msg_mgr/msg_mgr.h"
#include "xkit_util/chain_util/chain_util.h"
#include "xkit_util/ip_to_country/ip_to_country.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/xkit/redact.h"

namespace signin {

namespace {

using account::CollectionUser;
using login_data::AgentPtr;

constexpr std::string_view kLoginLog = "csmsgbody_mcsloginreq";
constexpr std::string_view kNonceLog = "csmsgbody_mcsgetnoncereq";
constexpr std::string_view kRegistLog = "csmsgbody_mcsregistbyaccountreq";
constexpr std::chrono::seconds kNonceExpire{900};
constexpr size_t kMaxAccountBytes = 8;
constexpr size_t kMaxDevices = 30;

std::mutex g_hooks_mu;
Hooks g_hooks;

Hooks CurrentHooks() {
  std::lock_guard lk(g_hooks_mu);
  return g_hooks;
}

int32_t Area() { return env::GetServerLoginId(); }

// An account name as a log shows it: a client chose it, so it may not break
// the line.
std::string LoggedName(std::string_view name) { return xkit::EscapeForLog(name, 64); }

// Password checks per client address: the failures of the last minute
// (an entry only for an address that failed), and the checks running at
// once (an entry only while one runs).
class PasswordChecks {
 public:
  using Clock = AddressLimit::Clock;
  // False past the address's limit; else the check runs until End.
  bool Begin(const std::string& ip, Clock::time_point now) {
    if (!failed_.Allowed(ip, now)) return false;
    std::lock_guard lk(mu_);
    auto it = running_.try_emplace(ip, 0).first;
    if (it->second >= kChecksAtOncePerAddress) return false;
    ++it->second;
    return true;
  }
  // The failure counts before the check stops running, so that a check
  // begun meanwhile sees one or the other.
  void End(const std::string& ip, bool failed, Clock::time_point now) {
    if (failed) failed_.Add(ip, now);
    std::lock_guard lk(mu_);
    auto it = running_.find(ip);
    if (it == running_.end()) return;
    if (--it->second <= 0) running_.erase(it);
  }
  void Clear() {
    failed_.Clear();
    std::lock_guard lk(mu_);
    running_.clear();
  }

 private:
  AddressLimit failed_{{kFailedChecksPerAddress, kFailedCheckWindow, kMaxLimitedAddresses}};
  std::mutex mu_;
  std::unordered_map<std::string, int> running_;
};

PasswordChecks& FailedPasswordChecks() {
  static PasswordChecks f;
  return f;
}

// Registrations per client address within a window.
AddressLimit& Registrations() {
  static AddressLimit r{{kRegistrationsPerAddress, kRegistrationWindow, kMaxLimitedAddresses}};
  return r;
}

// One password check of an address from its start to its end. Its outcome
// is recorded by Finish, before the answer goes out; a request dropped on
// the way (no worker could take it) ends it as no failure.
class PendingCheck {
 public:
  explicit PendingCheck(std::string ip) : ip_(std::move(ip)) {}
  PendingCheck(const PendingCheck&) = delete;
  PendingCheck& operator=(const PendingCheck&) = delete;
  ~PendingCheck() { Finish(false); }
  void Finish(bool failed) {
    if (finished_.exchange(true)) return;
    FailedPasswordChecks().End(ip_, failed, PasswordChecks::Clock::now());
  }

 private:
  std::string ip_;
  std::atomic<bool> finished_{false};
};

// Tells a connection that a later sign-in of its account took over.
void TellSignedInElsewhere(login_data::Agent& agent, uint64_t loginUuid) {
  xlog::Info("login at other place", loginUuid);
  net_proto::CSMsg push = msg_mgr::CreateMsg(0, 0);
  push.mutable_body()->mutable_msc_login_at_other_place()->set_send_from_game(false);
  msg_mgr::SendMsg(&agent, push);
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// A refusal: the code and whether it goes out as a warning, with its text.
struct Refusal {
  Refusal(int32_t c, bool w = false) : code(c), warning(w) {}
  Refusal(int32_t c, std::string t) : code(c), warning(true), text(std::move(t)), withText(true) {}
  int32_t code = 0;
  bool warning = false;
  std::string text;
  bool withText = false;
};

void Send(const Refusal& r, uint32_t seq, login_data::Agent* agent, std::string_view log) {
  if (r.withText) {
    msg_mgr::SendWarningMsgStr(log, seq, agent, r.code, r.text);
  } else if (r.warning) {
    msg_mgr::SendWarningMsg(log, seq, agent, r.code);
  } else {
    msg_mgr::SendErrorMsg(log, seq, agent, r.code);
  }
}

// The ban of an account: E_1018 for ever, E_1014 with the end time.
std::optional<Refusal> BanRefusal(const CollectionUser& rec, const login_data::Agent& agent) {
  const int64_t now = time_util::Now();
  if (!rec.IsProhibitLoginUuid(now) || mgr_global::IsWhiteListIp(agent.RealRemoteIp())) {
    return std::nullopt;
  }
  if (rec.ProhibitEndTime < 0) return Refusal{cfg::E_1018};
  return Refusal{cfg::E_1014, account::ProhibitNoticeText(rec.ProhibitEndTime)};
}

struct RoadResult {
  std::optional<CollectionUser> rec;
  bool isNew = false;
  std::optional<Refusal> refusal;
  std::shared_ptr<PendingCheck> passwordCheck;  // account road: its check of the address
  bool pastAddressLimit = false;                 // account road: refused for its address's failures
};

RoadResult Refuse(int32_t code, bool warning = false) {
  RoadResult r;
  r.refusal = Refusal{code, warning};
  return r;
}

// The account named by an account sign-in; its password is checked after.
RoadResult FindAccount(const net_proto::CSLoginReq& req, const AgentPtr& agent) {
  if (!env::IsDev() && Area() != 2) {
    xlog::Warn("handleLogin PlatformType_Account forbid", msg_mgr::GetAgentDesc(agent.get(), true));
    return Refuse(cfg::E_552);
  }
  const std::string name = Trim(req.login_by_account().account());
  if (name.empty()) return Refuse(cfg::E_550);
  if (name.size() > kMaxAccountBytes) return Refuse(cfg::E_556);
  // Past the failures of its address no hash is spent on it.
  const std::string ip = agent->RealRemoteIp();
  if (!FailedPasswordChecks().Begin(ip, PasswordChecks::Clock::now())) {
    // A guesser comes back here as fast as it sends: one line a minute.
    xlog::WarnLimitedF("handleLogin too many failed password checks {}", msg_mgr::GetAgentDesc(agent.get(), true));
    RoadResult out = Refuse(cfg::E_510);
    out.pastAddressLimit = true;
    return out;
  }
  auto check = std::make_shared<PendingCheck>(ip);
  auto r = account::GetLoginUserDataFromDBByAccount(name);
  if (!r.ok()) {
    xlog::Error("user login error ", r.error);
    return Refuse(cfg::E_500);
  }
  if (!r.value) {
    xlog::Info("account not found", LoggedName(name));
    return Refuse(cfg::E_1010, true);
  }
  RoadResult out;
  out.rec = std::move(*r.value);
  out.passwordCheck = std::move(check);
  return out;
}

RoadResult LoginByToken(const net_proto::CSLoginReq& req, const AgentPtr& agent) {
  auto r = account::GetLoginUserDataFromDBByLoginUUID(req.login_by_token().login_uuid());
  if (!r.ok()) {
    xlog::Error("user login error ", r.error);
    return Refuse(cfg::E_500);
  }
  if (!r.value) {
    xlog::Info("account not found", req.login_by_token().login_uuid());
    return Refuse(cfg::E_1010);
  }
  CollectionUser rec = std::move(*r.value);
  if (!token_compare::Equal(req.login_by_token().token(), rec.EditorLoginToken)) {
    xlog::Warn("loginByLoginServerUuid error: token not match", rec.LoginServerUUID);
    if (auto h = CurrentHooks(); h.addAgentError) h.addAgentError(agent, "editor token not match");
    return Refuse(cfg::E_550);
  }
  if (auto ban = BanRefusal(rec, *agent)) {
    RoadResult out;
    out.refusal = std::move(ban);
    return out;
  }
  TryKickOffUserLoginAtOtherPlace(rec.LoginServerUUID);
  RoadResult out;
  out.rec = std::move(rec);
  return out;
}

// Wallet and LINE: an existing account is signed out elsewhere; a new one is
// created (stored by the final save).
RoadResult FoundOrCreated(account::Result<std::optional<CollectionUser>> found,
                          const std::function<account::Result<CollectionUser>()>& create) {
  if (!found.ok()) return Refuse(cfg::E_500);
  RoadResult out;
  if (found.value) {
    TryKickOffUserLoginAtOtherPlace(found.value->LoginServerUUID);
    out.rec = std::move(*found.value);
    return out;
  }
  auto made = create();
  if (!made.ok()) return Refuse(cfg::E_500);
  out.rec = std::move(made.value);
  out.isNew = true;
  return out;
}

RoadResult LoginByWallet(const net_proto::CSLoginReq& req) {
  const auto& w = req.login_by_wallet();
  const std::string& addr = w.walletaddress();
  if (!chain_util::IsValidAddress(addr)) return Refuse(cfg::E_1007);
  const std::string key = storage_mgr::KeyOfNonce(addr);
  auto stored = storage_mgr::Get(key, "");
  if (!stored.ok()) {
    xlog::ErrorF("loginByWallet error: err :{}", stored.error);
    return Refuse(cfg::E_500);
  }
  if (stored.value.empty()) {
    xlog::Warn("loginByWallet error: nonce not found", addr);
    return Refuse(cfg::E_1012);
  }
  if (stored.value != w.nonce()) {
    xlog::WarnF("Nonce not match address:{}", addr);
    return Refuse(cfg::E_1012);
  }
  if (auto err = chain_util::CheckAuthForEtherJS(addr, w.nonce(), w.signature()); !err.empty()) {
    xlog::Warn("loginByWallet error: Authenticate failed", addr, err);
    return Refuse(cfg::E_1012);
  }
  // The text is used up by this sign-in: taken atomically, so a replay or a
  // concurrent second use finds nothing.
  auto taken = storage_mgr::TakeNonce(addr);
  if (!taken.ok()) {
    xlog::ErrorF("loginByWallet error: err :{}", taken.error);
    return Refuse(cfg::E_500);
  }
  if (!taken.value || *taken.value != w.nonce()) {
    xlog::Warn("loginByWallet error: nonce already used", addr);
    return Refuse(cfg::E_1012);
  }
  return FoundOrCreated(account::GetLoginUserDataFromDBByAddress(addr), [&] {
    return account::CreateUserByWallet(addr, account::kLoginWallet, mgr_server::RecommendServerId());
  });
}

RoadResult LoginByLine(const net_proto::CSLoginReq& req) {
  auto v = line_util::VerifyIDToken(req.login_by_line().id_token());
  if (!v.ok()) {
    // A bad or expired token is the client's doing.
    xlog::Warn("loginByLine, verify token failed", v.error);
    return Refuse(cfg::E_1012);
  }
  const std::string lineAccount = v.token->Subject;
  if (lineAccount.empty()) {
    // A look-up by an empty LINE account would match every other account.
    xlog::Warn("loginByLine, token without subject");
    return Refuse(cfg::E_1012);
  }
  xlog::InfoF("loginByLine, parse token success, lineAccount: {}", lineAccount);
  return FoundOrCreated(account::GetLoginUserDataFromDBByLine(lineAccount), [&] {
    return account::CreateUserByLineAccount(lineAccount, account::kLoginLine,
                                            mgr_server::RecommendServerId());
  });
}

// The inviter named by the client, when it is a real, different player who
// owns that game account on a registered game server. Anything else (a
// failed lookup included) ignores the invite.
std::optional<account::InviterUserInfoStc> CheckedInviter(const net_proto::InviterInfo& inv,
                                                          uint64_t inviteeLoginUuid) {
  if (inv.login_user_uuid() == 0 || inv.login_user_uuid() == inviteeLoginUuid) return std::nullopt;
  const int32_t gameServerId = static_cast<int32_t>(inv.game_user_uuid() & ((1u << 22) - 1));
  if (!mgr_server::FindServer(gameServerId)) {
    xlog::Warn("invite ignored: game server not registered", gameServerId);
    return std::nullopt;
  }
  auto r = account::GetLoginUserDataFromDBByLoginUUID(inv.login_user_uuid());
  if (!r.ok() || !r.value) {
    xlog::Warn("invite ignored: inviter not found", inv.login_user_uuid());
    return std::nullopt;
  }
  const auto& list = r.value->GameDataList;
  if (std::none_of(list.begin(), list.end(), [&](const auto& g) {
        return g.GameServerUserUUID == inv.game_user_uuid();
      })) {
    xlog::Warn("invite ignored: inviter has no such game account", inv.login_user_uuid(),
               inv.game_user_uuid());
    return std::nullopt;
  }
  return account::InviterUserInfoStc{inv.login_user_uuid(), inv.game_user_uuid()};
}

// Steps of a passed sign-in on one loaded record; re-run on a fresh copy when
// the save finds another version. Returns the refusal, if any, and whether
// this sign-in set the inviter.
struct Applied {
  std::optional<Refusal> refusal;
  bool invited = false;
};

Applied ApplySignIn(CollectionUser& rec, bool isNew, const net_proto::CSLoginReq& req,
                    const login_data::Agent& agent) {
  Applied out;
  if (rec.ChannelId.empty()) rec.ChannelId = req.login_common_data().channel_id();
  if (auto ban = BanRefusal(rec, agent)) {
    out.refusal = std::move(ban);
    return out;
  }
  if (!req.has_client_info()) {
    out.refusal = Refusal{cfg::E_550, true};
    return out;
  }
  const auto& ci = req.client_info();
  const std::string imei = login_data::CappedDeviceText(ci.imei());
  const std::string ip = agent.RealRemoteIp();
  if (isNew) rec.RegistIp = ip;
  const bool mayInvite =
      req.has_inviter_info() &&
      (isNew || (req.login_type() == account::kLoginAccount && !rec.InviterUserInfo));
  if (mayInvite) {
    if (auto inviter = CheckedInviter(req.inviter_info(), rec.LoginServerUUID)) {
      rec.InviterUserInfo = *inviter;
      // Stored with the inviter: a start sends the event again until answered.
      rec.InviteeEventPending = true;
      out.invited = true;
    }
  }
  if (rec.RegistImei.empty()) rec.RegistImei = imei;
  const int64_t now = time_util::Now();
  bool matched = false;
  for (auto& d : rec.DeviceInfoList) {
    if (d.Imei == imei) {
      d.LastLoginTime = now;
      matched = true;
    }
  }
  if (!matched) {
    account::DeviceInfo d;
    d.Imei = imei;
    d.CreateTime = d.LastLoginTime = now;
    d.Ip = ip;
    d.OperatingSystem = login_data::CappedDeviceText(ci.operating_system());
    d.DeviceName = login_data::CappedDeviceText(ci.device_name());
    d.DeviceModel = login_data::CappedDeviceText(ci.device_model());
    d.GraphicsDeviceVersion = login_data::CappedDeviceText(ci.graphics_device_version());
    rec.DeviceInfoList.insert(rec.DeviceInfoList.begin(), std::move(d));
    if (rec.DeviceInfoList.size() > kMaxDevices) rec.DeviceInfoList.resize(kMaxDevices);
  }
  rec.LastLoginMS = now;
  return out;
}

std::optional<Refusal> CheckLoginCommonLogic(const net_proto::CSLoginReq& req, const AgentPtr& agent) {
  const std::string ip = agent->RealRemoteIp();
  const int32_t area = Area();
  if ((area < 10 || area == 11) && !mgr_global::IsWhiteListIp(ip)) {
    const std::string country = ip_to_country::IpToCountryIsoCode(ip);
    if (IsForbiddenCountry(country)) {
      xlog::Info("handle auth area forbid login", ip, country);
      return Refusal{cfg::E_512};
    }
  }
  if (auto user = login_data::UserOf(*agent)) {
    xlog::Info("handle auth already login", user->String());
    return Refusal{cfg::E_1003};
  }
  if (!req.has_login_common_data()) return Refusal{cfg::E_550};
  switch (req.login_type()) {
    case account::kLoginAccount:
      if (!req.has_login_by_account()) return Refusal{cfg::E_550};
      break;
    case account::kLoginToken:
      if (!req.has_login_by_token()) return Refusal{cfg::E_550};
      break;
    case account::kLoginWallet:
      if (!req.has_login_by_wallet()) return Refusal{cfg::E_550};
      break;
    case account::kLoginLine:
      if (!req.has_login_by_line()) return Refusal{cfg::E_550};
      break;
    default:
      break;
  }
  const auto& common = req.login_common_data();
  const int32_t current = mgr_server::GetAppVersion();
  if (common.temp_client_app_version() < current) {
    if (env::IsDev() && common.is_editor()) {
      xlog::Warn("isEditor, app version not match");
    } else {
      xlog::Warn("client app version not match", common.temp_client_app_version(), current);
      return Refusal{cfg::E_1060, true};
    }
  }
  if (mgr_global::IsBlackListIp(ip)) {
    xlog::Info("blackIp login", ip);
    return Refusal{cfg::E_1012};
  }
  return std::nullopt;
}

void StartInvite(const Hooks& h, const CollectionUser& rec, int32_t loginType) {
  const auto& inv = *rec.InviterUserInfo;
  const int32_t gameServerId = static_cast<int32_t>(inv.GameUuid & ((1u << 22) - 1));
  if (h.notifyNewInvitee) h.notifyNewInvitee(gameServerId, inv.GameUuid, rec.LoginServerUUID);
  if (h.runInviteTask && h.inviteRedis) {
    storage_mgr::RedisClient* redis = h.inviteRedis;
    const uint64_t invitee = rec.LoginServerUUID;
    h.runInviteTask(inv.LoginUuid, [redis, inv, invitee, loginType] {
      RecordInvite(*redis, inv.LoginUuid, inv.GameUuid, invitee, loginType);
    });
  }
}

}  // namespace

void SetHooks(Hooks hooks) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(hooks);
}

bool IsForbiddenCountry(std::string_view isoCode) {
  static constexpr std::array<std::string_view, 23> kList = {
      "AF", "BY", "MM", "CF", "CU", "CD", "ET", "IR", "IQ", "LB", "LY", "ML",
      "NI", "KP", "RU", "SO", "SD", "SS", "SY", "UA", "VE", "YE", "ZW"};
  return std::find(kList.begin(), kList.end(), isoCode) != kList.end();
}

void TryKickOffUserLoginAtOtherPlace(uint64_t loginUuid) {
  auto other = login_data::OnlineUsersMap().Get(loginUuid);
  if (!other) return;
  auto agent = other->GetAgent();
  if (!agent) {
    login_data::DeleteUserOnline(other);
    return;
  }
  // Only the user looked up: the connection may hold another one by now.
  if (!login_data::SignOut(*agent, other)) return;
  TellSignedInElsewhere(*agent, loginUuid);
  xlog::InfoF("user logout({})  current user count: {}", loginUuid, login_data::OnlineUsersMap().Len());
}

void ResetFailedChecksForTest() {
  FailedPasswordChecks().Clear();
  Registrations().Clear();
}

void UserLogout(login_data::Agent& agent) {
  xlog::Info("UserLogout agentMap length:", login_data::AgentMap().Len(), "onlineUser length:",
             login_data::OnlineUsersMap().Len());
  auto user = login_data::SignOut(agent);
  if (!user) {
    xlog::Info("UserLogout user not login");
    return;
  }
  xlog::InfoF("user logout({})  current user count: {}", user->GetLoginServerUUID(),
              login_data::OnlineUsersMap().Len());
}

namespace {

// One invitee added to an inviter's record in one step, so that login
// processes writing at once all count. The record is a JSON object as other
// readers know it: {"line_user":N,"line_user_login_uuid_list":[...],
// "other_user":N,"other_user_login_uuid_list":[...]}. Its text is edited in
// place instead of decoded and encoded again, since the script's JSON would
// round login uuids to doubles and write empty lists as objects; a member
// that is null or missing is set. A record that is no such object is left
// as it is and the call fails.
// KEYS[1] the record; ARGV: the count's name, the list's name, the invitee.
constexpr std::string_view kInviteScript = R"(
local key, countName, listName, invitee = KEYS[1], ARGV[1], ARGV[2], ARGV[3]
local v = redis.call('GET', key)
if not v then
  local line = countName == 'line_user'
  redis.call('SET', key, '{"line_user":' .. (line and '1' or '0') ..
    ',"line_user_login_uuid_list":[' .. (line and invitee or '') ..
    '],"other_user":' .. (line and '0' or '1') ..
    ',"other_user_login_uuid_list":[' .. (line and '' or invitee) .. ']}')
  return 1
end
local ok, doc = pcall(cjson.decode, v)
if not ok or type(doc) ~= 'table' or not string.find(v, '^%s*{') then
  return redis.error_reply('invite record is not a JSON object')
end
local c, l = doc[countName], doc[listName]
if c ~= nil and c ~= cjson.null and type(c) ~= 'number' then
  return redis.error_reply('invite count is not a number')
end
if l ~= nil and l ~= cjson.null and type(l) ~= 'table' then
  return redis.error_reply('invite list is not a list')
end
local function member(name)
  return string.find(v, '"' .. name .. '"%s*:%s*')
end
local function append(name, value)
  local close = string.find(v, '}%s*$')
  local body = string.sub(v, 1, close - 1)
  local sep = string.find(body, '^%s*{%s*$') and '' or ','
  v = body .. sep .. '"' .. name .. '":' .. value .. string.sub(v, close)
end
local s, e = member(countName)
if not s then
  append(countName, '1')
else
  local ds, de, digits = string.find(v, '^(%-?%d+)', e + 1)
  if ds then
    v = string.sub(v, 1, e) .. string.format('%d', tonumber(digits) + 1) .. string.sub(v, de + 1)
  else
    v = string.sub(v, 1, e) .. '1' .. string.sub(v, e + 5)
  end
end
s, e = member(listName)
if not s then
  append(listName, '[' .. invitee .. ']')
elseif string.sub(v, e + 1, e + 1) == '[' then
  local close = string.find(v, ']', e + 1, true)
  local sep = string.find(string.sub(v, e + 2, close - 1), '^%s*$') and '' or ','
  v = string.sub(v, 1, close - 1) .. sep .. invitee .. string.sub(v, close)
else
  v = string.sub(v, 1, e) .. '[' .. invitee .. ']' .. string.sub(v, e + 5)
end
redis.call('SET', key, v)
return 1
)";

}  // namespace

void RecordInvite(storage_mgr::RedisClient& inviteRedis, uint64_t inviterLoginUuid,
                  uint64_t inviterGameUuid, uint64_t inviteeLoginUuid, int32_t loginType) {
  storage_mgr::ListAppend(storage_mgr::KeyOfInviterUser(inviterLoginUuid, inviterGameUuid),
                          std::to_string(inviteeLoginUuid));
  const std::string key = fmt::format("invite_info:{}:loginUuid:{}", Area(), inviterLoginUuid);
  const bool line = loginType == account::kLoginLine;
  const std::string_view count = line ? "line_user" : "other_user";
  const std::string_view list = line ? "line_user_login_uuid_list" : "other_user_login_uuid_list";
  auto r = inviteRedis.Command({"EVAL", kInviteScript, "1", key, count, list, std::to_string(inviteeLoginUuid)},
                               /*idempotent=*/false);
  if (!r.ok()) xlog::ErrorF("OnUserInviteAsync key: {}, error: {}", key, r.error);
}

namespace {

// Open and signed out: a sign-in may still end on this connection.
bool MaySignIn(const login_data::Agent& agent) { return !agent.IsClosed() && !login_data::UserOf(agent); }

// A passed sign-in on its loaded record: apply, save, sign the connection in.
void EndLogin(const net_proto::CSMsg& msg, const AgentPtr& agent, RoadResult road) {
  const uint32_t seq = msg.head().sequence();
  const auto& req = msg.body().mcs_login_req();
  if (road.refusal || !road.rec) {
    if (road.refusal) Send(*road.refusal, seq, agent.get(), kLoginLog);
    xlog::Info("userData is nil; return");
    return;
  }
  CollectionUser rec = std::move(*road.rec);
  bool isNew = road.isNew;
  // Another sign-in on this connection, or its close, may have come first
  // (handlers of one connection run in parallel): store nothing then.
  if (!MaySignIn(*agent)) {
    xlog::Info("handle auth already login or closed", msg_mgr::GetAgentDesc(agent.get(), true));
    Send(Refusal{cfg::E_1003}, seq, agent.get(), kLoginLog);
    return;
  }
  Applied applied;
  // A save that finds another version (the player's other device, or a
  // sign-in of the same account at the same moment, saved first) reloads and
  // applies again: every such conflict means another writer got through.
  // After kMaxSaveRounds the sign-in goes on with the record as stored, this
  // sign-in's device entry lost (a warning, not the client's error). A first
  // sign-in that lost the race for its wallet or LINE account goes on as the
  // stored account. A failed database answers E_500: no lost write of an
  // invite or a new account is reported as success.
  constexpr int kMaxSaveRounds = 16;
  bool switched = false;
  for (int round = 1;; ++round) {
    CollectionUser working = rec;
    applied = ApplySignIn(working, isNew, req, *agent);
    if (applied.refusal) {
      Send(*applied.refusal, seq, agent.get(), kLoginLog);
      return;
    }
    const auto saved = account::SaveUserWholeWithVersion(working);
    if (saved.ok()) {
      rec = std::move(working);
      break;
    }
    account::Result<std::optional<CollectionUser>> fresh;
    const bool lostFirstRace = saved.status == account::SaveStatus::kDuplicate && isNew && !switched &&
                               (!rec.WalletAddress.empty() || !rec.LineAccount.empty());
    if (lostFirstRace) {
      switched = true;
      fresh = !rec.WalletAddress.empty() ? account::GetLoginUserDataFromDBByAddress(rec.WalletAddress)
                                         : account::GetLoginUserDataFromDBByLine(rec.LineAccount);
    } else if (saved.status == account::SaveStatus::kConflict) {
      fresh = account::GetLoginUserDataFromDBByLoginUUID(rec.LoginServerUUID);
    } else {
      msg_mgr::SendWarningMsg(kLoginLog, seq, agent.get(), cfg::E_500);
      return;
    }
    if (!fresh.ok() || !fresh.value) {
      msg_mgr::SendWarningMsg(kLoginLog, seq, agent.get(), cfg::E_500);
      return;
    }
    if (lostFirstRace) TryKickOffUserLoginAtOtherPlace(fresh.value->LoginServerUUID);
    rec = std::move(*fresh.value);
    isNew = false;
    if (!lostFirstRace && round >= kMaxSaveRounds) {
      xlog::Warn("sign-in saves kept finding another version, going on with the stored record",
                 rec.LoginServerUUID);
      CollectionUser probe = rec;  // its checks (the ban) still hold
      if (auto refusal = ApplySignIn(probe, false, req, *agent).refusal) {
        Send(*refusal, seq, agent.get(), kLoginLog);
        return;
      }
      applied = Applied{};
      break;
    }
  }

  // The record is stored: its invite and the account count follow it even
  // when the sign-in itself cannot end on this connection any more.
  if (applied.invited && rec.InviterUserInfo) StartInvite(CurrentHooks(), rec, req.login_type());
  if (isNew) account::CheckTotalUserCount();

  net_proto::CSMsg rsp = msg_mgr::CreateMsg(0, seq);
  auto* body = rsp.mutable_body()->mutable_msc_login_rsp();
  body->set_login_server_uuid(rec.LoginServerUUID);
  for (auto& s : mgr_server::GetServersAsProtoForClientReq(agent->RealRemoteIp(), rec.ChannelId)) {
    *body->add_servers() = std::move(s);
  }
  body->set_last_logined_server_id(rec.LastServerID);
  for (const auto& g : rec.GameDataList) {
    auto* a = body->add_account_list();
    a->set_game_server_id(g.ServerID);
    a->set_user_uuid(g.GameServerUserUUID);
    a->set_address(rec.WalletAddress);
    a->set_last_login_time(g.LastLoginMilliTime);
  }
  body->set_is_new_account(isNew);

  auto user = std::make_shared<login_data::User>(rec.LoginServerUUID, rec.ChannelId, agent);
  user->SetStoredRecord(std::make_shared<const CollectionUser>(rec));
  login_data::SignInNotices notices;
  notices.signedIn = [&] { msg_mgr::SendMsg(agent.get(), rsp); };
  // A sign-in of the same account that ended first on another connection is
  // signed out now: the later sign-in wins.
  notices.displaced = [](const login_data::UserPtr& older) {
    if (auto a = older->GetAgent()) TellSignedInElsewhere(*a, older->GetLoginServerUUID());
  };
  if (!login_data::SignIn(*agent, user, notices)) {
    xlog::Info("sign-in ended on a closed or signed-in connection", rec.LoginServerUUID,
               msg_mgr::GetAgentDesc(agent.get(), true));
    Send(Refusal{cfg::E_1003}, seq, agent.get(), kLoginLog);
    return;
  }
  xlog::InfoF("[UserLogin] IP:{} loginUUID:{} isNew({}), Account:{}", agent->RealRemoteAddr(),
              rec.LoginServerUUID, isNew, LoggedName(rec.Account));
}

// The password hash runs on the hashing workers; the sign-in ends back on a
// client worker.
void CheckPasswordThenEnd(const net_proto::CSMsg& msg, const AgentPtr& agent, CollectionUser rec,
                          std::shared_ptr<PendingCheck> pending) {
  struct Check {
    CollectionUser rec;
    bool passed = false;
    std::shared_ptr<PendingCheck> pending;
  };
  auto check = std::make_shared<Check>();
  check->rec = std::move(rec);
  check->pending = std::move(pending);
  auto work = [check, md5 = msg.body().mcs_login_req().login_by_account().password_md5(),
               iterations = server_config::LoginServer.PasswordHashIterations] {
    check->passed = account::CheckAndUpgradePassword(check->rec, md5, iterations);
    // Recorded here, before the answer: a guess sent as soon as a failure
    // is answered finds it counted.
    if (check->pending) check->pending->Finish(!check->passed);
  };
  auto rest = [msg, agent, check] {
    if (!check->passed) {
      xlog::Info("error in auth md5", check->rec.LoginServerUUID, "handleLogin");
      // Counted like a wrong editor token: guessing closes the connection.
      if (auto h = CurrentHooks(); h.addAgentError) h.addAgentError(agent, "password not match");
      EndLogin(msg, agent, Refuse(cfg::E_1001));
      return;
    }
    TryKickOffUserLoginAtOtherPlace(check->rec.LoginServerUUID);
    RoadResult out;
    out.rec = std::move(check->rec);
    EndLogin(msg, agent, std::move(out));
  };
  if (auto h = CurrentHooks(); h.hashThen) {
    h.hashThen(msg.head().sequence(), std::string(kLoginLog), agent, std::move(work), std::move(rest));
    return;
  }
  work();
  rest();
}

// Past an address's limit the request is refused (E_510) and counted as a
// connection error, so that going on closes the connection as guessing does.
// The refusal comes after a pause that holds no worker: a guesser sends
// again as soon as it is answered, and answered at once its connections
// would keep the client workers' queue full, so that every other client's
// first request waited behind them.
void RefusePastAddressLimit(uint32_t seq, std::string_view logName, const AgentPtr& agent, std::string_view error) {
  auto refuse = [seq, logName, agent, error] {
    if (auto h = CurrentHooks(); h.addAgentError) h.addAgentError(agent, std::string(error));
    Send(Refusal{cfg::E_510}, seq, agent.get(), logName);
  };
  if (auto h = CurrentHooks(); h.continueAfter) {
    // A random part, so that guessers answered together do not come back together.
    thread_local std::minstd_rand rng{std::random_device{}()};
    const auto pause = kRefusalPause + std::chrono::milliseconds(
                                           std::uniform_int_distribution<int64_t>(0, kRefusalPause.count())(rng));
    h.continueAfter(pause, seq, std::string(logName), agent, std::move(refuse));
    return;
  }
  refuse();
}

// The sign-in after the common checks (and after the pause of wallet and LINE).
void FinishLogin(const net_proto::CSMsg& msg, const AgentPtr& agent) {
  const auto& req = msg.body().mcs_login_req();
  RoadResult road;
  switch (req.login_type()) {
    case account::kLoginAccount:
      road = FindAccount(req, agent);
      if (road.rec) {
        CheckPasswordThenEnd(msg, agent, std::move(*road.rec), std::move(road.passwordCheck));
        return;
      }
      if (road.pastAddressLimit) {
        RefusePastAddressLimit(msg.head().sequence(), kLoginLog, agent, "too many failed password checks");
        return;
      }
      break;
    case account::kLoginToken: road = LoginByToken(req, agent); break;
    case account::kLoginWallet: road = LoginByWallet(req); break;
    case account::kLoginLine: road = LoginByLine(req); break;
    default:
      xlog::Warn("handleLogin platformType error", req.login_type(), msg_mgr::GetAgentDesc(agent.get(), true));
      road = Refuse(cfg::E_550);
  }
  EndLogin(msg, agent, std::move(road));
}

}  // namespace

void HandleLogin(const net_proto::CSMsg& msg, const AgentPtr& agent) {
  const uint32_t seq = msg.head().sequence();
  const auto& req = msg.body().mcs_login_req();
  if (auto r = CheckLoginCommonLogic(req, agent)) {
    Send(*r, seq, agent.get(), kLoginLog);
    return;
  }
  const bool pauses = req.login_type() == account::kLoginWallet || req.login_type() == account::kLoginLine;
  if (auto h = CurrentHooks(); pauses && h.continueAfter) {
    h.continueAfter(kSignInPause, seq, std::string(kLoginLog), agent,
                    [msg, agent] { FinishLogin(msg, agent); });
    return;
  }
  FinishLogin(msg, agent);
}

void HandleGetNonce(const net_proto::CSMsg& msg, const AgentPtr& agent) {
  const uint32_t seq = msg.head().sequence();
  const std::string& addr = msg.body().mcs_get_nonce_req().wallet_addr();
  if (!chain_util::IsValidAddress(addr)) {
    msg_mgr::SendErrorMsg(kNonceLog, seq, agent.get(), cfg::E_1007);
    return;
  }
  // Kept and renewed, or made, in one step: a text that a sign-in takes
  // meanwhile stays taken.
  auto text = storage_mgr::KeepOrMakeNonce(addr, line_util::CreateNonce(1), kNonceExpire);
  if (!text.ok()) {
    xlog::Error("HandleGetNonce", text.error);
    msg_mgr::SendErrorMsg(kNonceLog, seq, agent.get(), cfg::E_500);
    return;
  }
  net_proto::CSMsg rsp = msg_mgr::CreateMsg(0, seq);
  rsp.mutable_body()->mutable_msc_get_nonce_rsp()->set_nonce(text.value);
  msg_mgr::SendMsg(agent.get(), rsp);
}

namespace {

void SaveRegistration(account::Result<CollectionUser>& made, const std::string& name, uint32_t seq,
                      const AgentPtr& agent) {
  if (!made.ok()) {
    xlog::Error("createUserByAccountAndPasswordMd5 err", LoggedName(name), made.error);
    msg_mgr::SendErrorMsg(kRegistLog, seq, agent.get(), cfg::E_500);
    return;
  }
  made.value.RegistIp = agent->RealRemoteIp();
  const auto saved = account::SaveUserWholeWithVersion(made.value);
  if (saved.status == account::SaveStatus::kDuplicate) {
    // A concurrent registration of the same name stored first.
    xlog::Info("帐号被注册", LoggedName(name));
    msg_mgr::SendErrorMsg(kRegistLog, seq, agent.get(), cfg::E_1005);
    return;
  }
  if (!saved.ok()) {
    xlog::Error("createUserByAccountAndPasswordMd5 SaveUserWhole", LoggedName(name), saved.error);
    msg_mgr::SendErrorMsg(kRegistLog, seq, agent.get(), cfg::E_500);
    return;
  }
  xlog::Info("regist account", agent->RealRemoteAddr(), made.value.LoginServerUUID, LoggedName(name));
  account::CheckTotalUserCount();
  net_proto::CSMsg rsp = msg_mgr::CreateMsg(0, seq);
  rsp.mutable_body()->mutable_msc_regist_by_account_rsp()->set_login_server_uuid(
      made.value.LoginServerUUID);
  msg_mgr::SendMsg(agent.get(), rsp);
}

}  // namespace

void HandleRegister(const net_proto::CSMsg& msg, const AgentPtr& agent) {
  const uint32_t seq = msg.head().sequence();
  const auto& req = msg.body().mcs_regist_by_account_req();
  if (login_data::UserOf(*agent)) {
    xlog::Warn("handle auth already login");
    msg_mgr::SendErrorMsg(kRegistLog, seq, agent.get(), cfg::E_1003);
    return;
  }
  const std::string name = Trim(req.account());
  if (name.empty()) {
    msg_mgr::SendErrorMsg(kRegistLog, seq, agent.get(), cfg::E_550);
    return;
  }
  if (name.size() > kMaxAccountBytes) {
    msg_mgr::SendErrorMsg(kRegistLog, seq, agent.get(), cfg::E_556);
    return;
  }
  // Past the registrations of its address nothing is read or hashed.
  const std::string ip = agent->RealRemoteIp();
  const auto pastLimit = [&] {
    xlog::WarnLimitedF("handleRegist too many registrations {}", msg_mgr::GetAgentDesc(agent.get(), true));
    RefusePastAddressLimit(seq, kRegistLog, agent, "too many registrations");
  };
  if (!Registrations().Allowed(ip, AddressLimit::Clock::now())) {
    pastLimit();
    return;
  }
  auto found = account::GetLoginUserDataFromDBByAccount(name);
  if (!found.ok()) {
    xlog::Error("user regist error ", found.error);
    msg_mgr::SendErrorMsg(kRegistLog, seq, agent.get(), cfg::E_500);
    return;
  }
  if (found.value) {
    xlog::Info("帐号被注册", LoggedName(name));
    msg_mgr::SendErrorMsg(kRegistLog, seq, agent.get(), cfg::E_1005);
    return;
  }
  if (req.password_md5().empty()) {
    xlog::Warn("error in passwordMD5 ");
    msg_mgr::SendErrorMsg(kRegistLog, seq, agent.get(), cfg::E_1006);
    return;
  }
  // Counted once it goes on to make an account.
  if (!Registrations().TryAdd(ip, AddressLimit::Clock::now())) {
    pastLimit();
    return;
  }
  // The new account's password hash runs on the hashing workers.
  auto made = std::make_shared<account::Result<CollectionUser>>();
  auto work = [made, name, md5 = req.password_md5(), server = mgr_server::RecommendServerId(),
               iterations = server_config::LoginServer.PasswordHashIterations] {
    *made = account::CreateUserByAccountAndPasswordMd5(name, md5, server, iterations);
  };
  auto rest = [made, name, seq, agent] { SaveRegistration(*made, name, seq, agent); };
  if (auto h = CurrentHooks(); h.hashThen) {
    h.hashThen(seq, std::string(kRegistLog), agent, std::move(work), std::move(rest));
    return;
  }
  work();
  rest();
}

}  // namespace signin
