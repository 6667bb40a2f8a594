/*
 * Turns a version record into a cross-server message and broadcasts it when the returned function
 * is called; that function holds the sender by reference, so the sender must outlive it.
 */
#include "server_http_initial/version_broadcast.h"

namespace server_http_initial {

std::function<std::string(const common_struct_data::VersionData&)> VersionBroadcaster(
    cross_server_msg_sender::CrossServerMsgSender& sender) {
  return [&sender](const common_struct_data::VersionData& v) {
    auto msg = sender.CreateSyncMsg();
    auto* body = msg->mutable_body()->mutable_on_version_update();
    body->set_app_version(v.AppVersion);
    body->set_url(v.URL);
    return sender.BroadcastToAll(*msg);
  };
}

}  // namespace server_http_initial
