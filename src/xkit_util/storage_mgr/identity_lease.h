// One live process per identity (a game server index, the area's
// controller): the process holds a Redis key naming itself, set only if
// absent and with an expiry it renews from its own thread while it runs.
// A second process finds the key held and refuses to start, naming the
// holder; a holder that cannot renew (its key taken or expired while it
// was cut off) is told once, and stops taking players.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "xkit_util/storage_mgr/redis_client.h"

namespace storage_mgr {

// "Area:<area>:Lease:Game:<serverGameId>"
std::string GameLeaseKey(int32_t area, int32_t server_game_id);
// "Area:<area>:Lease:Controller"
std::string ControllerLeaseKey(int32_t area);

class IdentityLease {
 public:
  struct Options {
    RedisClient::Options redis;
    std::string key;
    std::chrono::milliseconds ttl{15000};
    // Renewal period; a third of the expiry lets two renewals fail in turn.
    std::chrono::milliseconds renew_every{5000};
    // Runs once, on the renewal thread, when the lease is lost.
    std::function<void(const std::string& why)> on_lost;
  };
  struct TakeResult {
    std::unique_ptr<IdentityLease> lease;
    std::string error;  // names the holder when the key is held
  };
  // Takes the key and starts renewing it.
  static TakeResult Take(Options options);

  ~IdentityLease();  // stops renewing and frees the key if still ours
  IdentityLease(const IdentityLease&) = delete;
  IdentityLease& operator=(const IdentityLease&) = delete;

  const std::string& Holder() const { return holder_; }
  bool Lost() const { return lost_.load(); }
  // One renewal now (the thread does it every renew_every); false once lost.
  bool RenewNow();

 private:
  explicit IdentityLease(Options options);
  void Loop();
  void MarkLost(const std::string& why);

  Options options_;
  std::string holder_;
  RedisClient client_;
  std::atomic<bool> lost_{false};
  std::chrono::steady_clock::time_point last_renewed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace storage_mgr
