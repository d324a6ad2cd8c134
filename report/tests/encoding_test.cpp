/*
 * Tests the page encodings: packed integer arrays, checked by width, unit, count and a round trip
 * through `unpack`; base64 padding; and text written as JSON strings, as HTML text and through
 * `valid_utf8`. The JSON output is also parsed with nlohmann::json, so each case shows that the
 * literal is valid JSON and decodes to the same text `valid_utf8` gives.
 */
#include "encoding.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "page_data.hpp"
#include "vek/report/text_encoding.hpp"

namespace vek::report::detail {
namespace {

TEST(PackedIntegers, TakeTheNarrowestWidthAfterTheCommonUnit) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> values;
    unsigned width;
    std::uint32_t unit;
  };
  // Worked units: {64, 128, 16320} share the unit 64 and become 1, 2 and 255, which fit a byte.
  // With unit 8, 0x50000 becomes 0xa000 and 0xe8000 - 8 becomes 0x1cfff, which is above 65535 and
  // so needs three bytes.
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
    JsonWriter json(out);
    write_packed(json, test.values);
    const nlohmann::json field = nlohmann::json::parse(out.str());
    EXPECT_EQ(field.at("width"), test.width);
    EXPECT_EQ(field.at("unit"), test.unit);
    EXPECT_EQ(field.at("count"), test.values.size());
    EXPECT_EQ(report::testing::unpack(field), test.values);
  }
}

// Prefixes of one three-byte group: one or two bytes are padded with "==" or "=", and no bytes
// give an empty string.
TEST(Base64, PadsTheLastGroup) {
  const std::uint8_t bytes[] = {'M', 'a', 'n'};
  EXPECT_EQ(base64(std::span(bytes, 0)), "");
  EXPECT_EQ(base64(std::span(bytes, 1)), "TQ==");
  EXPECT_EQ(base64(std::span(bytes, 2)), "TWE=");
  EXPECT_EQ(base64(std::span(bytes, 3)), "TWFu");
}

// Every text comes out as well-formed UTF-8: an ill-formed sequence becomes one U+FFFD per
// maximal ill-formed subpart, as Unicode recommends.
TEST(TextEncoding, ReplacesInvalidUtf8AndEscapesControls) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;   // the literal written, quotes included
    std::string valid;  // what `valid_utf8` returns and the JSON parses to
  };
  const std::string fffd = "\xef\xbf\xbd";
  // JSON escapes markup and line separators, while `valid_utf8` keeps them. Traces of the invalid
  // cases: a surrogate's lead allows only 80..9f next, so it fails at a0, and the lead and the two
  // following continuations give three replacements; after a lead that allows at most 8f, the 90
  // fails and is then one of three lone continuations, giving four; two bytes of a three-byte
  // character reach the end of the text and give one replacement.
  const Case kTests[] = {
      {"markup, quotes and a newline", "a\"b\\c\n</script>&", R"("a\"b\\c\n\u003c/script\u003e\u0026")",
       "a\"b\\c\n</script>&"},
      {"valid text of every width", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"controls, NUL, DEL and C1", std::string("\x01\0\x7f\xc2\x80\t", 6), R"("\u0001\u0000\u007f\u0080\t")",
       std::string("\x01\0\x7f\xc2\x80\t", 6)},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", "\xe2\x80\xa8\xe2\x80\xa9"},
      {"a lone byte", "op\xff", "\"op" + fffd + "\"", "op" + fffd},
      {"a lone continuation", "\x80x", "\"" + fffd + "x\"", fffd + "x"},
      {"a truncated character", "\xe2\x82", "\"" + fffd + "\"", fffd},
      {"a truncated character before ASCII", "\xf0\x9f\x98x", "\"" + fffd + "x\"", fffd + "x"},
      {"an overlong slash", "\xc0\xaf", "\"" + fffd + fffd + "\"", fffd + fffd},
      {"a surrogate", "\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\"", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\"", fffd + fffd + fffd + fffd},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    std::ostringstream out;
    write_json_string(out, test.text);
    EXPECT_EQ(out.str(), test.json);
    EXPECT_EQ(valid_utf8(test.text), test.valid);
    // Parsing without exceptions yields a discarded value for invalid JSON, which the assertion
    // catches before the value is read.
    const auto parsed = nlohmann::json::parse(out.str(), nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed.get<std::string>(), test.valid);
  }
}

TEST(TextEncoding, HtmlTextKeepsNoMarkupNoControlsAndNoInvalidBytes) {
  std::ostringstream out;
  // The explicit length of 15 keeps the embedded NUL in the text.
  write_html_text(out, std::string("<b>&\0\x1b\tline\n\xff\xc3\xa9", 15));
  // NUL and ESC become U+FFFD, while tab and newline are kept; markup becomes entity references.
  EXPECT_EQ(out.str(), "&lt;b&gt;&amp;\xef\xbf\xbd\xef\xbf\xbd\tline\n\xef\xbf\xbd\xc3\xa9");
}

}  // namespace
}  // namespace vek::report::detail
