// The driver's command line: one `CommandLine` per subcommand, built from the subcommand's flags in
// titled groups, parsed with CLI11.
//
// Every flag takes `--name value` and `--name=value`; an on/off flag takes `--name` and
// `--no-name` (and, for scripts written against earlier versions, `--name 0|1`). A number is
// decimal, or hexadecimal after `0x`, and its field's width bounds it, so a value that would not
// fit is refused instead of wrapping. `--help` anywhere prints the grouped flags with their units,
// ranges and defaults and runs nothing (so `--json --help` never writes a file named `--help`).
//
//   std::uint16_t rows = 1024;
//   std::string json;
//   CommandLine line("gemm", "Plans the blocked matrix multiply C = A x B.");
//   line.group("problem").number("rows", &rows, "rows of the output", "rows");
//   line.group("output").word("json", &json, "FILE", "write the schedule as JSON to FILE");
//   if (auto done = line.parse(arguments, std::cout, std::cerr)) return *done;
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek::driver {

// Where a numeric flag stores its value; the pointee's width bounds the value.
using NumericTarget = std::variant<std::uint8_t*, std::uint16_t*, std::uint32_t*, std::uint64_t*>;

// Exit statuses: 0 success, 1 the library, a configuration rule or the output file failed, 2 a bad
// command line.
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

class CommandLine {
 public:
  // `command` is the subcommand's name, `summary` one line saying what it does.
  CommandLine(std::string_view command, std::string_view summary);
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Starts a titled group of flags in --help; the flags added next belong to it.
  CommandLine& group(std::string_view title);

  // A number stored in `value`: at least `minimum`, at most `maximum` and the field's largest
  // value. `unit` says what it counts ("rows", "tiles", ...); empty for none.
  CommandLine& number(std::string_view name, NumericTarget value, std::string_view help, std::string_view unit = {},
                      std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max(), std::uint64_t minimum = 0);
  // An SRAM byte address; --help shows its default in hexadecimal.
  CommandLine& address(std::string_view name, std::uint32_t* value, std::string_view help);
  // A non-empty word, shown in --help as `placeholder`.
  CommandLine& word(std::string_view name, std::string* value, std::string_view placeholder, std::string_view help);
  // One of `choices`, listed in --help and in the message for any other value.
  CommandLine& choice(std::string_view name, std::string* value, std::span<const std::string_view> choices,
                      std::string_view help);
  // A finite decimal number such as 1e-5 or 1000.5, kept as the text given (rules quote it).
  CommandLine& real(std::string_view name, std::string* value, std::string_view help, std::string_view unit = {});
  // An on/off flag: `--name` sets it, `--no-name` clears it.
  CommandLine& on_off(std::string_view name, bool* value, std::string_view help);
  // A switch without a value: `--name` sets it.
  CommandLine& flag(std::string_view name, bool* value, std::string_view help);

  // Reads the arguments into the flags; a later value of a flag overrides an earlier one. Returns
  // a message for a bare argument, an unknown flag (with the closest flag name when one is
  // close), a missing value, a value that is not a number, a number outside its flag's range, an empty word, or a word
  // outside a flag's choices. Does not look for --help.
  [[nodiscard]] std::expected<void, std::string> parse_flags(std::span<const std::string_view> arguments);

  // The subcommand's front door: prints the help on `--help`/`-h` anywhere (returning 0), or the
  // parse error and a pointer to --help on `err` (returning EXIT_USAGE); returns nothing when the
  // subcommand should go on.
  [[nodiscard]] std::optional<int> parse(std::span<const std::string_view> arguments, std::ostream& out,
                                         std::ostream& err);

  // The usage text: a usage line, the summary and every flag by group, with defaults as they
  // stand now (call before parsing).
  [[nodiscard]] std::string help() const;

 private:
  struct Parser;
  struct Entry {
    std::string group;
    std::string names;        // "--rows N" or "--metadata, --no-metadata"
    std::string description;  // help text with unit, range and default
  };
  void add_entry(std::string names, std::string description);
  // Registers a flag that takes a value; `store` checks and stores it, throwing a CLI11
  // validation error with the user's message when it refuses.
  void add_value_flag(std::string_view name, std::function<void(const std::string&)> store);

  std::string command_;
  std::string summary_;
  std::string current_group_ = "flags";
  std::vector<Entry> entries_;
  std::vector<std::string> flag_names_;  // every accepted --name, for "did you mean"
  std::vector<std::string> on_off_names_;
  std::unique_ptr<Parser> parser_;
};

// The flag name of `names` closest to `unknown` by edit distance, when it is close enough to be a
// likely misspelling (at most a third of its length, at least 1); empty otherwise.
[[nodiscard]] std::string closest_name(std::string_view unknown, std::span<const std::string> names);

// The value of an `--epsilon` flag: a finite single-precision number, written the way C++ reads
// floating-point literals (for example 1e-5). Returns a message naming the flag otherwise.
[[nodiscard]] std::expected<float, std::string> parse_epsilon(std::string_view text);

}  // namespace vek::driver
