#include "server_common_data/records_bson.h"

namespace common_struct_data {

using db_mgr::BsonField;
using db_mgr::BsonReader;
using db_mgr::BsonWriter;

void ToBson(const MLString& rec, BsonWriter& w) {
  w.Put("A", rec.Type).Put("B", rec.Value).Put("C", rec.Params);
}

void FromBson(const BsonReader& r, MLString& out) {
  out = {};
  for (const BsonField& f : r) {
    const std::string_view k = f.Key();
    if (k == "A")
      f.Read(out.Type);
    else if (k == "B")
      f.Read(out.Value);
    else if (k == "C")
      f.Read(out.Params);
  }
}

void ToBson(const AnyPropData& rec, BsonWriter& w) {
  w.Put("Tp", rec.Type).Put("ID", rec.ConfigId).Put("UD", rec.Uuid).Put("Ct", rec.Count);
}

void FromBson(const BsonReader& r, AnyPropData& out) {
  out = {};
  for (const BsonField& f : r) {
    const std::string_view k = f.Key();
    if (k == "Tp")
      f.Read(out.Type);
    else if (k == "ID")
      f.Read(out.ConfigId);
    else if (k == "UD")
      f.Read(out.Uuid);
    else if (k == "Ct")
      f.Read(out.Count);
  }
}

void ToBson(const RewardData& rec, BsonWriter& w) { w.Put("List", rec.List); }

void FromBson(const BsonReader& r, RewardData& out) {
  out = {};
  for (const BsonField& f : r) {
    if (f.Key() == "List") f.Read(out.List);
  }
}

void ToBson(const RewardNoticeData& rec, BsonWriter& w) {
  w.Put("Type", rec.Type)
      .Put("Title", rec.Title)
      .Put("Reward", rec.Reward)
      .Put("CT", rec.CreateTime);
}

void FromBson(const BsonReader& r, RewardNoticeData& out) {
  out = {};
  for (const BsonField& f : r) {
    const std::string_view k = f.Key();
    if (k == "Type")
      f.Read(out.Type);
    else if (k == "Title")
      f.Read(out.Title);
    else if (k == "Reward")
      f.Read(out.Reward);
    else if (k == "CT")
      f.Read(out.CreateTime);
  }
}

void ToBson(const Pair& rec, BsonWriter& w) { w.Put("First", rec.First).Put("Second", rec.Second); }

void FromBson(const BsonReader& r, Pair& out) {
  out = {};
  for (const BsonField& f : r) {
    const std::string_view k = f.Key();
    if (k == "First")
      f.Read(out.First);
    else if (k == "Second")
      f.Read(out.Second);
  }
}

void ToBson(const UserDisplayData& rec, BsonWriter& w) {
  w.Put("A", rec.UserUuid)
      .Put("B", rec.UserName)
      .Put("C", rec.UserLevel)
      .Put("D", rec.AvatarID)
      .Put("S", rec.Seed);
}

void FromBson(const BsonReader& r, UserDisplayData& out) {
  out = {};
  for (const BsonField& f : r) {
    const std::string_view k = f.Key();
    if (k == "A")
      f.Read(out.UserUuid);
    else if (k == "B")
      f.Read(out.UserName);
    else if (k == "C")
      f.Read(out.UserLevel);
    else if (k == "D")
      f.Read(out.AvatarID);
    else if (k == "S")
      f.Read(out.Seed);
  }
}

void ToBson(const BackgroundShowMessage& rec, BsonWriter& w) {
  w.Put("Lang", rec.LanguageType)
      .Put("Title", rec.Title)
      .Put("SubTitle", rec.SubTitle)
      .Put("Content", rec.Content)
      .Put("Sign", rec.Sign);
}

void FromBson(const BsonReader& r, BackgroundShowMessage& out) {
  out = {};
  for (const BsonField& f : r) {
    const std::string_view k = f.Key();
    if (k == "Lang")
      f.Read(out.LanguageType);
    else if (k == "Title")
      f.Read(out.Title);
    else if (k == "SubTitle")
      f.Read(out.SubTitle);
    else if (k == "Content")
      f.Read(out.Content);
    else if (k == "Sign")
      f.Read(out.Sign);
  }
}

namespace {

// The white- and black-list items share their layout.
template <typename Item>
void ItemToBson(const Item& rec, BsonWriter& w) {
  w.Put("Ip", rec.Ip).Put("Desc", rec.Desc);
}

template <typename Item>
void ItemFromBson(const BsonReader& r, Item& out) {
  out = {};
  for (const BsonField& f : r) {
    const std::string_view k = f.Key();
    if (k == "Ip")
      f.Read(out.Ip);
    else if (k == "Desc")
      f.Read(out.Desc);
  }
}

template <typename List>
void ListFromBson(const BsonReader& r, List& out) {
  out = {};
  for (const BsonField& f : r) {
    if (f.Key() == "ItemList") f.Read(out.ItemList);
  }
}

}  // namespace

void ToBson(const StcLoginWhiteListInfoItem& rec, BsonWriter& w) { ItemToBson(rec, w); }
void FromBson(const BsonReader& r, StcLoginWhiteListInfoItem& out) { ItemFromBson(r, out); }
void ToBson(const StcLoginWhiteListInfo& rec, BsonWriter& w) { w.Put("ItemList", rec.ItemList); }
void FromBson(const BsonReader& r, StcLoginWhiteListInfo& out) { ListFromBson(r, out); }

void ToBson(const StcLoginBlackListInfoItem& rec, BsonWriter& w) { ItemToBson(rec, w); }
void FromBson(const BsonReader& r, StcLoginBlackListInfoItem& out) { ItemFromBson(r, out); }
void ToBson(const StcLoginBlackListInfo& rec, BsonWriter& w) { w.Put("ItemList", rec.ItemList); }
void FromBson(const BsonReader& r, StcLoginBlackListInfo& out) { ListFromBson(r, out); }

void ToBson(const ImeiRecordOtherInfo& rec, BsonWriter& w) {
  w.Put("ChannelId", rec.ChannelId)
      .Put("CreateTime", rec.CreateTime)
      .Put("LastLoginTime", rec.LastLoginTime)
      .Put("OperatingSystem", rec.OperatingSystem)
      .Put("DeviceName", rec.DeviceName)
      .Put("DeviceModel", rec.DeviceModel)
      .Put("GraphicsDeviceVersion", rec.GraphicsDeviceVersion)
      .Put("Score", rec.Score);
}

void FromBson(const BsonReader& r, ImeiRecordOtherInfo& out) {
  out = {};
  for (const BsonField& f : r) {
    const std::string_view k = f.Key();
    if (k == "ChannelId")
      f.Read(out.ChannelId);
    else if (k == "CreateTime")
      f.Read(out.CreateTime);
    else if (k == "LastLoginTime")
      f.Read(out.LastLoginTime);
    else if (k == "OperatingSystem")
      f.Read(out.OperatingSystem);
    else if (k == "DeviceName")
      f.Read(out.DeviceName);
    else if (k == "DeviceModel")
      f.Read(out.DeviceModel);
    else if (k == "GraphicsDeviceVersion")
      f.Read(out.GraphicsDeviceVersion);
    else if (k == "Score")
      f.Read(out.Score);
  }
}

void ToBson(const CollectionImeiRecordInfo& rec, BsonWriter& w) {
  w.Put("Imei", rec.Imei)
      .Put("LastUpdateTime", rec.LastUpdateTime)
      .Put("OtherDataList", rec.OtherDataList)
      .Put("OnlineDayRecord", rec.OnlineDayRecord)
      .Put("CreateAt", rec.CreateAt)
      .Put("UpdateAt", rec.UpdateAt);
}

void FromBson(const BsonReader& r, CollectionImeiRecordInfo& out) {
  out = {};
  for (const BsonField& f : r) {
    const std::string_view k = f.Key();
    if (k == "Imei")
      f.Read(out.Imei);
    else if (k == "LastUpdateTime")
      f.Read(out.LastUpdateTime);
    else if (k == "OtherDataList")
      f.Read(out.OtherDataList);
    else if (k == "OnlineDayRecord")
      f.Read(out.OnlineDayRecord);
    else if (k == "CreateAt")
      f.Read(out.CreateAt);
    else if (k == "UpdateAt")
      f.Read(out.UpdateAt);
  }
}

}  // namespace common_struct_data
