// Encodings the report pages and traces share: base64-packed integers, and JSON strings into a
// buffer (escaped as vek/report/text_encoding.hpp writes them to a stream).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json_writer.hpp"

namespace vek::report::detail {

// The narrowest of 1, 2, 3 or 4 bytes that holds every value.
[[nodiscard]] unsigned narrowest_width(std::span<const std::uint32_t> values);

// The largest unit every value is a multiple of (1 when all are 0).
[[nodiscard]] std::uint32_t common_unit(std::span<const std::uint32_t> values);

// {"width": w, "unit": u, "count": n, "data": "<base64>"}: each value divided by the common unit u,
// little-endian in the narrowest width w that holds the quotients. Sizes and addresses that are
// all multiples of 4, or byte counts that are all multiples of 64, so take fewer bytes.
void write_packed(JsonWriter& json, std::span<const std::uint32_t> values);

// Appends to `out` the JSON string literal that write_json_string writes for `text`.
void append_json_string(std::string& out, std::string_view text);

// Standard base64 with padding.
[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace vek::report::detail
