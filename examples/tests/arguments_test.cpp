/*
 * Tests the CommandLine flag parser through one flag set, built by add_flags over a Fields record.
 * The tests cover stored values of every kind, accepted spellings, refusals and their messages,
 * help handling and the help text layout. The helper parse() builds a fresh CommandLine for each
 * call and calls parse_flags, which returns an error string. The last tests call
 * CommandLine::parse instead, which prints to streams and returns an exit status.
 */
#include "arguments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace vek::driver {
namespace {

using ::testing::HasSubstr;

// Flags of every kind and field width, so that each width's range is exercised.
struct Fields {
  // The defaults 1 and 2 are checked after every refused command line, to show that a refusal
  // leaves the fields unchanged.
  std::uint8_t small = 1;
  std::uint16_t rows = 2;
  std::uint32_t address = 3;
  std::uint64_t count = 4;
  // 1000 is the default the help text shows, within the flag's range of 1 to 5000.
  std::uint32_t clock = 1000;
  std::string type = "f16";
  std::string path;
  // Real values are held as text: the parser checks that the text is a finite number and keeps it
  // as written.
  std::string epsilon = "1e-5";
  bool metadata = false;
  bool quiet = false;
};

// The choices in the order the help and the refusal message print them, as 'f16|f32'.
constexpr std::array<std::string_view, 2> TYPES = {"f16", "f32"};

void add_flags(CommandLine& line, Fields& fields) {
  // number's optional trailing arguments are a unit, then a maximum and a minimum: count allows at
  // most 100, and clock-mhz allows 1 to 5000.
  line.group("sizes")
      .number("small", &fields.small, "")
      .number("rows", &fields.rows, "rows of the output", "rows")
      .number("count", &fields.count, "", "", 100)
      .number("clock-mhz", &fields.clock, "clock", "MHz", 5000, 1);
  // Address fields show their default in hexadecimal, 0x3 in the help text.
  line.group("memory").address("address", &fields.address, "first byte");
  line.group("output")
      .choice("type", &fields.type, TYPES, "formats")
      .word("path", &fields.path, "FILE", "output")
      .real("epsilon", &fields.epsilon, "epsilon")
      .on_off("metadata", &fields.metadata, "metadata")
      .flag("quiet", &fields.quiet, "quiet");
}

// Flags write through pointers into `fields`, so the caller's record holds the parsed values.
std::expected<void, std::string> parse(Fields& fields, std::vector<std::string_view> arguments) {
  CommandLine line("test", "A test command.");
  add_flags(line, fields);
  return line.parse_flags(arguments);
}

TEST(CommandLine, StoresEveryKindOfValue) {
  Fields fields;
  // Each number sits at the top of its width, 255 for 8 bits and 65535 for 16; the path keeps its
  // space because it arrives as one argument.
  ASSERT_TRUE(parse(fields, {"--small", "255", "--rows", "65535", "--address", "0xE8000", "--count", "100", "--type",
                             "f32", "--path", "out dir/x.json", "--epsilon", "2.5e-6", "--metadata", "--quiet"}));
  EXPECT_EQ(fields.small, 255);
  EXPECT_EQ(fields.rows, 65535);
  EXPECT_EQ(fields.address, 0xe8000u);
  EXPECT_EQ(fields.count, 100u);
  EXPECT_EQ(fields.type, "f32");
  EXPECT_EQ(fields.path, "out dir/x.json");
  EXPECT_EQ(fields.epsilon, "2.5e-6");
  EXPECT_TRUE(fields.metadata);
  EXPECT_TRUE(fields.quiet);
}

// Every spelling a flag accepts, and what it leaves in the field.
TEST(CommandLine, AcceptsEveryFlagForm) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> arguments;
    std::uint16_t rows;
    bool metadata;
  };
  // A later flag overrides an earlier one. An on/off flag takes a following 0, 1 or word as its
  // value, yet the --rows 5 after it is still parsed. In "words" the last of on, off and yes wins.
  const Case cases[] = {
      {"space", {"--rows", "7"}, 7, false},
      {"equals", {"--rows=7"}, 7, false},
      {"hexadecimal", {"--rows=0x10"}, 16, false},
      {"later value wins", {"--rows", "7", "--rows=0x10"}, 16, false},
      {"on", {"--metadata"}, 2, true},
      {"off after on", {"--metadata", "--no-metadata"}, 2, false},
      {"on with a value", {"--metadata=1"}, 2, true},
      {"off with a value", {"--metadata=0", "--rows", "5"}, 5, false},
      {"older 0|1 spelling", {"--metadata", "1", "--rows", "5"}, 5, true},
      {"older 0|1 spelling, off", {"--metadata", "0"}, 2, false},
      {"words", {"--metadata=on", "--metadata=off", "--metadata=yes"}, 2, true},
      {"a word after the flag", {"--metadata", "no", "--rows", "5"}, 5, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Fields fields;
    const auto parsed = parse(fields, test.arguments);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(fields.rows, test.rows);
    EXPECT_EQ(fields.metadata, test.metadata);
  }
}

