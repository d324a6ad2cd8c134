// Command-line flags of the driver: `--name value` pairs read into unsigned numbers.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek::driver {

// One numeric flag: its name without dashes, a description for --help, where to store it and
// the largest value it accepts.
struct NumericFlag {
  std::string_view name;
  std::string_view help;
  std::uint64_t* value;
  std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
};

// Reads `--name value` pairs into the flags. Returns a message for an unknown flag, a missing
// value, a value that is not a decimal number or one above the flag's maximum.
[[nodiscard]] std::expected<void, std::string> parse_flags(std::span<const std::string_view> arguments,
                                                           std::span<const NumericFlag> flags);

// Usage text listing every flag with its default (the value stored before parsing).
[[nodiscard]] std::string flags_help(std::span<const NumericFlag> flags);

}  // namespace vek::driver
