// HttpModule: the login server's HTTP routes. POST "/inner/getEnvConfig"
// (behind the "token" guard) hands game servers and the controller the area
// environment at their start.
#pragma once

#include <memory>
#include <string>

#include "ostrel/module.h"
#include "server_config/env_config_record.h"

namespace xhttp {
class HttpServer;
}

namespace login_http {

// The environment reply for one request; wallet private keys are left out
// (no reader needs them, and the reply crosses the network).
server_config::RspEnvConfig BuildEnvConfig(const server_config::ReqEnvConfig& req);

class HttpModule : public ostrel::Module {
 public:
  HttpModule();
  ~HttpModule() override;
  void OnInit() override;
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override {}
  uint16_t Port() const;

 private:
  std::unique_ptr<xhttp::HttpServer> server_;
};

}  // namespace login_http
