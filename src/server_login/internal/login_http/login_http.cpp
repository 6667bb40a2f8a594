/*
 * Answers the login server's HTTP requests from the shared configuration and server registry, and
 * passes payment changes on to another thread. HttpModule::OnInit creates the server and
 * BuildRouter fills it with handlers. A payment notice goes through id, body and registry checks
 * and takes a waiting place before ForwardPayment gets it. SendPaymentChanged turns the bus reply
 * into a PaymentOutcome, which an atomic and a Waker carry back to the waiting request. The
 * configuration must be loaded before the router is built, because both tokens are read then.
 */
#include "server_login/internal/login_http/login_http.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>

#include "inner_proto.pb.h"
#include "server_common_data/middleware.h"
#include "server_common_data/token_compare.h"
#include "server_config/server_config.h"
#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/area/area.h"
#include "server_login/internal/logic/server_list/server_list.h"
#include "server_login/internal/server_login_mutex/server_login_mutex.h"
#include "xkit_util/chain_util/chain_util.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/http_server/http_server.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/tool/tool.h"
#include "xkit_util/xkit/redact.h"

namespace login_http {

namespace {

// Ids and statuses of the payment callback as they go into a log line.
constexpr std::size_t kMaxLoggedField = 256;
std::string LogText(std::string_view text) { return xkit::EscapeForLog(text, kMaxLoggedField); }

std::optional<int64_t> ParseDigits(std::string_view text) {
  // Eighteen digits stay below the int64_t maximum of 9223372036854775807, so the length check
  // rules out overflow before parsing.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes a leading '-'; only plain digits are ids.
  if (ec != std::errc{} || p != text.data() + text.size() || text.front() == '-') return std::nullopt;
  return v;
}

// {"paymentId": text, "status": text}; absent or null fields stay empty.
bool DecodePaymentBody(const std::string& body, PaymentChange& out, std::string& err) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // has to be tested first.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    err = "invalid JSON";
    return false;
  }
  // A body of plain null counts as an object without fields: both texts stay empty.
  if (j.is_null()) return true;
  if (!j.is_object()) {
    err = "the body is not an object";
    return false;
  }
  // Both fields go through one loop by way of pointers into out. A wrong type in status is found
  // after paymentId was written, so out is usable only when the result is true.
  for (auto [key, field] : {std::pair{"paymentId", &out.paymentId}, std::pair{"status", &out.status}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      err = fmt::format("field {} is not a text", key);
      return false;
    }
    *field = it->get<std::string>();
  }
  return true;
}

// {"GameServerIdx": n}, n a 32-bit signed integer. A lenient read would take
// 4294967296, 0.5, null or [] as index 0 and hand out that server's settings.
bool ParseEnvRequest(const std::string& body, server_config::ReqEnvConfig& out, std::string& err) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    err = "invalid JSON";
    return false;
  }
  if (!j.is_object()) {
    err = "the body is not an object";
    return false;
  }
  const auto it = j.find("GameServerIdx");
  // True for signed and unsigned integers, but not for 0.0 or 1e30, which the parser keeps as
  // floating point.
  if (it == j.end() || !it->is_number_integer()) {
    err = "GameServerIdx is not an integer";
    return false;
  }
  // The parser keeps non-negative integers as unsigned, and they are compared that way:
  // 18446744073709551615 read as int64_t would become -1 and pass the signed test.
  const bool inRange = it->is_number_unsigned()
                           ? it->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                           : it->get<int64_t>() >= INT32_MIN && it->get<int64_t>() <= INT32_MAX;
  if (!inRange) {
    err = "GameServerIdx is outside the 32-bit range";
    return false;
  }
  out.GameServerIdx = static_cast<int32_t>(it->get<int64_t>());
  return true;
}

void HandleInfo(xhttp::Context& c) {
  c.String(200, fmt::format("Running Time: [{}]\nVersion: [{}]\n", tool::TimeSincePro(tool::StartTime()),
                            xkit::ServerUpdateMDInfo()));
}

