/*
 * Puts three middlewares and two routes on the router it is given; the handlers keep nothing
 * between requests.
 */
#include "server_pay/pay_routes.h"

#include <fmt/format.h>

#include "server_common_data/middleware.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/tool/tool.h"

namespace server_pay {

void BuildRouter(xhttp::RouterGroup& root) {
  root.Use(body_logger::RequestBodyLogger());
  root.Use(self_logger::Logger());
  root.Use(xhttp::Recovery());
  root.GET("/info", [](xhttp::Context& c) {
    c.String(200, fmt::format("Running Time: [{}]\nVersion: [{}]\n",
                              tool::TimeSincePro(tool::StartTime()), xkit::ServerUpdateMDInfo()));
  });
  // The handler never looks at the request, so broken JSON or an empty body gets the same 200.
  root.POST("/pc_pay", [](xhttp::Context& c) { c.String(200, ""); });
}

}  // namespace server_pay
