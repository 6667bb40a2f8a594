// Routes of the pay stub: a status page and a payment route that accepts
// any POST and answers an empty body.
#pragma once

#include "xkit_util/http_server/http_server.h"

namespace server_pay {

// The body logger, the request logger and crash recovery, then the routes.
void BuildRouter(xhttp::RouterGroup& root);

}  // namespace server_pay
