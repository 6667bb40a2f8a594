#include "server_game/logic/mgrs/shop_pay_mgr/shop_pay_mgr.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "cfg/cfg_data.h"
#include "cfg/cfg_enum.h"
#include "cfg/error_code.h"
#include "ostrel/skeleton.h"
#include "server_common_data/reward_util.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/sender_table/sender_table.h"
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/log_limit.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

namespace game::mgrs {

void Plug_shop_pay_mgr(Plugs& plugs) {
  auto& m = shop_pay_mgr::Ins;
  plugs.AddMgr(Slot::ShopPayMgr, "shop_pay_mgr.ShopPayMgr", &m, &m);
  plugs.AddClientHandlers([&m](HandlerTable& t) {
    t.RegisterUser<net_proto::CSCreatePaymentReq>(
        [&m](User& u, const net_proto::CSCreatePaymentReq& r) { return m.OnCreatePayment(u, r); });
  });
  plugs.AddInnerHandlers([&m](cross_server_msg_sender::CrossServerMsgSender& s) {
    m.Reply = [&s](int32_t code, const inner_proto::InnerMsg& req) {
      auto rsp = s.CreateRspMsg(0, req.head().req_sequence());
      rsp->mutable_body()->mutable_rsp_payment_changed()->set_error_code(code);
      s.SendRsp(*rsp, req);
    };
    // Taken only from the senders of its row (login servers forward the notices).
    sender_table::Register(s, "ReqPaymentChanged",
                           [&m](const inner_proto::InnerMsg& req) { return m.OnPaymentChanged(req); });
  });
}

namespace shop_pay_mgr {
namespace {

std::shared_ptr<const cfg::DataStc> Tables() { return cfg::CsvData(); }

// Enabled rows only; a client's unknown id is not a table error.
cfg::EntryPtr<cfg::ShopPackageEntry> FindPackage(uint32_t id) {
  auto t = Tables();
  if (!t) return nullptr;
  const auto& map = t->ShopPackage.ShopPackageCfgMap;
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

struct_data::PayDataContainer& PayOf(UserData& rec) {
  if (!rec.Pay) rec.Pay.emplace();
  return *rec.Pay;
}

net_proto::UserPayData ToWire(UserData& rec) {
  net_proto::UserPayData w;
  for (const auto& [id, n] : PayOf(rec).ShopPackageIdToCount) (*w.mutable_shop_package_id_to_count())[id] = n;
  return w;
}

// How far back the check looks for confirmed payments not yet held.
constexpr int64_t kGrantCheckWindowMs = int64_t{30} * 24 * 3600 * 1000;
// A failed check is tried again after a minute; a successful one is
// repeated after ten. Each second grants at most a few of the records found,
// so a long list never holds the logic thread.
constexpr int64_t kCheckRetryMs = 60'000;
constexpr int64_t kCheckPeriodMs = 600'000;
constexpr size_t kCheckedPerSecond = 20;

// A record whose confirmation was written by a writer that also keeps the
// granted id in the player's record: its player must hold the id.
bool ConfirmedWithToken(const CollectionPay& doc, int32_t server) {
  return doc.ServerGameID == server && !doc.ConfirmedBy.empty() &&
         (doc.Status == E_PayStatus_Success || doc.Status == E_PayStatus_Finalized);
}

int32_t OwnServer() { return Ctx().server ? Ctx().server->ServerGameID : 0; }

bool Holds(UserData& rec, const std::string& paymentId) {
  const auto& ids = PayOf(rec).GrantedPaymentIds;
  return std::find(ids.begin(), ids.end(), paymentId) != ids.end();
}

std::string NewToken() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  return OidText(oid);
}

}  // namespace

// What the worker of a status notice found, read by its callbacks.
struct NoticeWork {
  inner_proto::InnerMsg req;
  std::string paymentId;
  std::string status;
  int32_t server = 0;  // this game server's id
  int32_t code = kRspHandled;
  CollectionPay doc;
  bool confirmed = false;  // the service confirmed it: check, then transition
  bool granted = false;    // this notice made the transition
  // The record's confirmation is written: its player must hold the id.
  bool checkHeld = false;
  std::string token = NewToken();  // marks this notice's transition in the record
  cfg::EntryPtr<cfg::ShopPackageEntry> package;  // the row checked, then granted
};

namespace {

// The worker part before the grant check; fills n->code, n->confirmed or
// n->checkHeld.
void LookUpAndQuery(const PayServiceConfig& conf, NoticeWork& n) {
  const std::string pid = LogSafe(n.paymentId);
  const std::string st = LogSafe(n.status);
  auto found = GetDocFromDBByPaymentIdSync(n.paymentId);
  if (!found.ok()) {
    xlog::ErrorF("ReqPaymentChanged PaymentId: {}, Status: {}, record lookup failed, not handled",
                 pid, st);
    n.code = kRspFailed;
    return;
  }
  if (!found.value) {
    // The login server forwards callbacks anyone can make: what they say
    // about a payment is a warning, never an operator alert, and a repeated
    // one costs the log a line a minute.
    xlog::WarnLimitedF("ReqPaymentChanged PaymentId: {}, Status: {}, not found", pid, st);
    n.code = kRspNotFound;
    return;
  }
  n.doc = std::move(*found.value);
  if (n.status == "FINALIZED") {
    // The route is open to anyone who knows a payment id: only the service's
    // own answer may close a record.
    auto queried = GetPaymentStatusInLineServer(conf, n.paymentId);
    if (!queried) {
      xlog::ErrorF("ReqPaymentChanged PaymentId: {}, Status: {}, status query failed, not finalized  GameUUID: {}",
                   pid, st, n.doc.GameUUID);
      n.code = kRspFailed;
      return;
    }
    if (queried->Status != "FINALIZED") {
      xlog::WarnLimitedF("ReqPaymentChanged PaymentId: {}, Status: {} is not FINALIZED  GameUUID: {}  cheat?", pid,
                         LogSafe(queried->Status), n.doc.GameUUID);
      n.code = kRspHandled;
      return;
    }
    auto before = FinalizeSync(n.doc.ObjectID);
    if (!before.ok()) {
      xlog::ErrorF("ReqPaymentChanged PaymentId: {}, Status: {}, status write failed: {}", pid, st,
                   LogSafe(before.error));
      n.code = kRspFailed;
      return;
    }
    if (before.value && !IsFinished(*before.value)) {
      // Unless a confirmation already under way lands (its line says so).
      xlog::WarnF("ReqPaymentChanged PaymentId: {}, GameUUID: {}, finalized before confirmed, not granted",
                  pid, n.doc.GameUUID);
    }
    n.code = kRspHandled;
    n.checkHeld = ConfirmedWithToken(n.doc, n.server);
    return;
  }
  if (ConfirmedWithToken(n.doc, n.server)) {
    // Finished here, but its grant may have been lost: the logic thread
    // looks whether the player holds it.
    n.code = kRspFinished;
    n.checkHeld = true;
    return;
  }
  if (IsFinished(n.doc.Status)) {
    xlog::WarnLimitedF("ReqPaymentChanged PaymentId: {}, Status: {}, already finished", pid, st);
    n.code = kRspFinished;
    return;
  }
  if (n.status != "CONFIRMED") {
    n.code = kRspHandled;
    return;
  }
  auto queried = GetPaymentStatusInLineServer(conf, n.paymentId);
  if (!queried) {
    xlog::ErrorF("ReqPaymentChanged PaymentId: {}, Status: {}, status query failed, not granted  GameUUID: {}",
                 pid, st, n.doc.GameUUID);
    n.code = kRspFailed;
    return;
  }
  if (queried->Status != "CONFIRMED") {
    xlog::WarnLimitedF("ReqPaymentChanged PaymentId: {}, Status: {} is not CONFIRMED  GameUUID: {}  cheat?",
                       pid, LogSafe(queried->Status), n.doc.GameUUID);
    n.code = kRspHandled;
    return;
  }
  n.confirmed = true;
}

// The transition 1|2 -> 10 (or of a record finalized while this
// confirmation was under way); only its winner grants.
void Transition(NoticeWork& n) {
  auto r = ConfirmSync(n.doc.ObjectID, n.token);
  if (!r.ok()) {
    xlog::ErrorF("ReqPaymentChanged PaymentId: {}, GameUUID: {}, status write failed, not granted: {}",
                 LogSafe(n.paymentId), n.doc.GameUUID, LogSafe(r.error));
    n.code = kRspFailed;
    return;
  }
  if (r.value == Confirmed::kNone) {
    xlog::WarnLimitedF("ReqPaymentChanged PaymentId: {}, Status: {}, already finished", LogSafe(n.paymentId),
                       LogSafe(n.status));
    n.code = kRspFinished;
    return;
  }
  if (r.value == Confirmed::kFinalized) {
    xlog::WarnF("ReqPaymentChanged PaymentId: {}, GameUUID: {}, confirmed while being finalized, granted",
                LogSafe(n.paymentId), n.doc.GameUUID);
  }
  n.granted = true;
  n.code = kRspHandled;
}

}  // namespace

struct ShopPayMgr::Notice : NoticeWork {};

void ShopPayMgr::RunGo(Job job, Job cb) {
  if (Go) {
    Go(std::move(job), std::move(cb));
  } else if (bridge::Skeleton != nullptr) {
    bridge::Skeleton->Go(std::move(job), std::move(cb));
  } else {
    xlog::Error("ShopPayMgr background work without a logic module");
  }
}

PayServiceConfig ShopPayMgr::ServiceConfig() const {
  if (Config) return Config();
  PayServiceConfig c;
  const auto* s = Ctx().server;
  if (s == nullptr) return c;
  c.ServiceUrl = s->PaymentServiceUrl;
  c.ImageUrl = s->PayItemImageUrl;
  c.ClientId = s->LineClientID;
  c.ClientSecret = s->LineClientSecret;
  if (!s->LoginServerPublicHttpUrl.empty()) {
    c.CallbackUrl = fmt::format("{}/line/payment/statusChanged/{}/{}", s->LoginServerPublicHttpUrl,
                                s->ServerLoginId, s->ServerGameID);
  }
  return c;
}

int64_t ShopPayMgr::NowSteadyMs() const {
  if (SteadyMs) return SteadyMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- hooks

void ShopPayMgr::AfterInit() { GrantConfirmedNotHeld(); }

void ShopPayMgr::UpdatePerSecond() {
  if (checked_ < toCheck_.size()) {
    CheckSome();
    return;
  }
  if (!searching_ && NowSteadyMs() >= nextCheckMs_) GrantConfirmedNotHeld();
}

void ShopPayMgr::InitUser(UserData& rec) { rec.Pay = struct_data::PayDataContainer{}; }

void ShopPayMgr::UpgradeUserData(UserData& rec) { PayOf(rec); }

void ShopPayMgr::SendInitPak(User& user) {
  UserData& rec = *user.MyUserData;
  auto msg = CreateMsg(0, 0);
  *msg->mutable_body()->mutable_msc_init_shop_pay_info()->mutable_user_pay_data() = ToWire(rec);
  SendMsg(user.Agent, *msg);
  // The item store's init message, earlier in the order, has delivered them.
  if (rec.RewardNotice) rec.RewardNotice->RewardNoticeList.clear();
}

void ShopPayMgr::TrySyncToClient(UserData& rec) {
  auto user = struct_data::GetUserOnline(rec.GameUUID);
  if (!user) {
    xlog::Debug("skip TrySyncToClient, user offline", rec.GameUUID);
    return;
  }
  auto msg = CreateMsg(0, 0);
  *msg->mutable_body()->mutable_msc_sync_shop_pay_info()->mutable_user_pay_data() = ToWire(rec);
  SendMsg(user->Agent, *msg);
}

CollectionPay ShopPayMgr::PaymentReqToDataInDB(UserData& rec, const cfg::ShopPackageEntry& package,
                                               std::string reqJson) {
  CollectionPay doc;
  bson_oid_init(&doc.ObjectID, nullptr);
  doc.ServerGameID = Ctx().server ? Ctx().server->ServerGameID : 0;
  doc.GameUUID = rec.GameUUID;
  doc.CreateAt = time_util::GetRealMilliSecond();
  doc.UpdateAt = doc.CreateAt;
  doc.ShopPackageCfgId = package.ID;
  doc.ReqJSON = std::move(reqJson);
  doc.Status = E_PayStatus_WaitPaymentId;
  return doc;
}

// ---- creation

bool ShopPayMgr::OnCreatePayment(User& user, const net_proto::CSCreatePaymentReq& req) {
  UserData& rec = *user.MyUserData;
  const uint32_t packageId = req.shop_package_id();
  const int32_t currency = req.currency_code();
  const uint32_t seq = user.CurrentOptSequence;  // this request's, whatever comes later
  auto package = FindPackage(packageId);
  if (!package) {
    xlog::WarnF("CSCreatePaymentReq, shopPackageCfg not found, shopPackageId: {}", packageId);
    SendErrorMsg(seq, user.Agent, cfg::E_550);
    return false;
  }
  // An unpriced currency would be sent at the placeholder price: refused
  // before anything is stored or sent.
  if (!IsKnownCurrency(currency)) {
    xlog::WarnF("CSCreatePaymentReq, unknown currency, currencyCode: {}, userUuid: {}", currency,
                rec.GameUUID);
    SendErrorMsg(seq, user.Agent, cfg::E_550);
    return false;
  }
  const auto& counts = PayOf(rec).ShopPackageIdToCount;
  if (auto it = counts.find(packageId);
      package->BuyLimit != 0 && it != counts.end() && it->second >= package->BuyLimit) {
    xlog::WarnF("CSCreatePaymentReq, buy limit, shopPackageId: {}", packageId);
    SendErrorMsg(seq, user.Agent, cfg::E_1500);
    return false;
  }
  if (rec.WalletAddress.empty()) {
    xlog::WarnF("CSCreatePaymentReq, userData.WalletAddress is empty, userUuid: {}", rec.GameUUID);
    SendErrorMsg(seq, user.Agent, cfg::E_1008);
    return false;
  }
  const PayServiceConfig conf = ServiceConfig();
  auto reqJson = CreatePaymentRequest(conf, rec.WalletAddress, *package, currency);
  if (!reqJson) {
    SendErrorMsg(seq, user.Agent, cfg::E_500);
    return false;
  }

  struct Work {
    CollectionPay doc;
    std::string err;
  };
  auto w = std::make_shared<Work>();
  w->doc = PaymentReqToDataInDB(rec, *package, *reqJson);
  const uint64_t uuid = rec.GameUUID;
  RunGo(
      [w, conf, uuid] {
        if (auto err = SaveToDBSync(w->doc); !err.empty()) {
          xlog::ErrorF("CSCreatePaymentReq, SaveToDBSync error, userUuid: {}, err: {}", uuid, LogSafe(err));
          w->err = std::move(err);
          return;
        }
        auto rsp = SendPaymentRequest(conf, w->doc.ReqJSON);
        if (!rsp.ok()) {
          w->err = std::move(rsp.error);
          return;
        }
        if (rsp.value.Code != 0) {
          w->err = fmt::format("payment error code: {}, detail:{} cause:{}", rsp.value.Code,
                               rsp.value.Detail, rsp.value.Cause);
        } else if (rsp.value.Id.empty()) {
          w->err = "paymentID is empty";
        }
        if (!w->err.empty()) {
          xlog::ErrorF("CSCreatePaymentReq, SendPaymentRequest error, userUuid: {}, err: {}", uuid,
                       LogSafe(w->err));
          return;
        }
        w->doc.PaymentId = rsp.value.Id;
        w->doc.Status = E_PayStats_WaitPay;
        if (auto err = UpdatePaymentIdSync(w->doc); !err.empty()) {
          xlog::ErrorF("CSCreatePaymentReq, UpdateToDBSync error, userUuid: {}, err: {}", uuid, LogSafe(err));
          w->err = std::move(err);
        }
      },
      [this, w, uuid, seq] {
        auto online = struct_data::GetUserOnline(uuid);
        if (!w->err.empty()) {
          if (online) SendErrorMsg(seq, online->Agent, cfg::E_500);
          return;
        }
        auto got = struct_data::GetUserDataByUuid(uuid);
        if (!got.ok()) {
          xlog::ErrorF("CSCreatePaymentReq, GetUserDataByUuid error, userUuid: {}, err: {}", uuid, got.error);
          return;
        }
        PayOf(*got.value).AddItem(w->doc.ObjectID);
        got.value->SetModifiedStatus(true);
        if (online) {
          auto msg = CreateMsg(0, seq);
          msg->mutable_body()->mutable_msc_create_payment_rsp()->set_payment_id(w->doc.PaymentId);
          SendMsg(online->Agent, *msg);
        }
      });
  return false;
}

// ---- status notices

bool ShopPayMgr::OnPaymentChanged(const inner_proto::InnerMsg& req) {
  auto n = std::make_shared<Notice>();
  n->req = req;
  n->paymentId = req.body().req_payment_changed().payment_id();
  n->status = req.body().req_payment_changed().payment_status();
  n->server = OwnServer();
  xlog::InfoF("ReqPaymentChanged PaymentId: {}, Status: {}", LogSafe(n->paymentId), LogSafe(n->status));
  // A record still waiting for its id has an empty one; no notice may match it.
  if (n->paymentId.empty()) {
    // Anyone may call the login server's route: a warning, not an alert.
    xlog::WarnLimitedF("ReqPaymentChanged without a payment id, refused, Status: {}", LogSafe(n->status));
    n->code = kRspFailed;
    Finish(n);
    return true;
  }
  if (auto it = atWork_.find(n->paymentId); it != atWork_.end()) {
    // A notice of another status is not answered by this one's outcome: it
    // fails, and the service sends it again.
    const bool sameStatus = !it->second.empty() && it->second.front()->status == n->status;
    if (!sameStatus) {
      xlog::WarnLimitedF("ReqPaymentChanged PaymentId: {}, Status: {}, another notice of it at work, not handled",
                         LogSafe(n->paymentId), LogSafe(n->status));
      n->code = kRspFailed;
      if (Reply) Reply(n->code, n->req);
      return true;
    }
    it->second.push_back(std::move(n));
    return true;
  }
  // The first entry is the notice at work.
  atWork_[n->paymentId].push_back(n);
  const PayServiceConfig conf = ServiceConfig();
  RunGo([n, conf] { LookUpAndQuery(conf, *n); }, [this, n] { AfterLookUp(n); });
  return true;
}

void ShopPayMgr::AfterLookUp(const NoticePtr& n) {
  if (n->checkHeld) {
    bool granted = false;
    if (!GrantIfNotHeld(n->doc, granted)) {
      n->code = kRspFailed;
    } else if (granted) {
      n->code = kRspHandled;
    } else if (n->code == kRspFinished) {
      xlog::WarnLimitedF("ReqPaymentChanged PaymentId: {}, Status: {}, already finished", LogSafe(n->paymentId),
                         LogSafe(n->status));
    }
    Finish(n);
    return;
  }
  if (!n->confirmed) {
    Finish(n);
    return;
  }
  // The player and the package are checked before the record moves,
  // so a record in status 10 always means a granted package.
  auto got = struct_data::GetUserDataByUuid(n->doc.GameUUID);
  if (!got.ok()) {
    // A payment id of another game server sent here: the caller's doing.
    xlog::WarnLimitedF("ShopPayMgr SendReward, userData not found: {}, paymentId: {}", n->doc.GameUUID,
                       LogSafe(n->paymentId));
    n->code = kRspFailed;
    Finish(n);
    return;
  }
  n->package = FindPackage(n->doc.ShopPackageCfgId);
  if (!n->package) {
    xlog::ErrorF("ShopPayMgr SendReward, shopPackageCfg not found: {}, paymentId: {}", n->doc.ShopPackageCfgId,
                 LogSafe(n->paymentId));
    n->code = kRspFailed;
    Finish(n);
    return;
  }
  RunGo([n] { Transition(*n); },
        [this, n] {
          Finish(n);
          if (n->granted) Grant(n->doc.GameUUID, n->paymentId, *n->package);
        });
}

void ShopPayMgr::Finish(const NoticePtr& n) {
  std::vector<NoticePtr> waited;
  if (auto it = atWork_.find(n->paymentId); it != atWork_.end() && !it->second.empty() && it->second.front() == n) {
    waited = std::move(it->second);
    atWork_.erase(it);
  }
  if (Reply) Reply(n->code, n->req);
  for (const auto& w : waited) {
    if (w != n && Reply) Reply(n->code, w->req);
  }
}

// ---- grant

void ShopPayMgr::GrantConfirmedNotHeld() {
  if (searching_) return;
  searching_ = true;
  toCheck_.clear();
  checked_ = 0;
  grantedInCheck_ = 0;
  auto found = std::make_shared<xkit::Result<std::vector<CollectionPay>>>();
  const int32_t server = OwnServer();
  const int64_t since = time_util::GetRealMilliSecond() - kGrantCheckWindowMs;
  RunGo([found, server, since] { *found = FindConfirmedSinceSync(server, since); },
        [this, found] {
          searching_ = false;
          if (!found->ok()) {
            nextCheckMs_ = NowSteadyMs() + kCheckRetryMs;
            xlog::ErrorF("ShopPayMgr check of confirmed payments failed, grants not checked: {}, tried again in {} s",
                         LogSafe(found->error), kCheckRetryMs / 1000);
            return;
          }
          nextCheckMs_ = NowSteadyMs() + kCheckPeriodMs;
          toCheck_ = std::move(found->value);
          CheckSome();
        });
}

void ShopPayMgr::CheckSome() {
  // A record that cannot be settled now (logged) is looked at again in the
  // next check.
  const size_t end = std::min(toCheck_.size(), checked_ + kCheckedPerSecond);
  for (; checked_ < end; ++checked_) {
    bool granted = false;
    (void)GrantIfNotHeld(toCheck_[checked_], granted);
    if (granted) ++grantedInCheck_;
  }
  if (checked_ < toCheck_.size()) return;
  xlog::InfoF("ShopPayMgr checked {} confirmed payments, {} granted now", toCheck_.size(), grantedInCheck_);
  toCheck_.clear();
  checked_ = 0;
}

bool ShopPayMgr::GrantIfNotHeld(const CollectionPay& doc, bool& granted) {
  granted = false;
  if (!ConfirmedWithToken(doc, OwnServer())) return true;
  auto got = struct_data::GetUserDataByUuid(doc.GameUUID);
  if (!got.ok()) {
    if (struct_data::IsNotFound(got.error)) {
      // No such player here: nothing to grant, nor to try again.
      xlog::WarnLimitedF("ShopPayMgr SendReward, userData not found: {}, paymentId: {}", doc.GameUUID,
                         LogSafe(doc.PaymentId));
      return true;
    }
    xlog::ErrorF("ShopPayMgr SendReward, userData not read: {}, paymentId: {}: {}", doc.GameUUID,
                 LogSafe(doc.PaymentId), got.error);
    return false;
  }
  if (Holds(*got.value, doc.PaymentId)) return true;
  auto package = FindPackage(doc.ShopPackageCfgId);
  if (!package) {
    xlog::ErrorF("ShopPayMgr SendReward, shopPackageCfg not found: {}, paymentId: {}", doc.ShopPackageCfgId,
                 LogSafe(doc.PaymentId));
    return false;
  }
  xlog::WarnF("ShopPayMgr PaymentId: {}, GameUUID: {}, confirmed but its grant was not saved, granted now",
              LogSafe(doc.PaymentId), doc.GameUUID);
  Grant(doc.GameUUID, doc.PaymentId, *package);
  granted = true;
  return true;
}

void ShopPayMgr::SendPayReward(uint64_t gameUUID, const std::string& paymentId, uint32_t shopPackageId) {
  auto package = FindPackage(shopPackageId);
  if (!package) {
    xlog::ErrorF("ShopPayMgr SendReward, shopPackageCfg not found: {}, paymentId: {}", shopPackageId,
                 LogSafe(paymentId));
    return;
  }
  Grant(gameUUID, paymentId, *package);
}

void ShopPayMgr::Grant(uint64_t gameUUID, const std::string& paymentId, const cfg::ShopPackageEntry& package) {
  const uint32_t shopPackageId = package.ID;
  auto got = struct_data::GetUserDataByUuid(gameUUID);
  if (!got.ok()) {
    xlog::ErrorF("ShopPayMgr SendReward, userData not found: {}, paymentId: {}", gameUUID, LogSafe(paymentId));
    return;
  }
  UserData& rec = *got.value;
  // A confirmation and the start's check may both reach a payment.
  if (Holds(rec, paymentId)) {
    xlog::InfoF("ShopPayMgr SendReward, already granted, GameUUID: {}, paymentId: {}", gameUUID,
                LogSafe(paymentId));
    return;
  }
  const int64_t now = Ctx().nowMs();
  net_proto::Reward reward;
  for (const auto& part : package.Items) {
    if (!part) continue;
    const size_t n = std::min({part->RewardItemTypeList.size(), part->RewardItemIdList.size(),
                               part->RewardItemCountList.size()});
    for (size_t i = 0; i < n; ++i) {
      const int32_t type = part->RewardItemTypeList[i];
      const uint32_t id = part->RewardItemIdList[i];
      const int64_t count = part->RewardItemCountList[i];
      const uint64_t uuid = user_item_mgr::Ins.AddAnyByType(rec, std::nullopt, cfg::FromType_Shop_Pay, type,
                                                            id, count, now, true);
      reward_util::AddAnyToRewardWithCheckRepeat(reward, type, id, count, uuid);
    }
  }
  xlog::InfoF("ShopPayMgr SendReward success,GameUUID: {}, paymentId: {} shopPackageId: {}", gameUUID,
              LogSafe(paymentId), shopPackageId);

  common_struct_data::RewardNoticeData notice;
  notice.Type = common_struct_data::RewardNoticeTypeShop;
  notice.Title.Type = common_struct_data::MLString::kTypeString;
  notice.Title.Value = "Reward";
  for (const auto& p : reward.list()) {
    notice.Reward.List.push_back({static_cast<int32_t>(p.type()), p.configid(), p.uuid(), p.count()});
  }
  notice.CreateTime = now;
  user_item_mgr::Ins.TryAddAndSyncRewardNotice(rec, std::move(notice));

  trigger_support::TriggerOnPaySuccess(rec, paymentId, shopPackageId);
  ++PayOf(rec).ShopPackageIdToCount[shopPackageId];
  PayOf(rec).GrantedPaymentIds.push_back(paymentId);
  rec.SetModifiedStatus(true);
  struct_data::ForceSaveCacheData(gameUUID);
  TrySyncToClient(rec);
}

}  // namespace shop_pay_mgr
}  // namespace game::mgrs
