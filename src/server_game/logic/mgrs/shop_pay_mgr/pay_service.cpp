/*
 * Talks to the payment service over HTTP: it turns a shop package into the JSON text of a create
 * request, posts that text, and asks for the status of an existing payment. The request text is
 * built apart from the call, so the caller can store it in the payment record before posting it.
 * Both calls decode replies field by field through Take and share no state; each works from the
 * config passed in. Text from outside goes through LogSafe before it is logged, and the payment id
 * through QueryEscape before it enters a URL.
 */
#include "server_game/logic/mgrs/shop_pay_mgr/pay_service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cfg/cfg_enum.h"
#include "cfg/cfg_shop.h"
#include "server_kit/xlog.h"
#include "xkit_util/http_client/http_client_util.h"

namespace game::mgrs::shop_pay_mgr {
namespace {

constexpr uint32_t kLanguageEnglish = 1;
constexpr const char* kCreatePath = "/api/payment-v1/payment/create";
constexpr const char* kStatusPath = "/api/payment-v1/payment/status";

// Lenient field reads: a missing key or a value of another type keeps the default.
template <typename T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  // A skipped field leaves the struct's default in place, so an absent "code" reads as 0 and an
  // absent "id" or "status" as an empty string.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->get<std::string>();
  } else {
    if (it->is_number_integer()) out = it->get<T>();
  }
}

}  // namespace

// OnCreatePayment checks this before it builds a request: 5 and 100 pass, 0, 6 and 99 are refused.
bool IsKnownCurrency(int32_t code) { return (code >= 1 && code <= 5) || code == kCurrencyKAIA; }

