// The planners' k318 default configurations: each one plans as it stands, and its schedule is
// well formed and lowers on k318, so a host can start from it and change only what it needs.
#include <gtest/gtest.h>

#include <bit>

#include "schedule_checks.hpp"
#include "vek/compiler.hpp"

namespace vek::compiler {
namespace {

using testing::IsWellFormed;
using testing::LowersOnK318;

TEST(K318Defaults, HoldTheRealisticProblemSizes) {
  const BlockedGemmConfig gemm = BlockedGemmConfig::k318_default();
  EXPECT_EQ(gemm.rows, 1024);
  EXPECT_EQ(gemm.inner_dimension, 1024);
  EXPECT_EQ(gemm.columns, 1024);
  EXPECT_EQ(gemm.row_block_dimension, 13);  // what the row-block tuning recommends for it
  EXPECT_EQ(gemm.tile_count, 1472);
  EXPECT_EQ(gemm.data_base, 0xa0000u);
  EXPECT_EQ(gemm.data_limit, 0xe8000u);
  EXPECT_EQ(gemm.data_type, GemmDataType(GemmDataType::F16{}));
  EXPECT_FALSE(gemm.retain_profile_metadata);

  const AffineLayerNormConfig layer_norm = AffineLayerNormConfig::k318_default();
  EXPECT_EQ(layer_norm.row_block_dimension, 6);  // ⌈8192 / 1472⌉: one shard per tile
  EXPECT_EQ(std::bit_cast<float>(layer_norm.epsilon_bits), 1e-5f);
  EXPECT_EQ(AppendAffineLayerNormConfig::k318_default().epsilon_bits, layer_norm.epsilon_bits);

  const BlockedMlpConfig mlp = BlockedMlpConfig::k318_default();
  EXPECT_EQ(mlp.row_block_dimension,
            choose_gemm_row_block_for(512, 64, 2048, 64, 1472, GemmDataType::F16{}).value_or(0));
  EXPECT_NE(mlp.row_block_dimension, 0);
}

TEST(K318Defaults, PlanWellFormedSchedulesThatLower) {
  const auto gemm = plan_blocked_gemm(BlockedGemmConfig::k318_default());
  ASSERT_TRUE(gemm) << gemm.error();
  EXPECT_TRUE(IsWellFormed(gemm->schedule));
  EXPECT_TRUE(LowersOnK318(gemm->schedule));

  const auto layer_norm = plan_affine_layer_norm_f16(AffineLayerNormConfig::k318_default());
  ASSERT_TRUE(layer_norm) << layer_norm.error();
  EXPECT_EQ(layer_norm->input.size(), 1366u);
  EXPECT_TRUE(IsWellFormed(layer_norm->schedule));
  EXPECT_TRUE(LowersOnK318(layer_norm->schedule));

  const auto attention = plan_flash_attention(FlashAttentionConfig::k318_default());
  ASSERT_TRUE(attention) << attention.error();
  EXPECT_TRUE(IsWellFormed(attention->schedule));
  EXPECT_TRUE(LowersOnK318(attention->schedule));

  const auto mlp = plan_blocked_mlp(BlockedMlpConfig::k318_default());
  ASSERT_TRUE(mlp) << mlp.error();
  EXPECT_TRUE(IsWellFormed(mlp->schedule));
  EXPECT_TRUE(LowersOnK318(mlp->schedule));
}

}  // namespace
}  // namespace vek::compiler
