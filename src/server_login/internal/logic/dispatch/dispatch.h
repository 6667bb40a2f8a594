// Client dispatch of the login server. Runs on the logic thread: the sequence
// rule, the handler found by body case, and the hand-off to PkgHandlerPool,
// whose task takes RWMutexForAllLogic shared around the handler (see
// server_login_mutex.h for who holds what).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cs_proto.pb.h"
#include "server_login/internal/logic/struct_data/struct_data.h"
#include "server_login/internal/server_login_mutex/server_login_mutex.h"

namespace dispatch {

using login_data::AgentPtr;
using ClientHandler = std::function<void(const net_proto::CSMsg&, const AgentPtr&)>;

// Accepted: greater than the last one, or 1 after a greater one. Never 0.
bool AcceptSequence(uint32_t last, uint32_t seq);

// Handlers by request case of the client body.
class HandlerTable {
 public:
  // typeName: the request message's name ("CSLoginReq"). A name that is not a
  // client request of the body is a programming error (fatal).
  void Register(std::string_view typeName, ClientHandler h);
  const ClientHandler* Find(const net_proto::CSMsg& msg) const;

 private:
  std::unordered_map<int, ClientHandler> by_case_;
};

struct Hooks {
  // Throws a connection out (sign-out, close at once, forget it).
  std::function<void(const AgentPtr&)> destroyAgent;
  // True for requests that pause before taking the lock (wallet, LINE).
  std::function<bool(const net_proto::CSMsg&)> pausesBeforeLock;
  std::chrono::milliseconds pause{0};
};

class Dispatcher {
 public:
  Dispatcher(HandlerTable table, server_login_mutex::WorkerPool& pool, Hooks hooks)
      : table_(std::move(table)), pool_(pool), hooks_(std::move(hooks)) {}

  // The logic thread's entry for a decoded client message.
  void HandleMsg(std::size_t dataLen, const std::shared_ptr<net_proto::CSMsg>& msg,
                 const AgentPtr& agent);

  // Counts an error on the connection; the fourth closes it.
  void AddAgentError(const AgentPtr& agent, const std::string& error);

 private:
  HandlerTable table_;
  server_login_mutex::WorkerPool& pool_;
  Hooks hooks_;
};

}  // namespace dispatch
