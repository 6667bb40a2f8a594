// A fixed-size ring that overwrites its oldest element when full.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace server_kit {

// Keeps the latest values in a vector allocated once, with head_ at the oldest element and tail_
// at the next slot to write. Since both are equal when the ring is empty and when it is full,
// count_ tells the two apart.
template <typename T>
class CircularBuffer {
 public:
  explicit CircularBuffer(size_t capacity) : elements_(capacity) {}

  void Push(T v) {
    // Zero capacity drops every value and keeps the modulo below from dividing by zero.
    if (elements_.empty()) return;
    elements_[tail_] = std::move(v);
    tail_ = (tail_ + 1) % elements_.size();
    if (count_ == elements_.size()) {
      // With capacity 3 holding a, b, c, pushing d overwrites a in slot 0; head_ and tail_ become
      // 1, so b is now oldest.
      head_ = tail_;
    } else {
      ++count_;
    }
  }
  std::optional<T> Pop() {
    if (count_ == 0) return std::nullopt;
    std::optional<T> v(std::move(elements_[head_]));
    // Resets the slot so that it does not hold on to the popped value's resources.
    elements_[head_] = T{};
    head_ = (head_ + 1) % elements_.size();
    --count_;
    return v;
  }
  std::optional<T> Peek() const {
    if (count_ == 0) return std::nullopt;
    return elements_[head_];
  }
  void Clear() {
    for (auto& e : elements_) e = T{};
    head_ = tail_ = count_ = 0;
  }
  size_t Len() const { return count_; }
  size_t Cap() const { return elements_.size(); }

  // Oldest first.
  template <typename F>
  void Traverse(F&& f) const {
    for (size_t i = 0; i < count_; ++i) f(elements_[(head_ + i) % elements_.size()]);
  }
  template <typename P>
  size_t Count(P&& pred) const {
    size_t n = 0;
    Traverse([&](const T& v) { n += pred(v) ? 1 : 0; });
    return n;
  }
  template <typename P>
  bool AnySatisfy(P&& pred) const {
    for (size_t i = 0; i < count_; ++i) {
      if (pred(elements_[(head_ + i) % elements_.size()])) return true;
    }
    return false;
  }

 private:
  std::vector<T> elements_;
  size_t head_ = 0, tail_ = 0, count_ = 0;
};

}  // namespace server_kit
