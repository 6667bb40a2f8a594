// YAML documents into configuration records. Numbers go through the
// expression reader of the settings ("3*1000" is 3000) and must lie in the
// range their use allows; a key missing from the document leaves the default.
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "server_config/server_config.h"
#include "xkit_util/xkit/str_to_num.h"

namespace server_config {
namespace {

// Limits of the settings' uses: ports; counts that are handed on as int
// (pool sizes, time-outs in ms, request counts); worker threads.
constexpr int32_t kPortMax = 65535;
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr uint64_t kPoolMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMaxWorkers = 256;
// Durations: long enough for any real use, short enough that the millisecond
// forms (and the stores' expiries) cannot overflow.
constexpr int32_t kHeartBeatSecondsMax = 3600;
constexpr int32_t kHeartBeatCountMax = 100;
constexpr int64_t kSessionSecondsMax = 30 * 24 * 3600;
constexpr int64_t kCrossMsgTimeoutMsMax = 10 * 60 * 1000;

// Reads typed values out of one mapping by key. The first failure is kept in err_ and turns later
// reads into no-ops, so a fill function can list its fields without checking after each; Decode
// asks once at the end.
class Reader {
 public:
  // path is a ready prefix that includes its separator, so path_ + key gives "WalletList[0].Type"
  // in a nested reader and plain "Type" at the top level.
  explicit Reader(const YAML::Node& node, std::string path = {})
      : node_(node), path_(std::move(path)) {}

  const std::string& error() const { return *err_; }
  bool ok() const { return err_->empty(); }

  void Str(const char* key, std::string& out) {
    auto v = Scalar(key);
    if (v) out = *v;
  }
  // A value that is no number, or outside what its use allows, fails the
  // whole document: a setting must never silently become 0.
  template <typename T>
  void Num(const char* key, T& out, std::type_identity_t<T> lo = std::numeric_limits<T>::min(),
           std::type_identity_t<T> hi = std::numeric_limits<T>::max()) {
    // std::type_identity_t keeps lo and hi out of deduction, so T comes from out and a plain 0
    // converts to the field's type. A call that gives lo alone is still capped by the maximum of
    // T.
    auto v = Scalar(key);
    if (!v) return;
    auto r = xkit::SettingNum<T>(path_ + key, *v, lo, hi);
    if (!r.ok()) return Fail(std::move(r.error));
    out = r.value;
  }
  void Bool(const char* key, bool& out) {
    auto v = Scalar(key);
    if (!v) return;
    bool b = false;
    // Scalar has already dealt with absent, null and non-scalar values, so a false result here
    // means text that is no boolean word. Decoding goes into b, and out changes on success alone.
    // yaml-cpp takes pairs such as true/false, yes/no and on/off.
    if (!YAML::convert<bool>::decode(node_[key], b)) {
      Fail(fmt::format("{}{}: \"{}\" is not a boolean", path_, key, *v));
      return;
    }
    out = b;
  }
  void StrList(const char* key, std::vector<std::string>& out) {
    auto seq = Seq(key);
    if (!seq) return;
    // A list in the document replaces the default instead of adding to it, so an empty list []
    // clears it.
    out.clear();
    for (size_t i = 0; i < seq->size(); ++i) {
      const YAML::Node item = (*seq)[i];
      if (!item.IsScalar() && !item.IsNull()) {
        Fail(fmt::format("{}{}[{}] is not a text", path_, key, i));
        return;
      }
      // A null item becomes an empty text, so later items keep their position.
      out.push_back(item.IsNull() ? std::string() : item.Scalar());
    }
  }
  // A list of records, each read by fill(Reader&, T&).
  template <typename T, typename F>
  void List(const char* key, std::vector<T>& out, F fill) {
    auto seq = Seq(key);
    if (!seq) return;
    out.clear();
    // fill returns nothing, so ok() is how a failure inside an item ends the loop.
    for (size_t i = 0; i < seq->size() && ok(); ++i) {
      const YAML::Node item = (*seq)[i];
      T rec{};
      if (!item.IsNull()) {
        if (!item.IsMap()) {
          Fail(fmt::format("{}{}[{}] is not a mapping", path_, key, i));
          return;
        }
        Reader sub(item, fmt::format("{}{}[{}].", path_, key, i));
        // The nested reader drops its own error string and shares the parent's. Without this line
        // a bad value in an item would be recorded in sub and lost with it, and Decode would
        // report success. It has to come before fill.
        sub.err_ = err_;
        fill(sub, rec);
      }
      out.push_back(std::move(rec));
    }
  }

