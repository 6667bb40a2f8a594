/*
 * Decides which server types may send each bus message and applies that when a handler is
 * registered. Register looks the name up with Find and passes the row's types to the sender along
 * with the handler. The table is constant, so lookups share no changing state. A row alone
 * registers nothing; some module must still call Register.
 */
#include "server_game/logic/mgrs/sender_table/sender_table.h"

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "inner_proto.pb.h"

namespace game::sender_table {
namespace {

// The rows hold spans into these arrays, so they need static storage to stay valid.
constexpr std::array<int32_t, 1> kController{inner_proto::ControllerServer};
constexpr std::array<int32_t, 1> kLogin{inner_proto::LoginServer};
constexpr std::array<int32_t, 1> kInitial{inner_proto::HttpInitialServer};
constexpr std::array<int32_t, 1> kGame{inner_proto::GameServer};

// Keep each name to one row: Find returns the first match, so a second row would be ignored.
constexpr std::array kRows{
    // Operations back office, through the controller.
    Row{"TestProto1", kController},
    Row{"SetServerChannel", kController},
    Row{"ReqGetGameServerStatus", kController},
    Row{"ReqGameServerKickOut", kController},
    Row{"ReqGameInvokeGm", kController},
    Row{"ReqGameReloadCsvCfg", kController},
    Row{"ReqGetBookInfo", kController},
    Row{"ReqSetBookInfo", kController},
    // Login servers.
    Row{"OnWhiteListUpdate", kLogin},
    Row{"OnUserProhibitUpdate", kLogin},
    Row{"SyncGameServerConfiguration", kLogin},
    Row{"ReqGameServerSetServerInfo", kLogin},
    Row{"SyncOnNewInviteeEvent", kLogin},
    Row{"ReqPaymentChanged", kLogin},
    // The initial server.
    Row{"OnVersionUpdate", kInitial},
    // Other game servers.
    Row{"SyncGameGlobalTopTip", kGame},
};

}  // namespace

std::span<const Row> Rows() { return kRows; }

// The pointer refers to the static table and stays valid for the whole run.
const Row* Find(std::string_view name) {
  for (const auto& r : kRows)
    if (r.name == name) return &r;
  return nullptr;
}

void Register(cross_server_msg_sender::CrossServerMsgSender& sender, std::string_view name,
              cross_server_msg_sender::Handler h) {
  const Row* row = Find(name);
  if (row == nullptr) {
    throw std::logic_error("bus message without a sender-table row: " + std::string(name));
  }
  sender.RegisterServerMsgHandle(std::string(name),
                                 std::vector<int32_t>(row->senders.begin(), row->senders.end()),
                                 std::move(h));
}

}  // namespace game::sender_table
