/*
 * Turns the YAML settings files into a ServerHttpInitialCfg and judges whether the result may be
 * used. ReadInitialCfg checks the syntax of the base file and the overlay, combines them and hands
 * the text to DecodeInitialCfg, where Fields picks out the typed values and keeps the first
 * failure. CheckInitialCfg is a separate step that the reader does not run, so a caller must run
 * it before using the record. Failures travel as text in the Result, and InFile adds the settings
 * file to blame.
 */
#include "server_http_initial/initial_config.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "server_kit/xlog.h"
#include "xkit_util/xkit/combine_yaml.h"
#include "xkit_util/xkit/redact.h"
#include "xkit_util/xkit/str_to_num.h"

namespace server_http_initial {
namespace {

using xkit::Result;

// Values of one mapping; the first failure sticks and later reads do nothing.
class Fields {
 public:
  // A key that is missing or null leaves the target as it was, so the defaults of
  // ServerHttpInitialCfg show through. The caller reads all keys in a row and looks at error()
  // once at the end.
  explicit Fields(const YAML::Node& node) : node_(node) {}
  const std::string& error() const { return err_; }

  void Str(const char* key, std::string& out) {
    if (auto v = Scalar(key)) out = *v;
  }
  // Settings may be small expressions ("3*1000"); one that is no number, or
  // is outside [lo, hi], fails the document instead of becoming 0.
  void Int(const char* key, int32_t& out, int32_t lo = INT32_MIN, int32_t hi = INT32_MAX) {
    auto v = Scalar(key);
    if (!v) return;
    auto r = xkit::SettingNum<int32_t>(key, *v, lo, hi);
    // The target is assigned after this check, so a refused number leaves the default in place.
    if (!r.ok()) return Fail(std::move(r.error));
    out = r.value;
  }
  void Bool(const char* key, bool& out) {
    auto v = Scalar(key);
    if (!v) return;
    // The decoder takes the YAML spellings of a boolean, such as yes and off besides true and
    // false, and reports anything else by returning false.
    if (!YAML::convert<bool>::decode(node_[key], out))
      Fail(fmt::format("{}: \"{}\" is not a boolean", key, *v));
  }
  void StrList(const char* key, std::vector<std::string>& out) {
    auto seq = Seq(key);
    if (!seq) return;
    // A list that is present replaces the default as a whole, even when it is empty; nothing is
    // appended to old items.
    out.clear();
    for (const auto& item : *seq) {
      if (!item.IsScalar() && !item.IsNull()) return Fail(fmt::format("{} holds a non-text", key));
      // A null item, written as a bare dash, counts as an empty text and keeps its place in the
      // list.
      out.push_back(item.IsNull() ? std::string() : item.Scalar());
    }
  }
  void ServerList(const char* key,
                  std::vector<common_struct_data::LoginServerAddressConfigure>& out) {
    auto seq = Seq(key);
    if (!seq) return;
    out.clear();
    for (const auto& item : *seq) {
      if (!item.IsMap()) return Fail(fmt::format("{} holds a non-mapping", key));
      // Each item gets a reader with its own error, which has to be handed up below; otherwise a
      // half-read record would be added as if it were good.
      Fields sub(item);
      common_struct_data::LoginServerAddressConfigure rec;
      sub.Str("Address", rec.Address);
      sub.Str("Name", rec.Name);
      if (!sub.error().empty()) return Fail(sub.error());
      out.push_back(std::move(rec));
    }
  }

 private:
  void Fail(std::string e) {
    // Keeps the earliest failure, which is the one the operator gets to see.
    if (err_.empty()) err_ = std::move(e);
  }
  std::optional<std::string> Scalar(const char* key) {
    if (!err_.empty()) return std::nullopt;
    const YAML::Node v = node_[key];
    // Null and missing are treated alike, so a key with nothing after its colon does not blank the
    // setting. An explicit empty text in quotes does.
    if (!v || v.IsNull()) return std::nullopt;
    if (!v.IsScalar()) {
      Fail(fmt::format("{} is not a scalar", key));
      return std::nullopt;
    }
    return v.Scalar();
  }
  std::optional<YAML::Node> Seq(const char* key) {
    if (!err_.empty()) return std::nullopt;
    const YAML::Node v = node_[key];
    if (!v || v.IsNull()) return std::nullopt;
    if (!v.IsSequence()) {
      Fail(fmt::format("{} is not a list", key));
      return std::nullopt;
    }
    return v;
  }

