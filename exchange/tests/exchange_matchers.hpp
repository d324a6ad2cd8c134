// Test helpers for the exchange library: rows and programs written the way the hardware notes
// list them (upper-case hexadecimal words separated by spaces), and a matcher for the exact error
// value a result fails with.
//
//   EXPECT_EQ(hex_words(plan->sender), "41800003 40A0008B 79E00001 43A00000 0 0 0 0 0");
//   EXPECT_THAT(board.physical(1472), FailsWithError(ExchangeError::Tile{1472}));
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <ios>
#include <span>
#include <sstream>
#include <string>

#include "vek/exchange/error.hpp"

namespace vek::exchange::testing {

[[nodiscard]] inline std::string hex_words(std::span<const std::uint32_t> words) {
  std::ostringstream text;
  text << std::hex << std::uppercase;
  for (std::size_t i = 0; i < words.size(); ++i) text << (i == 0 ? "" : " ") << words[i];
  return text.str();
}

// Matches a std::expected that failed with exactly `expected` (variant and payload).
MATCHER_P(FailsWithError, expected, "fails with " + debug_string(ExchangeError(expected))) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with " << debug_string(arg.error());
  return arg.error() == ExchangeError(expected);
}

}  // namespace vek::exchange::testing
