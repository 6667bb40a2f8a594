/*
 * Turns item change origins and wire currency codes into text for logs and lookups.
 */
#include "cfg/cfg_enum.h"

#include <fmt/format.h>

#include "server_kit/xlog.h"

namespace cfg {

std::string ToString(FromType from) {
  switch (from) {
    case FromType_Normal:
      return "Normal";
    case FromType_GM:
      return "GM";
    case FromType_AutoRecover:
      return "AutoRecover";
    case FromType_Map:
      return "Map";
    case FromType_Init:
      return "Init";
    // Origins without a case of their own still print distinctly: FromType_Shop_Pay, with value 8,
    // gives "FromType_8".
    default:
      return fmt::format("FromType_{}", static_cast<uint32_t>(from));
  }
}

std::string_view CurrencyCodeToString(int32_t code) {
  switch (code) {
    // The views point at string literals, so they stay valid after the call.
    case 1:
      return "USD";
    case 2:
      return "KRW";
    case 3:
      return "JPY";
    case 4:
      return "TWD";
    case 5:
      return "THB";
    case 100:
      return "KAIA";
    default:
      xlog::Error("CurrencyCodeToString", "unknown currencyCode", code);
      return "";
  }
}

}  // namespace cfg