  YAML::Node node_;
  std::string err_;
};

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, fmt::format("open {}: cannot read the file", path)};
  std::ostringstream s;
  // An empty file inserts no characters and yields an empty text, which is not a failure here; the
  // checks on the decoded record deal with it.
  s << in.rdbuf();
  return {s.str(), {}};
}

// The parser's complaint, or empty when the text is valid YAML.
// What would make combining the file fatal: unparsable YAML or a document
// whose top level is not a mapping.
std::string ParseError(const std::string& text, const std::string& path) {
  try {
    // LoadAll parses the documents after a "---" too, so an error further down is found as well. A
    // null document is let through, as an empty file or one of comments alone is valid.
    for (const auto& doc : YAML::LoadAll(text)) {
      if (!doc.IsNull() && !doc.IsMap()) return path + ": top level is not a mapping";
    }
    return {};
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", path, e.what());
  }
}

}  // namespace

Result<ServerHttpInitialCfg> DecodeInitialCfg(const std::string& yaml) {
  ServerHttpInitialCfg c;
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const std::exception& e) {
    return {{}, e.what()};
  }
  // An empty document decodes to the defaults and is no failure at this point; CheckInitialCfg
  // then refuses it because ListenPort is still 0.
  if (!root.IsMap() && !root.IsNull()) return {{}, "the settings are not a mapping"};
  Fields f(root);
  f.Str("TimeZone", c.TimeZone);
  // Zero is let through here and refused later by CheckInitialCfg, while 65536 already fails the
  // decoding.
  f.Int("ListenPort", c.ListenPort, 0, 65535);
  f.Str("AddressOfPProf", c.AddressOfPProf);
  f.ServerList("ServerList", c.ServerList);
  f.StrList("ServerGatewayAddressList", c.ServerGatewayAddressList);
  f.Int("ServerLoginId", c.ServerLoginId);
  f.Str("RedisAddress", c.RedisAddress);
  f.Str("RedisPassword", c.RedisPassword);
  f.Str("NatsUrl", c.NatsUrl);
  f.Str("NatsToken", c.NatsToken);
  f.Bool("IsDevelopment", c.IsDevelopment);
  f.Bool("IsIDE", c.IsIDE);
  f.Str("AuthToken", c.AuthToken);
  f.Int("TempInitClientAppVersion", c.TempInitClientAppVersion);
  f.Int("LimitClientInitialAppVersion", c.LimitClientInitialAppVersion);
  f.Str("LimitClientInitialAppVersionMsg", c.LimitClientInitialAppVersionMsg);
  if (!f.error().empty()) return {{}, f.error()};
  return {std::move(c), {}};
}

// RedisPassword, NatsToken and AuthToken are left out on purpose. A new secret setting must stay
// out of this list too, since Reload writes the text to the log.
std::string InitialCfgLogText(const ServerHttpInitialCfg& c) {
  nlohmann::ordered_json j;
  j["TimeZone"] = c.TimeZone;
  j["ListenPort"] = c.ListenPort;
  j["AddressOfPProf"] = c.AddressOfPProf;
  // Made an array up front, so that no servers are logged as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : c.ServerList) list.push_back({{"Address", s.Address}, {"Name", s.Name}});
  j["ServerList"] = std::move(list);
  j["ServerGatewayAddressList"] = c.ServerGatewayAddressList;
  j["ServerLoginId"] = c.ServerLoginId;
  j["RedisAddress"] = xkit::RedactUrl(c.RedisAddress);
  j["NatsUrl"] = xkit::RedactUrl(c.NatsUrl);
  j["IsDevelopment"] = c.IsDevelopment;
  j["IsIDE"] = c.IsIDE;
  j["TempInitClientAppVersion"] = c.TempInitClientAppVersion;
  j["LimitClientInitialAppVersion"] = c.LimitClientInitialAppVersion;
  j["LimitClientInitialAppVersionMsg"] = c.LimitClientInitialAppVersionMsg;
  // The replace handler swaps invalid UTF-8 for a substitute character; the default handler would
  // throw, and a badly encoded setting would break the reload at its log line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
// The failure prefixed with the file that sets its top-level key: the
// overlay when it does, else the base file.
std::string InFile(const std::string& rootPath, const std::string& err) {
  // The key is the text up to the first dot, bracket, colon or space: "ListenPort: 0 is not set"
  // gives "ListenPort". Failure texts passed in must therefore begin with the key.
  const std::string key = err.substr(0, err.find_first_of(".[: "));
  return server_config::SettingsFileOf(server_config::ConfPath(rootPath, "server_http_initial.yaml"),
                                       server_config::ConfPath(rootPath, "server_http_initial_local.yaml"), key) +
         ": " + err;
}
}  // namespace

