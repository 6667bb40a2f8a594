#include "xkit_util/storage_mgr/identity_lease.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "server_kit/xlog.h"

namespace storage_mgr {

namespace {

// KEYS: lease, counter. ARGV: holder, expiry. The number is raised only by a
// take that won, in the same step.
constexpr std::string_view kTake =
    "if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then "
    "return {1, redis.call('INCR', KEYS[2])} end "
    "return {0, redis.call('GET', KEYS[1]) or ''}";
// Takes over only the exact holder seen, so two takers cannot both win.
// ARGV: the holder seen, this holder, expiry.
constexpr std::string_view kTakeOver =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3]) return redis.call('INCR', KEYS[2]) end "
    "return false";
// ARGV: this holder, expiry, this lease number. Answers {1} renewed, {2}
// taken back (the key had expired and nobody took the identity since: the
// number is still ours), {0, holder} held by another, {3, number} free but
// another process held it meanwhile. A counter that is gone too (Redis lost
// its data) is set back to ours: had another holder raised it, the records
// it marked refuse this process's saves.
constexpr std::string_view kRenew =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) return {1} end "
    "if v then return {0, v} end "
    "local f = redis.call('GET', KEYS[2]) "
    "if f and f ~= ARGV[3] then return {3, f} end "
    "if not f then redis.call('SET', KEYS[2], ARGV[3]) end "
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return {2}";
// ARGV: this holder, this lease number, the new one. -1: not the holder or
// the number moved.
constexpr std::string_view kRaise =
    "if redis.call('GET', KEYS[1]) ~= ARGV[1] or redis.call('GET', KEYS[2]) ~= ARGV[2] "
    "then return -1 end "
    "redis.call('SET', KEYS[2], ARGV[3]) return tonumber(ARGV[3])";
constexpr std::string_view kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";

std::string HostName() {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return host.data();
}

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The kernel's id of this boot; differs on another machine or after a reboot.
std::string BootId() { return FirstLine("/proc/sys/kernel/random/boot_id"); }

