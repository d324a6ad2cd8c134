#include "arguments.hpp"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace vek::driver {
namespace {

std::expected<std::uint64_t, std::string> parse_number(std::string_view flag, std::string_view text,
                                                       std::uint64_t maximum) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected("--" + std::string(flag) + ": expected a non-negative decimal number, got '" +
                           std::string(text) + "'");
  }
  if (value > maximum) {
    return std::unexpected("--" + std::string(flag) + ": " + std::string(text) + " is above the largest accepted value " +
                           std::to_string(maximum));
  }
  return value;
}

}  // namespace

std::expected<void, std::string> parse_flags(std::span<const std::string_view> arguments,
                                             std::span<const NumericFlag> flags) {
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string_view argument = arguments[i];
    if (!argument.starts_with("--")) return std::unexpected("unexpected argument '" + std::string(argument) + "'");
    const std::string_view name = argument.substr(2);
    const auto flag = std::find_if(flags.begin(), flags.end(), [&](const NumericFlag& f) { return f.name == name; });
    if (flag == flags.end()) return std::unexpected("unknown flag '" + std::string(argument) + "'");
    if (i + 1 >= arguments.size()) return std::unexpected(std::string(argument) + ": missing value");
    auto value = parse_number(name, arguments[i + 1], flag->maximum);
    if (!value) return std::unexpected(value.error());
    *flag->value = *value;
  }
  return {};
}

std::string flags_help(std::span<const NumericFlag> flags) {
  std::ostringstream text;
  for (const NumericFlag& flag : flags) {
    text << "  --" << flag.name << " N";
    text << std::string(std::max<std::size_t>(2, 16 - flag.name.size()), ' ') << flag.help << " (default "
         << *flag.value << ")\n";
  }
  return text.str();
}

}  // namespace vek::driver
