/*
 * Decides which sender types may deliver each bus message and builds the answers to requests. At
 * start, Registrar::Handle looks a message name up with FindRow and gives the row's sender types,
 * along with the handler, to the cross-server sender, which then has both at hand for dispatch. A
 * name without a row is collected as error text instead. While running, handlers answer through
 * the three reply functions, which take the request's head to address or number the answer.
 */
#include "server_login/internal/logic/inner_msg/inner_msg.h"

#include <fmt/format.h>

#include <algorithm>

#include "server_kit/xlog.h"
#include "xkit_util/message_queue3/inner_msg_util.h"

namespace inner_msg {

namespace {

// Unscoped on purpose of use: the names convert straight to the int32_t elements of the lists
// below.
enum : int32_t {
  kInitial = inner_proto::HttpInitialServer,
  kLogin = inner_proto::LoginServer,
  kGame = inner_proto::GameServer,
  kController = inner_proto::ControllerServer,
  kOpsServer = inner_proto::OpsServer,
  kOpsWeb = inner_proto::OpsWeb,
};

// Operations requests arrive relayed by the controller, or straight from
// the back office.
const std::vector<int32_t> kOps{kController, kOpsServer, kOpsWeb};
const std::vector<int32_t> kLogins{kLogin};
const std::vector<int32_t> kGames{kGame};
const std::vector<int32_t> kInitials{kInitial};

}  // namespace

// Built on the first call by copying the lists above, so that call has to come after this file's
// static initialisation. A new message needs a row here before Handle accepts its handler, and the
// row count expected in inner_msg_test.cpp changes with it.
const std::vector<SenderRow>& SenderTable() {
  static const std::vector<SenderRow> table{
      {"OnVersionUpdate", kInitials},
      {"SyncGameOnlineUsersCount", kGames},
      {"ReqLoginGetServerControllerConfig", kOps},
      {"ReqLoginDeleteGameAccount", kOps},
      {"OnGameServerAdd", kLogins},
      {"OnGameServerUpdate", kLogins},
      {"OnGameServerDelete", kLogins},
      // The operations side writes the black list straight into the area
      // record and then tells the login servers.
      {"OnBlackListUpdate", kOps},
      {"OnWhiteListUpdate", kLogins},
      {"OnUserProhibitUpdate", kLogins},
      {"ReqLoginSetGameServerOpenTime", kGames},
      {"ReqLoginGetLoginServerConfig", kOps},
      {"ReqLoginGetGameServerConfigList", kOps},
      {"ReqLoginAddGameServer", kOps},
      {"ReqLoginAddGameServers", kOps},
      {"ReqLoginUpdateGameServerConfig", kOps},
      {"ReqLoginDeleteGameServer", kOps},
      {"ReqGetLoginServerStatus", kOps},
      {"ReqGetLoginServerWhiteListInfo", kOps},
      {"ReqAddLoginServerWhiteListInfo", kOps},
      {"ReqRemoveLoginServerWhiteListInfo", kOps},
      {"ReqEnableLoginUuidList", kOps},
      {"ReqGetEnableLoginUuidList", kOps},
      {"OnEnableLoginUuidListUpdate", kLogins},
      {"ReqLoginServerProhibit", kOps},
      {"ReqLoginServerEnable", kOps},
      {"ReqLoginServerProhibitLoginUuid", kOps},
      {"ReqLoginServerEnableLoginUuid", kOps},
      {"ReqLoginGetAnnouncementList", kOps},
      {"ReqLoginCreateAnnouncement", kOps},
      {"ReqLoginDeleteAnnouncement", kOps},
      {"ReqLoginUpdateAnnouncement", kOps},
      {"OnLoginAnnouncementUpdate", kLogins},
      {"OnLineUserBindWallet", kGames},
  };
  return table;
}

// A linear scan on the exact name. The pointer leads into the static table, which is not changed
// after it is built, so it stays valid after the return.
const SenderRow* FindRow(std::string_view name) {
  const auto& t = SenderTable();
  auto it = std::find_if(t.begin(), t.end(), [&](const SenderRow& r) { return r.name == name; });
  return it == t.end() ? nullptr : &*it;
}

Registrar::Registrar(CrossServerMsgSender& sender, Hooks hooks)
    : sender_(sender), hooks_(std::move(hooks)) {}

void Registrar::Handle(std::string_view name, Handler h) {
  const SenderRow* row = FindRow(name);
  if (row == nullptr) {
    // Appended, not overwritten, so one start reports the names of several missing rows together.
    error_ += fmt::format("bus handler {} has no row in the sender table\n", name);
    return;
  }
  sender_.RegisterServerMsgHandle(std::string(name), row->allowed,
                                  [h = std::move(h)](const InnerMsg& m) {
                                    h(m);
                                    // A Handler returns nothing, so this constant true does not
                                    // tell whether the handler refused the request.
                                    return true;
                                  });
}

void ReplyToController(CrossServerMsgSender& sender, const InnerMsg& req, const BodyFill& fill) {
  auto rsp = sender.CreateRspMsg(0, req.head().req_sequence());
  // The fill runs here, before the send and before this function returns, so a lambda may capture
  // the caller's locals by reference.
  fill(*rsp->mutable_body());
  sender.SendToControllerServer(*rsp);
}

void ReplyToRequester(CrossServerMsgSender& sender, const InnerMsg& req, const BodyFill& fill) {
  auto rsp = sender.CreateRspMsg(0, req.head().req_sequence());
  fill(*rsp->mutable_body());
  // The request goes along because its head names the receiver; the controller variant above takes
  // only the sequence number from it.
  sender.SendRsp(*rsp, req);
}

void Refuse(CrossServerMsgSender& sender, int32_t code, const InnerMsg& req) {
  sender.SendRspErrorCode(code, req);
}

}  // namespace inner_msg