// Each refusal names the flag and what it accepts; the field keeps its value.
TEST(CommandLine, RejectsBadInputWithoutWrapping) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string message;
  };
  // Range messages use each field's own limit: 255, 65535 and 4294967295 for the bit widths, and
  // the explicit 100 and 1 of the number flags. A value past 64 bits gets its own message instead
  // of wrapping.
  const Case cases[] = {
      {{"--small", "256"}, "--small: 256 is above the largest accepted value 255"},
      {{"--rows", "65536"}, "--rows: 65536 is above the largest accepted value 65535"},
      {{"--rows=65536"}, "--rows: 65536 is above the largest accepted value 65535"},
      {{"--address", "0x100000000"}, "--address: 0x100000000 is above the largest accepted value 4294967295"},
      {{"--count", "101"}, "--count: 101 is above the largest accepted value 100"},
      {{"--clock-mhz", "0"}, "--clock-mhz: 0 is below the smallest accepted value 1"},
      {{"--count", "18446744073709551616"}, "--count: 18446744073709551616 does not fit in 64 bits"},
      {{"--rows", "-1"}, "--rows: expected a non-negative decimal or 0x-prefixed hexadecimal number, got '-1'"},
      {{"--rows", "12x"}, "--rows: expected a non-negative decimal or 0x-prefixed hexadecimal number, got '12x'"},
      {{"--rows", ""}, "--rows: expected a non-negative decimal or 0x-prefixed hexadecimal number, got ''"},
      {{"--rows", "0x"}, "--rows: expected a non-negative decimal or 0x-prefixed hexadecimal number, got '0x'"},
      {{"--rows", " 5"}, "--rows: expected a non-negative decimal or 0x-prefixed hexadecimal number, got ' 5'"},
      {{"--type", "f8"}, "--type: expected one of f16|f32, got 'f8'"},
      {{"--type=f8"}, "--type: expected one of f16|f32, got 'f8'"},
      {{"--path", ""}, "--path: expected a value, got ''"},
      {{"--epsilon", "inf"}, "--epsilon: expected a finite number such as 1e-5, got 'inf'"},
      {{"--epsilon", "1e-5x"}, "--epsilon: expected a finite number such as 1e-5, got '1e-5x'"},
      {{"--metadata=maybe"}, "--metadata: expected on, off, yes, no, true, false, 1 or 0 (or no value), got 'maybe'"},
      {{"--metadata", "2"}, "--metadata: expected on, off, yes, no, true, false, 1 or 0 (or no value), got '2'"},
      {{"--rows"}, "--rows: missing value"},
      {{"--columns", "4"}, "unknown flag '--columns'"},
      {{"--bogus=4"}, "unknown flag '--bogus'"},
      {{"rows", "4"}, "unexpected argument 'rows'"},
      // Did you mean: a slip of one or two letters names the flag meant.
      {{"--row", "4"}, "unknown flag '--row'; did you mean '--rows'?"},
      {{"--rosw", "4"}, "unknown flag '--rosw'; did you mean '--rows'?"},
      {{"--clock-mz=4"}, "unknown flag '--clock-mz'; did you mean '--clock-mhz'?"},
      {{"--no-metdata"}, "unknown flag '--no-metdata'; did you mean '--no-metadata'?"},
  };
  // Each refusal is tried on fresh defaults, so one case's partial parse cannot affect another.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    Fields fields;
    const auto parsed = parse(fields, test.arguments);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), HasSubstr(test.message));
    // Messages that begin with a flag or with 'unknown' must open the error; the others, such as
    // 'unexpected argument', need only appear in it.
    if (test.message.starts_with("--") || test.message.starts_with("unknown")) {
      EXPECT_THAT(parsed.error(), ::testing::StartsWith(test.message));
    }
    // Even when a valid flag came before the bad one, nothing may be stored.
    EXPECT_EQ(fields.small, 1);
    EXPECT_EQ(fields.rows, 2);
  }
}

