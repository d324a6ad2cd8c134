/*
 * Builds one driver command's command line on top of CLI11. Each builder method records a help
 * entry under the current group. It also registers a CLI11 option whose callback checks the text
 * and writes the result through a caller-owned pointer, so those variables must hold their
 * defaults before registration and must outlive parsing. parse looks for --help first. Then
 * parse_flags rewrites on/off flags, runs CLI11, and turns its errors and leftover arguments into
 * one-line messages, suggesting a known flag through closest_name. help lays out the recorded
 * entries in columns, group by group.
 */
#include "arguments.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace vek::driver {
namespace {

std::string flag_text(std::string_view name) { return "--" + std::string(name); }

// A refusal of one flag's value. CLI11 passes it through unchanged, so the message is the user's.
[[noreturn]] void refuse(std::string message) { throw CLI::ValidationError(std::move(message)); }

// Reads a decimal number, or a hexadecimal one after `0x`/`0X`. The whole text must be digits.
std::expected<std::uint64_t, std::string> parse_number(std::string_view flag, std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  // from_chars on an unsigned type accepts no sign, so '-1' and '+1' fail here. '0x1F' reads as 31
  // in base 16.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Out of range is tested first, so an over-long number gets its own message instead of the
  // general one.
  if (error == std::errc::result_out_of_range) {
    return std::unexpected(flag_text(flag) + ": " + std::string(text) + " does not fit in 64 bits");
  }
  // Empty digits cover both '' and a bare '0x'. An end short of the text rejects trailing
  // characters, as in '12a'.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected(flag_text(flag) +
                           ": expected a non-negative decimal or 0x-prefixed hexadecimal number, got '" +
                           std::string(text) + "'");
  }
  return value;
}

std::uint64_t target_maximum(const NumericTarget& target) {
  // Each alternative is a pointer to a field, and the bound is the maximum of that field's type;
  // for a std::uint16_t field it is 65535.
  return std::visit(
      [](auto* field) -> std::uint64_t { return std::numeric_limits<std::remove_pointer_t<decltype(field)>>::max(); },
      target);
}

std::uint64_t target_value(const NumericTarget& target) {
  return std::visit([](auto* field) -> std::uint64_t { return *field; }, target);
}

// Stores a value already checked against the target's range.
void store(const NumericTarget& target, std::uint64_t value) {
  // The cast keeps the value because numeric_store calls this only after checking the value
  // against a bound no larger than the field type's maximum.
  std::visit([value](auto* field) { *field = static_cast<std::remove_pointer_t<decltype(field)>>(value); }, target);
}

std::string choices_text(std::span<const std::string_view> choices) {
  std::string text;
  for (std::string_view choice : choices) {
    if (!text.empty()) text += '|';
    text += choice;
  }
  return text;
}

std::string hexadecimal(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// What a numeric flag does with its text: read it, check it against [minimum, largest], store it.
// Refuses with a message naming the flag.
std::function<void(const std::string&)> numeric_store(std::string name, NumericTarget target, std::uint64_t minimum,
                                                      std::uint64_t largest) {
  return [name = std::move(name), target, minimum, largest](const std::string& text) {
    auto number = parse_number(name, text);
    if (!number) refuse(number.error());
    // largest already includes the field type's maximum. With a std::uint16_t field and a maximum
    // of 100000, '70000' is refused as above 65535.
    if (*number > largest) {
      refuse(flag_text(name) + ": " + text + " is above the largest accepted value " + std::to_string(largest));
    }
    if (*number < minimum) {
      refuse(flag_text(name) + ": " + text + " is below the smallest accepted value " + std::to_string(minimum));
    }
    store(target, *number);
  };
}

bool is_finite_number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Accepts the forms from_chars reads for double, such as '1e-5'. 'inf' and 'nan' parse but fail
  // isfinite, and trailing text or an empty string fails.
  return !text.empty() && error == std::errc{} && end == text.data() + text.size() && std::isfinite(value);
}

// The state an on/off flag's value names, or nothing for a value that names none.
std::optional<bool> on_off_value(std::string_view value) {
  // Matching is exact and case-sensitive, so 'On' names no state.
  for (std::string_view on : {"1", "on", "true", "yes"}) {
    if (value == on) return true;
  }
  for (std::string_view off : {"0", "off", "false", "no"}) {
    if (value == off) return false;
  }
  return std::nullopt;
}

bool is_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }

// The flag name an unknown argument spells: `--bogus=1` and `--bogus` both name `--bogus`.
std::string_view flag_name_of(std::string_view argument) { return argument.substr(0, argument.find('=')); }

