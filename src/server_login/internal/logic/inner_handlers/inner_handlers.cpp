#include "server_login/internal/logic/inner_handlers/inner_handlers.h"

namespace inner_handlers {

void RegisterHandlers(inner_msg::Registrar& reg) {
  RegisterServerHandlers(reg);
  RegisterRegistryHandlers(reg);
}

}  // namespace inner_handlers
