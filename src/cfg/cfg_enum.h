// Small enumerations shared by the game server: the item ids with fixed
// roles, where an item change came from, and the names of the payment
// currencies. Managers use these; none keeps a copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cfg {

// Item ids the code gives a fixed role; every other id comes from the tables.
enum ItemId : uint32_t {
  ItemID_Diamond = 2000001,
  ItemID_Gold = 2000002,
  ItemID_Dice = 2000003,
  ItemID_Fish = 2000021,
  ItemID_KAIA_0001 = 2099999,  // the Kaia token, never stored as an item
};

// Largest count an item can reach; a grant or a table count at or above it is refused.
inline constexpr int64_t MaxItemCount = (int64_t{1} << 55) - 1;

// Origin of an item change; stored in player records and printed in item logs.
enum FromType : uint32_t {
  FromType_Normal = 1,
  FromType_GM = 2,
  FromType_AutoRecover = 3,
  FromType_Map = 4,
  FromType_Init = 7,
  FromType_Shop_Pay = 8,
  FromType_Cat_Idle = 9,
  FromType_Draw = 10,
  FromType_MapMiniGame = 11,
  FromType_ExchangeByDiamonds = 12,
  FromType_TaskSpecial = 13,
  FromType_LineDiscountReward = 14,
};

// The printed name; values without one print as "FromType_<n>".
std::string ToString(FromType from);

// "USD", "KRW", "JPY", "TWD", "THB", "KAIA" for the wire currency codes 1-5
// and 100; any other code logs an error and gives the empty text.
std::string_view CurrencyCodeToString(int32_t code);

}  // namespace cfg
