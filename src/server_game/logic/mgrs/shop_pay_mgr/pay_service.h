// The outside payment service: the create request built from a shop
// package, the create call and the status query. The calls block and run
// only on worker threads; nothing here touches player state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xkit_util/xkit/result.h"

namespace cfg {
struct ShopPackageEntry;
}

namespace game::mgrs::shop_pay_mgr {

// What the calls need of the settings, copied on the logic thread.
struct PayServiceConfig {
  std::string ServiceUrl;   // base address; the API paths are appended
  std::string ImageUrl;     // "imageUrl" of every item
  std::string ClientId;     // "X-Client-Id"
  std::string ClientSecret;  // "X-Client-Secret"; never logged
  std::string CallbackUrl;  // "paymentStatusChangeCallbackUrl"; left out when empty
  std::chrono::milliseconds TimeOut{10000};
};

inline constexpr int32_t kCurrencyKAIA = 100;

// The wire currency codes the shop sells in (1-5 and 100).
bool IsKnownCurrency(int32_t code);

// "%.4f" without trailing zeros and then without a trailing point: 1.5 -> "1.5", 10 -> "10".
std::string PriceToString(double price);

// The create request as JSON text, keys in the service's order; none when
// the wallet address is empty or the text cannot be encoded (logged).
std::optional<std::string> CreatePaymentRequest(const PayServiceConfig& conf,
                                                std::string_view walletAddress,
                                                const cfg::ShopPackageEntry& package,
                                                int32_t currencyCode);

struct PaymentRsp {
  std::string Id;
  int32_t Code = 0;
  std::string Detail;
  std::string Cause;
};

struct PaymentStatus {
  std::string Status;
  int32_t Code = 0;
  std::string Detail;
  std::string Cause;
};

// POSTs the request text; the decoded reply whatever the HTTP status, or the
// error (logged with its stage).
xkit::Result<PaymentRsp> SendPaymentRequest(const PayServiceConfig& conf, const std::string& reqJson);

// The status of a payment from a 2xx answer whose code is 0, or none
// (logged with its stage and the payment id).
std::optional<PaymentStatus> GetPaymentStatusInLineServer(const PayServiceConfig& conf,
                                                          const std::string& paymentId);

// Percent-encoding of a query value (unreserved characters kept).
std::string QueryEscape(std::string_view s);

// Outside text made safe for one log line: control characters and the
// backslash become escapes.
std::string LogSafe(std::string_view s);

}  // namespace game::mgrs::shop_pay_mgr
