#include "arguments.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace vek::driver {
namespace {

std::string flag_text(std::string_view name) { return "--" + std::string(name); }

// Reads a decimal number, or a hexadecimal one after `0x`/`0X`. The whole text must be digits.
std::expected<std::uint64_t, std::string> parse_number(std::string_view flag, std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error == std::errc::result_out_of_range) {
    return std::unexpected(flag_text(flag) + ": " + std::string(text) + " does not fit in 64 bits");
  }
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected(flag_text(flag) + ": expected a non-negative decimal or 0x-prefixed hexadecimal number, got '" +
                           std::string(text) + "'");
  }
  return value;
}

std::uint64_t target_maximum(const NumericTarget& target) {
  return std::visit(
      [](auto* field) -> std::uint64_t {
        return std::numeric_limits<std::remove_pointer_t<decltype(field)>>::max();
      },
      target);
}

std::uint64_t target_value(const NumericTarget& target) {
  return std::visit([](auto* field) -> std::uint64_t { return *field; }, target);
}

// Stores a value already checked against the target's range.
void store(const NumericTarget& target, std::uint64_t value) {
  std::visit([value](auto* field) { *field = static_cast<std::remove_pointer_t<decltype(field)>>(value); }, target);
}

std::expected<void, std::string> set_number(const NumericFlag& flag, std::string_view text) {
  auto value = parse_number(flag.name, text);
  if (!value) return std::unexpected(value.error());
  const std::uint64_t maximum = std::min(flag.maximum, target_maximum(flag.value));
  if (*value > maximum) {
    return std::unexpected(flag_text(flag.name) + ": " + std::string(text) + " is above the largest accepted value " +
                           std::to_string(maximum));
  }
  store(flag.value, *value);
  return {};
}

std::string choices_text(std::span<const std::string_view> choices) {
  std::string text;
  for (std::string_view choice : choices) {
    if (!text.empty()) text += '|';
    text += choice;
  }
  return text;
}

std::expected<void, std::string> set_word(const TextFlag& flag, std::string_view text) {
  // An empty word would read as "not given" (an empty --json path writes nothing).
  if (text.empty()) return std::unexpected(flag_text(flag.name) + ": expected a value, got ''");
  if (!flag.choices.empty() && std::find(flag.choices.begin(), flag.choices.end(), text) == flag.choices.end()) {
    return std::unexpected(flag_text(flag.name) + ": expected one of " + choices_text(flag.choices) + ", got '" +
                           std::string(text) + "'");
  }
  *flag.value = std::string(text);
  return {};
}

template <typename Flag>
const Flag* find_flag(std::span<const Flag> flags, std::string_view name) {
  const auto found = std::find_if(flags.begin(), flags.end(), [&](const Flag& flag) { return flag.name == name; });
  return found == flags.end() ? nullptr : &*found;
}

void pad_to_column(std::ostringstream& text, std::size_t used) {
  constexpr std::size_t HELP_COLUMN = 30;
  text << std::string(std::max<std::size_t>(2, HELP_COLUMN - std::min(used, HELP_COLUMN)), ' ');
}

}  // namespace

std::expected<void, std::string> parse_flags(std::span<const std::string_view> arguments,
                                             std::span<const NumericFlag> numbers, std::span<const TextFlag> words) {
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string_view argument = arguments[i];
    if (!argument.starts_with("--")) return std::unexpected("unexpected argument '" + std::string(argument) + "'");
    const std::string_view name = argument.substr(2);
    const NumericFlag* number = find_flag(numbers, name);
    const TextFlag* word = find_flag(words, name);
    if (number == nullptr && word == nullptr) return std::unexpected("unknown flag '" + std::string(argument) + "'");
    if (i + 1 >= arguments.size()) return std::unexpected(std::string(argument) + ": missing value");
    auto set = number != nullptr ? set_number(*number, arguments[i + 1]) : set_word(*word, arguments[i + 1]);
    if (!set) return set;
  }
  return {};
}

bool wants_help(std::span<const std::string_view> arguments) {
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (arguments[i] == "--help" || arguments[i] == "-h") return true;
  }
  return false;
}

std::string flags_help(std::span<const NumericFlag> numbers, std::span<const TextFlag> words) {
  std::ostringstream text;
  for (const NumericFlag& flag : numbers) {
    text << "  --" << flag.name << " N";
    pad_to_column(text, flag.name.size() + 6);
    text << flag.help << " (default ";
    if (flag.show_hexadecimal) text << "0x" << std::hex;
    text << target_value(flag.value) << std::dec << ")\n";
  }
  for (const TextFlag& flag : words) {
    const std::string placeholder = flag.choices.empty() ? std::string(flag.placeholder) : choices_text(flag.choices);
    text << "  --" << flag.name << ' ' << placeholder;
    pad_to_column(text, flag.name.size() + placeholder.size() + 5);
    text << flag.help;
    if (!flag.value->empty()) text << " (default " << *flag.value << ')';
    text << '\n';
  }
  return text.str();
}

std::expected<float, std::string> parse_epsilon(std::string_view text) {
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::unexpected("--epsilon: expected a finite number such as 1e-5, got '" + std::string(text) + "'");
  }
  return value;
}

}  // namespace vek::driver
