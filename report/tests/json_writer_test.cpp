#include "json_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

namespace vek::report::detail {
namespace {

TEST(JsonWriter, PlacesCommasAtEveryLevel) {
  std::ostringstream out;
  JsonWriter json(out);
  json.begin_object();
  json.key("a").value(std::uint64_t{1});
  json.key("b").begin_array().value(std::uint64_t{2}).begin_object().end_object().begin_array().end_array().null().end_array();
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

}  // namespace
}  // namespace vek::report::detail
