// Checked unsigned arithmetic for the exchange library: cycle counts, addresses and word counts
// that could overflow go through these, and an overflow is an empty optional that the caller
// turns into its own error.
#pragma once

#include <optional>
#include <type_traits>

namespace vek::exchange::detail {

template <class T>
  requires std::is_unsigned_v<T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T sum{};
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

template <class T>
  requires std::is_unsigned_v<T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  if (b > a) return std::nullopt;
  return static_cast<T>(a - b);
}

}  // namespace vek::exchange::detail
