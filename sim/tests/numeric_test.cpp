// The element formats' conversions, on values whose encodings are known.
#include <gtest/gtest.h>

#include <cmath>

#include "vek/sim/numeric.hpp"

namespace vek::sim {
namespace {

// The table pairs each value with its known half-precision code; the even-rounding cases are the
// values that fall exactly halfway between two codes.
TEST(ElementFormats, F16RoundsToNearestEven) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  // Near 2048 the F16 step is 2, so 2049 sits halfway between 2048 and 2050 and goes to the even
  // code 0x6800, while 2051 goes up to 2052. 2.98e-8 is half the smallest subnormal and rounds
  // down to zero. 65520 lies halfway past 65504 and overflows to 0x7c00.
  const Case kTests[] = {
      {1.0f, 0x3c00},          {-2.0f, 0xc000},        {65504.0f, 0x7bff},      {65520.0f, 0x7c00},
      {2049.0f, 0x6800},       {2051.0f, 0x6802},      {5.9604645e-8f, 0x0001}, {2.9802322e-8f, 0x0000},
      {6.1035156e-5f, 0x0400}, {0.333333343f, 0x3555},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.value);
    EXPECT_EQ(float_to_f16(test.value), test.bits);
  }
  // Every non-negative code below 0x7c00, the code just past the largest finite value, must come
  // back unchanged through float and back.
  for (std::uint32_t bits = 0; bits < 0x7c00; ++bits) {
    ASSERT_EQ(float_to_f16(f16_to_float(static_cast<std::uint16_t>(bits))), bits);
  }
}

TEST(ElementFormats, F8HasFourExponentAndThreeMantissaBits) {
  struct Case {
    std::uint8_t bits;
    float value;
  };
  const Case kTests[] = {
      {0x38, 1.0f}, {0xc0, -2.0f}, {0x01, 0.001953125f}, {0x08, 0.015625f}, {0x7e, 448.0f}, {0x3c, 1.5f},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(static_cast<int>(test.bits));
    EXPECT_EQ(f8_to_float(test.bits), test.value);
    EXPECT_EQ(float_to_f8(test.value), test.bits);
  }
  EXPECT_TRUE(std::isnan(f8_to_float(0x7f)));
  EXPECT_EQ(float_to_f8(1000.0f), 0x7e);  // saturates
  EXPECT_EQ(float_to_f8(1.0625f), 0x38);  // halfway between 1 and 1.125: to the even code
  EXPECT_EQ(float_to_f8(1.1875f), 0x3a);  // halfway between 1.125 and 1.25: to the even code
  // The loop stops just before 0x7f, the NaN code checked above.
  for (std::uint32_t bits = 0; bits < 0x7f; ++bits) {
    ASSERT_EQ(float_to_f8(f8_to_float(static_cast<std::uint8_t>(bits))), bits);
  }
}

}  // namespace
}  // namespace vek::sim
