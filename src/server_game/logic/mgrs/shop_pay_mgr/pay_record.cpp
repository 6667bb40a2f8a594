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
    BsonKey{"FinalizedUnconfirmed", &CollectionPay::FinalizedUnconfirmed},
    BsonKey{"ConfirmedBy", &CollectionPay::ConfirmedBy},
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

// The record while it is still open: status 1 or 2.
db_mgr::BsonDoc OpenFilter(const bson_oid_t& oid) {
  return db_mgr::MakeDoc([&](BsonWriter& w) {
    w.ObjectId("_id", oid).Doc("Status", [](BsonWriter& s) {
      s.Array("$in", [](db_mgr::BsonArrayWriter& a) {
        a.Put(int32_t{E_PayStatus_WaitPaymentId}).Put(int32_t{E_PayStats_WaitPay});
      });
    });
  });
}

bool CanConfirm(const CollectionPay& doc) {
  return doc.Status == E_PayStatus_WaitPaymentId || doc.Status == E_PayStats_WaitPay ||
         (doc.Status == E_PayStatus_Finalized && doc.FinalizedUnconfirmed);
}

// Tries of a confirmation whose outcome stays unknown (the answer lost, or
// the read after it failed) before it is given up as failed.
constexpr int kConfirmTries = 3;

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
  // Read leniently: a payment record is never written back whole (its
  // changes are "$set"s of single keys), so a misread value is not stored.
  auto r = db_mgr::FindOne<CollectionPay>(Pay(), db_mgr::KeyDoc("PaymentId", paymentId));
  if (!r.ok()) {
    xlog::ErrorF("GetDocFromDBSync, findOne error, {},  paymentId: {}", LogSafe(r.error),
                 LogSafe(paymentId));
  }
  return r;
}

xkit::Result<std::optional<int32_t>> FinalizeSync(const bson_oid_t& oid) {
  db_mgr::FindAndModifyOptions opts;
  opts.update = db_mgr::MakeDoc([](BsonWriter& w) {
    w.Doc("$set", [](BsonWriter& s) {
      s.Int32("Status", E_PayStatus_Finalized).Bool("FinalizedUnconfirmed", true);
    });
  });
  opts.return_new = false;
  // Read leniently, as above: only the status is taken from the answer.
  auto r = db_mgr::FindOneAndModifyRecord<CollectionPay>(Pay(), OpenFilter(oid), opts);
  if (!r.ok()) return {std::nullopt, std::move(r.error)};
  if (r.value) return {r.value->Status, {}};
  // Not open (any more): granted or closed already, nothing to mark.
  opts.update = SetStatus(E_PayStatus_Finalized);
  r = db_mgr::FindOneAndModifyRecord<CollectionPay>(Pay(), db_mgr::KeyDoc("_id", oid), opts);
  if (!r.ok()) return {std::nullopt, std::move(r.error)};
  if (!r.value) return {};
  return {r.value->Status, {}};
}

xkit::Result<Confirmed> ConfirmSync(const bson_oid_t& oid, const std::string& token) {
  auto confirm = db_mgr::MakeDoc([&](BsonWriter& w) {
    w.Doc("$set", [&](BsonWriter& s) {
      s.Int32("Status", E_PayStatus_Success).Text("ConfirmedBy", token);
    });
  });
  auto finalizedOpen = db_mgr::MakeDoc([&](BsonWriter& w) {
    w.ObjectId("_id", oid).Int32("Status", E_PayStatus_Finalized).Bool("FinalizedUnconfirmed", true);
  });
  auto grantFinalized = db_mgr::MakeDoc([&](BsonWriter& w) {
    w.Doc("$set", [&](BsonWriter& s) {
      s.Bool("FinalizedUnconfirmed", false).Text("ConfirmedBy", token);
    });
  });
  std::string err;
  for (int i = 0; i <= kConfirmTries; ++i) {
    if (i > 0) {
      // The last write may have been applied with its answer lost (or hidden
      // by a driver's retry that then matched nothing): the record says
      // whose change it holds.
      auto now = GetDocFromDBByIdSync(oid);
      if (!now.ok()) {
        err = std::move(now.error);
        continue;
      }
      if (!now.value) return {Confirmed::kNone, {}};
      if (now.value->ConfirmedBy == token) {
        return {now.value->Status == E_PayStatus_Success ? Confirmed::kOpen : Confirmed::kFinalized, {}};
      }
      if (!CanConfirm(*now.value)) return {Confirmed::kNone, {}};
    }
    if (i == kConfirmTries) break;
    auto open = db_mgr::UpdateOne(Pay(), OpenFilter(oid), confirm);
    if (!open.ok()) {
      err = std::move(open.error);
      continue;
    }
    if (open.value.modified == 1) return {Confirmed::kOpen, {}};
    auto late = db_mgr::UpdateOne(Pay(), finalizedOpen, grantFinalized);
    if (!late.ok()) {
      err = std::move(late.error);
      continue;
    }
    if (late.value.modified == 1) return {Confirmed::kFinalized, {}};
  }
  return {Confirmed::kNone, err.empty() ? "the record stays open after every try" : std::move(err)};
}

xkit::Result<std::optional<CollectionPay>> GetDocFromDBByIdSync(const bson_oid_t& oid) {
  return db_mgr::FindOne<CollectionPay>(Pay(), db_mgr::KeyDoc("_id", oid));
}

xkit::Result<std::vector<CollectionPay>> FindConfirmedSinceSync(int32_t serverGameId, int64_t sinceMs) {
  // A token marks a confirmation by a writer that also keeps the granted ids
  // in the player's record; older grants have none and are not looked at.
  auto filter = db_mgr::MakeDoc([&](BsonWriter& w) {
    w.Int32("ServerGameID", serverGameId)
        .Doc("CreateAt", [&](BsonWriter& c) { c.Int64("$gte", sinceMs); })
        .Doc("Status", [](BsonWriter& st) {
          st.Array("$in", [](db_mgr::BsonArrayWriter& a) {
            a.Put(int32_t{E_PayStatus_Success}).Put(int32_t{E_PayStatus_Finalized});
          });
        })
        .Doc("ConfirmedBy", [](BsonWriter& c) { c.Bool("$exists", true).Text("$ne", ""); });
  });
  return db_mgr::FindMany<CollectionPay>(Pay(), filter);
}

}  // namespace game::mgrs::shop_pay_mgr