// Edits between two names, where swapping two neighbouring letters counts as one edit (the most
// common slip of the fingers: --rosw for --rows).
std::size_t typing_distance(std::string_view a, std::string_view b) {
  // Restricted Damerau-Levenshtein over a full table; flag names are short.
  std::vector<std::vector<std::size_t>> table(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Row 0 and column 0 hold the cost of reaching a prefix from nothing: i deletions or j
  // insertions.
  for (std::size_t i = 0; i <= a.size(); ++i) table[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) table[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
      table[i][j] = std::min({table[i - 1][j] + 1, table[i][j - 1] + 1, table[i - 1][j - 1] + substitution});
      // Two neighbouring letters swapped, as in 'rosw' against 'rows', cost 1 through this step
      // instead of 2 substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        table[i][j] = std::min(table[i][j], table[i - 2][j - 2] + 1);
      }
    }
  }
  return table[a.size()][b.size()];
}

// `text` broken into lines of at most `width` characters at spaces, every line after the first
// indented by `indent` spaces.
std::string wrapped(std::string_view text, std::size_t width, std::size_t indent) {
  std::string result;
  std::size_t line_length = 0;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // A word joins the current line only if a space and the word still fit. The first word of a
    // line is never moved, so a word wider than width stands alone. With width 10, 'alpha beta
    // gamma' gives 'alpha beta' (exactly 10), and then 'gamma' wraps. line_length restarts at 0
    // after the indent, so width counts only the text after the indent.
    if (line_length != 0 && line_length + 1 + word.size() > width) {
      result += '\n' + std::string(indent, ' ');
      line_length = 0;
    } else if (line_length != 0) {
      result += ' ';
      ++line_length;
    }
    result += word;
    line_length += word.size();
  }
  return result;
}

// CLI11 reports a flag without its value as "--rows: 1 required TEXT missing"; the driver words it
// like every other refusal of one flag.
std::string missing_value_message(const std::string& what) {
  const std::size_t colon = what.find(':');
  // Text with no colon is passed on unchanged; otherwise everything from the first colon on is
  // replaced.
  if (colon == std::string::npos) return what;
  return what.substr(0, colon) + ": missing value";
}

}  // namespace

// Holds the CLI11 app, which CommandLine owns through parser_.
struct CommandLine::Parser {
  CLI::App app;
};

CommandLine::CommandLine(std::string_view command, std::string_view summary)
    : command_(command), summary_(summary), parser_(std::make_unique<Parser>()) {
  CLI::App& app = parser_->app;
  app.name("vek-driver " + command_);
  // Unknown arguments are collected instead of thrown, so that the driver can name them and
  // suggest a flag; --help is looked for before parsing, wherever it stands.
  app.allow_extras();
  // Called with no name, this removes CLI11's own help flag, so --help is left to parse's own
  // check.
  app.set_help_flag();
}

CommandLine::~CommandLine() = default;

CommandLine& CommandLine::group(std::string_view title) {
  // Entries added after this call fall under this title until group is called again. help shows
  // the groups in the order they were first used.
  current_group_ = title;
  return *this;
}

void CommandLine::add_entry(std::string names, std::string description) {
  entries_.push_back({current_group_, std::move(names), std::move(description)});
}

