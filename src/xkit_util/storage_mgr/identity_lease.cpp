#include "xkit_util/storage_mgr/identity_lease.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "server_kit/xlog.h"

namespace storage_mgr {

namespace {

// Renews only while the key still names this holder.
constexpr std::string_view kRenew =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) "
    "else return 0 end";
constexpr std::string_view kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";

std::string HostName() {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return host.data();
}

// Host, process id and a random tag: what an operator needs to find the
// holder, and unique to this run.
std::string HolderText() {
  uint32_t tag = 0;
  if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) tag = 0;
  return fmt::format("host {} pid {} run {:08x}", HostName(), getpid(), tag);
}

// Takes over only the exact holder seen, so two takers cannot both win.
constexpr std::string_view kTakeOver =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3]) "
    "else return false end";

// A holder on this host whose process is gone (it crashed or was killed
// before its key expired): its key may be taken at once.
bool HolderIsDeadHere(const std::string& holder) {
  const std::string prefix = "host " + HostName() + " pid ";
  if (!holder.starts_with(prefix)) return false;
  const std::string rest = holder.substr(prefix.size());
  std::size_t used = 0;
  long pid = 0;
  try {
    pid = std::stol(rest, &used);
  } catch (const std::exception&) {
    return false;
  }
  if (pid <= 0 || !rest.substr(used).starts_with(" run ")) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string GameLeaseKey(int32_t area, int32_t server_game_id) {
  return fmt::format("Area:{}:Lease:Game:{}", area, server_game_id);
}
std::string ControllerLeaseKey(int32_t area) { return fmt::format("Area:{}:Lease:Controller", area); }

IdentityLease::IdentityLease(Options options)
    : options_(std::move(options)), holder_(HolderText()), client_(options_.redis) {}

IdentityLease::TakeResult IdentityLease::Take(Options options) {
  std::unique_ptr<IdentityLease> lease(new IdentityLease(std::move(options)));
  const auto& o = lease->options_;
  const std::string ttl = std::to_string(o.ttl.count());
  // Not retried on a broken connection: a SET that took but whose answer
  // was lost would then find its own key.
  auto r = lease->client_.Command({"SET", o.key, lease->holder_, "NX", "PX", ttl}, false);
  if (!r.ok()) return {nullptr, fmt::format("lease {}: {}", o.key, r.error)};
  if (r.reply.kind == RedisReply::Kind::Nil) {
    auto held = lease->client_.Command({"GET", o.key});
    const bool named = held.ok() && held.reply.kind == RedisReply::Kind::String;
    const std::string by = named ? held.reply.str : "another process";
    bool taken = false;
    if (named && HolderIsDeadHere(by)) {
      auto t = lease->client_.Command({"EVAL", kTakeOver, "1", o.key, by, lease->holder_, ttl}, false);
      taken = t.ok() && t.reply.kind == RedisReply::Kind::Status;
      if (taken) xlog::Warn("identity lease taken over from a process that is gone:", o.key, by);
    }
    if (!taken) {
      return {nullptr,
              fmt::format("lease {} is held by {}: another process with this identity is running", o.key, by)};
    }
  }
  lease->last_renewed_ = std::chrono::steady_clock::now();
  xlog::Info("identity lease taken", o.key, lease->holder_);
  lease->thread_ = std::thread([raw = lease.get()] { raw->Loop(); });
  return {std::move(lease), {}};
}

IdentityLease::~IdentityLease() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (!lost_.load()) {
    auto r = client_.Command({"EVAL", kRelease, "1", options_.key, holder_}, false);
    if (!r.ok()) xlog::Warn("identity lease release", options_.key, r.error);
  }
}

void IdentityLease::Loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (cv_.wait_for(lk, options_.renew_every, [&] { return stop_; })) break;
    lk.unlock();
    const bool held = RenewNow();
    lk.lock();
    if (!held) break;
  }
}

bool IdentityLease::RenewNow() {
  if (lost_.load()) return false;
  const std::string ttl = std::to_string(options_.ttl.count());
  auto r = client_.Command({"EVAL", kRenew, "1", options_.key, holder_, ttl});
  const auto now = std::chrono::steady_clock::now();
  if (r.ok() && r.reply.kind == RedisReply::Kind::Integer && r.reply.integer == 1) {
    std::lock_guard lk(mu_);
    last_renewed_ = now;
    return true;
  }
  if (r.ok()) {
    auto held = client_.Command({"GET", options_.key});
    const std::string by = held.ok() && held.reply.kind == RedisReply::Kind::String ? held.reply.str : "nobody (expired)";
    MarkLost(fmt::format("lease {} now held by {}", options_.key, by));
    return false;
  }
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard lk(mu_);
    last = last_renewed_;
  }
  // Unconfirmed for longer than its expiry: another process may hold it now.
  if (now - last >= options_.ttl) {
    MarkLost(fmt::format("lease {} not renewed for {} ms: {}", options_.key, options_.ttl.count(), r.error));
    return false;
  }
  xlog::Warn("identity lease renewal failed, will retry", options_.key, r.error);
  return true;
}

void IdentityLease::MarkLost(const std::string& why) {
  if (lost_.exchange(true)) return;
  xlog::Error("identity lease lost:", why);
  if (options_.on_lost) {
    try {
      options_.on_lost(why);
    } catch (const std::exception& e) {
      xlog::Error("identity lease lost hook error", e.what());
    }
  }
}

}  // namespace storage_mgr
