/*
 * Answers clients' version requests from memory and lets operators change the records behind those
 * answers. Each record lives in the store and in a cached member: the refreshes load the cache,
 * and a write goes to the store first and to the cache only when the store took it. write_mu_ puts
 * edits, writes by the handlers and reloads in one order, while mu_ guards the cached members and
 * is held for short copies, not during store calls. Where both are needed, write_mu_ is taken
 * first; the opposite order could deadlock.
 */
#include "server_http_initial/initial_server.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "server_kit/xlog.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/tool/tool.h"

namespace server_http_initial {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kDownloadNotice = "Please download the new version.";

void Msg(xhttp::Context& c, int code, std::string_view text) { c.JSON(code, json{{"msg", text}}); }
// Bad input is answered with status 200, so a caller has to read msg to notice it. The reason goes
// to the log alone.
void ParamError(xhttp::Context& c, std::string_view why) {
  xlog::Info("param error", c.Path(), why);
  Msg(c, 200, "param error");
}

// A JSON object body, or none (and the reason).
std::optional<json> ObjectBody(const xhttp::Context& c, std::string* why) {
  // With exceptions off, a bad text gives a discarded value instead of a throw.
  json body = json::parse(c.Body(), nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) {
    *why = "body is not JSON";
    return std::nullopt;
  }
  if (!body.is_object()) {
    *why = "body is not a JSON object";
    return std::nullopt;
  }
  return body;
}

json AddressMapJson(const AddressMap& m) {
  json out = json::object();
  // Encode gives JSON text; parsing it again nests the entry as an object, where assigning the
  // text would produce one quoted string.
  for (const auto& [k, v] : m) out[k] = json::parse(v.Encode());
  return out;
}

// An empty name counts as valid, meaning that no zone is set. For an unknown name locate_zone
// throws, which becomes false here.
bool IsValidZone(const std::string& zone) {
  if (zone.empty()) return true;
  try {
    (void)date::locate_zone(zone);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The whole text must be one number that fits 32 bits, otherwise the result is 0. So "3" gives 3,
// while "3a" gives 0 because parsing stops before the end, and "99999999999" gives 0 because it
// overflows.
int32_t ParseInitialVersion(std::string_view iv) {
  int32_t out = 0;
  auto [p, ec] = std::from_chars(iv.data(), iv.data() + iv.size(), out);
  if (iv.empty() || ec != std::errc{} || p != iv.data() + iv.size()) return 0;
  return out;
}

InitialServer::InitialServer(ServerHttpInitialCfg cfg, server_config::ChannelCfgStc channels,
                             InitialDeps deps)
    : deps_(std::move(deps)), cfg_(std::move(cfg)), channels_(std::move(channels)) {}

// ---- Start-up and refreshes.

std::string InitialServer::InitLoginAddressConfigure() {
  // Held over the read and the seeding, so no edit can slip in between and be overwritten by the
  // default entry.
  std::lock_guard w(write_mu_);
  auto all = deps_.store->GetAllAddressLists();
  if (!all.ok()) return all.error;
  // Entries in the store win over the settings file, which matters only while the store has none.
  if (!all.value.empty()) {
    std::unique_lock lk(mu_);
    address_map_ = std::move(all.value);
    return {};
  }
  LoginServerAddressList def;
  // These two lists are read without mu_: Reload, which also needs write_mu_, does not replace
  // them.
  def.ServerGatewayAddressList = cfg_.ServerGatewayAddressList;
  def.List = cfg_.ServerList;
  const std::string key = fmt::format("{}-{}", 0, 0);
  // Stored before it is cached, so a failed write leaves the cache empty and the failure goes to
  // the caller.
  if (auto e = deps_.store->SetAddressList(key, def); !e.empty()) return e;
  std::unique_lock lk(mu_);
  address_map_ = AddressMap{{key, std::move(def)}};
  return {};
}

// With first set, a failed read is returned and a missing record is created from the settings.
// Later calls log either case, keep the cached version and return empty, so a store outage does
// not disturb the answers.
std::string InitialServer::RefreshVersion(bool first) {
  auto r = deps_.store->GetVersion();
  if (!r.ok()) {
    if (first) return r.error;
    xlog::Error("RefreshVersion", r.error);
  } else if (!r.value) {
    if (first) {
      xlog::Info("try init ");
      VersionData v;
      {
        // A short lock of its own, released before the store is called, so that readers do not
        // wait for Redis.
        std::shared_lock lk(mu_);
        v.AppVersion = cfg_.TempInitClientAppVersion;
      }
      if (auto e = deps_.store->SetVersion(v); !e.empty()) return e;
      std::unique_lock lk(mu_);
      version_ = v;
    } else {
      xlog::Error("version info not found");
    }
  } else {
    std::unique_lock lk(mu_);
    version_ = *r.value;
  }
  // CachedVersion locks mu_ itself, so the branches above must have released theirs by now;
  // locking it twice in one thread can hang.
  xlog::Info("current version info", CachedVersion().Encode());
  return {};
}

// Needs no seeding branch, because the store reports a missing notice as an empty text, which is
// cached like any other.
std::string InitialServer::RefreshNotice(bool first) {
  auto r = deps_.store->GetNotice();
  if (!r.ok()) {
    if (first) return r.error;
    // The cached notice stays: a failed read is no empty notice.
    xlog::Error("RefreshNotice", r.error);
  } else {
    std::unique_lock lk(mu_);
    notice_ = r.value;
  }
  xlog::Info("current notice info", CachedNotice());
  return {};
}

// Follows the same rule as RefreshVersion, with an empty white list as the record created at the
// first start.
std::string InitialServer::RefreshWhiteListInfo(bool first) {
  auto r = deps_.store->GetWhiteList();
  if (!r.ok()) {
    if (first) return r.error;
    xlog::Error("RefreshWhiteListInfo", r.error);
  } else if (!r.value) {
    if (first) {
      HttpServerWhiteListData empty;
      if (auto e = deps_.store->SetWhiteList(empty); !e.empty()) return e;
      std::unique_lock lk(mu_);
      white_list_ = empty;
    } else {
      xlog::Error("http-server white list info not found");
    }
  } else {
    std::unique_lock lk(mu_);
    white_list_ = *r.value;
  }
  xlog::Info("current http-server white list info", CachedWhiteList().Encode());
  return {};
}

// ---- Reads.

nlohmann::ordered_json InitialServer::GetVersion(const ReqGetVersion& req,
                                                 const std::string& clientIp) const {
  // One shared lock covers the whole answer, which keeps the iterator and the reference into
  // address_map_ valid. The members are used directly: the Cached getters would lock mu_ a second
  // time in this thread.
  std::shared_lock lk(mu_);
  ordered_json rsp;
  // Every field is set in advance, so each answer has the same keys in the same order, also when
  // it returns early. An empty address list stays null.
  rsp["appVersion"] = 0;
  rsp["url"] = "";
  rsp["gatewayAddressList"] = nullptr;
  rsp["serverList"] = nullptr;
  rsp["notice"] = "";
  rsp["jumpUrl"] = "";

  // With a limit of 5, iv "4" stops here with appVersion 0 and no addresses, while "5" goes on. A
  // missing or unreadable iv counts as 0 and is stopped by any limit above 0.
  if (ParseInitialVersion(req.iv) < cfg_.LimitClientInitialAppVersion) {
    rsp["notice"] = (req.lang == "zh" || req.lang.empty()) ? cfg_.LimitClientInitialAppVersionMsg
                                                           : std::string(kDownloadNotice);
    auto ch = std::find_if(channels_.ChannelList.begin(), channels_.ChannelList.end(),
                           [&](const auto& item) { return item.Channel == req.ch; });
    // An unknown channel leaves jumpUrl empty; the notice is sent all the same.
    if (ch != channels_.ChannelList.end()) rsp["jumpUrl"] = ch->AppStoreUrl;
    return rsp;
  }

  // The version text itself, then version and channel, then the default.
  bool specific = true;
  // For iv "3" and ch "google" the keys tried are "3", then "3-google", then the default one. The
  // first hit is used whole; lists of different entries are not merged.
  auto it = address_map_.find(req.iv);
  if (it == address_map_.end()) it = address_map_.find(req.iv + "-" + req.ch);
  if (it == address_map_.end()) {
    specific = false;
    it = address_map_.find(std::string(kDefaultVersionKey));
  }
  if (it != address_map_.end()) {
    const LoginServerAddressList& chosen = it->second;
    if (!chosen.ServerGatewayAddressList.empty()) {
      rsp["gatewayAddressList"] = chosen.ServerGatewayAddressList;
    }
    if (!chosen.List.empty()) {
      ordered_json servers = ordered_json::array();
      for (const auto& s : chosen.List) servers.push_back(s.Address);
      rsp["serverList"] = std::move(servers);
    }
  }
  rsp["notice"] = notice_;
  rsp["appVersion"] = version_.AppVersion;
  // The stored URL goes out with the default entry alone; a client matched by an entry of its own
  // gets an empty one.
  rsp["url"] = specific ? std::string() : version_.URL;

  // Comes last because it overrides the version, URL and notice set above. The addresses chosen
  // for the client stay. The IP is compared as text, so another spelling of the same address does
  // not match.
  const auto& ips = white_list_.WhiteIpList;
  if (std::find(ips.begin(), ips.end(), clientIp) != ips.end()) {
    rsp["appVersion"] = white_list_.AppVersion;
    rsp["url"] = white_list_.URL;
    rsp["notice"] = "";
  }
  return rsp;
}

// Returns a copy, so the caller can encode or change it with no lock held.
AddressMap InitialServer::AddressMapCopy() const {
  std::shared_lock lk(mu_);
  return address_map_;
}
VersionData InitialServer::CachedVersion() const {
  std::shared_lock lk(mu_);
  return version_;
}
HttpServerWhiteListData InitialServer::CachedWhiteList() const {
  std::shared_lock lk(mu_);
  return white_list_;
}
std::string InitialServer::CachedNotice() const {
  std::shared_lock lk(mu_);
  return notice_;
}
std::string InitialServer::CurrentAuthToken() const {
  std::shared_lock lk(mu_);
  return cfg_.AuthToken;
}

// ---- Writes.

InitialServer::EditResult InitialServer::EditLoginAddressConfigure(const AddressMap& edit) {
  // Every entry is checked before any is applied, so a bad entry changes nothing.
  for (const auto& [key, list] : edit) {
    // Required of every entry, also of one whose List is empty and which therefore asks for a
    // deletion.
    if (list.ServerGatewayAddressList.empty()) {
      xlog::Warn("ServerGatewayAddressList can not be empty", key);
      return {"ServerGatewayAddressList can not be empty", {}};
    }
    // An empty List means delete. The default entry is the last resort of GetVersion, so it may be
    // changed but not removed.
    if (list.List.empty() && key == kDefaultVersionKey) {
      xlog::Warn("default version server list can not be empty");
      return {"default version server list can not be empty", {}};
    }
  }
  std::lock_guard w(write_mu_);
  // The new map is built aside and swapped in once, so a reader sees the map
  // before the edit or after it (as far as the store took it), never a half.
  AddressMap next = AddressMapCopy();
  EditResult out;
  for (const auto& [key, list] : edit) {
    // The store is written first and next follows, entry by entry in key order. If "3", "4" and
    // "5" are edited and "4" fails, "3" is kept, "5" is not tried, and applied holds just "3".
    const std::string e = list.List.empty() ? deps_.store->DelAddressList(key)
                                            : deps_.store->SetAddressList(key, list);
    if (!e.empty()) {
      out.error = e;
      break;
    }
    if (list.List.empty()) {
      next.erase(key);
    } else {
      next[key] = list;
    }
    out.applied.push_back(key);
  }
  // Runs after a failure too, because the entries already stored must be served. After the swap
  // next holds the old map, which is freed once mu_ has been released.
  if (!out.applied.empty()) {
    std::unique_lock lk(mu_);
    address_map_.swap(next);
  }
  return out;
}

// Everything that can fail is read and checked before the first member changes, so a failed reload
// leaves the running settings whole.
std::string InitialServer::Reload() {
  std::lock_guard w(write_mu_);
  auto cfg = ReadInitialCfg(deps_.rootPath);
  if (!cfg.ok()) return cfg.error;
  xlog::InfoF("after  {}", InitialCfgLogText(cfg.value));
  bool isDev = false;
  std::string zone;
  {
    std::shared_lock lk(mu_);
    isDev = cfg_.IsDevelopment;  // a reload does not switch the mode
    zone = cfg_.TimeZone;
  }
  // Judged by the running mode: a file that turns IsDevelopment on does not get a short token past
  // a server started without it.
  if (auto e = CheckInitialCfg(cfg.value, isDev, deps_.rootPath); !e.empty()) return e;
  if (!IsValidZone(cfg.value.TimeZone)) {
    return fmt::format("DoTimeUtilInit error {} unknown time zone", cfg.value.TimeZone);
  }
  // The zone is the whole process's clock, set once at start.
  if (cfg.value.TimeZone != zone) {
    return fmt::format("TimeZone changes only with a restart (running \"{}\", the file says \"{}\")",
                       zone, cfg.value.TimeZone);
  }
  // Read before the lock and before any assignment, so a bad channel file also holds back the new
  // token.
  auto channels = ReadChannelCfg(deps_.rootPath);
  if (!channels.ok()) return channels.error;

  std::unique_lock lk(mu_);
  // Only these four settings and the channels take effect. The others, such as the port and the
  // Redis address, keep their running values until a restart, so a new setting that should reload
  // needs a line here.
  cfg_.AuthToken = cfg.value.AuthToken;
  cfg_.TempInitClientAppVersion = cfg.value.TempInitClientAppVersion;
  cfg_.LimitClientInitialAppVersion = cfg.value.LimitClientInitialAppVersion;
  cfg_.LimitClientInitialAppVersionMsg = cfg.value.LimitClientInitialAppVersionMsg;
  channels_ = std::move(channels.value);
  return {};
}

// ---- Routes.

void InitialServer::UseMiddlewares(xhttp::RouterGroup& root) {
  xhttp::CorsOptions cors;
  cors.allow_origins = {"*"};
  cors.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  cors.allow_headers = {"Origin", "Content-Length", "Content-Type"};
  // Browsers may reuse a preflight answer for up to this long, so a change of the rules above can
  // reach them late.
  cors.max_age = std::chrono::hours(12);
  root.Use(xhttp::Cors(cors));
  root.Use(body_logger::RequestBodyLogger());
  root.Use(self_logger::Logger());
  root.Use(xhttp::Recovery());
}

xhttp::Handler InitialServer::Guard() const {
  // The token is read per request, so a reload that rotates it takes effect.
  return [this](xhttp::Context& c) {
    // Builds the check anew for each request, with a copy of the token that holds no lock while
    // the check and its delays run.
    auth_required::AuthRequiredWithDelays(CurrentAuthToken(), deps_.guardDelays)(c);
  };
}

void InitialServer::RegisterRoutes(xhttp::RouterGroup& root) {
  // The handlers capture this, so the server object must outlive the router.
  root.GET("/version", [this](xhttp::Context& c) { HandleVersion(c); });
  root.GET("/info", [this](xhttp::Context& c) { HandleInfo(c); });
  // The guard belongs to the group, so a route added to inner is covered by it, while /version and
  // /info stay open.
  auto inner = root.Group("/inner", {Guard()});
  inner.GET("/reload", [this](xhttp::Context& c) { HandleReload(c); });
  inner.POST("/getAllLoginAddressConfigure",
             [this](xhttp::Context& c) { HandleGetAllLoginAddressConfigure(c); });
  inner.POST("/editLoginAddressConfigure",
             [this](xhttp::Context& c) { HandleEditLoginAddressConfigure(c); });
  inner.POST("/getWhiteListInfo", [this](xhttp::Context& c) { HandleGetWhiteListInfo(c); });
  inner.POST("/setWhiteListInfo", [this](xhttp::Context& c) { HandleSetWhiteListInfo(c); });
  inner.POST("/setVersion", [this](xhttp::Context& c) { HandleSetVersion(c); });
  inner.POST("/setNotice", [this](xhttp::Context& c) { HandleSetNotice(c); });
}

void InitialServer::HandleVersion(xhttp::Context& c) const {
  ReqGetVersion req{c.Query("v"), c.Query("ch"), c.Query("iv"), c.Query("lang")};
  // The client IP is what GetVersion looks up in the white list.
  c.JSON(200, GetVersion(req, c.ClientIP()));
}

void InitialServer::HandleInfo(xhttp::Context& c) const {
  c.String(200, fmt::format("Running Time: [{}]\nVersion: [{}]\n",
                            tool::TimeSincePro(tool::StartTime()), xkit::ServerUpdateMDInfo()));
}

void InitialServer::HandleReload(xhttp::Context& c) {
  if (auto e = Reload(); !e.empty()) {
    // The running settings stay; the operator fixes the file and retries.
    xlog::Error("reload failed, the settings in use are kept:", e);
    Msg(c, 500, "error");
    return;
  }
  c.String(200, "OK");
}

void InitialServer::HandleGetAllLoginAddressConfigure(xhttp::Context& c) const {
  c.JSON(200, json{{"result", AddressMapJson(AddressMapCopy())}});
}

void InitialServer::HandleEditLoginAddressConfigure(xhttp::Context& c) {
  std::string why;
  auto body = ObjectBody(c, &why);
  if (!body) return ParamError(c, why);
  AddressMap edit;
  // A missing or null edit is an empty one: nothing is written and the answer is the current map.
  if (auto e = body->find("edit"); e != body->end() && !e->is_null()) {
    if (!e->is_object()) return ParamError(c, "edit is not an object");
    for (const auto& [key, value] : e->items()) {
      auto d = common_struct_data::DecodeLoginServerAddressList(value.dump());
      // Entries are all decoded before the edit begins, so one bad entry refuses the request with
      // nothing stored.
      if (!d.ok()) return ParamError(c, key + ": " + d.error);
      edit.emplace(key, std::move(*d.record));
    }
  }
  auto r = EditLoginAddressConfigure(edit);
  if (!r.error.empty()) {
    xlog::Error("EditLoginAddressConfigure", r.error);
    json rsp{{"msg", "error"}};
    if (!r.applied.empty()) {
      // The store failed midway: say which entries did take effect.
      rsp["applied"] = r.applied;
      rsp["result"] = AddressMapJson(AddressMapCopy());
    }
    c.JSON(500, rsp);
    return;
  }
  // The edit has released write_mu_ by now, so this map may already show a later edit by someone
  // else.
  c.JSON(200, json{{"result", AddressMapJson(AddressMapCopy())}});
}

void InitialServer::HandleGetWhiteListInfo(xhttp::Context& c) const {
  c.JSON(200, json{{"data", json::parse(CachedWhiteList().Encode())}});
}

void InitialServer::HandleSetWhiteListInfo(xhttp::Context& c) {
  std::string why;
  auto body = ObjectBody(c, &why);
  if (!body) return ParamError(c, why);
  auto data = body->find("data");
  // Unlike edit and notice, data has no default: leaving it out is an error and does not clear the
  // list.
  if (data == body->end() || !data->is_object()) return ParamError(c, "data is required");
  auto d = common_struct_data::DecodeHttpServerWhiteListData(data->dump());
  if (!d.ok()) return ParamError(c, d.error);
  // Taken after the input is checked and held to the end, so that two requests reach the store and
  // the cache in the same order.
  std::lock_guard w(write_mu_);
  if (auto e = deps_.store->SetWhiteList(*d.record); !e.empty()) {
    xlog::Error("SetHttpServerWhiteListInfo", e);
    return Msg(c, 500, "error");
  }
  {
    std::unique_lock lk(mu_);
    white_list_ = *d.record;
  }
  xlog::Info("current http-server white list info", d.record->Encode());
  Msg(c, 200, "success");
}

void InitialServer::HandleSetVersion(xhttp::Context& c) {
  std::string why;
  auto body = ObjectBody(c, &why);
  if (!body) return ParamError(c, why);
  auto app = body->find("appVersion");
  // A number with a fraction part, even 5.0, is not an integer to the JSON library and is refused.
  if (app == body->end() || !app->is_number_integer())
    return ParamError(c, "appVersion is required");
  // Tested before the conversion to int64_t, which would wrap a huge unsigned number:
  // 18446744073709551615 would become -1 and pass the range check. Such a number is turned into 0,
  // which is refused below.
  const bool tooBig =
      app->is_number_unsigned() &&
      app->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  const int64_t n = tooBig ? 0 : app->get<int64_t>();
  if (n == 0 || n < std::numeric_limits<int32_t>::min() ||
      n > std::numeric_limits<int32_t>::max()) {
    return ParamError(c, "appVersion is 0 or outside 32 bits");
  }
  VersionData v;
  v.AppVersion = static_cast<int32_t>(n);
  if (auto url = body->find("url"); url != body->end() && !url->is_null()) {
    if (!url->is_string()) return ParamError(c, "url is not a text");
    v.URL = url->get<std::string>();
  }
  // Held through the broadcast as well, so announcements go out in the order in which the versions
  // were stored.
  std::lock_guard w(write_mu_);
  if (auto e = deps_.store->SetVersion(v); !e.empty()) {
    xlog::Error("SetVersionInfo", e);
    return Msg(c, 500, "error");
  }
  // What was just stored is served and told, without a read back that may fail.
  {
    std::unique_lock lk(mu_);
    version_ = v;
  }
  xlog::Info("current version info", v.Encode());
  // The broadcast is optional. When it fails the answer is still success, since the version is
  // already stored and served.
  if (deps_.broadcastVersion) {
    if (auto e = deps_.broadcastVersion(v); !e.empty()) {
      xlog::Error("broadcast OnVersionUpdate", e);
    }
  }
  Msg(c, 200, "success");
}

void InitialServer::HandleSetNotice(xhttp::Context& c) {
  std::string why;
  auto body = ObjectBody(c, &why);
  if (!body) return ParamError(c, why);
  std::string notice;
  // A missing or null notice leaves the text empty, which is how an operator clears the notice.
  if (auto n = body->find("notice"); n != body->end() && !n->is_null()) {
    if (!n->is_string()) return ParamError(c, "notice is not a text");
    notice = n->get<std::string>();
  }
  std::lock_guard w(write_mu_);
  // On failure the handler returns before the cache is touched, so clients keep getting the old
  // notice.
  if (auto e = deps_.store->SetNotice(notice); !e.empty()) {
    xlog::Error("SetServerHttpInitialNotice", e);
    return Msg(c, 500, "error");
  }
  {
    std::unique_lock lk(mu_);
    notice_ = notice;
  }
  xlog::Info("current notice info", notice);
  Msg(c, 200, "success");
}

}  // namespace server_http_initial
