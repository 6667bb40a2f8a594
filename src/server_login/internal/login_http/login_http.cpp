#include "server_login/internal/login_http/login_http.h"

#include <mutex>
#include <shared_mutex>

#include "server_common_data/middleware.h"
#include "server_config/server_config.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/server_list/server_list.h"
#include "server_login/internal/server_login_mutex/server_login_mutex.h"
#include "xkit_util/http_server/http_server.h"

namespace login_http {

server_config::RspEnvConfig BuildEnvConfig(const server_config::ReqEnvConfig& req) {
  const auto& c = server_config::LoginServer;
  server_config::RspEnvConfig r;
  r.ServerLoginId = c.ServerLoginId;
  r.TimeZone = c.TimeZone;
  r.DBUrl = c.DBUrl;
  r.DBName = c.DBName;
  r.RedisAddress = c.RedisAddress;
  r.RedisPassword = c.RedisPassword;
  r.NatsUrl = c.NatsUrl;
  r.NatsToken = c.NatsToken;
  r.LineClientID = c.LineClientID;
  r.LineClientSecret = c.LineClientSecret;
  r.ActionLogAddress = c.ActionLogAddress;
  r.ActionLogToken = c.ActionLogToken;
  r.OpsRedisAddress = c.OpsRedisAddress;
  r.OpsRedisPassword = c.OpsRedisPassword;
  r.LoginServerPublicHttpUrl = c.LoginServerPublicHttpUrl;
  r.WalletList = c.WalletList;
  for (auto& w : r.WalletList) w.PrivateKey.clear();
  server_config::EnvLoginWhiteList white;
  if (auto info = mgr_global::GlobalInfo(); info && info->LoginWhiteListInfo) {
    for (const auto& i : info->LoginWhiteListInfo->ItemList) white.ItemList.push_back({i.Ip, i.Desc});
  }
  r.LoginWhiteListInfo = std::move(white);
  if (req.GameServerIdx >= 0) {
    for (const auto& s : mgr_server::GameServerList()) {
      xlog::Info("serverGameId", s->ServerGameId);
      if (!s->IsRemoved && (s->ServerGameId & 0xFFFF) == req.GameServerIdx) {
        r.GameServerEnv = s->ToGameServerEnv();
        break;
      }
    }
  }
  return r;
}

HttpModule::HttpModule() = default;
HttpModule::~HttpModule() = default;

void HttpModule::OnInit() {
  xhttp::ServerOptions opt;
  opt.port = static_cast<uint16_t>(server_config::LoginServer.ServerLoginHttpPort);
  opt.trusted_proxies = ostrel::network::TrustedProxies(server_config::LogicConfig.TrustedProxies);
  server_ = std::make_unique<xhttp::HttpServer>(opt);
  server_->Use(xhttp::Recovery());
  auto inner = server_->Group("/inner", {auth_required::AuthRequired(server_config::LoginServer.AuthToken)});
  inner.POST("/getEnvConfig", [](xhttp::Context& ctx) {
    // Bus handlers replace the registry and the area record under the
    // exclusive lock; read them as one consistent view.
    std::shared_lock lk(server_login_mutex::RWMutexForAllLogic());
    server_config::ReqEnvConfig req;
    std::string err;
    if (!ctx.BindJSON(req, &err)) {
      xlog::Info("getEnvConfig bind", err);
      ctx.JSON(200, nlohmann::json{{"msg", "param error"}});
      return;
    }
    // The reply carries passwords and tokens: never logged.
    ctx.Data(200, "application/json; charset=utf-8", server_config::ToOrderedJson(BuildEnvConfig(req)).dump());
  });
  std::string error;
  if (!server_->Start(&error)) xlog::Fatal("listen: ", error);
}

void HttpModule::Run(ostrel::CloseSig& closeSig) {
  closeSig.Pop();
  if (!server_->Stop(std::chrono::seconds(5))) xlog::Error("Http Server Shutdown:", "deadline passed");
  xlog::Info("Http Server Closed");
}

uint16_t HttpModule::Port() const { return server_ ? server_->Port() : 0; }

}  // namespace login_http
