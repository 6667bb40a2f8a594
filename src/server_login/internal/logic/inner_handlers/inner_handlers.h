// Bus handlers of the login server for the game-server registry (add,
// change, remove, list, and the notices by which every login server of the
// area reloads it), online counts, opening times, the area settings and
// status requests of operations, the game-account purge, the version notice
// and the wallet bindings of LINE players.
//
// All run on the logic thread with RWMutexForAllLogic held exclusively.
// A storage failure is answered E_500 (bad input or no such record E_550),
// sends no notice and leaves the registry in memory as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "inner_proto.pb.h"
#include "server_login/internal/logic/inner_msg/inner_msg.h"
#include "server_login/internal/logic/server_list/server_list.h"

namespace inner_handlers {

void RegisterHandlers(inner_msg::Registrar& reg);

// Registrations per file.
void RegisterRegistryHandlers(inner_msg::Registrar& reg);
void RegisterServerHandlers(inner_msg::Registrar& reg);

// Game servers per area: the counter "GameServerID" may not pass this.
inline constexpr int64_t kMaxGameServersPerArea = 9000;

// A registry record as operations see and edit it.
inner_proto::GameServerConfigForOpsServer ToOpsProtoBuf(
    const mgr_server::CollectionGameServer& rec);
// A new record from an operations config: addresses trimmed, the display
// name rebuilt from the index; config token, removal mark and server
// channel left empty.
mgr_server::CollectionGameServer NewCollectionGameServerByOpsGameServerConfig(
    int32_t id, const inner_proto::GameServerConfigForOpsServer& config);

// The text without surrounding white space, as settings and operations
// addresses are stored.
std::string TrimSpace(std::string_view s);

// Binds a wallet to a login account that has none, in up to
// kBindWalletTries loads and versioned saves (a version conflict or a
// database error loads again). A missing account, an account with a wallet
// or an address bound to another account (a duplicate key) end the tries.
// The failure text; empty when bound.
inline constexpr int kBindWalletTries = 3;
std::string TryBindWallet(uint64_t loginUuid, const std::string& wallet);

// Tells the inviter's game server of a new invitee (the account's login
// uuid): sent until the game server answers or is no longer listed (see
// until_answered.h). The invitee's account keeps "InviteeEventPending" until
// then, so a start sends it again (SendStoredInviteeEvents). At most
// kMaxUnansweredInvitees wait in memory; one dropped past that stays stored.
// Logic thread only.
inline constexpr std::size_t kMaxUnansweredInvitees = 10000;
void SendNewInviteeUntilAnswered(inner_msg::CrossServerMsgSender& sender, int32_t gameServerId,
                                 uint64_t inviterGameUuid, uint64_t invitee);
// Events sent and still waiting for their answer.
std::size_t UnansweredInviteeEvents(inner_msg::CrossServerMsgSender& sender);
// At start: sends the stored events again; how many.
std::size_t SendStoredInviteeEvents(inner_msg::CrossServerMsgSender& sender);

}  // namespace inner_handlers
