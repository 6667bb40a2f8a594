// The login server's operations handlers of the area record (address white
// list, allowed login uuids, announcements) and of account bans, with the
// notices by which every login server of the area reloads its copy or throws
// out a banned player.
//
// All of them run on the logic thread with RWMutexForAllLogic held
// exclusively. A storage failure refuses the request with E_500, sends no
// notice and leaves memory as the database has it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server_login/internal/logic/account/account.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/inner_msg/inner_msg.h"
#include "server_login/internal/logic/struct_data/struct_data.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

namespace area_ops {

using message_queue3::InnerMsg;

// Account reads and writes of the ban handlers.
struct AccountStore {
  std::function<xkit::Result<std::optional<account::CollectionUser>>(uint64_t loginUuid)> load;
  std::function<account::SaveResult(account::CollectionUser&)> save;
  std::function<xkit::Result<int64_t>(uint64_t gameUuid)> delSession;
  // The login database and the session store.
  static AccountStore Default();
};

struct Deps {
  cross_server_msg_sender::CrossServerMsgSender* sender = nullptr;
  // Closes a connection and signs its user out (logic thread).
  std::function<void(const login_data::AgentPtr&)> destroyAgent;
  AccountStore accounts = AccountStore::Default();
};

// An announcement is accepted when it is shown from a real time, its new
// window is non-empty and starts within the display, and the display (unless
// endless, -1) has not ended and covers the new window.
bool CheckLoginAnnouncement(const inner_proto::LoginAnnouncement& a, int64_t nowMs);
// The operations form of a stored announcement, and a record from it.
inner_proto::LoginAnnouncement ToOpsProtobuf(const mgr_global::LoginAnnouncement& a);
mgr_global::LoginAnnouncement FromOpsProtobuf(const inner_proto::LoginAnnouncement& a, uint64_t uuid);

class AreaOps {
 public:
  explicit AreaOps(Deps deps);

  // Notices from the other login servers (or the operations side).
  void HandleOnBlackListUpdate(const InnerMsg& msg);
  void HandleOnWhiteListUpdate(const InnerMsg& msg);
  void HandleOnProhibitUpdate(const InnerMsg& msg);
  void HandleOnEnableLoginUuidListUpdate(const InnerMsg& msg);
  void HandleOnLoginAnnouncementUpdate(const InnerMsg& msg);

  // Operations requests: success to the controller, refusals to the requester.
  void HandleReqGetLoginServerWhiteListInfo(const InnerMsg& msg);
  void HandleReqAddLoginServerWhiteListInfo(const InnerMsg& msg);
  void HandleReqRemoveLoginServerWhiteListInfo(const InnerMsg& msg);
  void HandleReqEnableLoginUuidList(const InnerMsg& msg);
  void HandleReqGetEnableLoginUuidList(const InnerMsg& msg);
  void HandleReqLoginServerProhibit(const InnerMsg& msg);
  void HandleReqLoginServerEnable(const InnerMsg& msg);
  void HandleReqLoginServerProhibitLoginUuid(const InnerMsg& msg);
  void HandleReqLoginServerEnableLoginUuid(const InnerMsg& msg);

  // Announcement requests: every answer goes to the requester.
  void HandleReqLoginGetAnnouncementList(const InnerMsg& msg);
  void HandleReqLoginCreateAnnouncement(const InnerMsg& msg);
  void HandleReqLoginDeleteAnnouncement(const InnerMsg& msg);
  void HandleReqLoginUpdateAnnouncement(const InnerMsg& msg);

 private:
  void ReplyToController(const InnerMsg& req, const inner_msg::BodyFill& fill);
  void ReplyToRequester(const InnerMsg& req, const inner_msg::BodyFill& fill);
  void Refuse(int32_t code, const InnerMsg& req);
  void ReloadArea(const char* handler);
  void BroadcastWhiteList();
  void BroadcastOnLoginAnnouncementUpdate();
  void BroadcastProhibit(const std::vector<uint64_t>& loginUuids, bool toAll);
  // One entry of a ban or unban request: loads the account, applies
  // `change`, stores it (once more on a version conflict) and runs `stored`
  // on what was stored. False when the entry failed (read, store, or
  // `stored` said so); an account that does not exist is skipped.
  bool StoreBanEntry(const char* handler, uint64_t loginUuid, const std::string& entry,
                     const std::function<void(account::CollectionUser&)>& change,
                     const std::function<bool(const account::CollectionUser&)>& stored);
  bool DeleteSession(uint64_t gameUuid);

  Deps deps_;
};

// Files every handler above with the registrar; they share one AreaOps
// built on the registrar's sender and hooks.
void RegisterHandlers(inner_msg::Registrar& reg, AccountStore accounts = AccountStore::Default());

}  // namespace area_ops
