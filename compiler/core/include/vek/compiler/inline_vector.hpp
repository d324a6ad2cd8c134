// A short list of plain values kept inside its owner.
//
// Kernel commands carry a few input ids and a few arguments each, and a layer holds a quarter of
// a million commands: a heap block per list would be most of a command's cost. `InlineVector`
// keeps up to `Capacity` values in the object and moves to the heap only beyond that. It reads
// like a `std::vector` (size, indexing, iteration, `push_back`), converts from one and compares
// equal to one with the same values, so code written against a vector mostly reads the same.
//
//   InlineVector<TensorId, 3> inputs = {left, right};
//   inputs.push_back(bias);                  // still inline
//   for (TensorId input : inputs) use(input);
//
// Values must be trivially copyable. Allocation failure throws `std::bad_alloc`, as a vector does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace vek::compiler {

template <typename T, std::size_t Capacity>
requires(std::is_trivially_copyable_v<T>&& Capacity > 0) class InlineVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  InlineVector() noexcept = default;
  InlineVector(std::initializer_list<T> values) { assign(values.begin(), values.size()); }
  // Implicit, so that code that builds a vector hands it over unchanged.
  InlineVector(const std::vector<T>& values) { assign(values.data(), values.size()); }  // NOLINT
  InlineVector(std::span<const T> values) { assign(values.data(), values.size()); }     // NOLINT
  template <std::input_iterator Iterator>
  InlineVector(Iterator first, Iterator last) {
    for (; first != last; ++first) push_back(*first);
  }

  InlineVector(const InlineVector& other) { assign(other.data(), other.size()); }
  InlineVector(InlineVector&& other) noexcept { take(other); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) {
      clear();
      assign(other.data(), other.size());
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~InlineVector() { release(); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return on_heap() ? heap_capacity_ : Capacity; }
  // True when the values live in a heap block rather than in the object.
  [[nodiscard]] bool on_heap() const noexcept { return heap_capacity_ != 0; }

  [[nodiscard]] T* data() noexcept { return on_heap() ? storage_.heap : inline_values(); }
  [[nodiscard]] const T* data() const noexcept { return on_heap() ? storage_.heap : inline_values(); }
  [[nodiscard]] T* begin() noexcept { return data(); }
  [[nodiscard]] T* end() noexcept { return data() + size_; }
  [[nodiscard]] const T* begin() const noexcept { return data(); }
  [[nodiscard]] const T* end() const noexcept { return data() + size_; }
  // Unchecked, as a vector's: the index must be below `size()`.
  [[nodiscard]] T& operator[](std::size_t index) noexcept { return data()[index]; }
  [[nodiscard]] const T& operator[](std::size_t index) const noexcept { return data()[index]; }
  [[nodiscard]] T& front() noexcept { return data()[0]; }
  [[nodiscard]] const T& front() const noexcept { return data()[0]; }
  [[nodiscard]] T& back() noexcept { return data()[size_ - 1]; }
  [[nodiscard]] const T& back() const noexcept { return data()[size_ - 1]; }

  operator std::span<const T>() const noexcept { return {data(), size_}; }  // NOLINT
  [[nodiscard]] std::vector<T> to_vector() const { return {begin(), end()}; }

  void push_back(const T& value) {
    if (size_ == capacity()) grow(size_ + 1);
    data()[size_++] = value;
  }
  void reserve(std::size_t wanted) {
    if (wanted > capacity()) grow(wanted);
  }
  void clear() noexcept { size_ = 0; }
  // Keeps the first `count` values, or appends zero values up to `count`.
  void resize(std::size_t count) {
    reserve(count);
    for (std::size_t i = size_; i < count; ++i) data()[i] = T{};
    size_ = static_cast<std::uint32_t>(count);
  }

  friend bool operator==(const InlineVector& a, const InlineVector& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const InlineVector& a, const std::vector<T>& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* inline_values() noexcept { return reinterpret_cast<T*>(storage_.inline_bytes); }
  const T* inline_values() const noexcept { return reinterpret_cast<const T*>(storage_.inline_bytes); }

  void assign(const T* values, std::size_t count) {
    reserve(count);
    if (count > 0) std::memcpy(static_cast<void*>(data()), values, count * sizeof(T));
    size_ = static_cast<std::uint32_t>(count);
  }

  // Moves the values to a heap block of at least `wanted` places, doubling to keep appends cheap.
  void grow(std::size_t wanted) {
    const std::size_t new_capacity = std::max(wanted, 2 * capacity());
    T* block = std::allocator<T>{}.allocate(new_capacity);
    if (size_ > 0) std::memcpy(static_cast<void*>(block), data(), size_ * sizeof(T));
    release();
    storage_.heap = block;
    heap_capacity_ = static_cast<std::uint32_t>(new_capacity);
  }

  void release() noexcept {
    if (on_heap()) std::allocator<T>{}.deallocate(storage_.heap, heap_capacity_);
    heap_capacity_ = 0;
  }

  // Leaves `other` empty and inline.
  void take(InlineVector& other) noexcept {
    size_ = other.size_;
    if (other.on_heap()) {
      storage_.heap = other.storage_.heap;
      heap_capacity_ = other.heap_capacity_;
      other.heap_capacity_ = 0;
    } else if (size_ > 0) {
      std::memcpy(storage_.inline_bytes, other.storage_.inline_bytes, size_ * sizeof(T));
    }
    other.size_ = 0;
  }

  // The values sit in `inline_bytes` until they outgrow it, then in the block at `heap`.
  union Storage {
    alignas(T) unsigned char inline_bytes[Capacity * sizeof(T)];
    T* heap;
  } storage_;
  std::uint32_t size_ = 0;
  std::uint32_t heap_capacity_ = 0;  // nonzero exactly when the values are on the heap
};

}  // namespace vek::compiler
