#include "arguments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vek::driver {
namespace {

using ::testing::HasSubstr;

// Flags of every field width, so that each width's range is exercised.
struct Fields {
  std::uint8_t small = 1;
  std::uint16_t rows = 2;
  std::uint32_t address = 3;
  std::uint64_t count = 4;
  std::string type = "f16";
  std::string path;
};

constexpr std::array<std::string_view, 2> TYPES = {"f16", "f32"};

std::expected<void, std::string> parse(Fields& fields, std::vector<std::string_view> arguments) {
  const NumericFlag numbers[] = {
      {"small", "", &fields.small},
      {"rows", "", &fields.rows},
      {"address", "", &fields.address, UINT32_MAX, true},
      {"count", "", &fields.count, 100},
  };
  const TextFlag words[] = {{"type", "", &fields.type, "TYPE", TYPES}, {"path", "", &fields.path, "FILE"}};
  return parse_flags(arguments, numbers, words);
}

TEST(ParseFlags, StoresEveryKindOfValue) {
  Fields fields;
  ASSERT_TRUE(parse(fields, {"--small", "255", "--rows", "65535", "--address", "0xE8000", "--count", "100", "--type",
                             "f32", "--path", "out dir/x.json"}));
  EXPECT_EQ(fields.small, 255);
  EXPECT_EQ(fields.rows, 65535);
  EXPECT_EQ(fields.address, 0xe8000u);
  EXPECT_EQ(fields.count, 100u);
  EXPECT_EQ(fields.type, "f32");
  EXPECT_EQ(fields.path, "out dir/x.json");
}

TEST(ParseFlags, LaterValueWins) {
  Fields fields;
  ASSERT_TRUE(parse(fields, {"--rows", "7", "--rows", "0x10"}));
  EXPECT_EQ(fields.rows, 16);
}

TEST(ParseFlags, RejectsBadInputWithoutWrapping) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--small", "256"}, "--small: 256 is above the largest accepted value 255"},
      {{"--rows", "65536"}, "--rows: 65536 is above the largest accepted value 65535"},
      {{"--address", "0x100000000"}, "--address: 0x100000000 is above the largest accepted value 4294967295"},
      {{"--count", "101"}, "--count: 101 is above the largest accepted value 100"},
      {{"--count", "18446744073709551616"}, "--count: 18446744073709551616 does not fit in 64 bits"},
      {{"--rows", "-1"}, "--rows: expected a non-negative decimal or 0x-prefixed hexadecimal number, got '-1'"},
      {{"--rows", "12x"}, "--rows: expected a non-negative decimal or 0x-prefixed hexadecimal number, got '12x'"},
      {{"--rows", ""}, "--rows: expected a non-negative decimal or 0x-prefixed hexadecimal number, got ''"},
      {{"--rows", "0x"}, "--rows: expected a non-negative decimal or 0x-prefixed hexadecimal number, got '0x'"},
      {{"--rows", " 5"}, "--rows: expected a non-negative decimal or 0x-prefixed hexadecimal number, got ' 5'"},
      {{"--type", "f8"}, "--type: expected one of f16|f32, got 'f8'"},
      {{"--path", ""}, "--path: expected a value, got ''"},
      {{"--rows"}, "--rows: missing value"},
      {{"--columns", "4"}, "unknown flag '--columns'"},
      {{"rows", "4"}, "unexpected argument 'rows'"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    Fields fields;
    const auto parsed = parse(fields, test.arguments);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), test.message);
    EXPECT_EQ(fields.small, 1);
    EXPECT_EQ(fields.rows, 2);
  }
}

TEST(WantsHelp, OnlyWhereAFlagNameStands) {
  const std::vector<std::string_view> asked = {"--rows", "4", "--help"};
  const std::vector<std::string_view> short_form = {"-h"};
  const std::vector<std::string_view> as_value = {"--path", "--help"};
  EXPECT_TRUE(wants_help(asked));
  EXPECT_TRUE(wants_help(short_form));
  EXPECT_FALSE(wants_help(as_value));
}

TEST(FlagsHelp, ListsEveryFlagWithItsDefault) {
  Fields fields;
  const NumericFlag numbers[] = {{"rows", "rows of the output", &fields.rows},
                                 {"address", "first byte", &fields.address, UINT32_MAX, true}};
  const TextFlag words[] = {{"type", "formats", &fields.type, "TYPE", TYPES}, {"path", "output", &fields.path, "FILE"}};
  const std::string help = flags_help(numbers, words);
  EXPECT_THAT(help, HasSubstr("--rows N"));
  EXPECT_THAT(help, HasSubstr("rows of the output (default 2)"));
  EXPECT_THAT(help, HasSubstr("first byte (default 0x3)"));
  EXPECT_THAT(help, HasSubstr("--type f16|f32"));
  EXPECT_THAT(help, HasSubstr("formats (default f16)"));
  EXPECT_THAT(help, HasSubstr("--path FILE"));
}

}  // namespace
}  // namespace vek::driver
