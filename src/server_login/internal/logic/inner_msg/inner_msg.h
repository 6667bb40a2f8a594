// The login server's bus registrations. One table names, for every bus
// message the login server takes, the sender types it is taken from; every
// handler folder registers through a Registrar, which files the handler
// under its row with the cross-server sender. A message from another sender
// type is logged at warning and has no effect, and a request from it is
// answered E_551 (the sender id is declared by the sender: this keeps stray
// traffic out, it is not authentication).
//
// Handlers run on the logic thread with RWMutexForAllLogic held exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server_login/internal/logic/struct_data/struct_data.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"

namespace inner_msg {

using cross_server_msg_sender::CrossServerMsgSender;
using message_queue3::InnerMsg;

struct SenderRow {
  std::string_view name;
  std::vector<int32_t> allowed;  // sender types (sender_id % 100)
};

// Every bus message the login server handles, in registration order.
const std::vector<SenderRow>& SenderTable();
// The row of a message name; null when the table has none.
const SenderRow* FindRow(std::string_view name);

// What handlers need of the logic module beyond the sender.
struct Hooks {
  // Logs the connection's user out, closes it and forgets it.
  std::function<void(const login_data::AgentPtr&)> destroyAgent;
};

using Handler = std::function<void(const InnerMsg&)>;

// Lives for the start only: a handler takes what it needs (the sender, the
// hooks) by value or by reference to the logic module, never the registrar.
class Registrar {
 public:
  Registrar(CrossServerMsgSender& sender, Hooks hooks);

  // Registers h under the row of name. A name the table lacks registers
  // nothing and is kept as a start error (see Error).
  void Handle(std::string_view name, Handler h);

  CrossServerMsgSender& Sender() const { return sender_; }
  const Hooks& GetHooks() const { return hooks_; }
  // The start errors, one line per name without a row; empty when none.
  const std::string& Error() const { return error_; }

 private:
  CrossServerMsgSender& sender_;
  Hooks hooks_;
  std::string error_;
};

// ---- replies ----
using BodyFill = std::function<void(inner_proto::InnerMsgBody&)>;

// A success reply (error code 0, rsp_sequence = the request's req_sequence)
// on the controller's subject, whoever sent the request: the controller
// relays it to the operations requester.
void ReplyToController(CrossServerMsgSender& sender, const InnerMsg& req, const BodyFill& fill);
// A success reply to the requester named by the request's head.
void ReplyToRequester(CrossServerMsgSender& sender, const InnerMsg& req, const BodyFill& fill);
// A refusal: the error code alone, to the requester named by the head.
void Refuse(CrossServerMsgSender& sender, int32_t code, const InnerMsg& req);

}  // namespace inner_msg
