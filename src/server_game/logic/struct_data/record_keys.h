// Building blocks of the stored player and server records.
//
// NotStored<T> marks a field that lives in memory only: it is never written,
// and a copy of the record starts it at its zero value, so copying a record
// is its deep copy (what the save workers get) without a field-by-field list.
//
// RecordKeys is db_mgr::BsonKeys for records that also hold sub-records that
// may be absent (std::optional: written as null, read back absent from null
// or a missing key) and maps (a sub-document; integer keys in decimal). A
// strict reader (db_mgr::FromBsonStrict) refuses anything else there too.
#pragma once

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "xkit_util/db_mgr/bson_doc.h"

namespace struct_data {

template <typename T>
class NotStored {
 public:
  NotStored() = default;
  NotStored(T v) : v_(std::move(v)) {}  // NOLINT: reads like the plain field
  NotStored(const NotStored&) {}
  NotStored(NotStored&&) noexcept = default;
  NotStored& operator=(const NotStored&) {
    v_ = T{};
    return *this;
  }
  NotStored& operator=(NotStored&&) noexcept = default;
  NotStored& operator=(T v) {
    v_ = std::move(v);
    return *this;
  }

  operator const T&() const { return v_; }  // NOLINT
  T& get() { return v_; }
  const T& get() const { return v_; }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }

 private:
  T v_{};
};

namespace keys_detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
void PutValue(db_mgr::BsonWriter& w, std::string_view key, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v) {
      PutValue(w, key, *v);
    } else {
      w.Null(key);
    }
  } else if constexpr (IsMap<T>::value) {
    w.Doc(key, [&v](db_mgr::BsonWriter& d) {
      for (const auto& [k, e] : v) {
        if constexpr (std::is_integral_v<typename T::key_type>) {
          d.Put(std::to_string(k), e);
        } else {
          d.Put(std::string_view(k), e);
        }
      }
    });
  } else {
    w.Put(key, v);
  }
}

template <typename T>
void ReadValue(const db_mgr::BsonField& f, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (f.NullOr(BSON_TYPE_DOCUMENT)) {
      out.reset();
    } else {
      ReadValue(f, out.emplace());
    }
  } else if constexpr (IsMap<T>::value) {
    out.clear();
    if (f.NullOr(BSON_TYPE_DOCUMENT)) return;
    f.Nested([&] {
      for (const db_mgr::BsonField& e : f.Doc()) {
        typename T::key_type k{};
        if constexpr (std::is_integral_v<typename T::key_type>) {
          const std::string_view name = e.Key();
          const auto end = name.data() + name.size();
          const auto [at, ec] = std::from_chars(name.data(), end, k);
          if (e.Strict() && (ec != std::errc{} || at != end)) {
            e.Fail("a key that is not a decimal integer");
          }
          if (ec != std::errc{}) continue;
        } else {
          k = typename T::key_type(e.Key());
        }
        e.Read(out[k]);
      }
    });
  } else {
    f.Read(out);
  }
}
}  // namespace keys_detail

template <typename T, typename... Ms>
class RecordKeys {
 public:
  constexpr explicit RecordKeys(db_mgr::BsonKey<T, Ms>... keys) : keys_(keys...) {}

  void Write(const T& rec, db_mgr::BsonWriter& w) const {
    std::apply([&](const auto&... k) { (keys_detail::PutValue(w, k.key, rec.*(k.member)), ...); },
               keys_);
  }

  // Fills the members whose keys the document holds; the others keep what
  // out held (callers pass a fresh record).
  void Read(const db_mgr::BsonReader& r, T& out) const {
    for (const db_mgr::BsonField& f : r) {
      const std::string_view name = f.Key();
      std::apply(
          [&](const auto&... k) {
            (void)((name == k.key ? (keys_detail::ReadValue(f, out.*(k.member)), true) : false) ||
                   ...);
          },
          keys_);
    }
  }

 private:
  std::tuple<db_mgr::BsonKey<T, Ms>...> keys_;
};

}  // namespace struct_data
