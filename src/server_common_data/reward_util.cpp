/*
 * Adds one granted thing to a reward message in place, where the prop type decides between
 * appending an entry and merging into one.
 */
#include "server_common_data/reward_util.h"

#include "cs_struct.pb.h"
#include "server_common_data/reward_data.h"
#include "server_kit/xlog.h"

namespace reward_util {

void AddAnyToRewardWithCheckRepeat(net_proto::Reward& reward, int32_t anyType, uint32_t anyId,
                                   int64_t itemCount, uint64_t uuid) {
  if (itemCount == 0) {
    xlog::InfoF("AddAnyToRewardWithCheckRepeat skip id: {}, count: {}", anyId, itemCount);
    return;
  }
  // The requested count is not used here: a call with count 3 still appends one entry of count 1,
  // carrying the given uuid.
  if (anyType == common_struct_data::PropTypeCat) {
    auto* p = reward.add_list();
    p->set_type(net_proto::Cat);
    p->set_configid(anyId);
    p->set_uuid(uuid);
    p->set_count(1);
    return;
  }
  if (anyType == common_struct_data::PropTypeItem) {
    // Merging 5 and then 3 of one id leaves a single entry of 8. Negative counts add the same way,
    // and an entry that reaches zero stays in the list.
    for (auto& p : *reward.mutable_list()) {
      if (p.type() == net_proto::Item && p.configid() == anyId) {
        p.set_count(p.count() + itemCount);
        return;
      }
    }
    auto* p = reward.add_list();
    p->set_type(net_proto::Item);
    p->set_configid(anyId);
    p->set_uuid(0);
    p->set_count(itemCount);
    return;
  }
  xlog::ErrorF("AddAnyToRewardWithCheckRepeat un support type: {}", anyType);
}

}  // namespace reward_util
