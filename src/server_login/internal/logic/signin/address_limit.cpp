/*
 * Keeps exact counts in a list ordered by window start, with a hash index into it, and moves the
 * oldest entry into hashed slots when the list is full. Public methods take the lock and the
 * private ones rely on it being held. Addresses that share slots can only raise each other's
 * count, so an address may be refused early but not let through late.
 */
#include "server_login/internal/logic/signin/address_limit.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <random>

namespace signin {

namespace {

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

AddressLimit::AddressLimit(Settings s) : s_(s) {
  // Unknown seeds, so that no one can pick addresses sharing a slot.
  std::random_device rd;
  for (auto& seed : seeds_) seed = (uint64_t{rd()} << 32) | rd();
}

bool AddressLimit::Allowed(std::string_view ip, Clock::time_point now) {
  std::lock_guard lk(mu_);
  return CountOf(ip, now) < s_.perWindow;
}

void AddressLimit::Add(std::string_view ip, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // AddLocked does not expire anything itself; without this an event could be added to a window
  // already over.
  Expire(now);
  AddLocked(ip, now);
}

bool AddressLimit::TryAdd(std::string_view ip, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (CountOf(ip, now) >= s_.perWindow) return false;
  AddLocked(ip, now);
  return true;
}

size_t AddressLimit::Size() const {
  std::lock_guard lk(mu_);
  return index_.size();
}

void AddressLimit::Clear() {
  std::lock_guard lk(mu_);
  index_.clear();
  order_.clear();
  folded_.clear();
  everFolded_ = false;
}

void AddressLimit::Expire(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().start >= s_.window) {
    // The index key views the entry's text, so it has to go before the entry does.
    index_.erase(order_.front().ip);
    order_.pop_front();
  }
}

// With a limit of 5, an address evicted at 3 that comes back for 2 more events reads 2 + 3 = 5 and
// is refused.
int AddressLimit::CountOf(std::string_view ip, Clock::time_point now) {
  Expire(now);
  const auto it = index_.find(ip);
  return (it == index_.end() ? 0 : it->second->count) + FoldedCount(ip, now);
}

void AddressLimit::AddLocked(std::string_view ip, Clock::time_point now) {
  if (auto it = index_.find(ip); it != index_.end()) {
    ++it->second->count;
    return;
  }
  if (index_.size() >= s_.maxAddresses && !order_.empty()) {
    Fold(order_.front(), now);
    index_.erase(order_.front().ip);
    order_.pop_front();
  }
  // Starts never go back, so the front stays the oldest.
  const Clock::time_point start = order_.empty() ? now : std::max(now, order_.back().start);
  order_.push_back(Entry{std::string(ip), start, 1});
  auto last = std::prev(order_.end());
  // The key must view the stored copy, since the caller's text may not outlive the call.
  index_.emplace(std::string_view(last->ip), last);
}

size_t AddressLimit::SlotOf(std::string_view ip, int row) const {
  const uint64_t h = Mix(std::hash<std::string_view>{}(ip) ^ seeds_[row]);
  return static_cast<size_t>(row) * s_.foldedSlots + static_cast<size_t>(h % s_.foldedSlots);
}

int AddressLimit::FoldedCount(std::string_view ip, Clock::time_point now) const {
  // Once the latest start folded is a window old, every slot is over. The first test also guards
  // the slots before they are allocated.
  if (!everFolded_ || now - lastFold_ >= s_.window) return 0;
  int count = std::numeric_limits<int>::max();
  for (int row = 0; row < 2; ++row) {
    const Slot& sl = folded_[SlotOf(ip, row)];
    count = std::min(count, now - sl.start >= s_.window ? 0 : sl.count);
  }
  return count;
}

void AddressLimit::Fold(const Entry& e, Clock::time_point now) {
  if (folded_.empty()) folded_.resize(2 * s_.foldedSlots);
  for (int row = 0; row < 2; ++row) {
    Slot& sl = folded_[SlotOf(e.ip, row)];
    // A slot whose window is over starts afresh instead of adding to stale counts.
    if (sl.count == 0 || now - sl.start >= s_.window) {
      sl = Slot{e.start, e.count};
    } else {
      sl.start = std::max(sl.start, e.start);
      sl.count += e.count;
    }
  }
  lastFold_ = everFolded_ ? std::max(lastFold_, e.start) : e.start;
  everFolded_ = true;
}

}  // namespace signin
