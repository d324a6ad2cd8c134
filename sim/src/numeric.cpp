/*
 * Converts floats to and from two narrow formats, IEEE binary16 and an 8-bit format with a sign
 * bit, four exponent bits and three mantissa bits, and rounds a float to an ElementFormat's
 * precision. Both encoders round to nearest with ties to even. round_to encodes and then decodes,
 * so what it returns is a float the narrow format holds exactly. float_to_f8 has no table of its
 * own: it finds its result by decoding candidate codes with f8_to_float.
 */
#include "vek/sim/numeric.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace vek::sim {

float f16_to_float(std::uint16_t bits) noexcept {
  const std::uint32_t sign = std::uint32_t{bits & 0x8000u} << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1f;
  const std::uint32_t mantissa = bits & 0x3ff;
  // A zero exponent means zero or a subnormal, whose mantissa counts units of 2^-24: 0x0001
  // decodes to 2^-24.
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  // Exponent 31 is infinity or NaN; the mantissa moves to the top of the float's mantissa, so a
  // NaN keeps its payload.
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  // This rebiases the exponent from 15 to 127 and widens the mantissa by 13 bits: 0x3c00 has
  // exponent 15, which becomes 127 << 23, that is 1.0f.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

std::uint16_t float_to_f16(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7e00u);   // NaN
  // Infinity is not above 0x7f800000, so it gets past the NaN test and lands here.
  if (magnitude >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past 65504
  if (magnitude < 0x38800000u) {
    // Subnormal or zero in binary16: scale to units of 2^-24 and round to nearest even.
    const float units = std::ldexp(std::bit_cast<float>(magnitude), 24);
    // nearbyint ties to even under the default rounding mode. A result of 1024 gives 0x0400, the
    // smallest normal, so a value just under 2^-14 can round up into the normal range.
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(std::nearbyint(units)));
  }
  // Normal: drop 13 mantissa bits with round to nearest, ties to even.
  const std::uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
  // Adding 0xfff plus the kept low bit carries into bit 13 only when the dropped bits are past
  // half, or exactly half with an odd kept bit. Subtracting 0x38000000 rebiases 127 to 15: 1.0f
  // (0x3f800000) gives 0x3c00. A carry out of the mantissa raises the exponent, as it should.
  return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

float f8_to_float(std::uint8_t bits) noexcept {
  const bool negative = (bits & 0x80) != 0;
  const int exponent = (bits >> 3) & 0xf;
  const int mantissa = bits & 0x7;
  // Only exponent 15 with mantissa 7 is NaN, and there is no infinity. So 0x7e, which is (8 + 6) ·
  // 2^5 = 448, is the largest finite value.
  if (exponent == 15 && mantissa == 7) return std::numeric_limits<float>::quiet_NaN();
  // A normal code is (8 + m) · 2^(e − 10): 0x38 is 8 · 2^-3 = 1.0. A subnormal code is m · 2^-9.
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -9)
                                        : std::ldexp(static_cast<float>(8 + mantissa), exponent - 10);
  return negative ? -magnitude : magnitude;
}

std::uint8_t float_to_f8(float value) noexcept {
  // Every NaN becomes the positive NaN code, whatever its sign.
  if (std::isnan(value)) return 0x7f;
  const std::uint8_t sign = std::signbit(value) ? 0x80 : 0;
  const float magnitude = std::fabs(value);
  // Magnitudes from 448 up, infinity included, saturate to the largest finite code and keep their
  // sign.
  if (magnitude >= 448.0f) return sign | 0x7e;
  // Nearest of the 127 non-negative finite codes, ties to the even code: the codes are ordered
  // like their values, so a binary search finds the neighbours.
  std::uint8_t low = 0;
  std::uint8_t high = 0x7e;
  // The loop keeps f8(low) <= magnitude < f8(high) and stops when the two codes are adjacent.
  while (high - low > 1) {
    const auto middle = static_cast<std::uint8_t>((low + high) / 2);
    if (f8_to_float(middle) <= magnitude) {
      low = middle;
    } else {
      high = middle;
    }
  }
  const float below = magnitude - f8_to_float(low);
  const float above = f8_to_float(high) - magnitude;
  // For example, 1.0625 lies midway between 0x38 (1.0) and 0x39 (1.125), so the even code 0x38
  // wins.
  std::uint8_t code = below < above ? low : above < below ? high : ((low & 1) == 0 ? low : high);
  if (f8_to_float(high) <= magnitude) code = high;
  return sign | code;
}

float round_to(ElementFormat format, float value) noexcept {
  switch (format) {
    case ElementFormat::F32:
      return value;
    case ElementFormat::F16:
      return f16_to_float(float_to_f16(value));
    case ElementFormat::F8:
      return f8_to_float(float_to_f8(value));
  }
  // Reached only for a value outside the enumerators, which is returned unrounded.
  return value;
}

}  // namespace vek::sim
