// Timing tasks on the accelerated clock are comparable values: two tasks are
// the same task when they have the same type and equal fields.
//
//   struct IdleRewardTask : server_kit::RunnableOf<IdleRewardTask> {
//     uint64_t uuid = 0;
//     explicit IdleRewardTask(uint64_t u) : uuid(u) {}
//     void Run(int64_t expirationMs) override;
//     auto operator<=>(const IdleRewardTask&) const = default;  // the value identity
//   };
#pragma once

#include <cxxabi.h>

#include <compare>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include <fmt/format.h>

namespace server_kit {

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run(int64_t expirationTime) = 0;

  // Lets a task type default its own operator<=>; the base adds nothing.
  std::strong_ordering operator<=>(const Runnable&) const = default;

  // A runnable that is not comparable is refused by the timing wheel.
  virtual bool Comparable() const { return false; }
  // Orders runnables of one type; only called when both types are equal.
  virtual std::strong_ordering CompareSameType(const Runnable&) const { return std::strong_ordering::equal; }
  // Field text for log lines.
  virtual std::string ValueText() const { return "{}"; }

  std::string TypeName() const {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status),
                                                  &std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(typeid(*this).name());
  }

  // Total order over comparable runnables: by type, then by value.
  friend std::strong_ordering Compare(const Runnable& a, const Runnable& b) {
    std::type_index ta(typeid(a)), tb(typeid(b));
    if (ta != tb) return ta < tb ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.CompareSameType(b);
  }
  friend bool SameTask(const Runnable& a, const Runnable& b) { return Compare(a, b) == 0; }
};

// Gives a value type the comparisons from its own operator<=>, and its log
// text from a Describe() member when it has one, else from fmt.
template <typename Derived>
class RunnableOf : public Runnable {
 public:
  bool Comparable() const override { return true; }
  std::strong_ordering CompareSameType(const Runnable& other) const override {
    const auto& a = static_cast<const Derived&>(*this);
    const auto& b = static_cast<const Derived&>(other);
    if (a < b) return std::strong_ordering::less;
    if (b < a) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  std::string ValueText() const override {
    const auto& self = static_cast<const Derived&>(*this);
    if constexpr (requires { self.Describe(); }) {
      return self.Describe();
    } else if constexpr (fmt::is_formattable<Derived>::value) {
      return fmt::format("{}", self);
    } else {
      return "{}";
    }
  }
};

}  // namespace server_kit
