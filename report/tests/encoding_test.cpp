#include "encoding.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "page_data.hpp"

namespace vek::report::detail {
namespace {

TEST(PackedIntegers, TakeTheNarrowestWidthAfterTheCommonUnit) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> values;
    unsigned width;
    std::uint32_t unit;
  };
  const Case kTests[] = {
      {"nothing", {}, 1, 1},
      {"all zero", {0, 0, 0}, 1, 1},
      {"bytes", {0, 1, 255}, 1, 1},
      {"two bytes", {256, 65535}, 2, 1},
      {"three bytes", {65536, 0xffffff}, 3, 1},
      {"four bytes", {1, 0xffffffff}, 4, 1},
      {"multiples of 64 fit a byte", {64, 128, 16320}, 1, 64},
      {"addresses in 8-byte units", {0x50000, 0xe8000 - 8}, 3, 8},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    std::ostringstream out;
    write_packed(out, test.values);
    const nlohmann::json field = nlohmann::json::parse(out.str());
    EXPECT_EQ(field.at("width"), test.width);
    EXPECT_EQ(field.at("unit"), test.unit);
    EXPECT_EQ(field.at("count"), test.values.size());
    EXPECT_EQ(report::testing::unpack(field), test.values);
  }
}

TEST(Base64, PadsTheLastGroup) {
  const std::uint8_t bytes[] = {'M', 'a', 'n'};
  EXPECT_EQ(base64(std::span(bytes, 0)), "");
  EXPECT_EQ(base64(std::span(bytes, 1)), "TQ==");
  EXPECT_EQ(base64(std::span(bytes, 2)), "TWE=");
  EXPECT_EQ(base64(std::span(bytes, 3)), "TWFu");
}

TEST(JsonStrings, EscapeQuotesControlsAndMarkup) {
  std::ostringstream out;
  write_json_string(out, "a\"b\\c\n</script>&");
  EXPECT_EQ(out.str(), R"("a\"b\\c\u000a\u003c/script\u003e\u0026")");
  EXPECT_EQ(nlohmann::json::parse(out.str()), "a\"b\\c\n</script>&");
}

}  // namespace
}  // namespace vek::report::detail
