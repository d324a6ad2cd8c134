/*
 * Tests the encoder's host side: the deterministic weights, the reference forward pass (its
 * reproducibility and its input checks), the graph builder's dimension checks, and the arithmetic
 * helpers softmax_rows, layer_norm, matmul and gelu on edge values.
 */
#include "vek/compiler/encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "expected_matchers.hpp"

namespace vek::compiler {
namespace {

using vek::testing::FailsWith;
using vek::testing::Succeeds;

// sequence × hidden = 32 values, which is the size small_input builds.
constexpr EncoderConfig SMALL{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};

std::vector<float> small_input() {
  std::vector<float> input(32);
  // The values run from −0.5625 to 1.375 in steps of 1/16.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
  return input;
}

TEST(EncoderWeights, DeterministicValues) {
  const EncoderWeights weights =
      EncoderWeights::deterministic({.sequence = 1, .hidden = 8, .heads = 1, .feed_forward = 2});
  // wq is hidden × hidden = 64. w1 and w2 are each hidden × feed_forward = 16.
  ASSERT_EQ(weights.wq.size(), 64u);
  ASSERT_EQ(weights.w1.size(), 16u);
  ASSERT_EQ(weights.w2.size(), 16u);
  const float expected[] = {-0.95f, -0.1f, 0.75f, 1.6f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(weights.wq[i], expected[i]) << i;
}

TEST(EncoderReference, SmallConfigurationIsReproducible) {
  const EncoderWeights weights = EncoderWeights::deterministic(SMALL);
  auto first = encoder_reference(SMALL, small_input(), weights);
  auto second = encoder_reference(SMALL, small_input(), weights);
  ASSERT_THAT(first, Succeeds());
  ASSERT_THAT(second, Succeeds());
  ASSERT_EQ(first->size(), 32u);
  float sum = 0.0f;
  for (std::size_t i = 0; i < first->size(); ++i) {
    EXPECT_TRUE(std::isfinite((*first)[i]));
    // Bit patterns are compared, so reruns must match exactly and not merely within a tolerance.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*first)[i]), std::bit_cast<std::uint32_t>((*second)[i]));
    sum += (*first)[i];
  }
  EXPECT_NEAR(sum, 107.46423f, 1e-4f);
}

TEST(EncoderReference, RejectsBadInput) {
  const EncoderWeights weights = EncoderWeights::deterministic(SMALL);
  std::vector<float> short_input = small_input();
  short_input.pop_back();
  EXPECT_THAT(encoder_reference(SMALL, short_input, weights), FailsWith("invalid graph: encoder input size mismatch"));

  EncoderConfig no_heads = SMALL;
  no_heads.heads = 0;
  EXPECT_THAT(encoder_reference(no_heads, small_input(), weights),
              FailsWith("invalid graph: invalid encoder dimensions"));
  EncoderConfig uneven = SMALL;
  // 3 heads do not divide a hidden width of 8.
  uneven.heads = 3;
  EXPECT_THAT(encoder_reference(uneven, small_input(), weights),
              FailsWith("invalid graph: invalid encoder dimensions"));

  EncoderConfig wider = SMALL;
  // The weights were built for a width of 16, so they no longer fit a configuration of 32.
  wider.feed_forward = 32;
  EXPECT_THAT(encoder_reference(wider, small_input(), weights),
              FailsWith("invalid graph: encoder weights do not match the configuration"));
}

TEST(EncoderGraph, RejectsInvalidDimensions) {
  const EncoderConfig bad[] = {
      {.sequence = 32, .hidden = 64, .heads = 3, .feed_forward = 256},
      {.sequence = 32, .hidden = 64, .heads = 0, .feed_forward = 256},
      {.sequence = 0, .hidden = 64, .heads = 4, .feed_forward = 256},
      {.sequence = 32, .hidden = 0, .heads = 4, .feed_forward = 256},
  };
  for (const EncoderConfig& config : bad) {
    EXPECT_THAT(encoder_graph(config), FailsWith("invalid graph: invalid encoder dimensions"));
  }
  // A zero feed-forward width builds, and graph validation rejects it.
  auto no_feed_forward = encoder_graph({.sequence = 32, .hidden = 64, .heads = 4, .feed_forward = 0});
  ASSERT_THAT(no_feed_forward, Succeeds());
  EXPECT_THAT(no_feed_forward->validate(), FailsWith("invalid graph: invalid tensor w1"));
}

TEST(HostArithmetic, EdgeValues) {
  std::vector<float> equal(5, 3.0f);
  softmax_rows(equal, 1, 5);
  // Five equal inputs each get 1/5.
  for (float value : equal) EXPECT_FLOAT_EQ(value, 0.2f);

  const std::vector<float> constant(6, 2.5f);
  // Every value equals its row's mean, so every normalized value is zero.
  for (float value : layer_norm(constant, 2, 3, 1e-5f)) EXPECT_EQ(value, 0.0f);

  const std::vector<float> left = {1, 2, 3, 4, 5, 6};
  const std::vector<float> right = {1, 0, 0, 1, 1, 1};
  // [[1, 2, 3], [4, 5, 6]] × [[1, 0], [0, 1], [1, 1]]: the first row gives 1 + 3 = 4 and 2 + 3 =
  // 5.
  EXPECT_EQ(matmul(left, right, 2, 3, 2), (std::vector<float>{4, 5, 10, 11}));
  EXPECT_TRUE(matmul(left, right, 3, 3, 2).empty());  // slices too short for the dimensions

  EXPECT_EQ(gelu(0.0f), 0.0f);
  // 0.841192 is the tanh-approximation value. The exact erf form gives about 0.841345, which falls
  // outside the 1e-6 tolerance.
  EXPECT_NEAR(gelu(1.0f), 0.841192f, 1e-6f);
}

}  // namespace
}  // namespace vek::compiler
