/*
 * Turns the stored reward records into protobuf messages. The conversion nests: a notice converts
 * its title and its reward, and the reward converts its entries in list order, so the wire keeps
 * the order of the record.
 */
#include "server_common_data/reward_data.h"

#include <fmt/format.h>

#include "cs_struct.pb.h"

namespace common_struct_data {

net_proto::AnyProp AnyPropData::ToProtoBufData() const {
  net_proto::AnyProp out;
  // The cast passes the stored number through, so the prop type constants must keep the wire
  // enumeration's values.
  out.set_type(static_cast<net_proto::E_PropType>(Type));
  out.set_configid(ConfigId);
  out.set_uuid(Uuid);
  out.set_count(Count);
  return out;
}

net_proto::Reward RewardData::ToProtoBufData() const {
  net_proto::Reward out;
  out.mutable_list()->Reserve(static_cast<int>(List.size()));
  for (const auto& p : List) *out.add_list() = p.ToProtoBufData();
  return out;
}

net_proto::RewardNotice RewardNoticeData::ToProtoBufData() const {
  net_proto::RewardNotice out;
  *out.mutable_title() = Title.ToProtoBufData();
  *out.mutable_reward() = Reward.ToProtoBufData();
  out.set_type(static_cast<net_proto::E_RewardNoticeType>(Type));
  out.set_create_time(CreateTime);
  return out;
}

std::string Pair::String() const { return fmt::format("{}:{}", First, Second); }

}  // namespace common_struct_data
