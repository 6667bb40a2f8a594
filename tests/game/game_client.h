// A WebSocket client of the game server for tests: sends CSMsg frames
// (scrambled and checksummed as a real client does) and collects the
// server's messages on its own I/O thread, so that a read can wait a bounded
// time without harming the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cs_proto.pb.h"

namespace gametest {

// The transport lives in game_client.cpp, compiled once: every test unit that
// includes this header would otherwise instantiate the WebSocket client again.
class GameClient {
 public:
  // Connects to ws://127.0.0.1:<port>/ws, retrying while the gate is not yet
  // listening (it opens just after the launch status reads "success").
  static constexpr const char* kTarget = "/ws?realRemoteAddr=127.0.0.1:40000";
  explicit GameClient(unsigned short port, std::chrono::milliseconds wait = std::chrono::seconds(10),
                      const std::string& target = kTarget);
  ~GameClient();
  GameClient(const GameClient&) = delete;
  GameClient& operator=(const GameClient&) = delete;

  bool connected() const;

  bool Send(const net_proto::CSMsg& msg);

  // A request with the given sequence; the head's timestamp defaults to now.
  template <typename Fill>
  bool SendReq(uint32_t seq, Fill fill, int64_t timestampMs = NowMs()) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(seq);
    m.mutable_head()->set_timestamp(timestampMs);
    fill(*m.mutable_body());
    return Send(m);
  }

  // The next server message; none when nothing came in time or the
  // connection closed.
  std::optional<net_proto::CSMsg> Read(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Reads until a message with the body case (others are kept in skipped).
  std::optional<net_proto::CSMsg> ReadUntil(net_proto::CSMsgBody::BodyOneofCase bodyCase,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5));

  // True once the server closed the connection (after what it sent was read).
  bool closed();
  bool WaitClosed(std::chrono::milliseconds limit);

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::vector<net_proto::CSMsg> skipped;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gametest
