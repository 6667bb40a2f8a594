// initial: the first address a client calls. Serves the client version,
// notice and login addresses from the area store; its "/inner" routes let
// operations edit them and broadcast version changes on the bus.
#include <signal.h>

#include <filesystem>

#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_http_initial/area_store.h"
#include "server_http_initial/initial_config.h"
#include "server_http_initial/initial_server.h"
#include "server_http_initial/version_broadcast.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/http_server/http_server.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/message_queue3/message_queue3.h"
#include "xkit_util/pprof_util/pprof_util.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/wechat_sender/wechat_sender.h"
#include "xkit_util/xkit/str_to_num.h"
#include "xkit_util/xkit/value_util.h"

namespace {

using namespace server_http_initial;

// The same set is blocked in main and later waited on, so a signal added here changes both places
// together.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int main() {
  // Only the main thread's sigwait takes the stop signals.
  const sigset_t stopSignals = StopSignals();
  // A new thread inherits the mask of its creator, so this has to run before anything below starts
  // threads. A thread started earlier could receive SIGTERM with its default action and end the
  // process without the orderly stop at the bottom.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  env::SetProcessName("http_initial");
  xkit::DoInitBufferedLog("./log_info/initial.log");
  wechat_sender::InstallAlertHook();
  xkit::SetLaunchStatus(xkit::kLaunchStatusWait);

  // The prefix lets the program start either from the folder that holds resources or from one
  // directly below it.
  const std::string rootPath = std::filesystem::exists("resources") ? "" : "../";

  auto loaded = ReadInitialCfg(rootPath);
  if (!loaded.ok()) xlog::FatalF("{}", loaded.error);
  ServerHttpInitialCfg cfg = std::move(loaded.value);
  // The environment values are set as soon as the settings are read, because later steps such as
  // env::Detail and the area-dependent setup rely on them.
  env::SetIsDev(cfg.IsDevelopment);
  env::SetServerLoginId(cfg.ServerLoginId);
  xlog::InfoF("after  {}", InitialCfgLogText(cfg));
  if (auto e = time_util::DoInit(cfg.TimeZone); !e.empty()) {
    xlog::Fatal("DoTimeUtilInit error", cfg.TimeZone, e);
  }
  if (auto e = CheckInitialCfg(cfg, cfg.IsDevelopment, rootPath); !e.empty()) xlog::FatalF("{}", e);
  // Checking the port before storage and the bus are opened makes a second copy on the same port
  // stop early. Start still reports its own failure if the port is taken in between.
  if (xkit::CheckIfPortIsInUseForLinux(cfg.ListenPort)) xlog::Fatal("ListenPort is in used");
  if (!cfg.AddressOfPProf.empty()) {
    const auto colon = cfg.AddressOfPProf.find(':');
    if (colon == std::string::npos) {
      xlog::Fatal("AddressOfPProf has no port:", cfg.AddressOfPProf);
    }
    // The port is whatever follows the first colon: ":6060" has its colon at 0, so substr(1) gives
    // "6060". Text that is not a number ends in the same fatal message as a busy port.
    auto port = xkit::TryStrToNum<int32_t>(std::string_view(cfg.AddressOfPProf).substr(colon + 1));
    if (!port.ok() || xkit::CheckIfPortIsInUseForLinux(port.value)) {
      xlog::Fatal("PProf ListenPort is in used", cfg.AddressOfPProf);
    }
  }

  storage_mgr::DoInit(cfg.RedisAddress, cfg.RedisPassword, cfg.ServerLoginId);
  auto store = NewRedisAreaStore();

  // LogicConfig and ChannelCfg are read from here on, so this load must come before the alert
  // setup, the sender and the server.
  server_config::DoInit(rootPath, common_struct_data::E_ServerType::HttpInitial);
  wechat_sender::SetWechatRobotId(
      server_config::LogicConfig.GetWechatRobotIdByServerLoginId(cfg.ServerLoginId));
  wechat_sender::SetServerIdentifyInfo("");
  wechat_sender::SetAlertEndpointUrl(server_config::LogicConfig.AlertEndpointUrl);

  // Publish only: no subscriptions.
  auto bus = message_queue3::MessageQueue3::New(cfg.NatsUrl, cfg.NatsToken, {}, cfg.ServerLoginId);
  if (!bus.queue) xlog::Fatal("connect to the message bus:", bus.error);
  // The sender gets a raw pointer to the queue. Since bus is declared first, it is destroyed after
  // the sender.
  cross_server_msg_sender::CrossServerMsgSender sender(
      common_struct_data::E_ServerType::HttpInitial, 0, "", bus.queue.get(),
      server_config::LogicConfig.DefaultCrossMsgTimeoutMillisecondShort);
  sender.CheckTimeoutCallback();

  InitialDeps deps;
  // The server borrows the store, which stays owned by this function and must outlive it.
  deps.store = store.get();
  deps.rootPath = rootPath;
  deps.broadcastVersion = VersionBroadcaster(sender);
  InitialServer server(cfg, server_config::ChannelCfg, std::move(deps));
  // These loads finish before the port opens, so the first client never meets a server without its
  // data. A failure in one of them stops the launch.
  if (auto e = server.InitLoginAddressConfigure(); !e.empty()) xlog::FatalF("{}", e);
  if (auto e = server.RefreshVersion(true); !e.empty()) xlog::FatalF("{}", e);
  if (auto e = server.RefreshNotice(true); !e.empty()) xlog::FatalF("{}", e);
  if (auto e = server.RefreshWhiteListInfo(true); !e.empty()) xlog::FatalF("{}", e);

  if (!cfg.AddressOfPProf.empty()) pprof_util::Run(cfg.AddressOfPProf);

  xhttp::ServerOptions options = xhttp::OutsideServerOptions(static_cast<uint16_t>(cfg.ListenPort));
  std::string proxyError;
  auto proxies = ostrel::network::TrustedProxies::Parse(server_config::LogicConfig.TrustedProxies,
                                                        &proxyError);
  if (!proxies) xlog::Fatal("TrustedProxies:", proxyError);
  // The options go to the HttpServer constructor, so the proxy list has to be in place before that
  // object is built.
  options.trusted_proxies = std::move(*proxies);
  xhttp::HttpServer http(options);
  InitialServer::UseMiddlewares(http);
  server.RegisterRoutes(http);
  std::string listenError;
  if (!http.Start(&listenError)) xlog::Fatal("listen: ", listenError);
  xlog::Info("Listening and serving HTTP on ", fmt::format(":{}", http.Port()));
  xlog::Info("Env ", env::Detail());
  // Success is reported after Start has returned true, so whoever watches the launch status does
  // not see it while the port is still closed.
  xkit::SetLaunchStatus(xkit::kLaunchStatusSuccess);

  int sig = 0;
  // sigwait returns 0 once it has taken a signal and an error number otherwise, so the loop
  // repeats on errors.
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  xlog::Info("Shutting down server...");
  if (!http.Stop(std::chrono::seconds(5))) {
    xlog::Fatal("Server forced to shutdown:", "requests still running after 5 s");
  }
  xlog::Info("Server exiting");
  // The bus closes after the HTTP server has stopped, because a running "/inner" request may still
  // broadcast a version change.
  bus.queue->Close();
  xlog::Sync();
  return 0;
}
