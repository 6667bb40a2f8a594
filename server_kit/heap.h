// Binary heaps ordered by a caller-given less function. IndexedHeap also
// keeps a table from element value to position, so that an element can be
// found and removed from anywhere; its values must be distinct and are never
// changed in place (remove, then push the changed value).
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server_kit {

template <typename T>
class Heap {
 public:
  using LessFunc = std::function<bool(const T&, const T&)>;
  explicit Heap(LessFunc less) : lessFunc_(std::move(less)) {}

  size_t Len() const { return elements_.size(); }
  bool Less(size_t i, size_t j) const { return lessFunc_(elements_[i], elements_[j]); }
  void Push(T x) {
    elements_.push_back(std::move(x));
    OnPlaced(elements_.size() - 1);
    Up(elements_.size() - 1);
  }
  // Popping an empty heap is refused with std::out_of_range.
  T Pop() {
    if (elements_.empty()) throw std::out_of_range("Pop of an empty heap");
    size_t n = elements_.size() - 1;
    Swap(0, n);
    Down(0, n);
    return TakeLast();
  }
  // The least element, or T{} when empty.
  T Peek() const { return elements_.empty() ? T{} : elements_.front(); }
  T Remove(size_t i) {
    if (i >= elements_.size()) throw std::out_of_range("Remove outside the heap");
    size_t n = elements_.size() - 1;
    if (n != i) {
      Swap(i, n);
      if (!Down(i, n)) Up(i);
    }
    return TakeLast();
  }
  void Fix(size_t i) {
    if (!Down(i, elements_.size())) Up(i);
  }
  const std::vector<T>& Elements() const { return elements_; }

 protected:
  virtual void OnPlaced(size_t) {}
  virtual void OnSwapped(size_t, size_t) {}
  virtual void OnTaken(const T&) {}

  void Swap(size_t i, size_t j) {
    if (i == j) return;
    std::swap(elements_[i], elements_[j]);
    OnSwapped(i, j);
  }
  void Up(size_t j) {
    while (j > 0) {
      size_t p = (j - 1) / 2;
      if (!Less(j, p)) break;
      Swap(p, j);
      j = p;
    }
  }
  bool Down(size_t i0, size_t n) {
    size_t i = i0;
    for (;;) {
      size_t l = 2 * i + 1;
      if (l >= n) break;
      size_t c = l;
      if (l + 1 < n && Less(l + 1, l)) c = l + 1;
      if (!Less(c, i)) break;
      Swap(i, c);
      i = c;
    }
    return i > i0;
  }
  T TakeLast() {
    T v = std::move(elements_.back());
    elements_.pop_back();
    OnTaken(v);
    return v;
  }

  std::vector<T> elements_;
  LessFunc lessFunc_;
};

template <typename T, typename Hash = std::hash<T>>
class IndexedHeap : public Heap<T> {
 public:
  IndexedHeap(typename Heap<T>::LessFunc less, std::vector<T> elements = {}) : Heap<T>(std::move(less)) {
    this->elements_ = std::move(elements);
    size_t n = this->elements_.size();
    for (size_t i = n / 2; i-- > 0;) this->Down(i, n);
    for (size_t i = 0; i < n; ++i) indices_[this->elements_[i]] = i;
  }
  // The position of the value, or -1.
  long IndexOf(const T& x) const {
    auto it = indices_.find(x);
    return it == indices_.end() ? -1 : static_cast<long>(it->second);
  }

 protected:
  void OnPlaced(size_t i) override { indices_[this->elements_[i]] = i; }
  void OnSwapped(size_t i, size_t j) override {
    indices_[this->elements_[i]] = i;
    indices_[this->elements_[j]] = j;
  }
  void OnTaken(const T& v) override { indices_.erase(v); }

 private:
  std::unordered_map<T, size_t, Hash> indices_;
};

template <typename T, typename Hash = std::hash<T>>
IndexedHeap<T, Hash> NewIndexedHeap(typename Heap<T>::LessFunc less, std::vector<T> elements = {}) {
  return IndexedHeap<T, Hash>(std::move(less), std::move(elements));
}

}  // namespace server_kit
