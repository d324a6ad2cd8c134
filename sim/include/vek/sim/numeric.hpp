// Element formats the kernels store in SRAM, and their conversions to and from host floats.
//
// F16 is IEEE binary16 and F32 IEEE binary32, both little-endian. F8 is the 8-bit float the FP8
// weight blocks hold: 1 sign bit, 4 exponent bits (bias 7) and 3 mantissa bits, with subnormals,
// no infinities, and the all-ones exponent and mantissa (0x7f, 0xff) as NaN. Conversions to a
// narrower format round to nearest, ties to even; F8 saturates at ±448.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek::sim {

enum class ElementFormat { F32, F16, F8 };

// Bytes one element of `format` occupies.
[[nodiscard]] constexpr std::uint32_t element_bytes(ElementFormat format) noexcept {
  return format == ElementFormat::F32 ? 4 : format == ElementFormat::F16 ? 2 : 1;
}

[[nodiscard]] float f16_to_float(std::uint16_t bits) noexcept;
[[nodiscard]] std::uint16_t float_to_f16(float value) noexcept;
[[nodiscard]] float f8_to_float(std::uint8_t bits) noexcept;
[[nodiscard]] std::uint8_t float_to_f8(float value) noexcept;

// The A16 arrangement (A8 for FP32) of a GEMM's left operand and of row shards: the columns cut into
// panels 32 bytes wide (16 FP16 or 8 FP32 columns), panel p holding its columns of every row,
// row-major, at p × rows × 32 bytes; a last partial panel is as wide as its columns. C16 blocks
// (GEMM accumulators and outputs) and weight blocks are plainly row-major.
[[nodiscard]] constexpr std::uint32_t panel_columns(ElementFormat format) noexcept {
  return 32 / element_bytes(format);
}

// Element (row, column) of a rows × columns panel arrangement, counted in elements.
[[nodiscard]] constexpr std::size_t panel_offset(std::size_t rows, std::size_t columns, std::size_t width,
                                                 std::size_t row, std::size_t column) noexcept {
  const std::size_t panel = column / width;
  const std::size_t panel_width = columns - panel * width < width ? columns - panel * width : width;
  return panel * rows * width + row * panel_width + column % width;
}

// `value` rounded to the nearest value `format` holds.
[[nodiscard]] float round_to(ElementFormat format, float value) noexcept;

}  // namespace vek::sim
