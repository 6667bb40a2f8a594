// What every table collection and entry shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace cfg {

class DataStc;

// One design table inside the registry. A registry is built by running
// step 1 of every table in load order, then step 2, then the checks; after
// that it is published and never changed again, except for the dirty marks
// set when a reload replaces it.
class IDataItem {
 public:
  virtual ~IDataItem() = default;
  virtual void DoCheck(const DataStc& data) const = 0;
  // Fills the table from its file; may read tables loaded before it.
  virtual void DoInitStep1(const DataStc& data) = 0;
  // Joins data that step 1 of later tables loaded.
  virtual void DoInitStep2(const DataStc& /*data*/) {}
  // Marks every entry as replaced by a reload.
  virtual void SetDirty() const = 0;
  virtual std::string_view TableName() const = 0;
};

// Entries are shared read-only by their table and by every holder; the flag
// tells holders that a reload replaced the entry.
struct CfgEntry {
  mutable std::atomic<bool> IsDirty{false};
};

template <typename Entry>
using EntryPtr = std::shared_ptr<const Entry>;

template <typename Key, typename Entry>
using EntryMap = std::unordered_map<Key, EntryPtr<Entry>>;

template <typename Map>
void MarkDirty(const Map& map) {
  for (const auto& [key, entry] : map) entry->IsDirty.store(true, std::memory_order_relaxed);
}

// A holder's cached entry beside its own copy of the id: fetched again when
// there is none, when a reload marked it dirty or when the id changed.
template <typename Entry>
class EntryHolder {
 public:
  template <typename Fetch>
  EntryPtr<Entry> Get(uint32_t id, Fetch&& fetch) {
    if (!entry_ || entry_->IsDirty.load(std::memory_order_relaxed) || id != id_) {
      id_ = id;
      entry_ = fetch(id);
    }
    return entry_;
  }
  void Reset() { entry_.reset(); }

 private:
  uint32_t id_ = 0;
  EntryPtr<Entry> entry_;
};

}  // namespace cfg
