#include "json_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

namespace vek::report::detail {
namespace {

TEST(JsonWriter, PlacesCommasAtEveryLevel) {
  std::ostringstream out;
  JsonWriter json(out);
  json.begin_object();
  json.key("a").value(std::uint64_t{1});
  json.key("b")
      .begin_array()
      .value(std::uint64_t{2})
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .null()
      .end_array();
  json.key("c").value(true);
  json.end_object();
  EXPECT_EQ(out.str(), R"({"a":1,"b":[2,{},[],null],"c":true})");
}

TEST(JsonWriter, EscapesWhatJsonRequires) {
  std::ostringstream out;
  JsonWriter json(out);
  const std::string text = std::string("quote\" backslash\\ newline\n tab\t nul") + '\0' + " bell\x07 delete\x7f é";
  json.begin_object().key(text).value(text).end_object();
  EXPECT_EQ(out.str().substr(0, 49), R"({"quote\" backslash\\ newline\n tab\t nul\u0000 b)");

  const auto parsed = nlohmann::ordered_json::parse(out.str(), nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(parsed.is_discarded());
  ASSERT_TRUE(parsed.contains(text));
  EXPECT_EQ(parsed[text].get<std::string>(), text);
}

// Every integer type is a number, the 8-bit ones too (a stream would print them as characters).
TEST(JsonWriter, WritesEveryIntegerTypeAsANumber) {
  std::ostringstream out;
  JsonWriter json(out);
  json.begin_array()
      .value(std::uint8_t{65})
      .value(std::int8_t{-66})
      .value(std::uint16_t{65535})
      .value(-7)
      .value(std::uint32_t{4000000000})
      .value(std::size_t{12})
      .value(UINT64_MAX)
      .end_array();
  EXPECT_EQ(out.str(), "[65,-66,65535,-7,4000000000,12,18446744073709551615]");
}

TEST(JsonWriter, WritesFixedPointAndFloatingPointNumbers) {
  std::ostringstream out;
  JsonWriter json(out);
  json.begin_array()
      .fixed_point(1234, 3)
      .fixed_point(5, 3)
      .fixed_point(0, 3)
      .fixed_point(42, 0)
      .fixed_point(UINT64_MAX, 19)
      .value(1000.0)
      .value(0.5)
      .value(1e-9)
      .end_array();
  EXPECT_EQ(out.str(), "[1.234,0.005,0.000,42,1.8446744073709551615,1000,0.5,1e-09]");
  EXPECT_FALSE(nlohmann::json::parse(out.str(), nullptr, /*allow_exceptions=*/false).is_discarded());
}

// An array of items one per line starts each item on a line of its own, its empty form stays [].
TEST(JsonWriter, SetsOutItemsOnePerLine) {
  std::ostringstream out;
  JsonWriter json(out);
  json.begin_object();
  json.key("events").begin_array(JsonWriter::Items::OnePerLine);
  json.begin_object().key("a").begin_array().value(1).value(2).end_array().end_object();
  json.begin_object().key("b").value("x").end_object();
  json.end_array();
  json.key("none").begin_array(JsonWriter::Items::OnePerLine).end_array();
  json.end_object();
  EXPECT_EQ(out.str(), "{\"events\":[\n{\"a\":[1,2]},\n{\"b\":\"x\"}],\"none\":[]}");
}

// The text reaches the stream when the document is complete (or on `flush`), in decimal and with
// six significant digits whatever the stream's flags say.
TEST(JsonWriter, HandsCompleteDocumentsToTheStream) {
  std::ostringstream out;
  out << std::hex << std::setprecision(2) << std::showpos;
  JsonWriter json(out);
  json.begin_array().value(255).value(1234.5678);
  EXPECT_EQ(out.str(), "");
  json.flush();
  EXPECT_EQ(out.str(), "[255,1234.57");
  json.value(std::uint64_t{16}).end_array();
  EXPECT_EQ(out.str(), "[255,1234.57,16]");
  json.value("next");
  EXPECT_EQ(out.str(), "[255,1234.57,16]\"next\"");
}

// A long document reaches the stream in pieces, complete and in order.
TEST(JsonWriter, WritesLongDocumentsWhole) {
  std::ostringstream out;
  JsonWriter json(out);
  std::string expected = "[";
  json.begin_array();
  for (std::uint32_t number = 0; number < 100000; ++number) {
    json.value(number);
    expected += (number == 0 ? "" : ",") + std::to_string(number);
  }
  EXPECT_GT(out.str().size(), 0u);
  json.end_array();
  EXPECT_EQ(out.str(), expected + "]");
}

}  // namespace
}  // namespace vek::report::detail
