// A growable stack of plain values over malloc that reports failure instead
// of throwing: the parser's container stack and the work lists that copy,
// write and free deep trees without recursion.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <type_traits>

namespace zir {

template <typename T>
class PodStack {
  static_assert(std::is_trivially_copyable_v<T>, "PodStack holds plain values");

 public:
  // Room for `initialCapacity` values at once; 0 allocates nothing until the
  // first push (most work lists stay empty).
  explicit PodStack(size_t initialCapacity) {
    if (initialCapacity == 0) return;
    items_ = static_cast<T*>(std::malloc(initialCapacity * sizeof(T)));
    capacity_ = items_ ? initialCapacity : 0;
  }
  ~PodStack() { std::free(items_); }
  PodStack(const PodStack&) = delete;
  PodStack& operator=(const PodStack&) = delete;

  bool valid() const { return items_ != nullptr; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& top() { return items_[size_ - 1]; }
  T& operator[](size_t i) { return items_[i]; }
  void pop() { --size_; }
  void truncate(size_t size) { size_ = size; }  // drops the values from `size` on

  // Doubles the room when full; false (nothing pushed) when memory runs out.
  bool push(const T& value) {
    if (size_ == capacity_) {
      const size_t grown = capacity_ ? capacity_ * 2 : 16;
      T* moved = static_cast<T*>(std::realloc(items_, grown * sizeof(T)));
      if (!moved) return false;
      items_ = moved;
      capacity_ = grown;
    }
    items_[size_++] = value;
    return true;
  }

 private:
  T* items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace zir