// The PID namespace ("4026531836"): a pid means a process only within it.
std::string PidNamespace() {
  std::array<char, 64> buf{};
  const ssize_t n = readlink("/proc/self/ns/pid", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  const std::string link(buf.data(), static_cast<size_t>(n));  // "pid:[4026531836]"
  const auto open = link.find('['), close = link.find(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return {};
  return link.substr(open + 1, close - open - 1);
}

// The pid (field 1) and start time in clock ticks after boot (field 22) of
// a process ("self", or a pid of this namespace) as /proc shows them; none
// when it does not exist. A pid given again to a later process has another
// start time.
struct ProcStat {
  long pid = 0;
  std::string start;
};
std::optional<ProcStat> ReadStat(const std::string& which) {
  const std::string line = FirstLine(("/proc/" + which + "/stat").c_str());
  // The command name may hold spaces and parentheses: count after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat out;
  try {
    out.pid = std::stol(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::istringstream rest(line.substr(close + 1));
  for (int field = 3; field <= 22; ++field) {
    if (!(rest >> out.start)) return std::nullopt;
  }
  return out;
}

std::string Sanitized(std::string s) {
  for (char& c : s)
    if (c == ' ') c = '_';
  return s.empty() ? "unknown" : s;
}

std::string HolderText() {
  uint32_t tag = 0;
  if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) tag = 0;
  // Pid and start time as /proc shows them, so that a process reading
  // /proc/<pid> finds this one.
  const auto self = ReadStat("self");
  return fmt::format("host {} boot {} pidns {} pid {} start {} run {:08x}", Sanitized(HostName()),
                     Sanitized(BootId()), Sanitized(PidNamespace()),
                     self ? self->pid : static_cast<long>(getpid()),
                     Sanitized(self ? self->start : std::string()), tag);
}

// "name value" pairs of a holder text; empty when it is not one.
std::map<std::string, std::string> HolderFields(const std::string& holder) {
  std::map<std::string, std::string> out;
  std::istringstream in(holder);
  std::string name, value;
  while (in >> name) {
    if (!(in >> value)) return {};
    out[name] = value;
  }
  return out;
}

// A holder whose process is gone (it crashed or was killed before its key
// expired): same host, same boot and same PID namespace as this process,
// and no process with its pid and start time. Any doubt (another machine or
// container, an older holder text) keeps the key until it expires.
bool HolderIsDeadHere(const std::string& holder) {
  auto f = HolderFields(holder);
  const std::string boot = BootId(), ns = PidNamespace();
  if (boot.empty() || ns.empty()) return false;
  if (f["host"] != Sanitized(HostName()) || f["boot"] != Sanitized(boot) ||
      f["pidns"] != Sanitized(ns))
    return false;
  const std::string& start = f["start"];
  if (start.empty() || start == "unknown") return false;
  long pid = 0;
  try {
    std::size_t used = 0;
    pid = std::stol(f["pid"], &used);
    if (used != f["pid"].size()) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (pid <= 0) return false;
  const auto now = ReadStat(std::to_string(pid));
  return !now || now->start != start;
}

const char* StateName(IdentityLease::State s) {
  switch (s) {
    case IdentityLease::State::Held:
      return "held";
    case IdentityLease::State::Unconfirmed:
      return "unconfirmed";
    case IdentityLease::State::LostToAnother:
      return "lost to another process";
  }
  return "?";
}

}  // namespace

std::string GameLeaseKey(int32_t area, int32_t server_game_id) {
  return fmt::format("Area:{}:Lease:Game:{}", area, server_game_id);
}
std::string ControllerLeaseKey(int32_t area) { return fmt::format("Area:{}:Lease:Controller", area); }
std::string LeaseFenceKey(const std::string& lease_key) { return lease_key + ":Fence"; }

IdentityLease::IdentityLease(Options options)
    : options_(std::move(options)),
      fence_key_(LeaseFenceKey(options_.key)),
      holder_(HolderText()),
      client_(options_.redis) {}

IdentityLease::TakeResult IdentityLease::Take(Options options) {
  std::unique_ptr<IdentityLease> lease(new IdentityLease(std::move(options)));
  const auto& o = lease->options_;
  const std::string ttl = std::to_string(o.ttl.count());
  // Not retried on a broken connection: a take that went through but whose
  // answer was lost would then find its own key.
  auto r = lease->client_.Command(
      {"EVAL", kTake, "2", o.key, lease->fence_key_, lease->holder_, ttl}, false);
  if (!r.ok()) return {nullptr, fmt::format("lease {}: {}", o.key, r.error)};
  const auto& e = r.reply.elements;
  if (r.reply.kind != RedisReply::Kind::Array || e.size() != 2) {
    return {nullptr, fmt::format("lease {}: unexpected answer", o.key)};
  }
  if (e[0].integer == 1) {
    lease->fence_ = e[1].integer;
  } else {
    const std::string by = e[1].str.empty() ? "another process" : e[1].str;
    bool taken = false;
    if (!e[1].str.empty() && HolderIsDeadHere(by)) {
      auto t = lease->client_.Command(
          {"EVAL", kTakeOver, "2", o.key, lease->fence_key_, by, lease->holder_, ttl}, false);
      taken = t.ok() && t.reply.kind == RedisReply::Kind::Integer;
      if (taken) {
        lease->fence_ = t.reply.integer;
        xlog::Warn("identity lease taken over from a process that is gone:", o.key, by);
      }
    }
    if (!taken) {
      return {nullptr,
              fmt::format("lease {} is held by {}: another process with this identity is running", o.key, by)};
    }
  }
  lease->last_renewed_ = std::chrono::steady_clock::now();
  xlog::Info("identity lease taken", o.key, lease->holder_, "lease number", lease->fence_.load());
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
  if (GetState() != State::LostToAnother) {
    auto r = client_.Command({"EVAL", kRelease, "1", options_.key, holder_}, false);
    if (!r.ok()) xlog::Warn("identity lease release", options_.key, r.error);
  }
}

void IdentityLease::Loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (cv_.wait_for(lk, options_.renew_every, [&] { return stop_; })) break;
    lk.unlock();
    const bool going = RenewNow();
    lk.lock();
    if (!going) break;
  }
}

bool IdentityLease::RaiseFence(int64_t floor) {
  const int64_t mine = fence_.load();
  if (floor <= mine) return GetState() != State::LostToAnother;
  auto r = client_.Command({"EVAL", kRaise, "2", options_.key, fence_key_, holder_,
                            std::to_string(mine), std::to_string(floor)},
                           false);
  if (r.ok() && r.reply.kind == RedisReply::Kind::Integer && r.reply.integer == floor) {
    fence_ = floor;
    xlog::Warn("identity lease number raised to what the stored records carry:", options_.key, mine,
               "->", floor);
    return true;
  }
  if (r.ok()) {
    LostToAnother(
        fmt::format("lease {} changed hands before its number could be raised", options_.key));
  } else {
    xlog::Error("identity lease number not raised:", options_.key, r.error);
  }
  return false;
}

bool IdentityLease::RenewNow() {
  if (GetState() == State::LostToAnother) return false;
  const std::string ttl = std::to_string(options_.ttl.count());
  const std::string fence = std::to_string(fence_.load());
  // Idempotent: sent again, it finds the key it set.
  auto r = client_.Command({"EVAL", kRenew, "2", options_.key, fence_key_, holder_, ttl, fence});
  const auto now = std::chrono::steady_clock::now();
  const auto& e = r.reply.elements;
  if (r.ok() && r.reply.kind == RedisReply::Kind::Array && !e.empty()) {
    const int64_t code = e[0].integer;
    const std::string other = e.size() > 1 ? e[1].str : std::string();
    if (code == 1 || code == 2) {
      {
        std::lock_guard lk(mu_);
        last_renewed_ = now;
      }
      if (code == 2) {
        xlog::Warn("identity lease had expired and was free: taken again", options_.key, holder_,
                   "lease number", fence);
      }
      SetState(State::Held, code == 2 ? "taken again after it expired" : "renewed");
      return true;
    }
    if (code == 0) {
      LostToAnother(fmt::format("lease {} now held by {}", options_.key, other));
    } else {
      LostToAnother(fmt::format(
          "lease {} expired and another process held it meanwhile (lease number {}, ours {})",
          options_.key, other, fence));
    }
    return false;
  }
  const std::string error = r.ok() ? std::string("unexpected answer") : r.error;
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard lk(mu_);
    last = last_renewed_;
  }
  // Unconfirmed for longer than its expiry: another process may hold it now.
  if (now - last >= options_.ttl) {
    SetState(State::Unconfirmed, fmt::format("lease {} not renewed for {} ms: {}", options_.key,
                                             options_.ttl.count(), error));
  } else {
    xlog::Warn("identity lease renewal failed, will retry", options_.key, error);
  }
  return true;
}

void IdentityLease::LostToAnother(const std::string& why) { SetState(State::LostToAnother, why); }

void IdentityLease::SetState(State s, const std::string& why) {
  State was = state_.load();
  do {
    if (was == s || was == State::LostToAnother) return;
  } while (!state_.compare_exchange_weak(was, s));
  if (s == State::Held) {
    xlog::WarnF("identity lease held again: {}", why);
  } else {
    xlog::ErrorF("identity lease {}: {}", StateName(s), why);
  }
  if (options_.on_state) {
    try {
      options_.on_state(s, why);
    } catch (const std::exception& ex) {
      xlog::Error("identity lease state hook error", ex.what());
    }
  }
}

}  // namespace storage_mgr
