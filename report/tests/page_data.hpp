// Reads the data a memory view page embeds, as a tool would: the JSON of its "vek-data" element
// and the base64 packed integer fields in it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vek::report::testing {

// The parsed "vek-data" element of `page`, or a discarded value when there is none.
inline nlohmann::json page_data(const std::string& page) {
  const std::string open = R"(<script type="application/json" id="vek-data">)";
  const std::size_t begin = page.find(open);
  if (begin == std::string::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
  const std::size_t end = page.find("</script>", begin);
  return nlohmann::json::parse(page.substr(begin + open.size(), end - begin - open.size()), nullptr, false);
}

// The integers of a packed field {"width", "unit", "count", "data"}.
inline std::vector<std::uint32_t> unpack(const nlohmann::json& field) {
  const std::string text = field.at("data").get<std::string>();
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (value < 0) continue;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  const auto width = field.at("width").get<std::size_t>();
  std::vector<std::uint32_t> values(field.at("count").get<std::size_t>(), 0);
  for (std::size_t at = 0; at < values.size() && (at + 1) * width <= bytes.size(); ++at) {
    for (std::size_t byte = 0; byte < width; ++byte) {
      values[at] |= std::uint32_t{bytes[at * width + byte]} << (8 * byte);
    }
  }
  const auto unit = field.at("unit").get<std::uint32_t>();
  for (std::uint32_t& value : values) value *= unit;
  return values;
}

}  // namespace vek::report::testing
