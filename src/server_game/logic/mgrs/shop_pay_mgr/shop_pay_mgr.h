// ShopPayMgr: shop packages bought through the outside payment service.
// The handler writes the payment record and creates the payment in
// background work; the status notice grants a confirmed package once, by
// an atomic status transition of its record. Player state is touched only
// on the logic thread (handlers and completion callbacks), as is the
// manager's own: the notices at work by payment id and the progress of the
// check of confirmed payments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cfg/error_code.h"
#include "cs_proto.pb.h"
#include "inner_proto.pb.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr.h"
#include "server_game/logic/mgrs/shop_pay_mgr/pay_record.h"
#include "server_game/logic/mgrs/shop_pay_mgr/pay_service.h"
#include "server_game/msg_mgr/user.h"

namespace cfg {
struct ShopPackageEntry;
}

namespace game::mgrs::shop_pay_mgr {

// RspPaymentChanged codes: handled, no record, already finished; a lookup,
// query or status write that failed answers kRspFailed (nothing granted).
inline constexpr int32_t kRspHandled = 0;
inline constexpr int32_t kRspNotFound = 1;
inline constexpr int32_t kRspFinished = 2;
inline constexpr int32_t kRspFailed = cfg::E_500;

class ShopPayMgr : public IMgr, public IUserMgr {
 public:
  using Job = std::function<void()>;
  // Background work: job on a worker thread, then cb on the logic thread.
  // Unset: the logic module's (whose close drains every callback before the
  // final save, so a grant whose status is written is never lost).
  std::function<void(Job job, Job cb)> Go;
  // Answers a status notice; bound to the bus when the handler is registered.
  std::function<void(int32_t code, const inner_proto::InnerMsg& req)> Reply;
  // Settings of the payment service; unset: taken from the game server's.
  std::function<PayServiceConfig()> Config;
  // Steady clock in ms that paces the check of confirmed payments; unset:
  // std::chrono::steady_clock.
  std::function<int64_t()> SteadyMs;

  void AfterInit() override;
  void UpdatePerSecond() override;
  void InitUser(UserData& rec) override;
  void UpgradeUserData(UserData& rec) override;
  void SendInitPak(User& user) override;

  CollectionPay PaymentReqToDataInDB(UserData& rec, const cfg::ShopPackageEntry& package,
                                     std::string reqJson);
  void SendPayReward(uint64_t gameUUID, const std::string& paymentId, uint32_t shopPackageId);
  void TrySyncToClient(UserData& rec);

  // Grants the confirmed payments of recent records whose players do not
  // hold their ids: a stop, or a lost write answer, between the status write
  // and the grant. Background work finds them; the grants are made a few a
  // second on the logic thread. Runs at start, again a minute after a
  // failure, and periodically after a success (UpdatePerSecond).
  void GrantConfirmedNotHeld();

  // Client request.
  bool OnCreatePayment(User& user, const net_proto::CSCreatePaymentReq& req);
  // Bus request from a login server.
  bool OnPaymentChanged(const inner_proto::InnerMsg& req);

 private:
  struct Notice;
  using NoticePtr = std::shared_ptr<Notice>;

  // The grant of a package row already looked up (the one a notice checked,
  // whatever a table reload has done since).
  void Grant(uint64_t gameUUID, const std::string& paymentId, const cfg::ShopPackageEntry& package);
  // A confirmed record of this server whose player may lack its id: grants
  // it when so. False when it could not be settled (to be tried again).
  bool GrantIfNotHeld(const CollectionPay& doc, bool& granted);
  // The notice's lookup and query are done: checks, transition, grant.
  void AfterLookUp(const NoticePtr& n);
  // Answers the notice and those that waited on it.
  void Finish(const NoticePtr& n);
  void CheckSome();
  void RunGo(Job job, Job cb);
  PayServiceConfig ServiceConfig() const;
  int64_t NowSteadyMs() const;

  // Payment ids with a notice at work, and the notices of the same status
  // that came meanwhile: they take its outcome, so one id costs one status
  // query and one worker at a time, however many notices name it.
  std::unordered_map<std::string, std::vector<NoticePtr>> atWork_;
  // The check of confirmed payments: the records found and how far the
  // grants have got, whether a search runs, and when the next one starts.
  std::vector<CollectionPay> toCheck_;
  size_t checked_ = 0;
  int grantedInCheck_ = 0;
  bool searching_ = false;
  int64_t nextCheckMs_ = 0;
};

inline ShopPayMgr Ins;

}  // namespace game::mgrs::shop_pay_mgr