// A refused request also gets status 200, so a caller has to look for msg in the body. The shared
// lock is held until the reply has been built and turned into text.
void GetEnvConfig(xhttp::Context& ctx) {
  // Bus handlers replace the registry and the area record under the
  // exclusive lock; read them as one consistent view.
  std::shared_lock lk(server_login_mutex::RWMutexForAllLogic());
  server_config::ReqEnvConfig req;
  std::string err;
  if (!ParseEnvRequest(ctx.Body(), req, err)) {
    xlog::Info("getEnvConfig bind", err);
    ctx.JSON(200, nlohmann::json{{"msg", "param error"}});
    return;
  }
  // The reply carries passwords and tokens: never logged.
  ctx.Data(200, "application/json; charset=utf-8", server_config::ToOrderedJson(BuildEnvConfig(req)).dump());
}

// The bus reply's own time-out ends the wait first; this bounds it should
// the change never reach the logic thread.
constexpr int64_t kPaymentAnswerDeadlineMs = kPaymentReplyTimeoutMs + 5'000;

// The payment notices waiting for an answer: a place is held until both the
// request and the forward are done with it.
struct PaymentWaits {
  std::atomic<std::size_t> count{0};
  std::size_t max = kMaxWaitingPayments;
};
// The destructor gives the place back, so the place is free once the last shared_ptr holder lets
// go. Copying is disabled because a second object would lower the count twice.
class WaitPlace {
 public:
  // Takes over a place that TakeWaitPlace has already counted; it does not add to the count
  // itself.
  explicit WaitPlace(std::shared_ptr<PaymentWaits> waits) : waits_(std::move(waits)) {}
  ~WaitPlace() { waits_->count.fetch_sub(1); }
  WaitPlace(const WaitPlace&) = delete;
  WaitPlace& operator=(const WaitPlace&) = delete;

 private:
  std::shared_ptr<PaymentWaits> waits_;
};
std::shared_ptr<WaitPlace> TakeWaitPlace(const std::shared_ptr<PaymentWaits>& waits) {
  // Adding first and judging by the earlier value keeps two requests from both taking the last
  // place. With max 3, calls that see 0, 1 and 2 get in; one that sees 3 takes its addition back.
  if (waits->count.fetch_add(1) >= waits->max) {
    waits->count.fetch_sub(1);
    return nullptr;
  }
  return std::make_shared<WaitPlace>(waits);
}

void AnswerPayment(xhttp::Context& c, int outcome) {
  // A negative value is the initial -1: the deadline came before any outcome. A new enumerator
  // needs a case here, or its request would get no answer.
  switch (outcome < 0 ? PaymentOutcome::kNoAnswer : static_cast<PaymentOutcome>(outcome)) {
    case PaymentOutcome::kHandled:
      c.JSON(200, nlohmann::json{{"message", "Payment status changed successfully"}});
      return;
    case PaymentOutcome::kFailed:
      c.JSON(502, nlohmann::json{{"error", "game server failed to handle the payment"}});
      return;
    case PaymentOutcome::kNoAnswer:
      c.JSON(504, nlohmann::json{{"error", "game server did not answer"}});
      return;
  }
}

