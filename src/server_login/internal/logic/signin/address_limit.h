// Events of one kind (failed password checks, registrations) counted per
// client address in a fixed window that starts at the address's first event.
// Addresses are unbounded (IPv6, many hosts), so the state is bounded and
// every call costs the same whatever their number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace signin {

class AddressLimit {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    int perWindow = 5;
    Clock::duration window = std::chrono::minutes(1);
    // Addresses counted one by one; past it the oldest is folded into
    // hashed slots.
    size_t maxAddresses = 65536;
    // Slots of each of the two rows of folded counts.
    size_t foldedSlots = 65536;
  };
  explicit AddressLimit(Settings s);

  // True while the address is under its limit.
  bool Allowed(std::string_view ip, Clock::time_point now);
  // Counts one event of the address.
  void Add(std::string_view ip, Clock::time_point now);
  // Counts one event when the address is under its limit; false, counting
  // nothing, past it.
  bool TryAdd(std::string_view ip, Clock::time_point now);

  // Addresses counted one by one (tests, bench).
  size_t Size() const;
  void Clear();

 private:
  struct Entry {
    std::string ip;
    Clock::time_point start;
    int count = 0;  // events since the entry was made
  };
  struct Slot {
    Clock::time_point start{};
    int count = 0;
  };
  using Order = std::list<Entry>;

  // Under mu_.
  void Expire(Clock::time_point now);
  int CountOf(std::string_view ip, Clock::time_point now);
  void AddLocked(std::string_view ip, Clock::time_point now);
  int FoldedCount(std::string_view ip, Clock::time_point now) const;
  void Fold(const Entry& e, Clock::time_point now);
  size_t SlotOf(std::string_view ip, int row) const;

  const Settings s_;
  mutable std::mutex mu_;
  // Oldest window first: expired entries leave from the front.
  Order order_;
  // Keys view the entries' own text (list nodes do not move).
  std::unordered_map<std::string_view, Order::iterator> index_;
  // Evicted entries: two rows of slots, each adding up the counts folded
  // into it and keeping the latest start, so that neither row reads below
  // an address's own count before its window is over; an address's count is
  // its entry's (events since it was made) plus the lower row. Allocated at
  // the first eviction.
  std::vector<Slot> folded_;
  Clock::time_point lastFold_{};
  bool everFolded_ = false;
  uint64_t seeds_[2];
};

}  // namespace signin
