// An immutable value held in shared storage: copies share it, and equal values built one after
// another share one copy.
//
// The commands of one compute phase mostly run the same kernel variant, and a lowered command
// carries what its kernel command carries. Holding such parts as `SharedValue` keeps one copy of
// each instead of one per command, while records keep value semantics: a `SharedValue` reads like
// the value (`*`, `->`, a conversion to `const T&`), compares by value, and is never changed in
// place, so a copy of a record is independent of the original.
//
//   SharedValue<SpecializationKey> key = SpecializationKey{.operation = "copy_u64"};
//   if (key->operation == "copy_u64") ...
//   key.edit([](SpecializationKey& value) { value.role = "gather"; });  // replaces, never shares
//
// A value equal to `T{}` takes no storage. Building a value looks among the last few values this
// thread built of the same type and shares an equal one; that makes equal neighbours (the
// commands of one phase) share without an intern table. Allocation failure throws
// `std::bad_alloc`.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <ranges>
#include <utility>

namespace vek::compiler {

template <typename T>
class SharedValue {
 public:
  SharedValue() noexcept = default;
  // Implicit, so that a record's field takes a value as before.
  SharedValue(T value) : value_(share(std::move(value))) {}  // NOLINT

  [[nodiscard]] const T& get() const noexcept { return value_ ? *value_ : default_value(); }
  [[nodiscard]] const T& operator*() const noexcept { return get(); }
  [[nodiscard]] const T* operator->() const noexcept { return &get(); }
  operator const T&() const noexcept { return get(); }  // NOLINT

  // A value that is a container reads as one.
  [[nodiscard]] auto begin() const noexcept requires std::ranges::range<const T> { return get().begin(); }
  [[nodiscard]] auto end() const noexcept requires std::ranges::range<const T> { return get().end(); }
  [[nodiscard]] auto size() const noexcept requires std::ranges::sized_range<const T> { return get().size(); }
  [[nodiscard]] bool empty() const noexcept requires std::ranges::range<const T> { return get().empty(); }
  [[nodiscard]] decltype(auto) operator[](
      std::size_t index) const noexcept requires std::ranges::random_access_range<const T> {
    return get()[index];
  }

  // Holds the value in `storage`, which other holders share: one entry of a larger block, say, so
  // that many values cost one heap block. Holds the default value when `storage` is null or holds
  // a value equal to it.
  [[nodiscard]] static SharedValue held_in(std::shared_ptr<const T> storage) noexcept {
    SharedValue held;
    if (storage && *storage != default_value()) held.value_ = std::move(storage);
    return held;
  }

  // The shared storage, for a holder that keeps the value by pointer; null for the default value.
  [[nodiscard]] const std::shared_ptr<const T>& storage() const noexcept { return value_; }

  // Replaces the value with `edit` applied to a copy of it; other holders keep the old value.
  template <typename Edit>
  void edit(Edit&& edit) {
    T changed = get();
    std::forward<Edit>(edit)(changed);
    value_ = share(std::move(changed));
  }

  // True when both hold one stored value (or both the default): equal without comparing.
  [[nodiscard]] bool shares_with(const SharedValue& other) const noexcept { return value_ == other.value_; }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    return a.value_ == b.value_ || a.get() == b.get();
  }
  friend bool operator==(const SharedValue& a, const T& b) { return a.get() == b; }

 private:
  // How many recently built values a thread compares a new one with.
  static constexpr std::size_t RECENT = 4;

  static const T& default_value() noexcept {
    static const T value{};
    return value;
  }

  static std::shared_ptr<const T> share(T&& value) {
    if (value == default_value()) return nullptr;
    thread_local std::array<std::shared_ptr<const T>, RECENT> recent;
    thread_local std::size_t next = 0;
    for (const auto& candidate : recent) {
      if (candidate && *candidate == value) return candidate;
    }
    auto stored = std::make_shared<const T>(std::move(value));
    recent[next] = stored;
    next = (next + 1) % RECENT;
    return stored;
  }

  std::shared_ptr<const T> value_;
};

}  // namespace vek::compiler