// Each failed check answers and returns, so a waiting place is taken only by a notice that has
// passed them all. On the last path nothing has been written when the function returns;
// AnswerPayment writes the response later.
void HandlePaymentStatusChanged(xhttp::Context& c, const ForwardPayment& forward,
                                const std::shared_ptr<PaymentWaits>& waits) {
  const std::string loginId = c.Param("server_login_id");
  const std::string gameId = c.Param("server_game_id");
  if (loginId.empty() || gameId.empty()) {
    c.JSON(400, nlohmann::json{{"error", "serverLoginID or serverGameID is empty"}});
    return;
  }
  const std::string& body = c.Body();
  // Comes before the body is logged, which bounds what one call can put into the log.
  if (body.size() > kMaxPaymentBody) {
    xlog::WarnLimitedF("HandlePaymentStatusChanged body too large {}", body.size());
    c.JSON(413, nlohmann::json{{"error", "body too large"}});
    return;
  }
  xlog::InfoF("HandlePaymentStatusChanged serverLoginID: {}, serverGameID: {}, bodyStr: {}", LogText(loginId),
              LogText(gameId), xkit::EscapeForLog(body, kMaxPaymentBody));
  const int32_t area = server_config::LoginServer.ServerLoginId;
  // The area is checked twice, in its own path part and inside the game id. For area 5, 327683 (5
  // * 65536 + 3) passes and 393219 (6 * 65536 + 3) is refused.
  const auto gameServerId = ParseGameServerId(gameId, area);
  if (!IsOwnArea(loginId, area) || !gameServerId) {
    xlog::WarnLimitedF("HandlePaymentStatusChanged, ids not of this area {}: serverLoginID: {}, serverGameID: {}",
                       area, LogText(loginId), LogText(gameId));
    c.JSON(400, nlohmann::json{{"error", "serverLoginID or serverGameID is invalid"}});
    return;
  }
  PaymentChange change;
  change.gameServerId = *gameServerId;
  std::string err;
  if (!DecodePaymentBody(body, change, err)) {
    xlog::WarnLimitedF("HandlePaymentStatusChanged, json.Unmarshal error, err: {}", err);
    c.JSON(400, nlohmann::json{{"error", "json.Unmarshal error"}});
    return;
  }
  xlog::InfoF("payment:{} status change:: {{PaymentID:{} Status:{}}}", LogText(change.paymentId),
              LogText(change.paymentId), LogText(change.status));
  // A server not listed, or not heard from, would leave the notice waiting
  // for the whole time-out: the service is told at once to send it again.
  if (!GameServerHeardFrom(change.gameServerId)) {
    xlog::WarnLimitedF("HandlePaymentStatusChanged, game server {} not listed or not heard from, paymentId:{}",
                       change.gameServerId, LogText(change.paymentId));
    c.JSON(504, nlohmann::json{{"error", "game server is not available"}});
    return;
  }
  auto place = TakeWaitPlace(waits);
  if (!place) {
    xlog::WarnLimitedF("HandlePaymentStatusChanged, {} notices wait already, paymentId:{} refused", waits->max,
                       LogText(change.paymentId));
    c.JSON(503, nlohmann::json{{"error", "too many payment notices waiting"}});
    return;
  }
  // Answered only once the game server has handled the change: a "done" for
  // a notice the game then failed on would lose the purchase, since the
  // payment service sends no notice again once told it succeeded. The wait
  // holds no thread and is ended by the outcome, or by the deadline.
  auto outcome = std::make_shared<std::atomic<int>>(-1);
  // Set up before forwarding, because the answer may come from another thread before forward
  // returns, and it needs the waker.
  xhttp::Waker waker = c.AfterOrWake(std::chrono::milliseconds(kPaymentAnswerDeadlineMs),
                                     [outcome, place](xhttp::Context& again) { AnswerPayment(again, outcome->load()); });
  if (forward) {
    forward(std::move(change), [outcome, waker, place](PaymentOutcome o) mutable {
      // The store has to come before the wake: the resumed request reads the outcome and would
      // answer 504 on finding -1.
      outcome->store(static_cast<int>(o));
      waker.Wake();
      // Lets go of the forward's share now, not when the callback object is destroyed, which may
      // be later.
      place.reset();
    });
  } else {
    // Without a forward function nobody will call back, so the request is woken to get its 504
    // without waiting for the deadline.
    outcome->store(static_cast<int>(PaymentOutcome::kNoAnswer));
    waker.Wake();
  }
}

void HandlePoint(xhttp::Context& c, const std::string& requiredToken) {
  const std::string address = c.Param("walletAddress");
  const std::string auth = c.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme is matched with its case and one space. The rest is compared whole, so a second
  // space would count as part of the token.
  if (!auth.starts_with(kBearer)) {
    c.JSON(401, nlohmann::json{{"error", "Authorization header format must be Bearer <token>"}});
    return;
  }
  // An empty configured token matches nothing, so every call is refused.
  if (!token_compare::Equal(std::string_view(auth).substr(kBearer.size()), requiredToken)) {
    c.JSON(401, nlohmann::json{{"error", "Invalid or expired token"}});
    return;
  }
  if (!chain_util::IsValidAddress(address)) {
    c.JSON(404, nlohmann::json{{"error", "walletAddress error"}});
    return;
  }
  c.JSON(200, nlohmann::json{{"balance", "0"}});
}

}  // namespace

