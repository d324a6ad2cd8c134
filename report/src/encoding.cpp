/*
 * Packs unsigned 32-bit values into the compact field the memory view embeds. Every value is
 * divided by the greatest common divisor of all of them, and each quotient is written
 * little-endian in the fewest bytes that hold the largest one. The bytes are then encoded as
 * standard padded base64 inside a JSON object with the width, the unit and the count.
 */
#include "encoding.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace vek::report::detail {

unsigned narrowest_width(std::span<const std::uint32_t> values) {
  // An empty span has largest 0, so it packs at width 1 with no bytes.
  const std::uint32_t largest = values.empty() ? 0 : *std::ranges::max_element(values);
  if (largest <= 0xff) return 1;
  if (largest <= 0xffff) return 2;
  if (largest <= 0xffffff) return 3;
  return 4;
}

std::uint32_t common_unit(std::span<const std::uint32_t> values) {
  std::uint32_t unit = 0;
  for (const std::uint32_t value : values) {
    // A zero leaves the divisor unchanged: {64, 192, 0} gives unit 64 and quotients {1, 3, 0}.
    unit = std::gcd(unit, value);
    if (unit == 1) break;  // no value can make it smaller
  }
  // When every value is zero, or there are none, the unit is 1, so the division below never
  // divides by zero.
  return unit == 0 ? 1 : unit;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = std::uint32_t{bytes[at]} << 16 | std::uint32_t{bytes[at + 1]} << 8 | bytes[at + 2];
    text.push_back(ALPHABET[group >> 18 & 63]);
    text.push_back(ALPHABET[group >> 12 & 63]);
    text.push_back(ALPHABET[group >> 6 & 63]);
    text.push_back(ALPHABET[group & 63]);
  }
  // One or two trailing bytes become a padded group: four bytes give one full group, then two
  // characters and "==".
  const std::size_t left = bytes.size() - at;
  if (left == 0) return text;
  std::uint32_t group = std::uint32_t{bytes[at]} << 16;
  if (left == 2) group |= std::uint32_t{bytes[at + 1]} << 8;
  text.push_back(ALPHABET[group >> 18 & 63]);
  text.push_back(ALPHABET[group >> 12 & 63]);
  text.push_back(left == 2 ? ALPHABET[group >> 6 & 63] : '=');
  text.push_back('=');
  return text;
}

void write_packed(JsonWriter& json, std::span<const std::uint32_t> values) {
  const std::uint32_t unit = common_unit(values);
  std::vector<std::uint32_t> quotients(values.begin(), values.end());
  for (std::uint32_t& quotient : quotients) quotient /= unit;
  const unsigned width = narrowest_width(quotients);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(values.size() * width);
  for (const std::uint32_t value : quotients) {
    // Low byte first: at width 3, 0x012345 is written as 45 23 01.
    for (unsigned byte = 0; byte < width; ++byte) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
  }
  json.begin_object();
  json.key("width").value(width);
  json.key("unit").value(unit);
  // This is the number of values, not bytes, so a reader decodes count × width bytes.
  json.key("count").value(values.size());
  json.key("data").value(base64(bytes));
  json.end_object();
}

}  // namespace vek::report::detail
