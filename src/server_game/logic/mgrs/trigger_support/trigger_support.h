// Trigger lists: one list of callbacks per game event, filled by managers in
// their OnInit (main thread, before the logic thread starts) and fired
// synchronously on the logic thread, in registration order, after one info
// line naming the event and its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace struct_data {
struct UserData;
}

namespace game::trigger_support {

using struct_data::UserData;

using OnEarnItemFn = std::function<void(UserData&, uint32_t itemID, int64_t finalCount,
                                        int64_t addCount, int64_t actionTime)>;
using OnUserFn = std::function<void(UserData&)>;
using OnTaskSpecialFinishFn = std::function<void(UserData&, uint32_t specialTaskId)>;
using OnPaySuccessFn =
    std::function<void(UserData&, const std::string& paymentId, uint32_t shopPackageId)>;

void RegisterOnEarnItem(OnEarnItemFn f);
void RegisterOnUserCreated(OnUserFn f);
void RegisterOnWalletBind(OnUserFn f);
void RegisterOnTaskSpecialFinishCalledByClient(OnTaskSpecialFinishFn f);
void RegisterOnPaySuccess(OnPaySuccessFn f);

void TriggerOnEarnItem(UserData& rec, uint32_t itemID, int64_t finalCount, int64_t addCount,
                       int64_t actionTime);
void TriggerOnUserCreated(UserData& rec);
void TriggerOnWalletBind(UserData& rec);
void TriggerOnTaskSpecialFinishCalledByClient(UserData& rec, uint32_t specialTaskId);
void TriggerOnPaySuccess(UserData& rec, const std::string& paymentId, uint32_t shopPackageId);

// Test support: empty every list.
void ResetForTest();

}  // namespace game::trigger_support
