// The stand-in's TCP server: one thread per client connection, requests
// answered in order, plus a housekeeping thread (journal sync, TTL, cursors).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "tools/mongo_standin/commands.h"
#include "tools/mongo_standin/store.h"

namespace mongo_standin {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 27017;  // 0 picks a free port
  std::optional<std::filesystem::path> dbpath;
  // How often the journal is synced, TTL indexes are applied and idle cursors closed.
  std::chrono::milliseconds housekeeping_interval{1000};
  bool background_housekeeping = true;
  std::function<int64_t()> clock;  // Unix milliseconds; the system clock when empty
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; throws std::runtime_error when it cannot.
  void Start();
  // Stops serving and, with a data folder, writes a final snapshot.
  void Stop();
  int port() const { return port_; }

  Store& store() { return *store_; }
  Commands& commands() { return *commands_; }
  // One housekeeping pass, as the background thread runs it every interval.
  void Housekeep();

 private:
  void AcceptLoop();
  void Serve(int fd, int64_t connection_id);
  // Handles one message; false closes the connection.
  bool Handle(int fd, int32_t request_id, int32_t op_code, std::string_view body,
              int64_t connection_id);
  int64_t Now() const;

  ServerOptions options_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Commands> commands_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> next_connection_id_{1};
  std::atomic<int32_t> next_request_id_{1};
  std::thread accept_thread_;
  std::thread housekeeping_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> connections_;
  int live_connections_ = 0;
  bool started_ = false;
};

}  // namespace mongo_standin
