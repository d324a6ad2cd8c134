// Command-line flags of the driver: `--name value` pairs read into numbers or words.
//
// A numeric flag writes straight into an unsigned field of any width; the field's type bounds
// the values it accepts, so a number that would not fit is rejected instead of wrapping. A text
// flag takes any word, or one of a fixed list of choices.
//
//   std::uint16_t rows = 1024;
//   std::string json;
//   const NumericFlag numbers[] = {{"rows", "rows of the output", &rows}};
//   const TextFlag words[] = {{"json", "write the schedule as JSON to FILE", &json, "FILE"}};
//   if (auto parsed = parse_flags(arguments, numbers, words); !parsed) report(parsed.error());
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vek::driver {

// Where a numeric flag stores its value; the pointee's width bounds the value.
using NumericTarget = std::variant<std::uint8_t*, std::uint16_t*, std::uint32_t*, std::uint64_t*>;

// One numeric flag: its name without dashes, a description for --help, where to store it, the
// largest value it accepts (further bounded by the target's width) and whether --help shows its
// default in hexadecimal. Values are decimal, or hexadecimal after `0x`.
struct NumericFlag {
  std::string_view name;
  std::string_view help;
  NumericTarget value;
  std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
  bool show_hexadecimal = false;
};

// One text flag: its name, a description, where to store it, the placeholder --help shows for
// its value, and the accepted values (any word when empty).
struct TextFlag {
  std::string_view name;
  std::string_view help;
  std::string* value;
  std::string_view placeholder = "WORD";
  std::span<const std::string_view> choices = {};
};

// Reads `--name value` pairs into the flags; a later pair overrides an earlier one. Returns a
// message for a bare argument, an unknown flag, a missing value, a value that is not a number,
// a number above the flag's maximum or its field's range, an empty word, or a word outside the
// flag's choices.
// Flags before the failing one may already hold their new values.
[[nodiscard]] std::expected<void, std::string> parse_flags(std::span<const std::string_view> arguments,
                                                           std::span<const NumericFlag> numbers,
                                                           std::span<const TextFlag> words = {});

// True when `--help` or `-h` stands where a flag name may stand (not as another flag's value).
[[nodiscard]] bool wants_help(std::span<const std::string_view> arguments);

// The value of an `--epsilon` flag: a finite single-precision number, written the way C++ reads
// floating-point literals (for example 1e-5). Returns a message naming the flag otherwise.
[[nodiscard]] std::expected<float, std::string> parse_epsilon(std::string_view text);

// Usage text listing every flag with its default (the value stored before parsing).
[[nodiscard]] std::string flags_help(std::span<const NumericFlag> numbers, std::span<const TextFlag> words = {});

}  // namespace vek::driver
