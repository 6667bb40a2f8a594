// Stored (BSON) forms of the shared records, as they appear inside player
// records, the login area record, game-server entries and device records.
// ToBson appends the record's fields to a document; FromBson resets the
// record and reads what the document holds (missing keys read as zero,
// unknown keys are skipped). db_mgr::ToBsonDoc / FromBsonDoc wrap a whole
// document.
#pragma once

#include "server_common_data/login_records.h"
#include "server_common_data/ml_string.h"
#include "server_common_data/reward_data.h"
#include "xkit_util/db_mgr/bson_doc.h"

namespace common_struct_data {

void ToBson(const MLString& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, MLString& out);

void ToBson(const AnyPropData& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, AnyPropData& out);

void ToBson(const RewardData& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, RewardData& out);

void ToBson(const RewardNoticeData& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, RewardNoticeData& out);

void ToBson(const Pair& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, Pair& out);

void ToBson(const UserDisplayData& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, UserDisplayData& out);

void ToBson(const BackgroundShowMessage& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, BackgroundShowMessage& out);

void ToBson(const StcLoginWhiteListInfoItem& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, StcLoginWhiteListInfoItem& out);

void ToBson(const StcLoginWhiteListInfo& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, StcLoginWhiteListInfo& out);

void ToBson(const StcLoginBlackListInfoItem& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, StcLoginBlackListInfoItem& out);

void ToBson(const StcLoginBlackListInfo& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, StcLoginBlackListInfo& out);

void ToBson(const ImeiRecordOtherInfo& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, ImeiRecordOtherInfo& out);

void ToBson(const CollectionImeiRecordInfo& rec, db_mgr::BsonWriter& w);
void FromBson(const db_mgr::BsonReader& r, CollectionImeiRecordInfo& out);

}  // namespace common_struct_data