// Takes no lock itself: the caller holds the shared lock around it, as GetEnvConfig does.
server_config::RspEnvConfig BuildEnvConfig(const server_config::ReqEnvConfig& req) {
  const auto& c = server_config::LoginServer;
  server_config::RspEnvConfig r;
  r.ServerLoginId = c.ServerLoginId;
  r.TimeZone = c.TimeZone;
  r.DBUrl = c.DBUrl;
  r.DBName = c.DBName;
  r.RedisAddress = c.RedisAddress;
  r.RedisPassword = c.RedisPassword;
  r.NatsUrl = c.NatsUrl;
  r.NatsToken = c.NatsToken;
  r.LineClientID = c.LineClientID;
  r.LineClientSecret = c.LineClientSecret;
  r.ActionLogAddress = c.ActionLogAddress;
  r.ActionLogToken = c.ActionLogToken;
  r.OpsRedisAddress = c.OpsRedisAddress;
  r.OpsRedisPassword = c.OpsRedisPassword;
  r.LoginServerPublicHttpUrl = c.LoginServerPublicHttpUrl;
  r.WalletList = c.WalletList;
  // The entries are assigned whole and blanked afterwards, so a new secret field in a wallet entry
  // would go out unless it is cleared here too.
  for (auto& w : r.WalletList) w.PrivateKey.clear();
  server_config::EnvLoginWhiteList white;
  // The list is set in either case: without an area record the reply carries an empty one.
  if (auto info = mgr_global::GlobalInfo(); info && info->LoginWhiteListInfo) {
    for (const auto& i : info->LoginWhiteListInfo->ItemList) white.ItemList.push_back({i.Ip, i.Desc});
  }
  r.LoginWhiteListInfo = std::move(white);
  // A negative index asks for the area's settings alone.
  if (req.GameServerIdx >= 0) {
    for (const auto& s : mgr_server::GameServerList()) {
      xlog::Info("serverGameId", s->ServerGameId);
      // The low 16 bits hold the index: 327683 & 0xFFFF is 3. Removed servers are passed over
      // here, unlike in GameServerHeardFrom.
      if (!s->IsRemoved && (s->ServerGameId & 0xFFFF) == req.GameServerIdx) {
        r.GameServerEnv = s->ToGameServerEnv();
        break;
      }
    }
  }
  return r;
}

bool GameServerHeardFrom(int32_t gameServerId) {
  const int64_t now = mgr_server::OnlineClockMs();
  for (const auto& s : mgr_server::GameServerList()) {
    if (s->ServerGameId == gameServerId && mgr_server::OnlineCountKnown(*s, now)) return true;
  }
  return false;
}

std::optional<int32_t> ParseGameServerId(std::string_view text, int32_t area) {
  const auto v = ParseDigits(text);
  // Checked before the cast: 4295294977 (327681 + 2^32) would otherwise be cut to 327681 and pass
  // as a valid id.
  if (!v || *v > INT32_MAX) return std::nullopt;
  const auto id = static_cast<int32_t>(*v);
  // For area 5 the last id accepted is 336680: shifted right it gives 5, and its low bits give
  // 9000.
  if ((id >> 16) != area || (id & 0xFFFF) > kMaxGameServerIndex) return std::nullopt;
  return id;
}

bool IsOwnArea(std::string_view text, int32_t area) {
  const auto v = ParseDigits(text);
  return v && *v == area;
}

void BuildRouter(xhttp::RouterGroup& root, ForwardPayment forwardPayment, std::size_t maxWaitingPayments) {
  root.Use(self_logger::Logger());
  root.Use(xhttp::Recovery());
  root.GET("/info", HandleInfo);
  // The guard gets the token as it is at this moment.
  auto inner = root.Group("/inner", {auth_required::AuthRequired(server_config::LoginServer.AuthToken)});
  inner.POST("/getEnvConfig", GetEnvConfig);
  auto line = root.Group("/line");
  // Made once per call, so the bound applies to this router's notices together.
  auto waits = std::make_shared<PaymentWaits>();
  // A plain field that handlers read without a lock, so it is set before the route exists.
  waits->max = maxWaitingPayments;
  line.POST("/payment/statusChanged/:server_login_id/:server_game_id",
            [forward = std::move(forwardPayment), waits](xhttp::Context& c) {
              HandlePaymentStatusChanged(c, forward, waits);
            });
  // The token is captured by value; a later change of the configuration does not reach this route.
  line.GET("/point/address/:walletAddress",
           [token = server_config::LoginServer.PointQueryToken](xhttp::Context& c) { HandlePoint(c, token); });
}