void CommandLine::add_value_flag(std::string_view name, std::function<void(const std::string&)> store) {
  // Every registered name becomes a candidate for closest_name's suggestions.
  flag_names_.push_back(flag_text(name));
  // A flag given twice takes its last value, as scripts that append an override expect.
  parser_->app.add_option_function<std::string>(flag_text(name), std::move(store))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CommandLine& CommandLine::number(std::string_view name, NumericTarget value, std::string_view help,
                                 std::string_view unit, std::uint64_t maximum, std::uint64_t minimum) {
  // The advertised range is capped by the field's type, so the help never offers a value that
  // store could not hold.
  const std::uint64_t largest = std::min(maximum, target_maximum(value));
  std::string description = std::string(help) + " [";
  if (!unit.empty()) description += std::string(unit) + ", ";
  // For example, help 'rows', unit 'tiles', minimum 1, largest 65535 and default 8 give 'rows
  // [tiles, 1 to 65535; default 8]'. With minimum 0 the range reads 'up to 65535'.
  description += minimum == 0 ? "up to " : std::to_string(minimum) + " to ";
  // The default shown is the field's value at the moment of this call.
  description += std::to_string(largest) + "; default " + std::to_string(target_value(value)) + "]";
  add_entry(flag_text(name) + " N", std::move(description));
  add_value_flag(name, numeric_store(std::string(name), value, minimum, largest));
  return *this;
}

CommandLine& CommandLine::address(std::string_view name, std::uint32_t* value, std::string_view help) {
  add_entry(flag_text(name) + " N",
            std::string(help) + " [bytes, decimal or 0x-hexadecimal; default " + hexadecimal(*value) + "]");
  // Addresses accept the full range of the std::uint32_t field, starting from 0.
  add_value_flag(name, numeric_store(std::string(name), value, 0, target_maximum(value)));
  return *this;
}

CommandLine& CommandLine::word(std::string_view name, std::string* value, std::string_view placeholder,
                               std::string_view help) {
  std::string description(help);
  // An empty default is left out of the help instead of being shown as 'default '.
  if (!value->empty()) description += " [default " + *value + "]";
  add_entry(flag_text(name) + " " + std::string(placeholder), std::move(description));
  add_value_flag(name, [name = std::string(name), value](const std::string& text) {
    // An empty word would read as "not given" (an empty --json path writes nothing).
    if (text.empty()) refuse(flag_text(name) + ": expected a value, got ''");
    *value = text;
  });
  return *this;
}

CommandLine& CommandLine::choice(std::string_view name, std::string* value, std::span<const std::string_view> choices,
                                 std::string_view help) {
  const std::string listed = choices_text(choices);
  add_entry(flag_text(name) + " " + listed, std::string(help) + " [default " + *value + "]");
  // The choices are copied into the callback, which runs at parse time, when the span passed here
  // may no longer exist.
  std::vector<std::string> accepted(choices.begin(), choices.end());
  add_value_flag(name, [name = std::string(name), value, accepted, listed](const std::string& text) {
    if (std::find(accepted.begin(), accepted.end(), text) == accepted.end()) {
      refuse(flag_text(name) + ": expected one of " + listed + ", got '" + text + "'");
    }
    *value = text;
  });
  return *this;
}

CommandLine& CommandLine::real(std::string_view name, std::string* value, std::string_view help,
                               std::string_view unit) {
  std::string description = std::string(help) + " [";
  if (!unit.empty()) description += std::string(unit) + ", ";
  description += "default " + *value + "]";
  add_entry(flag_text(name) + " X", std::move(description));
  add_value_flag(name, [name = std::string(name), value](const std::string& text) {
    if (!is_finite_number(text))
      refuse(flag_text(name) + ": expected a finite number such as 1e-5, got '" + text + "'");
    *value = text;
  });
  return *this;
}

CommandLine& CommandLine::on_off(std::string_view name, bool* value, std::string_view help) {
  add_entry(flag_text(name) + ", --no-" + std::string(name),
            std::string(help) + " [default " + (*value ? "on" : "off") + "]");
  // Both spellings become suggestion candidates, but only --name is listed for parse_flags to
  // rewrite.
  flag_names_.push_back(flag_text(name));
  flag_names_.push_back("--no-" + std::string(name));
  on_off_names_.push_back(flag_text(name));
  // In CLI11, a name prefixed with '!' is a negating flag, so --no-name stores false into *value.
  parser_->app.add_flag(flag_text(name) + ",!--no-" + std::string(name), *value)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  return *this;
}

CommandLine& CommandLine::flag(std::string_view name, bool* value, std::string_view help) {
  add_entry(flag_text(name), std::string(help));
  flag_names_.push_back(flag_text(name));
  // A plain flag has no --no- form and is not rewritten by parse_flags.
  parser_->app.add_flag(flag_text(name), *value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  return *this;
}

std::expected<void, std::string> CommandLine::parse_flags(std::span<const std::string_view> arguments) {
  // An on/off flag with a value becomes `--name` or `--no-name` here, so that a bad value is
  // refused in the driver's words. `--metadata VALUE` (the older spelling of `--metadata=VALUE`)
  // takes the next argument unless it is a flag: no command takes a bare argument, so `--metadata
  // 2` is a bad value, not a stray one. CLI11 takes its arguments last first.
  std::vector<std::string> reversed;
  reversed.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    const std::string name(flag_name_of(argument));
    const bool on_off = std::find(on_off_names_.begin(), on_off_names_.end(), name) != on_off_names_.end();
    if (!on_off) {
      reversed.emplace_back(argument);
      continue;
    }
    std::optional<std::string_view> value;
    if (name.size() < argument.size()) {
      // The value follows the '=', so '--metadata=off' becomes '--no-metadata'.
      value = argument.substr(name.size() + 1);
    } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with('-')) {
      value = arguments[++i];
    }
    // A flag given with no value at all means on.
    const auto state = value ? on_off_value(*value) : std::optional<bool>(true);
    if (!state) {
      return std::unexpected(name + ": expected on, off, yes, no, true, false, 1 or 0 (or no value), got '" +
                             std::string(*value) + "'");
    }
    // substr(2) drops the leading '--', so a false state for '--metadata' is passed on as
    // '--no-metadata'.
    reversed.push_back(*state ? name : "--no-" + name.substr(2));
  }
  std::reverse(reversed.begin(), reversed.end());

  CLI::App& app = parser_->app;
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& error) {
    return std::unexpected(missing_value_message(error.what()));
  } catch (const CLI::ParseError& error) {
    return std::unexpected(std::string(error.what()));
  }
  // Because of allow_extras, unrecognized arguments are left in remaining() instead of failing the
  // parse; only the first one is reported.
  const std::vector<std::string> extras = app.remaining();
  if (extras.empty()) return {};
  const std::string& first = extras.front();
  // A leftover that does not start with '-' is reported as an unexpected argument, not as an
  // unknown flag.
  if (!first.starts_with("-")) return std::unexpected("unexpected argument '" + first + "'");
  const std::string unknown(flag_name_of(first));
  std::string message = "unknown flag '" + unknown + "'";
  if (const std::string closest = closest_name(unknown, flag_names_); !closest.empty()) {
    message += "; did you mean '" + closest + "'?";
  }
  return std::unexpected(message);
}