std::string CheckInitialCfg(const ServerHttpInitialCfg& c, bool isDev, const std::string& rootPath) {
  if (c.ListenPort == 0) return InFile(rootPath, "ListenPort: 0 is not set");
  if (c.RedisAddress.empty()) return InFile(rootPath, "RedisAddress: \"\" is not set");
  if (c.AuthToken.empty()) return InFile(rootPath, "AuthToken: \"\" is not set");
  if (c.ServerLoginId == 0) return InFile(rootPath, "ServerLoginId: 0 is not set");
  // The four checks above hold in every mode; the secret checks below are skipped in development.
  // The mode is the caller's argument and not c.IsDevelopment, because Reload passes the mode that
  // is already running.
  if (isDev) return {};
  if (c.AuthToken.size() < 32) {
    return InFile(rootPath, fmt::format("AuthToken: 正式环境 token 长度必须大于 32 {}", c.AuthToken.size()));
  }
  const std::pair<std::string_view, const std::string*> secrets[] = {
      {"AuthToken", &c.AuthToken}, {"RedisPassword", &c.RedisPassword}, {"NatsToken", &c.NatsToken}};
  for (const auto& [key, value] : secrets) {
    if (server_config::IsPublishedSample(*value)) {
      // Names the key but not the value, so that the secret does not end up in the log.
      return InFile(rootPath, fmt::format("{}: holds a published sample value: set a secret of your own", key));
    }
  }
  return {};
}

Result<ServerHttpInitialCfg> ReadInitialCfg(const std::string& rootPath) {
  const std::string basePath = server_config::ConfPath(rootPath, "server_http_initial.yaml");
  const std::string overlayPath =
      server_config::ConfPath(rootPath, "server_http_initial_local.yaml");
  auto base = ReadFile(basePath);
  if (!base.ok()) return {{}, base.error};
  // Checked here, with the path in the message, because CombineYaml treats such input as fatal and
  // would end the process on a reload.
  if (auto e = ParseError(base.value, basePath); !e.empty()) return {{}, e};
  std::optional<std::string> overlay;
  if (std::filesystem::exists(overlayPath)) {
    auto o = ReadFile(overlayPath);
    // An overlay that exists but cannot be read is a failure, unlike a missing one; going on with
    // the base file alone would silently drop the local settings.
    if (!o.ok()) return {{}, o.error};
    if (auto e = ParseError(o.value, overlayPath); !e.empty()) return {{}, e};
    overlay = std::move(o.value);
  } else {
    xlog::Warn("path2 not exist", overlayPath);
  }
  // Both files parse as mappings, so combining them cannot fail.
  auto cfg = DecodeInitialCfg(xkit::CombineYaml(base.value, overlay, overlayPath));
  if (!cfg.ok()) cfg.error = InFile(rootPath, cfg.error);
  return cfg;
}

Result<server_config::ChannelCfgStc> ReadChannelCfg(const std::string& rootPath) {
  const std::string path = server_config::ConfPath(rootPath, "channel_cfg.yaml");
  auto text = ReadFile(path);
  if (!text.ok()) return {{}, text.error};
  if (auto e = ParseError(text.value, path); !e.empty()) return {{}, e};
  // Decoded into a local record, so a failure halfway returns no partly filled list.
  server_config::ChannelCfgStc out;
  if (auto e = server_config::DecodeYaml(text.value, out); !e.empty()) return {{}, e};
  return {std::move(out), {}};
}

}  // namespace server_http_initial
