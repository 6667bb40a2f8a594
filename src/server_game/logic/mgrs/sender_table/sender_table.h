// The one table of the server types allowed to send each bus message the
// game handles, and the helper that registers a handler under its row.
//
// Requests of the operations back office arrive relayed by the controller
// and carry the controller's type. A message from any other type is logged
// at warning by the sender and has no effect (a request is answered E_551).
// The sender id is declared by the sender, so this keeps stray traffic out;
// it is not authentication.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

namespace game::sender_table {

struct Row {
  std::string_view name;               // payload message name
  std::span<const int32_t> senders;    // allowed sender types (sender_id % 100)
};

std::span<const Row> Rows();
// The row of a message name; nullptr when the game does not take it.
const Row* Find(std::string_view name);

// Registers h under name with the row's sender types. A name without a row
// is a programming error found at start (std::logic_error).
void Register(cross_server_msg_sender::CrossServerMsgSender& sender, std::string_view name,
              cross_server_msg_sender::Handler h);

}  // namespace game::sender_table
