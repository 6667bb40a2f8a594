// pay: a stub HTTP service with a status page and a payment route.
#include <signal.h>

#include <filesystem>

#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_kit/env.h"
#include "server_kit/xlog.h"
#include "server_pay/pay_routes.h"
#include "xkit_util/http_server/http_server.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/tool/tool.h"
#include "xkit_util/wechat_sender/wechat_sender.h"

// Runs the payment stub from start to stop on the main thread: it blocks the stop signals, sets up
// logging and the alert hook, loads the configuration, starts the HTTP server and then sleeps in
// sigwait. The launch status moves from wait to success only after the server has started
// listening. A stop signal ends the wait, and running requests get five seconds before the log is
// flushed and the process returns 0.
int main() {
  // Only the main thread's sigwait takes the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A new thread inherits the mask of its creator, so this comes before anything that could start
  // one. A thread with SIGINT unblocked could take the default action and end the process without
  // the orderly stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  env::SetProcessName("pay");
  xkit::DoInitLog("./log_info/pay.log");
  // No robot id is ever set here, so the alert sender drops these texts.
  xlog::SetOptions({xlog::AddHook([](const xlog::Entry& e) {
    // Strictly above Warn, so warnings themselves raise no alert.
    if (e.level > xlog::Level::Warn) {
      wechat_sender::SendFromSite(
          e.caller, wechat_sender::WechatRobotId(),
          fmt::format("{} rt=[{}]\n{}", e.message, tool::TimeSincePro(tool::StartTime()), e.stack));
    }
  })});
  xkit::SetLaunchStatus(xkit::kLaunchStatusWait);

  const std::string rootPath = std::filesystem::exists("resources") ? "" : "../";
  server_config::DoInit(rootPath, common_struct_data::E_ServerType::Pay);

  xhttp::ServerOptions options = xhttp::OutsideServerOptions(static_cast<uint16_t>(server_config::ServerPay.Port));
  std::string proxyError;
  auto proxies = ostrel::network::TrustedProxies::Parse(server_config::LogicConfig.TrustedProxies,
                                                        &proxyError);
  if (!proxies) xlog::Fatal("TrustedProxies:", proxyError);
  options.trusted_proxies = std::move(*proxies);
  xhttp::HttpServer http(options);
  server_pay::BuildRouter(http);
  std::string listenError;
  if (!http.Start(&listenError)) xlog::Fatal("listen: ", listenError);
  xlog::InfoF("Addr: http://127.0.0.1:{}/info", http.Port());
  xkit::SetLaunchStatus(xkit::kLaunchStatusSuccess);

  int sig = 0;
  // A non-zero return is an error, not a signal, so the wait is repeated. A stop signal that came
  // during start-up is still pending and is taken at once.
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  xlog::Info("Shutting down server...");
  if (!http.Stop(std::chrono::seconds(5))) {
    xlog::Fatal("Server forced to shutdown:", "requests still running after 5 s");
  }
  xlog::Info("Server exiting");
  xlog::Sync();
  return 0;
}
