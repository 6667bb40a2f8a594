// One outbound operation, a JSON POST or GET under a single deadline, and the
// environment fetch that game and controller programs make at start.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "server_config/env_config_json.h"

namespace http_client_util {

struct HttpReply {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string body;
};

struct PostResult {
  std::optional<HttpReply> reply;
  std::string error;  // set when there is no reply
  bool ok() const { return reply.has_value(); }
};

using Headers = std::map<std::string, std::string>;

// POSTs body (or an empty body) as JSON with the given headers; connect,
// send and the whole reply body must finish within time_out. The status
// code is not judged here.
PostResult PostJson(const std::string& url, const nlohmann::json* body, const Headers* headers,
                    std::chrono::milliseconds time_out);

// The same with a body already encoded as JSON text (kept byte for byte).
PostResult PostJsonText(const std::string& url, std::string payload, const Headers* headers,
                        std::chrono::milliseconds time_out);

// A GET with the JSON content type and the given headers, under the same
// single deadline; the status code is not judged here.
PostResult GetJson(const std::string& url, const Headers* headers,
                   std::chrono::milliseconds time_out);

// "token" -> "Token", "x-real-ip" -> "X-Real-Ip".
std::string CanonicalHeaderKey(std::string_view name);

struct EnvFetchTimings {
  int tries = 3;
  std::chrono::milliseconds try_timeout{10000};
  std::chrono::milliseconds pause{3000};
  // Tests replace the pause between tries.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The url of the environment route for a configured login-server address.
std::string EnvConfigUrl(const std::string& address);

// Tries the fetch; none when every try failed (each failure logged at error
// level). The reply body is never logged: it carries credentials.
std::optional<server_config::RspEnvConfig> FetchEnvConfig(const std::string& address,
                                                          const std::string& token,
                                                          const server_config::ReqEnvConfig& req,
                                                          const EnvFetchTimings& timings = {});

// FetchEnvConfig, or a fatal record "TryGetEnvConfig error" that ends the process.
server_config::RspEnvConfig TryGetEnvConfig(const std::string& address, const std::string& token,
                                            const server_config::ReqEnvConfig& req,
                                            const EnvFetchTimings& timings = {});

}  // namespace http_client_util
