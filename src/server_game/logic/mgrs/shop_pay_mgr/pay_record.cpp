#include "server_game/logic/mgrs/shop_pay_mgr/pay_record.h"

#include <fmt/format.h>

#include "server_game/logic/mgrs/shop_pay_mgr/pay_service.h"
#include "server_kit/xlog.h"
#include "xkit_util/db_mgr/record_store.h"

namespace game::mgrs::shop_pay_mgr {
namespace {

using db_mgr::BsonKey;
using db_mgr::BsonWriter;

constexpr db_mgr::BsonKeys kPayKeys{
    BsonKey{"_id", &CollectionPay::ObjectID},
    BsonKey{"ServerGameID", &CollectionPay::ServerGameID},
    BsonKey{"GameUUID", &CollectionPay::GameUUID},
    BsonKey{"CreateAt", &CollectionPay::CreateAt},
    BsonKey{"UpdateAt", &CollectionPay::UpdateAt},
    BsonKey{"ShopPackageCfgId", &CollectionPay::ShopPackageCfgId},
    BsonKey{"ReqJSON", &CollectionPay::ReqJSON},
    BsonKey{"PaymentId", &CollectionPay::PaymentId},
    BsonKey{"Status", &CollectionPay::Status},
};

db_mgr::Collection Pay() { return db_mgr::CommonDB.GetCollectionPay(); }

bool IsZero(const bson_oid_t& oid) {
  static const bson_oid_t zero{};
  return bson_oid_equal(&oid, &zero);
}

db_mgr::BsonDoc SetStatus(int32_t status) {
  return db_mgr::MakeDoc(
      [&](BsonWriter& w) { w.Doc("$set", [&](BsonWriter& s) { s.Int32("Status", status); }); });
}

}  // namespace

bool IsFinished(int32_t status) {
  return status == E_PayStatus_Success || status == E_PayStatus_Cancel ||
         status == E_PayStatus_Finalized;
}

void ToBson(const CollectionPay& rec, db_mgr::BsonWriter& w) { kPayKeys.Write(rec, w); }
void FromBson(const db_mgr::BsonReader& r, CollectionPay& out) { kPayKeys.Read(r, out); }

std::string OidText(const bson_oid_t& oid) {
  char buf[25];
  bson_oid_to_string(&oid, buf);
  return buf;
}

std::string SaveToDBSync(CollectionPay& doc) {
  if (IsZero(doc.ObjectID)) bson_oid_init(&doc.ObjectID, nullptr);
  auto r = db_mgr::InsertRecord(Pay(), doc);
  if (!r.ok()) return r.error;
  if (!r.value) return "insert collection_pay error, duplicate key " + OidText(doc.ObjectID);
  return {};
}

std::string UpdatePaymentIdSync(const CollectionPay& doc) {
  auto filter = db_mgr::MakeDoc([&](BsonWriter& w) {
    w.ObjectId("_id", doc.ObjectID).Int32("Status", E_PayStatus_WaitPaymentId);
  });
  auto update = db_mgr::MakeDoc([&](BsonWriter& w) {
    w.Doc("$set", [&](BsonWriter& s) {
      s.Text("PaymentId", doc.PaymentId).Int32("Status", doc.Status);
    });
  });
  auto r = db_mgr::UpdateOne(Pay(), filter, update);
  if (!r.ok()) return r.error;
  if (r.value.matched == 0)
    return fmt::format("update collection_pay error, matchedCount == 0,  {}", OidText(doc.ObjectID));
  return {};
}

xkit::Result<std::optional<CollectionPay>> GetDocFromDBByPaymentIdSync(const std::string& paymentId) {
  auto r = db_mgr::FindOne<CollectionPay>(Pay(), db_mgr::KeyDoc("PaymentId", paymentId));
  if (!r.ok()) {
    xlog::ErrorF("GetDocFromDBSync, findOne error, {},  paymentId: {}", LogSafe(r.error),
                 LogSafe(paymentId));
  }
  return r;
}

xkit::Result<std::optional<int32_t>> FinalizeSync(const bson_oid_t& oid) {
  db_mgr::FindAndModifyOptions opts;
  opts.update = SetStatus(E_PayStatus_Finalized);
  opts.return_new = false;
  auto r = db_mgr::FindOneAndModifyRecord<CollectionPay>(Pay(), db_mgr::KeyDoc("_id", oid), opts);
  if (!r.ok()) return {std::nullopt, std::move(r.error)};
  if (!r.value) return {};
  return {r.value->Status, {}};
}

xkit::Result<bool> ConfirmSync(const bson_oid_t& oid) {
  auto filter = db_mgr::MakeDoc([&](BsonWriter& w) {
    w.ObjectId("_id", oid).Doc("Status", [](BsonWriter& s) {
      s.Array("$in", [](db_mgr::BsonArrayWriter& a) {
        a.Put(int32_t{E_PayStatus_WaitPaymentId}).Put(int32_t{E_PayStats_WaitPay});
      });
    });
  });
  auto r = db_mgr::UpdateOne(Pay(), filter, SetStatus(E_PayStatus_Success));
  if (!r.ok()) return {false, std::move(r.error)};
  return {r.value.modified == 1, {}};
}

}  // namespace game::mgrs::shop_pay_mgr
