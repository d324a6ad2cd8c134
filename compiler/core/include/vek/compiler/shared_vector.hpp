// A vector whose copies share one storage until one of them is changed.
//
// A compute phase holds thousands of kernel commands, and the tile programs lowered from a
// schedule run exactly those commands. Holding them as a `SharedVector` lets the lowered programs
// (and copies of the schedule) share the commands instead of copying them, while records keep
// value semantics: a copy reads as an independent vector, and the first change through either
// copy gives that copy storage of its own.
//
//   SharedVector<KernelCommand> commands = {first, second};
//   SharedVector<KernelCommand> copy = commands;  // shares, copies nothing
//   copy.push_back(third);                        // `copy` now holds its own three commands
//   auto storage = commands.storage();            // a holder that keeps the two by pointer
//
// Reading (`size`, `[]`, iteration, `front`, `back`, a conversion to `const std::vector<T>&`) is
// as a vector's. Every non-const access (non-const `[]`, `begin`, `end`, `front`, `back`,
// `push_back`, `edit()` and the like) first takes storage of its own if the storage is shared;
// unlike a vector's, a reference or iterator from such an access is invalidated when the vector
// is copied. Allocation failure throws `std::bad_alloc`, as a vector does.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace vek::compiler {

template <typename T>
class SharedVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;
  using reference = T&;
  using const_reference = const T&;

  SharedVector() noexcept = default;
  // Implicit, so that code that builds a vector hands it over unchanged.
  SharedVector(std::vector<T> values)  // NOLINT
      : values_(values.empty() && values.capacity() == 0 ? nullptr
                                                         : std::make_shared<std::vector<T>>(std::move(values))) {}
  SharedVector(std::initializer_list<T> values)
      : values_(values.size() == 0 ? nullptr : std::make_shared<std::vector<T>>(values)) {}

  // ---- reading ----
  [[nodiscard]] const std::vector<T>& get() const noexcept { return values_ ? *values_ : empty_values(); }
  operator const std::vector<T>&() const noexcept { return get(); }  // NOLINT: reads as a vector
  [[nodiscard]] std::size_t size() const noexcept { return get().size(); }
  [[nodiscard]] bool empty() const noexcept { return get().empty(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return get().capacity(); }
  [[nodiscard]] const T& operator[](std::size_t index) const { return get()[index]; }
  [[nodiscard]] const T& at(std::size_t index) const { return get().at(index); }
  [[nodiscard]] const T& front() const { return get().front(); }
  [[nodiscard]] const T& back() const { return get().back(); }
  [[nodiscard]] const T* data() const noexcept { return get().data(); }
  [[nodiscard]] const_iterator begin() const noexcept { return get().begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return get().end(); }
  [[nodiscard]] const_iterator cbegin() const noexcept { return get().begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return get().end(); }

  // The storage, for a holder that keeps the values by pointer; null while the vector is empty
  // and has never held storage. The values behind it never change: a change to this vector
  // first takes storage of its own.
  [[nodiscard]] std::shared_ptr<const std::vector<T>> storage() const noexcept { return values_; }
  // True when both read one storage (or both none): equal without comparing.
  [[nodiscard]] bool shares_with(const SharedVector& other) const noexcept { return values_ == other.values_; }

  // ---- changing (each first takes storage of its own) ----
  // The values as a vector to change in place.
  std::vector<T>& edit() {
    if (!values_) {
      values_ = std::make_shared<std::vector<T>>();
    } else if (values_.use_count() > 1) {
      values_ = std::make_shared<std::vector<T>>(*values_);
    }
    return *values_;
  }
  [[nodiscard]] T& operator[](std::size_t index) { return edit()[index]; }
  [[nodiscard]] T& at(std::size_t index) { return edit().at(index); }
  [[nodiscard]] T& front() { return edit().front(); }
  [[nodiscard]] T& back() { return edit().back(); }
  [[nodiscard]] iterator begin() { return edit().begin(); }
  [[nodiscard]] iterator end() { return edit().end(); }
  void reserve(std::size_t count) { edit().reserve(count); }
  void push_back(const T& value) { edit().push_back(value); }
  void push_back(T&& value) { edit().push_back(std::move(value)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    return edit().emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() { edit().pop_back(); }
  void clear() noexcept { values_.reset(); }
  iterator erase(const_iterator first, const_iterator last) {
    // Positions are taken before `edit()` may move the values to storage of their own.
    const auto from = first - cbegin();
    const auto to = last - cbegin();
    std::vector<T>& values = edit();
    return values.erase(values.begin() + from, values.begin() + to);
  }
  iterator erase(const_iterator position) { return erase(position, position + 1); }

  friend bool operator==(const SharedVector& a, const SharedVector& b) {
    return a.values_ == b.values_ || a.get() == b.get();
  }
  friend bool operator==(const SharedVector& a, const std::vector<T>& b) { return a.get() == b; }

 private:
  static const std::vector<T>& empty_values() noexcept {
    static const std::vector<T> values;
    return values;
  }

  std::shared_ptr<std::vector<T>> values_;
};

}  // namespace vek::compiler
