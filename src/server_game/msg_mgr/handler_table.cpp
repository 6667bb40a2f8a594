/*
 * Routes client requests by the number of their body case: registration turns a request's type
 * name into that number, and Find looks the handler up by it. Handlers for signed-in players pass
 * through CheckLogin first.
 */
#include "server_game/msg_mgr/handler_table.h"

#include "cfg/error_code.h"
#include "proto_data/body_cases.h"
#include "server_game/msg_mgr/agents.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/xlog.h"

namespace game {

std::shared_ptr<User> CheckLogin(const net_proto::CSMsg& msg, const AgentPtr& agent) {
  auto user = GetUserFromAgent(agent);
  if (!user) {
    SendErrorMsg(msg.head().sequence(), agent, cfg::E_1004);
    return nullptr;
  }
  user->CurrentOptSequence = msg.head().sequence();
  return user;
}

// Names are checked at registration, so a wrong type shows up at start and not at the first
// request.
void HandlerTable::RegisterByName(std::string_view requestName, RawHandler h) {
  const auto* c = proto_data::ClientBodyCases().ByTypeName(requestName);
  if (!requestName.starts_with("CS") || c == nullptr || !c->case_name.starts_with("mcs_")) {
    xlog::Fatal("RegisterHandle error, need CS msg", requestName);
  }
  handlers_[c->number] = std::move(h);
}

const RawHandler* HandlerTable::Find(int caseNumber) const {
  auto it = handlers_.find(caseNumber);
  return it == handlers_.end() ? nullptr : &it->second;
}

// Needs a body with a chosen case, since the case is dereferenced unchecked. The result refers
// into msg and must not outlive it.
const google::protobuf::Message& HandlerTable::Payload(const net_proto::CSMsg& msg) {
  const auto* c = proto_data::ChosenCase(msg.body());
  return msg.body().GetReflection()->GetMessage(msg.body(), c->field);
}

HandlerTable& Handlers() {
  static HandlerTable t;
  return t;
}

}  // namespace game
