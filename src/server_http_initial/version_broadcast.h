// The version-change notice every login and game server of the area hears.
#pragma once

#include <functional>
#include <string>

#include "server_common_data/common_struct_data.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

namespace server_http_initial {

// Publishes OnVersionUpdate (app version and url; code version 0) on the
// all-servers subject without waiting for replies; the failure text or empty.
std::function<std::string(const common_struct_data::VersionData&)> VersionBroadcaster(
    cross_server_msg_sender::CrossServerMsgSender& sender);

}  // namespace server_http_initial
