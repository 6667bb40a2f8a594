/*
 * Maps the shared records to their stored BSON fields. Each record has a constant table pairing a
 * key with a member, and its ToBson and FromBson hand the work to that table, so both directions
 * use the same names. A member that is itself a record, or a list of records, is stored as nested
 * documents by that record's own table. The tables are the storage format: documents already
 * stored under a key that is renamed here would read back as if the field were missing, that is,
 * as zero.
 */
#include "server_common_data/records_bson.h"

namespace common_struct_data {

using db_mgr::BsonKey;
using db_mgr::BsonKeys;
using db_mgr::BsonReader;
using db_mgr::BsonWriter;

namespace {

// Params holds further MLString values, so "C" is an array of documents with these same three
// keys, to whatever depth the text nests. An empty list is still written, as an empty array.
constexpr BsonKeys kMLString{
    BsonKey{"A", &MLString::Type},
    BsonKey{"B", &MLString::Value},
    BsonKey{"C", &MLString::Params},
};

// Uuid is unsigned but BSON has a signed 64-bit integer, so an id above 2^63 is stored with the
// same bits and shows as a negative number in the database.
constexpr BsonKeys kAnyPropData{
    BsonKey{"Tp", &AnyPropData::Type},
    BsonKey{"ID", &AnyPropData::ConfigId},
    BsonKey{"UD", &AnyPropData::Uuid},
    BsonKey{"Ct", &AnyPropData::Count},
};

// The list sits one level down under its own key, so a query from a notice goes through
// "Reward.List", for example "Reward.List.ID".
constexpr BsonKeys kRewardData{BsonKey{"List", &RewardData::List}};

constexpr BsonKeys kRewardNoticeData{
    BsonKey{"Type", &RewardNoticeData::Type},
    BsonKey{"Title", &RewardNoticeData::Title},
    BsonKey{"Reward", &RewardNoticeData::Reward},
    BsonKey{"CT", &RewardNoticeData::CreateTime},
};

constexpr BsonKeys kPair{BsonKey{"First", &Pair::First}, BsonKey{"Second", &Pair::Second}};

// The letters have a meaning within this table alone: "A" is the user id here but the text type in
// kMLString. The order of entries is the order of keys in the stored document.
constexpr BsonKeys kUserDisplayData{
    BsonKey{"A", &UserDisplayData::UserUuid},  BsonKey{"B", &UserDisplayData::UserName},
    BsonKey{"C", &UserDisplayData::UserLevel}, BsonKey{"D", &UserDisplayData::AvatarID},
    BsonKey{"S", &UserDisplayData::Seed},
};

constexpr BsonKeys kBackgroundShowMessage{
    BsonKey{"Lang", &BackgroundShowMessage::LanguageType},
    BsonKey{"Title", &BackgroundShowMessage::Title},
    BsonKey{"SubTitle", &BackgroundShowMessage::SubTitle},
    BsonKey{"Content", &BackgroundShowMessage::Content},
    BsonKey{"Sign", &BackgroundShowMessage::Sign},
};

// The item table describes one array element and the list table the document around it. The black
// list below has the same stored shape but separate types, so a key changed in one must be changed
// in the other if they are to stay alike.
constexpr BsonKeys kWhiteListItem{BsonKey{"Ip", &StcLoginWhiteListInfoItem::Ip},
                                  BsonKey{"Desc", &StcLoginWhiteListInfoItem::Desc}};
constexpr BsonKeys kWhiteList{BsonKey{"ItemList", &StcLoginWhiteListInfo::ItemList}};
constexpr BsonKeys kBlackListItem{BsonKey{"Ip", &StcLoginBlackListInfoItem::Ip},
                                  BsonKey{"Desc", &StcLoginBlackListInfoItem::Desc}};
constexpr BsonKeys kBlackList{BsonKey{"ItemList", &StcLoginBlackListInfo::ItemList}};

constexpr BsonKeys kImeiRecordOtherInfo{
    BsonKey{"ChannelId", &ImeiRecordOtherInfo::ChannelId},
    BsonKey{"CreateTime", &ImeiRecordOtherInfo::CreateTime},
    BsonKey{"LastLoginTime", &ImeiRecordOtherInfo::LastLoginTime},
    BsonKey{"OperatingSystem", &ImeiRecordOtherInfo::OperatingSystem},
    BsonKey{"DeviceName", &ImeiRecordOtherInfo::DeviceName},
    BsonKey{"DeviceModel", &ImeiRecordOtherInfo::DeviceModel},
    BsonKey{"GraphicsDeviceVersion", &ImeiRecordOtherInfo::GraphicsDeviceVersion},
    BsonKey{"Score", &ImeiRecordOtherInfo::Score},
};

// OtherDataList becomes an array of documents laid out by kImeiRecordOtherInfo, while
// OnlineDayRecord is an array of plain 64-bit integers.
constexpr BsonKeys kCollectionImeiRecordInfo{
    BsonKey{"Imei", &CollectionImeiRecordInfo::Imei},
    BsonKey{"LastUpdateTime", &CollectionImeiRecordInfo::LastUpdateTime},
    BsonKey{"OtherDataList", &CollectionImeiRecordInfo::OtherDataList},
    BsonKey{"OnlineDayRecord", &CollectionImeiRecordInfo::OnlineDayRecord},
    BsonKey{"CreateAt", &CollectionImeiRecordInfo::CreateAt},
    BsonKey{"UpdateAt", &CollectionImeiRecordInfo::UpdateAt},
};

}  // namespace

// A new stored field needs an entry in the table above and no change in these functions. Documents
// written before it existed read it as zero.
void ToBson(const MLString& rec, BsonWriter& w) { kMLString.Write(rec, w); }
void FromBson(const BsonReader& r, MLString& out) { kMLString.Read(r, out); }

void ToBson(const AnyPropData& rec, BsonWriter& w) { kAnyPropData.Write(rec, w); }
void FromBson(const BsonReader& r, AnyPropData& out) { kAnyPropData.Read(r, out); }

void ToBson(const RewardData& rec, BsonWriter& w) { kRewardData.Write(rec, w); }
void FromBson(const BsonReader& r, RewardData& out) { kRewardData.Read(r, out); }

void ToBson(const RewardNoticeData& rec, BsonWriter& w) { kRewardNoticeData.Write(rec, w); }
void FromBson(const BsonReader& r, RewardNoticeData& out) { kRewardNoticeData.Read(r, out); }

void ToBson(const Pair& rec, BsonWriter& w) { kPair.Write(rec, w); }
void FromBson(const BsonReader& r, Pair& out) { kPair.Read(r, out); }

void ToBson(const UserDisplayData& rec, BsonWriter& w) { kUserDisplayData.Write(rec, w); }
void FromBson(const BsonReader& r, UserDisplayData& out) { kUserDisplayData.Read(r, out); }

void ToBson(const BackgroundShowMessage& rec, BsonWriter& w) {
  kBackgroundShowMessage.Write(rec, w);
}
void FromBson(const BsonReader& r, BackgroundShowMessage& out) {
  kBackgroundShowMessage.Read(r, out);
}

void ToBson(const StcLoginWhiteListInfoItem& rec, BsonWriter& w) { kWhiteListItem.Write(rec, w); }
void FromBson(const BsonReader& r, StcLoginWhiteListInfoItem& out) { kWhiteListItem.Read(r, out); }
void ToBson(const StcLoginWhiteListInfo& rec, BsonWriter& w) { kWhiteList.Write(rec, w); }
void FromBson(const BsonReader& r, StcLoginWhiteListInfo& out) { kWhiteList.Read(r, out); }

void ToBson(const StcLoginBlackListInfoItem& rec, BsonWriter& w) { kBlackListItem.Write(rec, w); }
void FromBson(const BsonReader& r, StcLoginBlackListInfoItem& out) { kBlackListItem.Read(r, out); }
void ToBson(const StcLoginBlackListInfo& rec, BsonWriter& w) { kBlackList.Write(rec, w); }
void FromBson(const BsonReader& r, StcLoginBlackListInfo& out) { kBlackList.Read(r, out); }

void ToBson(const ImeiRecordOtherInfo& rec, BsonWriter& w) { kImeiRecordOtherInfo.Write(rec, w); }
void FromBson(const BsonReader& r, ImeiRecordOtherInfo& out) { kImeiRecordOtherInfo.Read(r, out); }

void ToBson(const CollectionImeiRecordInfo& rec, BsonWriter& w) {
  kCollectionImeiRecordInfo.Write(rec, w);
}
void FromBson(const BsonReader& r, CollectionImeiRecordInfo& out) {
  kCollectionImeiRecordInfo.Read(r, out);
}

}  // namespace common_struct_data
