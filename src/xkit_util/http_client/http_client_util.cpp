#include "xkit_util/http_client/http_client_util.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>

#include "server_kit/xlog.h"
#include "xkit_util/xkit/redact.h"

namespace http_client_util {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Keeps the text of the last status line ("HTTP/1.1 200 OK" -> "200 OK").
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string status(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.pop_back();
    *static_cast<std::string*>(user) = std::move(status);
  }
  return size * n;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

PostResult PostJson(const std::string& url, const nlohmann::json* body, const Headers* headers,
                    std::chrono::milliseconds time_out) {
  std::string payload;
  if (body != nullptr) {
    try {
      payload = body->dump();
    } catch (const std::exception& e) {
      xlog::Warn(e.what(), xkit::RedactUrl(url));
      return PostResult{std::nullopt, e.what()};
    }
  }
  return PostJsonText(url, std::move(payload), headers, time_out);
}

namespace {

// One exchange under one deadline: a POST of payload, or a GET without one.
PostResult Perform(const std::string& url, const std::string* payload, const Headers* headers,
                   std::chrono::milliseconds time_out) {
  const char* method = payload != nullptr ? "PostJson" : "Get";
  auto start = std::chrono::steady_clock::now();
  PostResult result;
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.error = "curl_easy_init failed";
    xlog::Warn(result.error, xkit::RedactUrl(url));
    return result;
  }
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Expect:");
  if (headers != nullptr) {
    for (const auto& [k, v] : *headers)
      raw = curl_slist_append(raw, (CanonicalHeaderKey(k) + ": " + v).c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> list(raw);

  HttpReply reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (payload != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(time_out.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.status);

  // Addresses may carry credentials: logs get the redacted form.
  const std::string shown = xkit::RedactUrl(url);
  xlog::DebugF("http_client Start {} {}", method, shown);
  CURLcode rc = curl_easy_perform(c);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  xlog::DebugF("http_client End {} {} cost: {} ms, {} us", method, shown, us / 1000, us);
  if (rc != CURLE_OK) {
    result.error = curl_easy_strerror(rc);
    return result;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  reply.status_code = static_cast<int>(code);
  result.reply = std::move(reply);
  return result;
}

}  // namespace

PostResult PostJsonText(const std::string& url, std::string payload, const Headers* headers,
                        std::chrono::milliseconds time_out) {
  return Perform(url, &payload, headers, time_out);
}

PostResult GetJson(const std::string& url, const Headers* headers,
                   std::chrono::milliseconds time_out) {
  return Perform(url, nullptr, headers, time_out);
}

std::string EnvConfigUrl(const std::string& address) {
  std::string url = address;
  if (!url.starts_with("http:") && !url.starts_with("https:")) url = "http://" + url;
  return url + "/inner/getEnvConfig";
}

std::optional<server_config::RspEnvConfig> FetchEnvConfig(const std::string& address,
                                                          const std::string& token,
                                                          const server_config::ReqEnvConfig& req,
                                                          const EnvFetchTimings& timings) {
  const std::string url = EnvConfigUrl(address);
  const std::string shown = xkit::RedactUrl(url);  // the only form that reaches a log
  const nlohmann::json body = req;
  const Headers headers{{"token", token}};
  for (int i = 0; i < timings.tries; ++i) {
    auto res = PostJson(url, &body, &headers, timings.try_timeout);
    if (!res.ok()) {
      xlog::Error("TryGetEnvConfig", shown, res.error);
    } else {
      const auto& r = *res.reply;
      std::string err;
      // A proxy's error page or a login server without a valid area must
      // not become this program's settings: only a 2xx record naming an
      // area 1-63 counts.
      if (r.status_code < 200 || r.status_code > 299) {
        err = "status is not 2xx";
      } else {
        try {
          auto rsp = nlohmann::json::parse(r.body).get<server_config::RspEnvConfig>();
          if (rsp.ServerLoginId >= 1 && rsp.ServerLoginId <= 63) return rsp;
          err = fmt::format("ServerLoginId {} out of range", rsp.ServerLoginId);
        } catch (const std::exception& e) {
          // The parser's text may quote the body; keep only its kind.
          err = "reply is not an environment record";
        }
      }
      xlog::ErrorF("TryGetEnvConfig, url:{}, rspCode: {} str: {}, err: {}", shown, r.status_code,
                   r.status, err);
    }
    if (timings.sleep) timings.sleep(timings.pause);
    else std::this_thread::sleep_for(timings.pause);
  }
  return std::nullopt;
}

server_config::RspEnvConfig TryGetEnvConfig(const std::string& address, const std::string& token,
                                            const server_config::ReqEnvConfig& req,
                                            const EnvFetchTimings& timings) {
  auto rsp = FetchEnvConfig(address, token, req, timings);
  if (!rsp) xlog::Fatal("TryGetEnvConfig error");
  return std::move(*rsp);
}

}  // namespace http_client_util
