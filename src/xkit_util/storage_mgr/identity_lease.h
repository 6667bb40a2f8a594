// One live process per identity (a game server index, the area's
// controller): the process holds a Redis key naming itself, set only if
// absent and with an expiry it renews from its own thread while it runs.
// A second process finds the key held and refuses to start, naming the
// holder.
//
// Each take of the key by a new process raises a per-identity lease number
// (the fence); writes of the holder carry it, so that a store can refuse a
// write of an older holder. A key that merely expired (this process or
// Redis paused) is taken back with the same number, unless another process
// took the identity meanwhile: the number then moved, and the lease is lost
// to another, for good.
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
// The lease number's counter of a lease key ("<key>:Fence"); it never expires.
std::string LeaseFenceKey(const std::string& lease_key);

class IdentityLease {
 public:
  enum class State {
    Held,
    // Not confirmed for longer than the expiry (Redis unreachable): another
    // process may hold it; renewal goes on.
    Unconfirmed,
    // Another process took the identity: final.
    LostToAnother,
  };
  struct Options {
    RedisClient::Options redis;
    std::string key;
    std::chrono::milliseconds ttl{15000};
    // Renewal period; a third of the expiry lets two renewals fail in turn.
    std::chrono::milliseconds renew_every{5000};
    // Runs at each change of state, on the thread that saw it (the renewal
    // thread, or a caller of RenewNow / RaiseFence).
    std::function<void(State state, const std::string& why)> on_state;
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

  // "host H boot B pidns N pid P start S run R": enough to find the holder
  // and to tell whether it still runs on this machine.
  const std::string& Holder() const { return holder_; }
  State GetState() const { return state_.load(); }
  // The lease number this process writes with.
  int64_t Fence() const { return fence_.load(); }
  // Raises the lease number to at least `floor` (records already carry a
  // number that high: the counter was lost). False, and the lease lost,
  // when the identity is no longer this process's.
  bool RaiseFence(int64_t floor);
  // One renewal now (the thread does it every renew_every); false once lost.
  bool RenewNow();

 private:
  explicit IdentityLease(Options options);
  void Loop();
  void SetState(State s, const std::string& why);
  void LostToAnother(const std::string& why);

  Options options_;
  std::string fence_key_;
  std::string holder_;
  RedisClient client_;
  std::atomic<State> state_{State::Held};
  std::atomic<int64_t> fence_{0};
  std::chrono::steady_clock::time_point last_renewed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace storage_mgr
