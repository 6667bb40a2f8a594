// Building the reward a client is shown.
#pragma once

#include <cstdint>

namespace net_proto {
class Reward;
}

namespace reward_util {

// Cats get one entry each; items add up in the first entry of the same id.
// A count of 0 adds nothing; other prop types are logged and skipped.
void AddAnyToRewardWithCheckRepeat(net_proto::Reward& reward, int32_t anyType, uint32_t anyId,
                                   int64_t itemCount, uint64_t uuid);

}  // namespace reward_util
