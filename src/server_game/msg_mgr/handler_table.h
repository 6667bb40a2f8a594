// The client handler table: one handler per CSMsgBody case, registered by
// the request type. Two forms:
//
//   table.Register<net_proto::CSPing>(HandlePing);            // (const CSMsg&, const AgentPtr&)
//   table.RegisterUser<net_proto::CSItemViewReq>(OnItemView);  // (User&, const CSItemViewReq&)
//
// The second runs CheckLogin first (E_1004 without a player) and hands the
// typed request. A handler returns true when it handled the request and the
// player's data changed. Filled once at the logic module's start.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cs_proto.pb.h"
#include "server_game/msg_mgr/user.h"

namespace game {

using RawHandler = std::function<bool(const net_proto::CSMsg&, const AgentPtr&)>;

// The connection's player, after storing the request's sequence as its
// CurrentOptSequence; without one, E_1004 with the request's sequence and null.
std::shared_ptr<User> CheckLogin(const net_proto::CSMsg& msg, const AgentPtr& agent);

class HandlerTable {
 public:
  // The request must be a client-to-server case of CSMsgBody ("CS..."); any
  // other name is fatal. A later registration of a case replaces the earlier.
  template <typename Req>
  void Register(RawHandler h) {
    RegisterByName(Req::descriptor()->name(), std::move(h));
  }
  template <typename Req>
  void RegisterUser(std::function<bool(User&, const Req&)> h) {
    RegisterByName(Req::descriptor()->name(),
                   [h = std::move(h)](const net_proto::CSMsg& msg, const AgentPtr& agent) {
                     auto user = CheckLogin(msg, agent);
                     if (!user) return false;
                     return h(*user, static_cast<const Req&>(Payload(msg)));
                   });
  }

  void RegisterByName(std::string_view requestName, RawHandler h);
  // nullptr when the case has no handler.
  const RawHandler* Find(int caseNumber) const;
  void Clear() { handlers_.clear(); }
  size_t size() const { return handlers_.size(); }

  // The message of the case chosen in the body.
  static const google::protobuf::Message& Payload(const net_proto::CSMsg& msg);

 private:
  std::unordered_map<int, RawHandler> handlers_;
};

// The program's table (handleFuncMap).
HandlerTable& Handlers();

}  // namespace game
