// The payment record: one document per payment attempt in "common_pay".
// Every write after the insert is a field update filtered on the status it
// moves from, so two writers never undo each other. The calls block and run
// only on worker threads.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xkit_util/db_mgr/bson_doc.h"
#include "xkit_util/xkit/result.h"

namespace game::mgrs::shop_pay_mgr {

enum E_PayStatus : int32_t {
  E_PayStatus_WaitPaymentId = 1,
  E_PayStats_WaitPay = 2,
  E_PayStatus_Success = 10,
  E_PayStatus_Cancel = 20,
  E_PayStatus_Finalized = 30,
};

// Success, cancel and finalized: nothing may move the record any more.
bool IsFinished(int32_t status);

struct CollectionPay {
  bson_oid_t ObjectID{};
  int32_t ServerGameID = 0;
  uint64_t GameUUID = 0;
  int64_t CreateAt = 0;  // real clock ms
  int64_t UpdateAt = 0;  // equal to CreateAt; status changes leave it
  uint32_t ShopPackageCfgId = 0;
  std::string ReqJSON;
  std::string PaymentId;
  int32_t Status = 0;  // E_PayStatus
  // Set with Status 30 when the record was still open (1 or 2): a payment
  // whose confirmation was under way may still be granted from it, which
  // clears it. Still set: finalized without any grant.
  bool FinalizedUnconfirmed = false;
  // The token of the confirmation that made the grant; lets a writer whose
  // answer was lost tell its own change from another's.
  std::string ConfirmedBy;
};
void ToBson(const CollectionPay& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, CollectionPay& out);

std::string OidText(const bson_oid_t& oid);

// Inserts the record (a new object id is made when it has none).
std::string SaveToDBSync(CollectionPay& doc);
// Status 1 -> 2 with the payment id; an error when the record is not in status 1.
std::string UpdatePaymentIdSync(const CollectionPay& doc);
// The record of a payment id; none when no record holds it (a failed
// query is an error, logged with the payment id).
xkit::Result<std::optional<CollectionPay>> GetDocFromDBByPaymentIdSync(const std::string& paymentId);
// Any status -> 30 (an open one also marked FinalizedUnconfirmed); the
// status the record had before (none: the record is gone).
xkit::Result<std::optional<int32_t>> FinalizeSync(const bson_oid_t& oid);
// Status 1 or 2 -> 10, or a FinalizedUnconfirmed mark cleared, with the
// writer's token; only the one writer that made the change gets other than
// kNone. A write whose answer is lost is settled by reading the record again.
enum class Confirmed { kNone, kOpen, kFinalized };
xkit::Result<Confirmed> ConfirmSync(const bson_oid_t& oid, const std::string& token);
// Records of this game server created since sinceMs whose confirmation
// was written (status 10, or 30 after it), to check against the players'
// granted ids.
xkit::Result<std::vector<CollectionPay>> FindConfirmedSinceSync(int32_t serverGameId, int64_t sinceMs);
// The record of an object id; none when it is gone.
xkit::Result<std::optional<CollectionPay>> GetDocFromDBByIdSync(const bson_oid_t& oid);

}  // namespace game::mgrs::shop_pay_mgr
