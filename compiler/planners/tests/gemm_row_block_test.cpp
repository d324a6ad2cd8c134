/*
 * Tests GEMM data-type properties and the choice of row-block heights for blocked GEMM planning.
 * The GemmDataType tests check each variant's element sizes, weight widening, scale and kernel
 * operation name across the initialize and small-rows flags. The row-block tests call
 * gemm_row_block_candidates(_for) with rows, inner block, columns, block and tile count. They
 * expect a strictly increasing list holding the smallest height for each distinct shard count, and
 * expect choose_gemm_row_block(_for) to pick one of those heights. The final test feeds every
 * FP8-weight candidate back into plan_blocked_gemm to show each height really plans.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "vek/compiler/gemm.hpp"
#include "vek/compiler/gemm_types.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Only the FP8-weight variant differs from F16: activations stay two bytes while weights are one
// byte, so it alone widens weights and carries a nonzero scale, here -7.
TEST(GemmDataType, DerivedPropertiesPerVariant) {
  const GemmDataType f16 = GemmDataType::F16{};
  const GemmDataType fp8 = GemmDataType::F16F8Weights{-7};
  const GemmDataType f32 = GemmDataType::F32{};
  EXPECT_EQ(f16.element_bytes(), 2u);
  EXPECT_EQ(fp8.element_bytes(), 2u);
  EXPECT_EQ(f32.element_bytes(), 4u);
  EXPECT_EQ(f16.weight_element_bytes(), 2u);
  EXPECT_EQ(fp8.weight_element_bytes(), 1u);
  EXPECT_EQ(f32.weight_element_bytes(), 4u);
  EXPECT_FALSE(f16.expands_weights());
  EXPECT_TRUE(fp8.expands_weights());
  EXPECT_FALSE(f32.expands_weights());
  EXPECT_EQ(f16.weight_scale(), 0);
  EXPECT_EQ(fp8.weight_scale(), -7);
  EXPECT_EQ(f32.weight_scale(), 0);
}

TEST(GemmDataType, KernelOperationNames) {
  struct Case {
    GemmDataType type;
    bool initialize;
    bool small_rows;
    std::string_view operation;
  };
  // The F16F8Weights case maps to the same f16 name as F16, so the operation name depends on
  // activation width and the two flags, not on how weights are stored.
  const Case cases[] = {
      {GemmDataType::F16{}, false, false, "gemm_f16_accumulate_large_rows"},
      {GemmDataType::F16{}, false, true, "gemm_f16_accumulate_small_rows"},
      {GemmDataType::F16{}, true, false, "gemm_f16_init_large_rows"},
      {GemmDataType::F16F8Weights{3}, true, true, "gemm_f16_init_small_rows"},
      {GemmDataType::F32{}, false, false, "gemm_f32_accumulate_large_rows"},
      {GemmDataType::F32{}, false, true, "gemm_f32_accumulate_small_rows"},
      {GemmDataType::F32{}, true, false, "gemm_f32_init_large_rows"},
      {GemmDataType::F32{}, true, true, "gemm_f32_init_small_rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(c.type.kernel_operation(c.initialize, c.small_rows), c.operation);
  }
}

// 65 columns cannot be split into 64-wide blocks, so no height is offered and choosing yields
// nullopt rather than a fallback.
TEST(GemmRowBlock, ColumnsNotAMultipleOfTheBlockHaveNoCandidates) {
  EXPECT_THAT(gemm_row_block_candidates(65, 32, 65, 64, 1472), IsEmpty());
  EXPECT_EQ(choose_gemm_row_block(65, 32, 65, 64, 1472), std::nullopt);
}

TEST(GemmRowBlock, SmallestHeightPerShardCount) {
  // 12 is rejected: six shards of 64 rows would be 10 rows high.
  EXPECT_THAT(gemm_row_block_candidates(64, 32, 64, 64, 1472), ElementsAre(13, 16, 22, 32, 64));
  // For 64 rows the recommendation is 13, the height with the most shards here (⌈64/13⌉ = 5).
  EXPECT_EQ(choose_gemm_row_block(64, 32, 64, 64, 1472), 13);
}

// Each call falls short of twelve rows in a different way: too few rows, an inner block too deep
// to fit, and zero tiles, inner block or block.
TEST(GemmRowBlock, NoCandidatesWithoutRoomForTwelveRows) {
  EXPECT_THAT(gemm_row_block_candidates(11, 32, 64, 64, 1472), IsEmpty());
  EXPECT_THAT(gemm_row_block_candidates(128, 512, 128, 64, 1472), IsEmpty());  // 16592 / 2048 = 8 rows
  EXPECT_THAT(gemm_row_block_candidates(128, 32, 128, 64, 0), IsEmpty());
  EXPECT_EQ(choose_gemm_row_block(128, 32, 128, 64, 0), std::nullopt);
  EXPECT_THAT(gemm_row_block_candidates(128, 0, 128, 64, 1472), IsEmpty());
  EXPECT_THAT(gemm_row_block_candidates(128, 32, 128, 0, 1472), IsEmpty());
}

// One dimension serves as both rows and columns, paired with the height the chooser is expected to
// return.
struct SquareCase {
  std::uint16_t dimension;
  GemmDataType type;
  std::uint16_t recommended;
};

class SquareRowBlock : public ::testing::TestWithParam<SquareCase> {};

TEST_P(SquareRowBlock, RecommendationIsALayoutDistinctCandidate) {
  const auto [d, type, recommended] = GetParam();
  const auto candidates = gemm_row_block_candidates_for(d, 32, d, 64, 1472, type);
  ASSERT_THAT(candidates, Not(IsEmpty()));
  EXPECT_EQ(choose_gemm_row_block_for(d, 32, d, 64, 1472, type), recommended);
  // less_equal sorting plus no adjacent duplicates together mean strictly increasing.
  EXPECT_TRUE(std::ranges::is_sorted(candidates, std::less_equal<>{}) &&
              std::ranges::adjacent_find(candidates) == candidates.end());
  EXPECT_NE(std::ranges::find(candidates, recommended), candidates.end());
  std::set<std::size_t> shard_counts;
  // Shard count is ⌈d/height⌉, e.g. d = 128 and height 13 give (128 + 12) / 13 = 10.
  for (const std::uint16_t height : candidates) shard_counts.insert((d + height - 1) / height);
  // Equal sizes mean no two candidate heights produce the same shard count.
  EXPECT_EQ(shard_counts.size(), candidates.size());
  // The tallest height is capped at 512 bytes' worth of elements: 128 for F32, 256 for F16.
  EXPECT_LE(candidates.back(), 128 * 4 / type.element_bytes());
}

// The recommendation does not grow with size: 2304 gets 19 while 2048 gets 45.
INSTANTIATE_TEST_SUITE_P(
    F32, SquareRowBlock,
    ::testing::Values(SquareCase{128, GemmDataType::F32{}, 13}, SquareCase{256, GemmDataType::F32{}, 13},
                      SquareCase{1024, GemmDataType::F32{}, 13}, SquareCase{1920, GemmDataType::F32{}, 40},
                      SquareCase{2048, GemmDataType::F32{}, 45}, SquareCase{2304, GemmDataType::F32{}, 19},
                      SquareCase{4096, GemmDataType::F32{}, 90}));
INSTANTIATE_TEST_SUITE_P(F16, SquareRowBlock, ::testing::Values(SquareCase{4096, GemmDataType::F16{}, 179}));

TEST(GemmRowBlock, HalfWidthElementsAllowTwiceTheHeight) {
  const auto f32 = gemm_row_block_candidates(256, 32, 256, 64, 1472);
  const auto f16 = gemm_row_block_candidates_for(256, 32, 256, 64, 1472, GemmDataType::F16{});
  EXPECT_EQ(f32.back(), 128);
  ASSERT_GE(f16.size(), 2u);
  EXPECT_THAT(std::vector(f16.end() - 2, f16.end()), ElementsAre(128, 256));
}

// FP8 weights are widened into the interleaved window next to the accumulator, so every FP8
// candidate must leave room for them: each one has to plan.
TEST(GemmRowBlock, EveryWidenedWeightCandidatePlans) {
  // block serves as both the column count and the block dimension.
  struct Case {
    std::uint16_t rows, inner_block, block;
  };
  // 97 × (48-deep, 128-wide) would fit the accumulator alone in one 97-row shard, but not with
  // the 12288-byte widened block beside it.
  for (const Case c : {Case{97, 48, 128}, Case{200, 64, 64}, Case{300, 96, 128}, Case{64, 128, 64}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, inner block " << c.inner_block << ", block " << c.block);
    const GemmDataType fp8 = GemmDataType::F16F8Weights{0};
    const auto candidates = gemm_row_block_candidates_for(c.rows, c.inner_block, c.block, c.block, 4, fp8);
    ASSERT_THAT(candidates, Not(IsEmpty()));
    for (const std::uint16_t height : candidates) {
      // Every listed height must plan, not just the recommended one, since a host may pick any
      // candidate.
      const BlockedGemmConfig config{.rows = c.rows,
                                     .inner_dimension = c.inner_block,
                                     .columns = c.block,
                                     .block_dimension = c.block,
                                     .inner_block_dimension = c.inner_block,
                                     .row_block_dimension = height,
                                     .tile_count = 4,
                                     .data_base = 0xa0000,
                                     .data_limit = 0xe8000,
                                     .data_type = fp8};
      EXPECT_TRUE(plan_blocked_gemm(config).has_value()) << "row block " << height;
    }
  }
  // The largest height, 49, now gives ⌈97/49⌉ = 2 shards.
  EXPECT_THAT(gemm_row_block_candidates_for(97, 48, 128, 128, 4, GemmDataType::F16F8Weights{0}),
              ElementsAre(13, 14, 17, 20, 25, 33, 49));  // one 97-row shard no longer
}

}  // namespace
}  // namespace vek::compiler
