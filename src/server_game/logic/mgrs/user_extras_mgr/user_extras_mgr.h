// Six requests of a signed-in player about the account rather than the
// game: the wallet-binding nonce and the binding itself, the reservation and
// its counter, the one-time LINE discount reward and free-form client data.
//
// All of it runs on the logic thread except the one database look-up of a
// binding (does a login account hold the address?), which runs as
// background work; its completion re-checks what may have changed meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cs_proto.pb.h"
#include "server_game/msg_mgr/user.h"
#include "xkit_util/xkit/result.h"

namespace game::mgrs::user_extras_mgr {

inline constexpr size_t kCustomMapMaxEntries = 200;
inline constexpr size_t kCustomKeyMaxBytes = 128;
inline constexpr size_t kCustomValueMaxBytes = 10000;
inline constexpr int32_t kNonceUsageBindWallet = 2;
inline constexpr int64_t kLineDiscountDiamonds = 100;

// What the handlers reach outside the process; bound at start, replaced by
// tests.
struct Services {
  // Whether an account of the login server holds the address (worker thread).
  std::function<xkit::Result<bool>(const std::string& address)> loginAccountHolds;
  // Runs job on a worker thread, then done on the logic thread.
  std::function<void(std::function<void()> job, std::function<void()> done)> runInBackground;
  // The binding to login server 1 of the area, sent until answered; the
  // player record keeps WalletBindPending until then.
  std::function<void(uint64_t gameUuid, uint64_t loginUuid, const std::string& lineAccount,
                     const std::string& walletAddress)>
      notifyLoginOfBinding;
};
Services& Svc();

// Bindings waiting for login's answer at most; one dropped past that stays
// marked in its record and is sent again at the next start.
inline constexpr size_t kMaxUnansweredBindings = 10000;
// At start, after the players are cached: sends again the bindings their
// records still mark as unanswered; how many.
size_t SendStoredBindings(const std::vector<uint64_t>& uuids);

// A custom-data key that can be stored: non-empty, valid UTF-8, no NUL, not
// starting with "$" (a field name the database refuses would make every
// later save of the player fail).
bool IsStorableCustomKey(std::string_view key);

// The reservation counter shown to clients: real + operations' fake +
// wallet bindings of LINE players.
int64_t BookCount();

// The handlers; each answers true after a successful reply.
bool HandleGetNonce(User& user, const net_proto::CSGetNonceReq& req);
// The refusals that need no database run at once; otherwise the answer
// comes from the background look-up's completion, and this returns false.
bool CSBindWalletReq(User& user, const net_proto::CSBindWalletReq& req);
bool CSBookReq(User& user, const net_proto::CSBookReq& req);
bool CSGetBookInfoReq(User& user, const net_proto::CSGetBookInfoReq& req);
bool CSGetLineDiscountRewardReq(User& user, const net_proto::CSGetLineDiscountRewardReq& req);
bool CSSetCustomDataReq(User& user, const net_proto::CSSetCustomDataReq& req);

}  // namespace game::mgrs::user_extras_mgr
