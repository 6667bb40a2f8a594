// Records of the login side shared with other programs: the IP white and
// black lists, device records, player cards and announcement texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net_proto {
class StcLoginWhiteListInfo;
class BackgroundShowMessage;
}  // namespace net_proto

namespace common_struct_data {

struct StcLoginWhiteListInfoItem {
  std::string Ip;    // "Ip"
  std::string Desc;  // "Desc"
  bool operator==(const StcLoginWhiteListInfoItem&) const = default;
};

// The login IP white list (stored keys "ItemList", "Ip", "Desc").
struct StcLoginWhiteListInfo {
  std::vector<StcLoginWhiteListInfoItem> ItemList;

  // Exact byte comparison: no prefixes, masks or case folding.
  bool CanPass(std::string_view ip) const;
  net_proto::StcLoginWhiteListInfo ToRpcProtoBuf() const;
  static StcLoginWhiteListInfo FromRpcProtoBuf(const net_proto::StcLoginWhiteListInfo& wire);
  bool operator==(const StcLoginWhiteListInfo&) const = default;
};

// A list that may be absent: an absent white list lets nobody pass and
// converts to an empty message, each with the warning
// "StcLoginWhiteListInfo is null".
bool CanPass(const StcLoginWhiteListInfo* list, std::string_view ip);
net_proto::StcLoginWhiteListInfo ToRpcProtoBuf(const StcLoginWhiteListInfo* list);

struct StcLoginBlackListInfoItem {
  std::string Ip;
  std::string Desc;
  bool operator==(const StcLoginBlackListInfoItem&) const = default;
};

struct StcLoginBlackListInfo {
  std::vector<StcLoginBlackListInfoItem> ItemList;

  // True when the address is listed (exact comparison).
  bool CanPass(std::string_view ip) const;
  bool operator==(const StcLoginBlackListInfo&) const = default;
};

struct ImeiRecordOtherInfo {
  std::string ChannelId;
  int64_t CreateTime = 0;
  int64_t LastLoginTime = 0;
  std::string OperatingSystem;
  std::string DeviceName;
  std::string DeviceModel;
  std::string GraphicsDeviceVersion;
  int32_t Score = 0;
  bool operator==(const ImeiRecordOtherInfo&) const = default;
};

// A device record of "login_imei_record" (bson keys = field names).
struct CollectionImeiRecordInfo {
  static constexpr size_t kMaxOnlineDays = 90;

  std::string Imei;
  int64_t LastUpdateTime = 0;
  std::vector<ImeiRecordOtherInfo> OtherDataList;
  std::vector<int64_t> OnlineDayRecord;  // local midnights in ms, newest first
  int64_t CreateAt = 0;
  int64_t UpdateAt = 0;

  // dayZeroMs is the local midnight of currentTime in the configured zone.
  // A day already recorded changes nothing (not even LastUpdateTime).
  void SetLastOnlineTime(int64_t currentTime, int64_t dayZeroMs);
  bool operator==(const CollectionImeiRecordInfo&) const = default;
};

// A public player card.
struct UserDisplayData {
  uint64_t UserUuid = 0;   // bson "A"
  std::string UserName;    // "B"
  uint32_t UserLevel = 0;  // "C"
  uint32_t AvatarID = 0;   // "D"
  uint64_t Seed = 0;       // "S"

  UserDisplayData DeepCopy() const { return *this; }
  bool operator==(const UserDisplayData&) const = default;
};

// One language version of a login announcement.
struct BackgroundShowMessage {
  uint32_t LanguageType = 0;  // bson "Lang"
  std::string Title;
  std::string SubTitle;
  std::string Content;
  std::string Sign;

  static BackgroundShowMessage ParseFromProtoBuf(const net_proto::BackgroundShowMessage& wire);
  net_proto::BackgroundShowMessage ToProtoBufData() const;
  bool operator==(const BackgroundShowMessage&) const = default;
};

}  // namespace common_struct_data
