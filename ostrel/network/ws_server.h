// WebSocket listener on Beast: one route, GET "/ws", upgraded to a WebSocket
// connection that carries one client frame per binary message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ostrel/network/addr.h"
#include "ostrel/network/conn.h"
#include "ostrel/network/io_pool.h"
#include "ostrel/network/tcp_server.h"

namespace ostrel::network {

// Request headers allowed before a request is refused: 1024 bytes plus the
// 4096-byte slack deployed clients have always been given.
inline constexpr std::size_t kMaxHeaderBytes = 1024 + 4096;

struct WsCore;

class WSServer {
 public:
  std::string Addr;
  int MaxConnNum = 0;
  int PendingWriteNum = 0;
  std::uint32_t MaxMsgLen = 0;
  std::chrono::milliseconds HTTPTimeout{0};
  std::string CertFile, KeyFile;
  NewAgentFunc NewAgent;
  std::shared_ptr<const TrustedProxies> Trusted;
  IoPool* Pool = nullptr;

  WSServer();
  ~WSServer();
  WSServer(const WSServer&) = delete;
  WSServer& operator=(const WSServer&) = delete;

  // Listens (failures fatal), applies defaults, loads TLS when asked.
  void Start();
  // Stops accepting, closes every connection and every handshake in progress,
  // and returns once each connection's agent has finished with it.
  void Close();
  std::uint16_t Port() const;
  std::size_t ConnCount() const;
  // Accepted sockets still in their TLS or WebSocket handshake.
  std::size_t HandshakeCount() const;

 private:
  std::shared_ptr<WsCore> core_;
  bool closed_ = false;
};

}  // namespace ostrel::network
