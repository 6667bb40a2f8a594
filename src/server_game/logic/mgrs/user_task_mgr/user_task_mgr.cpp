/*
 * Keeps a player's special tasks in step with the config table, moves their values on events and
 * tells the client. OnInit hooks the manager to the wallet, payment and client-finish triggers,
 * whose listeners all go through ChangeAll: it edits the list in the record, then pushes the
 * changed entry if the player is online. A client's finish request takes the same path, since its
 * handler fires the trigger instead of editing the list. At login CheckSpecialTask fills in
 * missing entries, and SendInitPak sends the whole list.
 */
#include "server_game/logic/mgrs/user_task_mgr/user_task_mgr.h"

#include <algorithm>

#include "cfg/cfg_data.h"
#include "cfg/error_code.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"

namespace game::mgrs {

void Plug_user_task_mgr(Plugs& plugs) {
  auto& m = user_task_mgr::Ins;
  plugs.AddMgr(Slot::UserTaskMgr, "user_task_mgr.UserTaskMgr", &m, &m);
  // The handlers may run long after this function returns; m is a reference to the namespace-scope
  // Ins, so what they captured stays valid.
  plugs.AddClientHandlers([&m](HandlerTable& t) {
    t.RegisterUser<net_proto::CSFinishTaskSpecialReq>(
        [&m](User& u, const net_proto::CSFinishTaskSpecialReq& r) {
          return m.OnFinishTaskSpecial(u, r);
        });
    t.RegisterUser<net_proto::CSTaskSpecialGetRewardReq>(
        [&m](User& u, const net_proto::CSTaskSpecialGetRewardReq& r) {
          return m.OnTaskSpecialGetReward(u, r);
        });
  });
}

namespace user_task_mgr {
namespace {

// Creates the Task and Special parts when they are absent, so callers need no null checks. Even a
// lookup can therefore add empty parts to the record.
std::vector<struct_data::TaskItemData>& ListOf(UserData& rec) {
  if (!rec.Task) rec.Task.emplace();
  if (!rec.Task->Special) rec.Task->Special.emplace();
  return rec.Task->Special->TaskItemList;
}

net_proto::TaskItem ToWire(const struct_data::TaskItemData& e) {
  net_proto::TaskItem w;
  w.set_task_type(static_cast<net_proto::E_TaskType>(e.TaskType));
  w.set_config_id(e.ConfigId);
  w.set_value(e.Value);
  w.set_is_reward_got(e.IsRewardGot);
  return w;
}

// Set or raise every entry of one id, then tell an online client.
template <typename F>
void ChangeAll(UserTaskMgr& m, UserData& rec, uint32_t id, F&& change) {
  // Duplicate entries of an id all change, while the push below carries only the first of them.
  // With no match nothing changes, yet an online client still gets a push with an empty list.
  for (auto& e : ListOf(rec)) {
    if (e.ConfigId == id) change(e);
  }
  // The span points at the local parameter id, so it must not be kept beyond this call.
  m.TrySyncSpecialTaskToClient(rec, std::span<const uint32_t>(&id, 1));
}

// Server-driven tasks: only the server's own events may move them.
bool IsServerDriven(uint32_t id) {
  // A new task moved by server events must be added here, or a client's finish request will set
  // its value to 1.
  return id == TaskSpecialIdPaySuccess || id == TaskSpecialIdWalletBind;
}

}  // namespace

void UserTaskMgr::OnInit() {
  // The listeners capture this, so the manager must outlive their registration.
  trigger_support::RegisterOnWalletBind([this](UserData& rec) { onTaskSpecialWalletBind(rec); });
  trigger_support::RegisterOnTaskSpecialFinishCalledByClient(
      [this](UserData& rec, uint32_t id) { onTaskSpecialFinishCalledByClient(rec, id); });
  trigger_support::RegisterOnPaySuccess(
      [this](UserData& rec, const std::string& paymentId, uint32_t shopPackageId) {
        onTaskSpecialPaySuccess(rec, paymentId, shopPackageId);
      });
}

void UserTaskMgr::InitUser(UserData& rec) {
  // Assigning a new container drops any earlier task progress, unlike UpgradeUserData, which keeps
  // an existing part.
  rec.Task = struct_data::TaskDataContainer{};
  rec.Task->Special.emplace();
}

void UserTaskMgr::UpgradeUserData(UserData& rec) {
  if (!rec.Task) rec.Task.emplace();
}

void UserTaskMgr::OnUserOnlineDataLoadedAwake(User& user) { CheckSpecialTask(*user.MyUserData); }

void UserTaskMgr::CheckSpecialTask(UserData& rec) {
  auto t = cfg::CsvData();
  // Without loaded tables the player's list stays as it is.
  if (!t) return;
  auto& list = ListOf(rec);
  for (const auto& [id, row] : t->TaskSpecial.TaskSpecialCfgMap) {
    // Held entries keep their value, and a repeated run adds nothing. Entries whose row has left
    // the table are not removed.
    if (std::ranges::find(list, id, &struct_data::TaskItemData::ConfigId) != list.end()) continue;
    struct_data::TaskItemData e;
    e.TaskType = TaskType_Special;
    e.ConfigId = id;
    list.push_back(std::move(e));
  }
}

void UserTaskMgr::SendInitPak(User& user) {
  // The second argument is the sequence number: 0 marks a message that answers no request.
  auto msg = CreateMsg(0, 0);
  auto* special = msg->mutable_body()
                      ->mutable_msc_init_task_info()
                      ->mutable_user_task_data()
                      ->mutable_task_special();
  for (const auto& e : ListOf(*user.MyUserData)) *special->add_task_list() = ToWire(e);
  SendMsg(user.Agent, *msg);
}

// The pointer leads into the record's vector, so it is valid only until the list grows or is
// replaced; CheckSpecialTask may do the former.
struct_data::TaskItemData* UserTaskMgr::GetSpecialTaskItem(UserData& rec, uint32_t configId) {
  auto& list = ListOf(rec);
  auto it = std::ranges::find(list, configId, &struct_data::TaskItemData::ConfigId);
  if (it != list.end()) return &*it;
  // Ids come from clients too.
  xlog::WarnLimitedF("GetSpecialTaskItem not found, GameUUID: {}, configId: {}", rec.GameUUID, configId);
  return nullptr;
}

void UserTaskMgr::TrySyncSpecialTaskToClient(UserData& rec,
                                             std::span<const uint32_t> specialTaskIdList) {
  auto user = struct_data::GetUserOnline(rec.GameUUID);
  // An offline player misses the push, but the value is already in the record and goes out with
  // the next SendInitPak.
  if (!user) return;
  auto msg = CreateMsg(0, 0);
  auto* sync = msg->mutable_body()->mutable_msc_sync_task_special_data();
  for (auto id : specialTaskIdList) {
    if (auto* e = GetSpecialTaskItem(rec, id)) *sync->add_changed_list() = ToWire(*e);
  }
  SendMsg(user->Agent, *msg);
}

void UserTaskMgr::onTaskSpecialWalletBind(UserData& rec) {
  // Setting rather than adding makes a repeated bind harmless to the value: it stays 1, though it
  // is pushed again.
  ChangeAll(*this, rec, TaskSpecialIdWalletBind, [](auto& e) { e.Value = 1; });
}

void UserTaskMgr::onTaskSpecialFinishCalledByClient(UserData& rec, uint32_t specialTaskId) {
  ChangeAll(*this, rec, specialTaskId, [](auto& e) { e.Value = 1; });
}

void UserTaskMgr::onTaskSpecialPaySuccess(UserData& rec, const std::string& /*paymentId*/,
                                          uint32_t /*shopPackageId*/) {
  // Counts calls, whatever the payment or package: three calls take the value from 0 to 3.
  ChangeAll(*this, rec, TaskSpecialIdPaySuccess, [](auto& e) { ++e.Value; });
}

bool UserTaskMgr::OnFinishTaskSpecial(User& user, const net_proto::CSFinishTaskSpecialReq& req) {
  const uint32_t id = req.config_id();
  // A client that finishes every task it shows must not reset the payment
  // counter or the wallet task: those ids are answered and left alone.
  const bool serverDriven = IsServerDriven(id);
  if (serverDriven) {
    xlog::InfoF("CSFinishTaskSpecialReq, server-driven task ignored, GameUUID: {}, configId: {}",
                user.GameUUID, id);
  } else {
    // Leads back to onTaskSpecialFinishCalledByClient, whose push goes out before the reply below.
    trigger_support::TriggerOnTaskSpecialFinishCalledByClient(*user.MyUserData, id);
  }
  // The reply carries the request's sequence number and no error, also for an ignored id, so the
  // client cannot tell the two cases apart from it.
  auto msg = CreateMsg(0, user.CurrentOptSequence);
  msg->mutable_body()->mutable_msc_finish_task_special_rsp();
  SendMsg(user.Agent, *msg);
  return !serverDriven;
}

bool UserTaskMgr::OnTaskSpecialGetReward(User& user,
                                         const net_proto::CSTaskSpecialGetRewardReq& /*req*/) {
  // Answers with an error under the request's sequence number and leaves the record untouched.
  SendWarningMsg(user.CurrentOptSequence, user.Agent, cfg::E_521);
  return false;
}

}  // namespace user_task_mgr
}  // namespace game::mgrs
