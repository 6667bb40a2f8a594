/*
 * Keeps lists of callbacks for game events and runs them synchronously, on the caller's thread,
 * when an event is triggered. Registration appends to a process-wide list, and the matching
 * trigger logs the event and then walks that list in registration order. Nothing is replayed, so a
 * handler must be registered before the first event it needs to see.
 */
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"

#include "server_game/logic/struct_data/user_cache.h"
#include "server_kit/xlog.h"

namespace game::trigger_support {
namespace {

struct Lists {
  std::vector<OnEarnItemFn> earnItem;
  std::vector<OnUserFn> userCreated;
  std::vector<OnUserFn> walletBind;
  std::vector<OnTaskSpecialFinishFn> taskSpecialFinish;
  std::vector<OnPaySuccessFn> paySuccess;
};

// The function-local static is built on first call, so registration also works from another file's
// static initializer, whatever the initialization order.
Lists& L() {
  static Lists l;
  return l;
}

}  // namespace

// Duplicates are kept: registering the same handler twice makes it run twice per event.
void RegisterOnEarnItem(OnEarnItemFn f) { L().earnItem.push_back(std::move(f)); }
void RegisterOnUserCreated(OnUserFn f) { L().userCreated.push_back(std::move(f)); }
void RegisterOnWalletBind(OnUserFn f) { L().walletBind.push_back(std::move(f)); }
void RegisterOnTaskSpecialFinishCalledByClient(OnTaskSpecialFinishFn f) {
  L().taskSpecialFinish.push_back(std::move(f));
}
void RegisterOnPaySuccess(OnPaySuccessFn f) { L().paySuccess.push_back(std::move(f)); }

void TriggerOnEarnItem(UserData& rec, uint32_t itemID, int64_t finalCount, int64_t addCount,
                       int64_t actionTime) {
  xlog::InfoF("Trigger OnEarnItem, userData:{}, itemID:{}, finalCount:{}, addCount:{}, actionTime:{}",
              rec.GameUUID, itemID, finalCount, addCount, actionTime);
  // A handler must not register another for this same event while running: push_back may
  // reallocate the vector and invalidate this loop's iterators.
  for (auto& f : L().earnItem) f(rec, itemID, finalCount, addCount, actionTime);
}

void TriggerOnUserCreated(UserData& rec) {
  xlog::InfoF("Trigger OnUserCreated, userData:{}", rec.GameUUID);
  for (auto& f : L().userCreated) f(rec);
}

void TriggerOnWalletBind(UserData& rec) {
  xlog::InfoF("Trigger OnWalletBind, userData:{}", rec.GameUUID);
  for (auto& f : L().walletBind) f(rec);
}

void TriggerOnTaskSpecialFinishCalledByClient(UserData& rec, uint32_t specialTaskId) {
  xlog::InfoF("Trigger OnTaskSpecialFinishCalledByClient, userData:{}, specialTaskId:{}",
              rec.GameUUID, specialTaskId);
  for (auto& f : L().taskSpecialFinish) f(rec, specialTaskId);
}

void TriggerOnPaySuccess(UserData& rec, const std::string& paymentId, uint32_t shopPackageId) {
  // The payment id comes from outside: quoted and escaped, it stays on one line.
  xlog::InfoF("Trigger OnPaySuccess, userData:{}, paymentId:{:?}, shopPackageId:{}", rec.GameUUID,
              paymentId, shopPackageId);
  for (auto& f : L().paySuccess) f(rec, paymentId, shopPackageId);
}

// Assigning a fresh Lists empties all five lists at once; it must not run from inside a handler,
// whose list is still being iterated.
void ResetForTest() { L() = Lists{}; }

}  // namespace game::trigger_support