 private:
  // Gives nothing in three cases: an earlier failure, an absent or null key, and a list or
  // mapping, which also records an error. Callers just return, since the error is in err_.
  std::optional<std::string> Scalar(const char* key) {
    if (!ok()) return std::nullopt;
    const YAML::Node v = node_[key];
    // The test for an undefined node comes first, because IsNull throws on the invalid node that a
    // const lookup returns for an absent key.
    if (!v || v.IsNull()) return std::nullopt;
    if (!v.IsScalar()) {
      Fail(fmt::format("{}{} is not a single value", path_, key));
      return std::nullopt;
    }
    return v.Scalar();
  }
  // Works like Scalar, for lists: a key with nothing after it is null and keeps the default, while
  // a bare text is an error, not a list of one.
  std::optional<YAML::Node> Seq(const char* key) {
    if (!ok()) return std::nullopt;
    const YAML::Node v = node_[key];
    if (!v || v.IsNull()) return std::nullopt;
    if (!v.IsSequence()) {
      Fail(fmt::format("{}{} is not a list", path_, key));
      return std::nullopt;
    }
    return v;
  }
  void Fail(std::string e) {
    if (err_->empty()) *err_ = std::move(e);
  }

  // const matters here: it selects yaml-cpp's const operator[], which looks a key up without
  // adding it to the mapping.
  const YAML::Node node_;
  std::string path_;
  // Starts as an empty string, never null, so ok() and error() can dereference it from the start;
  // List points a nested reader at the same string.
  std::shared_ptr<std::string> err_ = std::make_shared<std::string>();
};

void ReadWallet(Reader& r, WalletConfigStc& w) {
  r.Str("Address", w.Address);
  r.Str("PrivateKey", w.PrivateKey);
  r.Num("Type", w.Type);
}

// Parses the document and runs fill over its top level.
template <typename T, typename F>
std::string Decode(std::string_view yaml, T& out, F fill) {
  YAML::Node root;
  try {
    // Load throws on malformed text, and the catch below turns that into the returned message; out
    // has not been touched yet.
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return e.what();
  }
  // An empty document parses to null and counts as valid: out is reset to its defaults, not left
  // as it was.
  if (root.IsNull()) {
    out = T{};
    return {};
  }
  if (!root.IsMap()) return "the settings document is not a mapping";
  // Filling a fresh record means absent keys get the defaults of T rather than old values in out,
  // and out is replaced only once the whole document has been accepted.
  T rec{};
  Reader r(root);
  fill(r, rec);
  if (!r.ok()) return r.error();
  out = std::move(rec);
  return {};
}

}  // namespace

std::string DecodeYaml(std::string_view yaml, ChannelCfgStc& out) {
  return Decode(yaml, out, [](Reader& r, ChannelCfgStc& c) {
    r.List("channel_list", c.ChannelList, [](Reader& i, ChannelItemCfgStc& item) {
      i.Str("channel", item.Channel);
      i.Str("appstore_url", item.AppStoreUrl);
    });
  });
}

std::string DecodeYaml(std::string_view yaml, LogicConfigStc& out) {
  return Decode(yaml, out, [](Reader& r, LogicConfigStc& c) {
    // Zero is refused for both heartbeat values. An interval of "2*1800" gives 3600 and passes;
    // "2*3600" gives 7200 and fails the document.
    r.Num("HeartBeatIntervalSecond", c.HeartBeatIntervalSecond, 1, kHeartBeatSecondsMax);
    r.Num("HeartBeatCount", c.HeartBeatCount, 1, kHeartBeatCountMax);
    r.Num("OnlineUserCountLimit", c.OnlineUserCountLimit, int64_t{0});
    r.Num("GameServerUserMaxCountLimit", c.GameServerUserMaxCountLimit, int64_t{0});
    r.Num("SessionExpireTimeSec", c.SessionExpireTimeSec, int64_t{1}, kSessionSecondsMax);
    r.Num("FrequentReqTotalPerSecond", c.FrequentReqTotalPerSecond, int64_t{0}, kInt32Max);
    r.Num("FrequentReqTotalCountLimit", c.FrequentReqTotalCountLimit, int64_t{0}, kInt32Max);
    r.Num("MinUserActionLogSyncCount", c.MinUserActionLogSyncCount, int64_t{0});
    r.Num("DefaultCrossMsgTimeoutMillisecondLong", c.DefaultCrossMsgTimeoutMillisecondLong, int64_t{0},
          kCrossMsgTimeoutMsMax);
    r.Num("DefaultCrossMsgTimeoutMillisecondMiddle", c.DefaultCrossMsgTimeoutMillisecondMiddle, int64_t{0},
          kCrossMsgTimeoutMsMax);
    // Unlike the long and middle time-outs, which may be 0, this one must be at least 1.
    r.Num("DefaultCrossMsgTimeoutMillisecondShort", c.DefaultCrossMsgTimeoutMillisecondShort, int64_t{1},
          kCrossMsgTimeoutMsMax);
    r.Str("SecretPassphrase", c.SecretPassphrase);
    r.Str("DefaultWechatRobotId", c.DefaultWechatRobotId);
    r.List("WechatRobotIdList", c.WechatRobotIdListList,
           [](Reader& i, WechatRobotIdListStc& item) {
             i.Num("ServerLoginId", item.ServerLoginId);
             i.Str("WechatRobotId", item.WechatRobotId);
           });
    r.Num("UserDataCacheMaxCount", c.UserDataCacheMaxCount, int64_t{0});
    r.Str("AlertEndpointUrl", c.AlertEndpointUrl);
    r.StrList("TrustedProxies", c.TrustedProxies);
  });
}

std::string DecodeYaml(std::string_view yaml, GameServerStc& out) {
  return Decode(yaml, out, [](Reader& r, GameServerStc& c) {
    r.Str("CertFile", c.CertFile);
    r.Str("KeyFile", c.KeyFile);
    r.Str("ProfilePath", c.ProfilePath);
    r.Num("ServerGameIndex", c.ServerGameIndex);
    r.Str("HttpLoginServerAddress", c.HttpLoginServerAddress);
    r.Str("AuthTokenForHttpLoginServer", c.AuthTokenForHttpLoginServer);
    r.Num("MaxConnNum", c.MaxConnNum, 0);
    r.Str("TimeZone", c.TimeZone);
    r.Num("DBMaxConnNum", c.DBMaxConnNum, uint64_t{0}, kPoolMax);
    r.Num("DBWorkCount", c.DBWorkCount, 0, kMaxWorkers);
    r.Str("AddressOfPProf", c.AddressOfPProf);
    r.Num("ConfigOrProtoVersion", c.ConfigOrProtoVersion);
    r.Str("PaymentServiceUrl", c.PaymentServiceUrl);
    r.Str("PayItemImageUrl", c.PayItemImageUrl);
    r.Bool("IsDevelopment", c.IsDevelopment);
    r.Bool("IsDebug", c.IsDebug);
  });
}

std::string DecodeYaml(std::string_view yaml, LoginServerStc& out) {
  return Decode(yaml, out, [](Reader& r, LoginServerStc& c) {
    r.Str("CertFile", c.CertFile);
    r.Str("KeyFile", c.KeyFile);
    r.Str("ProfilePath", c.ProfilePath);
    r.Num("DBMaxConnNum", c.DBMaxConnNum, uint64_t{0}, kPoolMax);
    r.Num("MaxConnNum", c.MaxConnNum, 0);
    r.Str("TimeZone", c.TimeZone);
    r.Bool("IsDevelopment", c.IsDevelopment);
    r.Num("ServerLoginId", c.ServerLoginId);
    r.Str("DBUrl", c.DBUrl);
    r.Str("DBName", c.DBName);
    r.Str("RedisAddress", c.RedisAddress);
    r.Str("RedisPassword", c.RedisPassword);
    r.Str("NatsUrl", c.NatsUrl);
    r.Str("NatsToken", c.NatsToken);
    r.Str("LineClientID", c.LineClientID);
    r.Str("LineClientSecret", c.LineClientSecret);
    r.Str("LineChannelID", c.LineChannelID);
    r.Str("LineIDTokenIssuer", c.LineIDTokenIssuer);
    r.Str("LineJwksUrl", c.LineJwksUrl);
    r.Str("LineJwksFile", c.LineJwksFile);
    r.Str("LoginServerPublicHttpUrl", c.LoginServerPublicHttpUrl);
    // ReadWallet runs once per non-null wallet entry, with a prefix such as "WalletList[1]." to
    // place an error in the second one.
    r.List("WalletList", c.WalletList, ReadWallet);
    r.Str("AuthToken", c.AuthToken);
    r.Num("LoginIdx", c.LoginIdx, 0);
    // Port 0 is accepted for these three, while the Port of ServerPayConfig below starts at 1.
    r.Num("ServerLoginHttpPort", c.ServerLoginHttpPort, 0, kPortMax);
    r.Num("ServerLoginTcpPort", c.ServerLoginTcpPort, 0, kPortMax);
    r.Num("ServerLoginWSPort", c.ServerLoginWSPort, 0, kPortMax);
    r.Str("AddressOfPProf", c.AddressOfPProf);
    r.Str("OpsRedisAddress", c.OpsRedisAddress);
    r.Str("OpsRedisPassword", c.OpsRedisPassword);
    r.Str("ActionLogAddress", c.ActionLogAddress);
    r.Str("ActionLogToken", c.ActionLogToken);
    r.Bool("IsCreateDefaultServer", c.IsCreateDefaultServer);
    r.Str("TempDefaultServerGameWSAddr", c.TempDefaultServerGameWSAddr);
    r.Str("TempDefaultServerGameWSAddrBind", c.TempDefaultServerGameWSAddrBind);
    r.Num("TempDefaultServerGameIndex", c.TempDefaultServerGameIndex, 0, 0xFFFF);
    r.Str("TempDefaultServerConfigToken", c.TempDefaultServerConfigToken);
    r.Str("PointQueryToken", c.PointQueryToken);
    r.Num("PasswordHashIterations", c.PasswordHashIterations);
  });
}

std::string DecodeYaml(std::string_view yaml, ServerControllerConfig& out) {
  return Decode(yaml, out, [](Reader& r, ServerControllerConfig& c) {
    r.Str("TimeZone", c.TimeZone);
    r.Bool("IsDevelopment", c.IsDevelopment);
    r.Str("OpsNatsUrl", c.OpsNatsUrl);
    r.Str("OpsNatsToken", c.OpsNatsToken);
    r.Str("HttpLoginServerAddress", c.HttpLoginServerAddress);
    r.Str("AuthTokenForHttpLoginServer", c.AuthTokenForHttpLoginServer);
    r.Num("DBMaxConnNum", c.DBMaxConnNum, uint64_t{0}, kPoolMax);
    r.Num("DBWorkCount", c.DBWorkCount, 0, kMaxWorkers);
  });
}

std::string DecodeYaml(std::string_view yaml, ServerPayConfig& out) {
  return Decode(yaml, out, [](Reader& r, ServerPayConfig& c) { r.Num("Port", c.Port, 1, kPortMax); });
}

}  // namespace server_config