void SendPaymentChanged(cross_server_msg_sender::CrossServerMsgSender& sender, const PaymentChange& change,
                        PaymentDone done) {
  // The sender calls the time-out hook also when the send itself fails.
  auto finish = [done = std::make_shared<PaymentDone>(std::move(done))](PaymentOutcome o) {
    if (*done) std::exchange(*done, nullptr)(o);
  };
  auto req = sender.CreateReqMsg();
  auto* b = req->mutable_body()->mutable_req_payment_changed();
  b->set_payment_id(change.paymentId);
  b->set_payment_status(change.status);
  // The hooks may run after this function has returned, when change can be gone, so they capture
  // copies of their own.
  const std::string id = LogText(change.paymentId);
  const std::string status = LogText(change.status);
  const int32_t gameServerId = change.gameServerId;
  auto sent = sender.SendToGameServerWithin(
      gameServerId, *req, kPaymentReplyTimeoutMs,
      [id, status, gameServerId, finish](const message_queue3::InnerMsg& rsp) {
        // Anyone can call the route, so what comes back is logged as info: a
        // flood of forged callbacks must not page the operators.
        if (rsp.head().error_code() != 0) {
          xlog::InfoF("HandlePaymentStatusChanged, paymentId:{} [{}] game server {} failed, error code: {}", id,
                       status, gameServerId, rsp.head().error_code());
          finish(PaymentOutcome::kFailed);
          return;
        }
        const int32_t code = rsp.body().rsp_payment_changed().error_code();
        // An already finished payment is a repeated callback, not a loss.
        xlog::InfoF("HandlePaymentStatusChanged, paymentId:{} [{}] rspBody errorCode: {}", id, status, code);
        finish(code == 0 || code == 2 ? PaymentOutcome::kHandled : PaymentOutcome::kFailed);
      },
      [id, status, gameServerId, finish] {
        xlog::InfoF("HandlePaymentStatusChanged, timeout, paymentId:{} [{}] game server {}", id, status,
                    gameServerId);
        finish(PaymentOutcome::kNoAnswer);
      });
  // If the time-out hook has already run for this failure, done is used up and the finish below
  // has no effect.
  if (!sent.error.empty()) {
    xlog::WarnLimitedF("HandlePaymentStatusChanged, send failed, paymentId:{} [{}] game server {}: {}", id,
                       status, gameServerId, sent.error);
    finish(PaymentOutcome::kNoAnswer);
  }
}

HttpModule::HttpModule(ForwardPayment forwardPayment) : forwardPayment_(std::move(forwardPayment)) {}
HttpModule::~HttpModule() = default;

void HttpModule::OnInit() {
  xhttp::ServerOptions opt;
  opt.port = static_cast<uint16_t>(server_config::LoginServer.ServerLoginHttpPort);
  opt.trusted_proxies = ostrel::network::TrustedProxies(server_config::LogicConfig.TrustedProxies);
  // Every route takes a small body; larger ones are cut off while reading.
  opt.body_limit = 64 * 1024;
  server_ = std::make_unique<xhttp::HttpServer>(opt);
  // The routes are in place before Start, so no request meets a half-built router. The forward
  // function is copied and the module keeps its own.
  BuildRouter(*server_, forwardPayment_);
  std::string error;
  if (!server_->Start(&error)) xlog::Fatal("listen: ", error);
  xlog::Info("http server ", fmt::format("0.0.0.0:{}", server_->Port()));
}

// Blocks until the close signal comes, then gives the server five seconds to stop. A payment
// notice can wait longer than that.
void HttpModule::Run(ostrel::CloseSig& closeSig) {
  closeSig.Pop();
  if (!server_->Stop(std::chrono::seconds(5))) xlog::Error("Http Server Shutdown:", "deadline passed");
  xlog::Info("Http Server Closed");
}

// Gives 0 until OnInit has created the server.
uint16_t HttpModule::Port() const { return server_ ? server_->Port() : 0; }

}  // namespace login_http
