// Text encodings the report pages and traces share: JSON strings and base64-packed integers.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace vek::report::detail {

// `text` as a JSON string literal, quotes included. Also safe inside an HTML <script> element:
// '<' is escaped, so no "</script>" can close it.
void write_json_string(std::ostream& out, std::string_view text);

// The narrowest of 1, 2 or 4 bytes that holds every value.
[[nodiscard]] unsigned narrowest_width(std::span<const std::uint32_t> values);

// {"width": w, "count": n, "data": "<base64 of the values, little-endian, w bytes each>"}.
void write_packed(std::ostream& out, std::span<const std::uint32_t> values);

// Standard base64 with padding.
[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace vek::report::detail
