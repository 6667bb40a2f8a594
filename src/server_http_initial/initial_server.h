// The initial server's state and routes: the version, notice and white-list
// caches, the address map of login and gateway addresses per client version,
// the reloadable settings, and the HTTP routes that read and edit them.
//
// Requests run on the HTTP server's threads. Readers take the state lock
// shared; writers (the "/inner" routes and the reload) are serialised by
// their own mutex, do their store work outside the state lock and take it
// exclusively only to swap in the result, so GET "/version" never waits on
// the store.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_common_data/middleware.h"
#include "server_http_initial/area_store.h"
#include "server_http_initial/initial_config.h"
#include "xkit_util/http_server/http_server.h"

namespace server_http_initial {

// Query of GET "/version".
struct ReqGetVersion {
  std::string v;     // read, not used
  std::string ch;    // channel
  std::string iv;    // the client's initial version
  std::string lang;  // language
};

inline constexpr std::string_view kDefaultVersionKey = "0-0";

struct InitialDeps {
  AreaStore* store = nullptr;
  // Tells every login and game server of the area about the version record;
  // the failure text or empty.
  std::function<std::string(const VersionData&)> broadcastVersion;
  // Resource root of the settings files, read again on reload.
  std::string rootPath;
  auth_required::Delays guardDelays{};
};

class InitialServer {
 public:
  InitialServer(ServerHttpInitialCfg cfg, server_config::ChannelCfgStc channels, InitialDeps deps);

  // Start-up, before requests are served; each gives the failure that must
  // end the start, or the empty text.
  std::string InitLoginAddressConfigure();
  std::string RefreshVersion(bool first);
  std::string RefreshNotice(bool first);
  std::string RefreshWhiteListInfo(bool first);

  // CORS, the body logger, the request logger and crash recovery.
  static void UseMiddlewares(xhttp::RouterGroup& root);
  // "/version", "/info" and the guarded "/inner" group.
  void RegisterRoutes(xhttp::RouterGroup& root);

  nlohmann::ordered_json GetVersion(const ReqGetVersion& req, const std::string& clientIp) const;

  struct EditResult {
    std::string error;                 // empty on success
    std::vector<std::string> applied;  // keys written or deleted before a store failure
  };
  EditResult EditLoginAddressConfigure(const AddressMap& edit);

  // Reads the settings and the channel list again; on any failure nothing
  // changes and the failure text is returned.
  std::string Reload();

  AddressMap AddressMapCopy() const;
  VersionData CachedVersion() const;
  HttpServerWhiteListData CachedWhiteList() const;
  std::string CachedNotice() const;
  std::string CurrentAuthToken() const;

 private:
  void HandleVersion(xhttp::Context& c) const;
  void HandleInfo(xhttp::Context& c) const;
  void HandleReload(xhttp::Context& c);
  void HandleGetAllLoginAddressConfigure(xhttp::Context& c) const;
  void HandleEditLoginAddressConfigure(xhttp::Context& c);
  void HandleGetWhiteListInfo(xhttp::Context& c) const;
  void HandleSetWhiteListInfo(xhttp::Context& c);
  void HandleSetVersion(xhttp::Context& c);
  void HandleSetNotice(xhttp::Context& c);
  xhttp::Handler Guard() const;

  InitialDeps deps_;
  std::mutex write_mu_;  // one writer at a time, store work included
  mutable std::shared_mutex mu_;
  ServerHttpInitialCfg cfg_;
  server_config::ChannelCfgStc channels_;
  AddressMap address_map_;
  VersionData version_;
  HttpServerWhiteListData white_list_;
  std::string notice_;
};

// Strict decimal reading of the "iv" value: 0 when empty or not a number.
int32_t ParseInitialVersion(std::string_view iv);

}  // namespace server_http_initial