std::string PriceToString(double price) {
  std::string s = fmt::format("{:.4f}", price);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::optional<std::string> CreatePaymentRequest(const PayServiceConfig& conf,
                                                std::string_view walletAddress,
                                                const cfg::ShopPackageEntry& package,
                                                int32_t currencyCode) {
  if (walletAddress.empty()) return std::nullopt;
  const std::string currency(cfg::CurrencyCodeToString(currencyCode));
  nlohmann::ordered_json req;
  req["buyerDappPortalAddress"] = walletAddress;
  // Every code other than 100 selects STRIPE, so an unknown currency has to be refused before this
  // point.
  req["pgType"] = currencyCode == kCurrencyKAIA ? "CRYPTO" : "STRIPE";
  req["currencyCode"] = currency;
  // The total is the package's own price; it is not summed from the item prices below.
  req["price"] = PriceToString(package.GetPrice(currencyCode));
  if (!conf.CallbackUrl.empty()) req["paymentStatusChangeCallbackUrl"] = conf.CallbackUrl;
  auto items = nlohmann::ordered_json::array();
  for (size_t i = 0; i < package.ShopPackageItemIdList.size(); ++i) {
    // The id list decides how many items are sent. An id whose row is null or beyond the end of
    // Items is still listed, with an empty name and the placeholder price.
    const auto& part = i < package.Items.size() ? package.Items[i] : nullptr;
    nlohmann::ordered_json item;
    item["itemIdentifier"] = std::to_string(package.ShopPackageItemIdList[i]);
    item["name"] = part ? cfg::GetTextByLang(part->Name, kLanguageEnglish) : std::string();
    item["imageUrl"] = conf.ImageUrl;
    item["price"] = PriceToString(part ? part->GetPrice(currencyCode) : cfg::kUnknownPrice);
    item["currencyCode"] = currency;
    items.push_back(std::move(item));
  }
  req["items"] = std::move(items);
  req["testMode"] = false;
  // dump() throws on text that is not valid UTF-8, which a wallet address or an item name could
  // bring in.
  try {
    return req.dump();
  } catch (const std::exception& e) {
    xlog::Error("SendPaymentRequest", "Error marshalling JSON", e.what());
    return std::nullopt;
  }
}

xkit::Result<PaymentRsp> SendPaymentRequest(const PayServiceConfig& conf, const std::string& reqJson) {
  xlog::InfoF("SendPaymentRequest Request Data: {}", LogSafe(reqJson));
  // The credentials travel in headers, so the request text that is logged here and stored in the
  // record does not hold them.
  const http_client_util::Headers headers{{"X-Client-Id", conf.ClientId},
                                          {"X-Client-Secret", conf.ClientSecret}};
  auto res = http_client_util::PostJsonText(conf.ServiceUrl + kCreatePath, reqJson, &headers,
                                            conf.TimeOut);
  if (!res.ok()) {
    xlog::Error("SendPaymentRequest", "Error sending request", LogSafe(res.error));
    return {{}, res.error};
  }
  const auto& reply = *res.reply;
  xlog::InfoF("SendPaymentRequest Response Status:{},  Body: {}", LogSafe(reply.status),
              LogSafe(reply.body));
  PaymentRsp rsp;
  try {
    const auto j = nlohmann::json::parse(reply.body);
    // find() on an array or a number matches nothing, so without this throw a reply such as []
    // would pass as a decoded one with default fields.
    if (!j.is_object()) throw std::runtime_error("reply is not an object");
    Take(j, "id", rsp.Id);
    Take(j, "code", rsp.Code);
    Take(j, "detail", rsp.Detail);
    Take(j, "cause", rsp.Cause);
  } catch (const std::exception& e) {
    xlog::Error("SendPaymentRequest", "Error unmarshalling response", LogSafe(e.what()));
    return {{}, e.what()};
  }
  return {std::move(rsp), {}};
}

std::optional<PaymentStatus> GetPaymentStatusInLineServer(const PayServiceConfig& conf,
                                                          const std::string& paymentId) {
  // The id comes from a notice, so it is escaped to stay one query value: "a&b=1" becomes
  // "a%26b%3D1".
  const std::string url = conf.ServiceUrl + kStatusPath + "?id=" + QueryEscape(paymentId);
  auto res = http_client_util::GetJson(url, nullptr, conf.TimeOut);
  if (!res.ok()) {
    xlog::Error("GetPaymentStatusInLineServer Error making request", LogSafe(res.error),
                "paymentId:", LogSafe(paymentId));
    // None means the status is unknown. LookUpAndQuery answers it with kRspFailed, whereas a
    // decoded status other than the expected one counts as handled.
    return std::nullopt;
  }
  const std::string& body = res.reply->body;
  // Only a successful answer says anything about the payment: an error page
  // (a proxy's, or the service's own) may carry any body at all.
  if (res.reply->status_code < 200 || res.reply->status_code > 299) {
    xlog::ErrorF("GetPaymentStatusInLineServer Error  status: {} bodyStr: {} paymentId:{}", res.reply->status_code,
                 LogSafe(body), LogSafe(paymentId));
    return std::nullopt;
  }
  PaymentStatus st;
  try {
    const auto j = nlohmann::json::parse(body);
    // Without this, a reply of [] would yield an empty status with code 0, and the notice would be
    // answered as handled instead of failed.
    if (!j.is_object()) throw std::runtime_error("reply is not an object");
    Take(j, "status", st.Status);
    Take(j, "code", st.Code);
    Take(j, "detail", st.Detail);
    Take(j, "cause", st.Cause);
  } catch (const std::exception& e) {
    xlog::Error("GetPaymentStatusInLineServer Error Unmarshal response", LogSafe(e.what()),
                "paymentId:", LogSafe(paymentId));
    return std::nullopt;
  }
  if (st.Code != 0) {
    xlog::ErrorF("GetPaymentStatusInLineServer Error  bodyStr: {} paymentId:{}", LogSafe(body),
                 LogSafe(paymentId));
    return std::nullopt;
  }
  return st;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte is unsigned so that values from 0x80 up give a table index of 8 to 15 after the
  // shift, not a negative one. The two bytes of a UTF-8 "é" become "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string LogSafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Doubling the backslash keeps the output unambiguous: a real line break is logged as \n, a
      // typed backslash and n as \\n.
      case '\\':
        out += "\\\\";
        break;
      default:
        // Other control bytes become hex, so 0x1b is written as \x1b. Bytes from 0x80 up pass
        // unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

}  // namespace game::mgrs::shop_pay_mgr
