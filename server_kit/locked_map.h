// A dictionary behind a read-write lock, with unlocked twins for a caller
// that already owns it exclusively. Range callbacks run with the lock held
// and must not call a locking operation of the same map.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace server_kit {

template <typename K, typename V, typename Hash = std::hash<K>>
class Map {
 public:
  std::optional<V> Get(const K& k) const {
    std::shared_lock lk(mu_);
    return UnsafeGet(k);
  }
  void Set(const K& k, V v) {
    std::unique_lock lk(mu_);
    UnsafeSet(k, std::move(v));
  }
  // The value already stored under k (nothing changes), or nothing after
  // storing v.
  std::optional<V> TestAndSet(const K& k, V v) {
    std::unique_lock lk(mu_);
    auto [it, inserted] = m_.try_emplace(k, std::move(v));
    if (inserted) return std::nullopt;
    return it->second;
  }
  void Del(const K& k) {
    std::unique_lock lk(mu_);
    UnsafeDel(k);
  }
  size_t Len() const {
    std::shared_lock lk(mu_);
    return m_.size();
  }
  template <typename F>
  void RLockRange(F&& f) const {
    std::shared_lock lk(mu_);
    for (const auto& [k, v] : m_) f(k, v);
  }
  template <typename F>
  void LockRange(F&& f) {
    std::unique_lock lk(mu_);
    for (auto& [k, v] : m_) f(k, v);
  }

  std::optional<V> UnsafeGet(const K& k) const {
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void UnsafeSet(const K& k, V v) { m_.insert_or_assign(k, std::move(v)); }
  void UnsafeDel(const K& k) { m_.erase(k); }
  size_t UnsafeLen() const { return m_.size(); }
  template <typename F>
  void UnsafeRange(F&& f) {
    for (auto& [k, v] : m_) f(k, v);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> m_;
};

}  // namespace server_kit
