// The LINE signing-key cache and the process-wide token check.
#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server_common_data/line_util.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"

namespace line_util {
namespace {

int64_t RealNowMs() { return time_util::GetRealMilliSecond(); }

// libcurl may call this several times for one body. Returning anything but the full byte count
// would make it abort the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

// Only transport failures fill the error; a 404 comes back with an empty error and status 404, so
// callers must check both.
FetchReply HttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  static std::once_flag once;
  // Global initialisation must happen once, before the first handle, even when several threads
  // arrive together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  FetchReply reply;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for time-outs, which would be unsuitable in a multi-threaded
  // process.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// Returns an empty text on success and the reason otherwise. The output is assigned only after the
// file has parsed and yielded at least one usable key, so a failure leaves the caller's text as it
// was.
std::string LoadKeySetFile(const std::string& path, std::string& jwks) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("cannot open {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fmt::format("cannot read {}", path);
  std::string err;
  auto wrap = ParseJWKWrap(text.str(), &err);
  if (!wrap) return fmt::format("{} is not a key set: {}", path, err);
  // A set that verifies nothing would refuse every LINE sign-in.
  const auto set = KeySet::Build(std::move(*wrap));
  if (set->UsableCount() == 0) return fmt::format("{} holds no usable key", path);
  jwks = text.str();
  return {};
}

// Fills in the real fetch, clock and mode check for hooks the caller left empty, so tryFetchJWKs
// can call them without testing.
JwksCache::JwksCache(Options options) : opt_(std::move(options)) {
  if (!opt_.fetch) {
    opt_.fetch = [](const std::string& url) {
      return HttpGet(url, std::chrono::seconds(10));
    };
  }
  if (!opt_.nowMs) opt_.nowMs = RealNowMs;
  if (!opt_.devMode) opt_.devMode = [] { return env::IsDev(); };
}

// Called with mu_ held. The loaded mark is set first, so an unreadable text is parsed and logged
// once, and fallback_ then stays null until a fetch succeeds.
void JwksCache::doInitDefaultCertInfo() {
  builtInLoaded_ = true;
  std::string err;
  auto wrap = ParseJWKWrap(opt_.builtInJwks, &err);
  if (!wrap) {
    xlog::ErrorF("GetCertInfo do init: built-in key set unreadable: {}", err);
    return;
  }
  xlog::InfoF("GetCertInfo do init: {}", opt_.builtInJwks);
  fallback_ = KeySet::Build(std::move(*wrap));
}

// Works in three steps: decide under the lock, fetch and parse without it, publish under the lock
// again. Callers who arrive during a fetch get fallback_ at once instead of waiting for the
// network.
std::shared_ptr<const KeySet> JwksCache::tryFetchJWKs() {
  int64_t now = 0;
  {
    std::lock_guard lk(mu_);
    if (!builtInLoaded_) doInitDefaultCertInfo();
    if (opt_.devMode()) return fallback_;
    now = opt_.nowMs();
    if (cached_ && now - refreshMs_ < kRefreshIntervalMs) return cached_;
    // One fetch at a time, and none again for 10 minutes after a failure:
    // an unreachable endpoint must not hold every sign-in for its time-out.
    if (fetching_ || now < nextAttemptMs_) return fallback_;
    fetching_ = true;
    // Set before the fetch, so a failure needs no bookkeeping of its own: the next attempt is
    // already pushed back.
    nextAttemptMs_ = now + kRetryAfterFailureMs;
  }

  const FetchReply reply = opt_.fetch(opt_.certsUrl);
  std::shared_ptr<const KeySet> fresh;
  if (!reply.error.empty()) {
    xlog::Error("tryFetchJWKs request error:", reply.error);
  } else {
    xlog::InfoF("tryFetchJWKs body: {}", reply.body);
    std::string err;
    if (reply.status != 200) {
      xlog::Error("tryFetchJWKs status error:", reply.status);
    } else if (auto wrap = ParseJWKWrap(reply.body, &err); !wrap) {
      xlog::Error("tryFetchJWKs parse json error:", err);
    } else if (auto set = KeySet::Build(std::move(*wrap)); set->UsableCount() == 0) {
      // An error page or an empty list must not replace a working set.
      xlog::Error("tryFetchJWKs error: no usable key in the reply");
    } else {
      fresh = std::move(set);
    }
  }

  std::lock_guard lk(mu_);
  fetching_ = false;
  if (!fresh) return fallback_;
  // The age counts from the moment before the request, not from the arrival of the reply.
  refreshMs_ = now;
  cached_ = fresh;
  // Once the cached set has aged, this last good set keeps serving while a refresh runs or fails.
  fallback_ = fresh;
  return fresh;
}

namespace {

struct Verifier {
  LineSettings settings;
  std::shared_ptr<JwksCache> cache;
};

std::mutex g_mu;
std::shared_ptr<const Verifier> g_verifier;

// The URL and key text must be copied out before settings is moved into the Verifier.
std::shared_ptr<const Verifier> MakeVerifier(LineSettings settings) {
  JwksCache::Options opt;
  opt.certsUrl = settings.JwksUrl;
  if (!settings.KeySetJwks.empty()) opt.builtInJwks = settings.KeySetJwks;
  auto cache = std::make_shared<JwksCache>(std::move(opt));
  return std::make_shared<const Verifier>(Verifier{std::move(settings), std::move(cache)});
}

std::shared_ptr<const Verifier> CurrentVerifier() {
  std::lock_guard lk(g_mu);
  if (!g_verifier) g_verifier = MakeVerifier(LineSettings{});
  return g_verifier;
}

}  // namespace

// The new verifier is built outside the lock and then swapped in. Checks already running keep the
// old one alive through their shared pointer; later ones start with a new, empty cache.
void SetLineSettings(LineSettings settings) {
  auto v = MakeVerifier(std::move(settings));
  std::lock_guard lk(g_mu);
  g_verifier = std::move(v);
}

VerifyResult VerifyIDToken(std::string_view idToken) {
  const auto verifier = CurrentVerifier();
  const auto keys = verifier->cache->tryFetchJWKs();
  if (!keys) return VerifyResult{std::nullopt, "get JWKs failed"};
  // Token times are in seconds, the clock in milliseconds.
  const int64_t nowSec = RealNowMs() / 1000;
  return VerifyWithKeySet(idToken, *keys,
                          TokenExpectations{verifier->settings.Issuer, verifier->settings.ChannelID},
                          nowSec);
}

}  // namespace line_util
