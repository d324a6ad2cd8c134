// Checked arithmetic shared by the compiler: every sum or product of addresses, sizes, tile
// numbers and phase indices goes through these, and an overflow is an empty optional that the
// caller turns into its own error message.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace vek::compiler {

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

template <class T>
requires std::is_unsigned_v<T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T product{};
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// The value as a narrower unsigned type, or nothing when it does not fit.
template <class To, class From>
requires std::is_unsigned_v<To> && std::is_unsigned_v<From>
[[nodiscard]] constexpr std::optional<To> checked_narrow(From value) noexcept {
  if (value > std::numeric_limits<To>::max()) return std::nullopt;
  return static_cast<To>(value);
}

// The smallest multiple of `alignment` (non-zero) at or above `value`, or nothing on overflow.
template <class T>
requires std::is_unsigned_v<T>
[[nodiscard]] constexpr std::optional<T> checked_align_up(T value, T alignment) noexcept {
  const T remainder = static_cast<T>(value % alignment);
  if (remainder == 0) return value;
  return checked_add<T>(value, static_cast<T>(alignment - remainder));
}

}  // namespace vek::compiler