TEST(CommandLine, HelpWinsWhereverItStands) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> arguments;
  };
  // Help must win even after an unknown flag and where a flag's value would stand.
  const Case cases[] = {
      {"alone", {"--help"}},
      {"short", {"-h"}},
      {"after a flag", {"--rows", "4", "--help"}},
      // Not taken as the path: asking for help must never write a file named --help.
      {"where a value stands", {"--path", "--help"}},
      {"after a bad flag", {"--bogus", "-h"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Fields fields;
    CommandLine line("test", "A test command.");
    add_flags(line, fields);
    std::ostringstream out;
    std::ostringstream err;
    // Help returns 0 and prints the usage on out, with nothing on err.
    EXPECT_EQ(line.parse(test.arguments, out, err), 0);
    EXPECT_THAT(out.str(), HasSubstr("usage: vek-driver test [flags]"));
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(fields.path, "");
    // The --rows 4 ahead of --help still leaves rows at 2, so no value is stored when help is
    // asked for.
    EXPECT_EQ(fields.rows, 2);
  }
}

TEST(CommandLine, HelpGroupsFlagsWithUnitsRangesAndDefaults) {
  Fields fields;
  CommandLine line("test", "A test command.");
  add_flags(line, fields);
  const std::string help = line.help();
  // Each group's name heads its flags, in the order the groups were added.
  EXPECT_THAT(help, HasSubstr("usage: vek-driver test [flags]\nA test command.\n\nsizes:\n  --small N"));
  // Flag names are padded to a fixed column, and the bracket holds the unit, the range and the
  // default.
  EXPECT_THAT(help, HasSubstr("--rows N                    rows of the output [rows, up to 65535; default 2]"));
  EXPECT_THAT(help, HasSubstr("clock [MHz, 1 to 5000; default 1000]"));
  EXPECT_THAT(help, HasSubstr("\nmemory:\n  --address N                 first byte [bytes, decimal or 0x-hexadecimal; "
                              "default 0x3]"));
  EXPECT_THAT(help, HasSubstr("\noutput:\n  --type f16|f32              formats [default f16]"));
  EXPECT_THAT(help, HasSubstr("--path FILE"));
  EXPECT_THAT(help, HasSubstr("--epsilon X                 epsilon [default 1e-5]"));
  EXPECT_THAT(help, HasSubstr("--metadata, --no-metadata   metadata [default off]"));
  EXPECT_THAT(help, HasSubstr("--quiet                     quiet\n"));
  EXPECT_THAT(help, HasSubstr("-h, --help"));
}

TEST(CommandLine, ParseReportsTheErrorAndExitsWithUsageStatus) {
  Fields fields;
  CommandLine line("test", "A test command.");
  add_flags(line, fields);
  std::ostringstream out;
  std::ostringstream err;
  const std::vector<std::string_view> arguments = {"--rowz", "4"};
  // An error returns EXIT_USAGE and writes nothing to out; err gets the message prefixed with the
  // command, then a line pointing at --help.
  EXPECT_EQ(line.parse(arguments, out, err), EXIT_USAGE);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "vek-driver test: unknown flag '--rowz'; did you mean '--rows'?\n"
            "run 'vek-driver test --help' for the flags\n");
}

}  // namespace
}  // namespace vek::driver
