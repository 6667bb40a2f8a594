// Granted things and rewards, as stored in player records and sent to clients.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server_common_data/ml_string.h"

namespace net_proto {
class AnyProp;
class Reward;
class RewardNotice;
}  // namespace net_proto

namespace common_struct_data {

// E_PropType of the wire schema.
constexpr int32_t PropTypeCat = 1;
constexpr int32_t PropTypeItem = 2;

// E_RewardNoticeType of the wire schema.
constexpr int32_t RewardNoticeTypeInvitee = 1;
constexpr int32_t RewardNoticeTypeShop = 2;

// Value types: a copy is a deep copy, so what the save workers get can never
// be changed by the logic thread afterwards.
struct AnyPropData {
  int32_t Type = 0;       // bson "Tp"
  uint32_t ConfigId = 0;  // bson "ID"
  uint64_t Uuid = 0;      // bson "UD"; the cat's uuid, 0 for items
  int64_t Count = 0;      // bson "Ct"

  net_proto::AnyProp ToProtoBufData() const;
  AnyPropData DeepCopy() const { return *this; }
  bool operator==(const AnyPropData&) const = default;
};

struct RewardData {
  std::vector<AnyPropData> List;  // bson "List"

  net_proto::Reward ToProtoBufData() const;
  RewardData DeepCopy() const { return *this; }
  bool operator==(const RewardData&) const = default;
};

struct RewardNoticeData {
  int32_t Type = 0;        // bson "Type"
  MLString Title;          // bson "Title"
  RewardData Reward;       // bson "Reward"
  int64_t CreateTime = 0;  // bson "CT", ms

  net_proto::RewardNotice ToProtoBufData() const;
  RewardNoticeData DeepCopy() const { return *this; }
  bool operator==(const RewardNoticeData&) const = default;
};

// An item id and a count.
struct Pair {
  uint32_t First = 0;  // bson "First"
  int64_t Second = 0;  // bson "Second"

  // "First:Second"
  std::string String() const;
  Pair DeepCopy() const { return *this; }
  bool operator==(const Pair&) const = default;
};

}  // namespace common_struct_data
