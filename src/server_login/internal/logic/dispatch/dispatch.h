// Client dispatch of the login server. Runs on the logic thread: the sequence
// rule, the handler found by body case, and the hand-off to PkgHandlerPool,
// whose task takes RWMutexForAllLogic shared around the handler (see
// server_login_mutex.h for who holds what).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cs_proto.pb.h"
#include "ostrel/chanrpc.h"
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

// The logic thread's call that runs a function handed over by another thread.
inline constexpr const char* kRunOnLogic = "RunOnLogic";
void RegisterRunOnLogic(ostrel::chanrpc::Server& server);
// Hands `f` to the logic thread without waiting for room in its queue: code
// under the shared lock must never wait on the logic thread, which may itself
// be waiting for the exclusive lock. False, with a warning naming `what`,
// when the queue is full or closed.
bool PostToLogic(ostrel::chanrpc::Server& server, std::string_view what, std::function<void()> f);

struct Hooks {
  // Throws a connection out (sign-out, close at once, forget it).
  std::function<void(const AgentPtr&)> destroyAgent;
  // Runs `f` on the logic thread once `d` has passed; false when it could
  // not be scheduled.
  std::function<bool(std::chrono::milliseconds d, std::function<void()> f)> after;
  // Requests paused at once; more are refused.
  int maxPaused = 1000;
  // Requests of one connection, and of one client address, paused at once:
  // past either the request is refused (E_510) and its connection closed as
  // a flooder, so that no one takes the budget of everyone. An address gets
  // a quarter of it, since many players may sign in from behind one.
  int maxPausedPerConnection = 4;
  int maxPausedPerAddress = 250;
  // Hands a password hash to the hashing workers without waiting; false
  // when they are full or stopped.
  std::function<bool(std::function<void()> f)> runHash;
};

class Dispatcher {
 public:
  Dispatcher(HandlerTable table, server_login_mutex::WorkerPool& pool, Hooks hooks)
      : table_(std::move(table)), pool_(pool), hooks_(std::move(hooks)) {}

  // The logic thread's entry for a decoded client message.
  void HandleMsg(std::size_t dataLen, const std::shared_ptr<net_proto::CSMsg>& msg,
                 const AgentPtr& agent);

  // Counts an error on the connection; the fourth closes it. Logic thread.
  void AddAgentError(const AgentPtr& agent, const std::string& error);

  // Runs `rest` as a client handler (on a worker, lock held shared) once
  // `pause` has passed, holding no worker meanwhile. Beyond the bound of
  // paused requests, or when no worker can take it, the request is refused
  // with E_500; beyond its connection's or address's bound, with E_510 and
  // the connection is closed. Any thread.
  void ContinueAfter(std::chrono::milliseconds pause, uint32_t seq, std::string logName,
                     const AgentPtr& agent, std::function<void()> rest);
  int Paused() const { return paused_.load(); }

  // Runs `work` on the hashing workers, holding no client worker and no
  // lock, then `rest` as a client handler. When the hashing workers are full
  // the request is refused with E_500. Without runHash both run at once.
  void HashThen(uint32_t seq, std::string logName, const AgentPtr& agent, std::function<void()> work,
                std::function<void()> rest);

 private:
  // Hands a handler to the pool without waiting; refuses the request when full.
  void Submit(uint32_t seq, const std::string& logName, const AgentPtr& agent,
              std::function<void()> handler);

  // Takes a place of the connection and of its address; false past either
  // bound (the connection is then closed, once).
  bool TakePausePlace(const AgentPtr& agent, const std::string& ip);
  void FreePausePlace(uint64_t agentId, const std::string& ip);
  // Drops the entry of a connection whose close has run, unless a request
  // of it is still paused.
  void ForgetClosed(uint64_t agentId);

  HandlerTable table_;
  server_login_mutex::WorkerPool& pool_;
  Hooks hooks_;
  std::atomic<int> paused_{0};
  // Entries only while a request of theirs is paused: at most maxPaused.
  struct ConnPaused {
    int paused = 0;
    bool closing = false;
  };
  std::mutex pause_mu_;
  std::unordered_map<uint64_t, ConnPaused> paused_by_conn_;
  std::unordered_map<std::string, int> paused_by_addr_;
};

}  // namespace dispatch
