// HttpModule: the login server's HTTP routes. GET "/info" reports uptime and
// build note; POST "/inner/getEnvConfig" (behind the "token" guard) hands
// game servers and the controller the area environment at their start; the
// group "/line" takes the payment service's status callback, forwarded to
// the game server that owns the payment, and the point-balance query.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/module.h"
#include "server_config/env_config_json.h"

namespace xhttp {
class HttpServer;
class RouterGroup;
}  // namespace xhttp

namespace cross_server_msg_sender {
class CrossServerMsgSender;
}

namespace login_http {

// The environment reply for one request; wallet private keys are left out
// (no reader needs them, and the reply crosses the network).
server_config::RspEnvConfig BuildEnvConfig(const server_config::ReqEnvConfig& req);

// A payment status to pass on to the game server that owns the payment.
struct PaymentChange {
  int32_t gameServerId = 0;
  std::string paymentId;
  std::string status;
};
// What became of a forwarded change: the payment service is told "done"
// only when the game server handled it, so that it sends any other again.
enum class PaymentOutcome {
  kHandled,    // the game's code 0 or 2 (already finished)
  kFailed,     // any other code, or the bus refused the request
  kNoAnswer,   // no reply in time, or the send failed
};
using PaymentDone = std::function<void(PaymentOutcome)>;
// Hands a change to the logic thread, which owns the bus sender; done is
// called once, from any thread.
using ForwardPayment = std::function<void(PaymentChange, PaymentDone)>;

// Bodies of the payment callback are small JSON objects.
inline constexpr std::size_t kMaxPaymentBody = 4096;
// The game's own work on a notice (a status query of up to 10 s, then the
// record's writes) fits well inside this wait.
inline constexpr int64_t kPaymentReplyTimeoutMs = 30'000;
// Registration indexes run from 1 to 9000; 0 is the default server's.
inline constexpr int32_t kMaxGameServerIndex = 9000;
// Payment notices waiting for their game server's answer at once; past this
// one is answered 503 at once. Anyone can call the route.
inline constexpr std::size_t kMaxWaitingPayments = 1000;

// The callback's game server id: decimal digits only, its area part (high
// 16 bits) this area and its index (low 16 bits) 0 to 9000.
std::optional<int32_t> ParseGameServerId(std::string_view text, int32_t area);
// True when the registry lists the server (removed ones too: they may still
// run and have payments pending) and its online count has been heard lately.
bool GameServerHeardFrom(int32_t gameServerId);
// True when text is exactly the decimal form of area.
bool IsOwnArea(std::string_view text, int32_t area);

// The four routes on root (the program's server, or a test's).
void BuildRouter(xhttp::RouterGroup& root, ForwardPayment forwardPayment,
                 std::size_t maxWaitingPayments = kMaxWaitingPayments);

// Logic thread: sends ReqPaymentChanged to the game server, waiting up to
// kPaymentReplyTimeoutMs, logs its answer or its time-out with the payment id
// at info level (anyone can call the route, so none of it may page the
// operators; a refused send is a warning) and calls done with the outcome.
void SendPaymentChanged(cross_server_msg_sender::CrossServerMsgSender& sender, const PaymentChange& change,
                        PaymentDone done = nullptr);

class HttpModule : public ostrel::Module {
 public:
  explicit HttpModule(ForwardPayment forwardPayment);
  ~HttpModule() override;
  void OnInit() override;
  void Run(ostrel::CloseSig& closeSig) override;
  void OnDestroy() override {}
  uint16_t Port() const;

 private:
  ForwardPayment forwardPayment_;
  std::unique_ptr<xhttp::HttpServer> server_;
};

}  // namespace login_http
