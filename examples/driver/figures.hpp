// How the driver writes figures, the same way in every summary: counts as plain integers with
// the noun agreeing ("1 layer", "2 layers"), times in milliseconds with two decimals, sizes in
// bytes with a MiB figure beside large ones.
#pragma once

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>

namespace vek::driver {

// The number with `decimals` digits after the point, leaving the caller's stream settings alone.
[[nodiscard]] inline std::string fixed_point(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

// "1 layer", "2 layers"; `plural` for nouns that do not take an s.
[[nodiscard]] inline std::string counted(std::uint64_t count, std::string_view singular, std::string_view plural = {}) {
  std::string text = std::to_string(count) + " ";
  if (count == 1) return text + std::string(singular);
  return text + (plural.empty() ? std::string(singular) + "s" : std::string(plural));
}

// A time in milliseconds: "26.14 ms".
[[nodiscard]] inline std::string milliseconds(double value) { return fixed_point(value, 2) + " ms"; }

// "73918992 bytes (70.5 MiB)"; below a MiB just "4096 bytes".
[[nodiscard]] inline std::string bytes(std::uint64_t count) {
  constexpr double MIB = 1024.0 * 1024.0;
  std::string text = counted(count, "byte");
  if (count >= 1024 * 1024) text += " (" + fixed_point(static_cast<double>(count) / MIB, 1) + " MiB)";
  return text;
}

}  // namespace vek::driver
