// UserTaskMgr: the Task part of the player record. Values change only through
// the three trigger listeners; rewards are never handed out. Logic thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cs_proto.pb.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr.h"
#include "server_game/msg_mgr/user.h"

namespace struct_data {
struct TaskItemData;
}

namespace game::mgrs::user_task_mgr {

inline constexpr uint32_t TaskSpecialIdWalletBind = 4590007;
inline constexpr uint32_t TaskSpecialIdPaySuccess = 4590005;
inline constexpr int32_t TaskType_Special = 1;

class UserTaskMgr : public IMgr, public IUserMgr {
 public:
  void OnInit() override;
  void InitUser(UserData& rec) override;
  void UpgradeUserData(UserData& rec) override;
  void OnUserOnlineDataLoadedAwake(User& user) override;
  void SendInitPak(User& user) override;

  // Adds an entry with value 0 for every task_special row the player lacks.
  void CheckSpecialTask(UserData& rec);
  // The first entry of the id, or null (logged at error level).
  struct_data::TaskItemData* GetSpecialTaskItem(UserData& rec, uint32_t configId);
  void TrySyncSpecialTaskToClient(UserData& rec, std::span<const uint32_t> specialTaskIdList);

  void onTaskSpecialWalletBind(UserData& rec);
  void onTaskSpecialFinishCalledByClient(UserData& rec, uint32_t specialTaskId);
  void onTaskSpecialPaySuccess(UserData& rec, const std::string& paymentId, uint32_t shopPackageId);

  // Client requests.
  bool OnFinishTaskSpecial(User& user, const net_proto::CSFinishTaskSpecialReq& req);
  bool OnTaskSpecialGetReward(User& user, const net_proto::CSTaskSpecialGetRewardReq& req);
};

inline UserTaskMgr Ins;

}  // namespace game::mgrs::user_task_mgr
