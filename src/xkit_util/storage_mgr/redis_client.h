// One synchronous Redis connection shared by every thread of a process:
// commands go one after another under a lock, always as argument vectors
// (never formatted command lines). A broken connection is opened again
// (AUTH, SELECT) before the next command.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;

namespace storage_mgr {

struct RedisReply {
  enum class Kind { Nil, Status, Error, Integer, String, Array };
  Kind kind = Kind::Nil;
  std::string str;      // Status, Error, String
  int64_t integer = 0;  // Integer
  std::vector<RedisReply> elements;
};

// A reply or the failure of the exchange (connection, protocol or a Redis
// error reply, whose text is given as is).
struct RedisResult {
  RedisReply reply;
  std::string error;
  bool ok() const { return error.empty(); }
};

class RedisClient {
 public:
  struct Options {
    std::string address;  // host:port
    std::string password;
    int db = 0;
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds command_timeout{5000};
  };

  explicit RedisClient(Options options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command. When the connection turns out broken, an idempotent
  // command is sent once more over a fresh connection.
  RedisResult Command(const std::vector<std::string_view>& args, bool idempotent = true);

  // PING; the failure text, empty when the server answered.
  std::string Ping();
  void Close();

  const std::string& address() const { return options_.address; }
  int db() const { return options_.db; }

 private:
  struct ContextFree {
    void operator()(redisContext* c) const;
  };
  using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

  std::string ConnectLocked();
  RedisResult SendLocked(const std::vector<std::string_view>& args, bool& broken);

  Options options_;
  std::mutex mu_;
  ContextPtr ctx_;
};

}  // namespace storage_mgr
