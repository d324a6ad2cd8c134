#include "vek/model/encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include "expected_matchers.hpp"
#include "support/schedule_checks.hpp"

namespace vek::model {
namespace {

using compiler::testing::IsWellFormed;
using compiler::testing::LowersOnK318;

EncoderConfig small(std::uint16_t layers) {
  return EncoderConfig{.layers = layers,
                       .sequence = 48,
                       .hidden = 128,
                       .heads = 2,
                       .feed_forward = 256,
                       .attention_weights = WeightType::F16,
                       .feed_forward_weights = WeightType::F8,
                       .row_block = 12,
                       .tile_count = 64,
                       .check_each_step = true};
}

TEST(Encoder, Probe) {
  auto encoder = assemble_encoder(small(2));
  if (!encoder) std::cerr << to_string(encoder.error()) << '\n';
  ASSERT_TRUE(encoder.has_value());
  for (const EncoderStep& step : encoder->steps) {
    std::cerr << step.layer << ' ' << step_name(step.kind) << ' ' << step.phases << ' ' << step.allocations << '\n';
  }
  EXPECT_TRUE(IsWellFormed(encoder->schedule));
  EXPECT_TRUE(LowersOnK318(encoder->schedule));
}

}  // namespace
}  // namespace vek::model