std::optional<int> CommandLine::parse(std::span<const std::string_view> arguments, std::ostream& out,
                                      std::ostream& err) {
  // --help anywhere wins, even next to bad flags, and nothing is parsed or stored.
  if (std::any_of(arguments.begin(), arguments.end(), is_help)) {
    out << help();
    return 0;
  }
  if (auto parsed = parse_flags(arguments); !parsed) {
    err << "vek-driver " << command_ << ": " << parsed.error() << "\n"
        << "run 'vek-driver " << command_ << " --help' for the flags\n";
    return EXIT_USAGE;
  }
  // nullopt tells the caller to go on; a returned number is an exit code.
  return std::nullopt;
}

std::string CommandLine::help() const {
  constexpr std::size_t HELP_COLUMN = 30;
  constexpr std::size_t HELP_WIDTH = 100;
  std::ostringstream text;
  text << "usage: vek-driver " << command_ << " [flags]\n" << wrapped(summary_, HELP_WIDTH, 0) << "\n";
  std::vector<std::string> groups;
  for (const Entry& entry : entries_) {
    if (std::find(groups.begin(), groups.end(), entry.group) == groups.end()) groups.push_back(entry.group);
  }
  for (const std::string& group : groups) {
    text << "\n" << group << ":\n";
    for (const Entry& entry : entries_) {
      if (entry.group != group) continue;
      text << "  " << entry.names;
      // Names longer than 26 characters would leave fewer than two spaces before column 30, so
      // their description starts on the next line at that column.
      if (entry.names.size() + 4 > HELP_COLUMN) {
        text << '\n' << std::string(HELP_COLUMN, ' ');
      } else {
        // Pads so the description starts at column 30 after the two leading spaces and the names;
        // for '--rows N' that is 20 spaces.
        text << std::string(HELP_COLUMN - entry.names.size() - 2, ' ');
      }
      // Wrapped to the 70 columns that remain, with continuation lines indented to column 30.
      text << wrapped(entry.description, HELP_WIDTH - HELP_COLUMN, HELP_COLUMN) << '\n';
    }
  }
  // '  -h, --help' is 12 characters long, so 18 spaces bring its text to the same column.
  text << "\n  -h, --help" << std::string(HELP_COLUMN - 12, ' ') << "print this help and run nothing\n";
  return text.str();
}

std::string closest_name(std::string_view unknown, std::span<const std::string> names) {
  // Leading dashes are stripped, so '-rows', '--rows' and 'rows' are compared alike. An argument
  // made only of dashes leaves an empty name.
  const std::string_view bare = unknown.substr(
      unknown.find_first_not_of('-') == std::string_view::npos ? unknown.size() : unknown.find_first_not_of('-'));
  std::string best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const std::string& name : names) {
    // Every registered name begins with '--', which is dropped before comparing.
    const std::string_view candidate = std::string_view(name).substr(2);
    const std::size_t distance = typing_distance(bare, candidate);
    // Strict less-than keeps the earliest registered name when two are equally close.
    if (distance < best_distance) {
      best_distance = distance;
      best = name;
    }
  }
  // The tolerance is a third of the typed length, and at least 1. '--rosw' (4 letters) allows 1
  // edit and gets '--rows'; a 9-letter name allows 3. With no names, best_distance stays at its
  // maximum and nothing is suggested.
  const std::size_t tolerance = std::max<std::size_t>(1, bare.size() / 3);
  return best_distance <= tolerance ? best : std::string();
}

std::expected<float, std::string> parse_epsilon(std::string_view text) {
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value outside float's range, such as '1e50', as an error, so it is
  // refused here.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::unexpected("--epsilon: expected a finite number such as 1e-5, got '" + std::string(text) + "'");
  }
  return value;
}

}  // namespace vek::driver
