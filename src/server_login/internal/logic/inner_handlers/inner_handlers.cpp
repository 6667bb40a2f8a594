#include "server_login/internal/logic/inner_handlers/inner_handlers.h"

#include "server_login/internal/logic/server_list/server_list.h"

namespace inner_handlers {

using inner_msg::InnerMsg;

void RegisterHandlers(inner_msg::Registrar& reg) {
  reg.Handle("OnVersionUpdate", [](const InnerMsg& m) {
    const auto& b = m.body().on_version_update();
    mgr_server::TryUpdateVersion(b.app_version(), b.url());
  });
}

}  // namespace inner_handlers
