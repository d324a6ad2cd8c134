/*
 * Tests set_f8_weight_block_scales, which writes one signed byte scale per FP8 weight block into
 * the expand_f8_f143_to_f16 commands of a planned FP8-weight GEMM schedule. fp8_plan builds square
 * plans with 64-wide blocks at scale 0, and widening_commands gathers the expansion commands from
 * every compute phase so tests can inspect them after the rewrite. The tests check the rewritten
 * argument and optional metadata, that every wave's copy of a block gets its scale, and that only
 * phases holding expansion commands stop sharing storage with the source schedule. They also check
 * the error text for mismatched, duplicated, unwidened or argument-less inputs.
 */
#include "vek/compiler/gemm_scales.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using vek::compiler::testing::IsWellFormed;
using vek::compiler::testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// value() requires planning to succeed; retain_metadata decides whether commands keep profile
// metadata such as the recorded scale.
BlockedGemmPlan fp8_plan(std::uint16_t dimension, std::uint16_t tiles, bool retain_metadata) {
  const BlockedGemmConfig config{.rows = dimension,
                                 .inner_dimension = dimension,
                                 .columns = dimension,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 64,
                                 .tile_count = tiles,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::F16F8Weights{0},
                                 .retain_profile_metadata = retain_metadata};
  return plan_blocked_gemm(config).value();
}

// The returned pointers point into the schedule's command lists, so they must not outlive or span
// a change to that schedule.
std::vector<const KernelCommand*> widening_commands(const Schedule& schedule) {
  std::vector<const KernelCommand*> found;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.specialization->operation == "expand_f8_f143_to_f16") found.push_back(&command);
    }
  }
  return found;
}

TEST(SetF8WeightBlockScales, RewritesTheWideningCommand) {
  BlockedGemmPlan plan = fp8_plan(64, 4, true);
  const std::vector<std::int8_t> scales = {-7};
  ASSERT_THAT(set_f8_weight_block_scales(plan.schedule, plan.right, scales), Succeeds());
  const auto widening = widening_commands(plan.schedule);
  ASSERT_EQ(widening.size(), 1u);
  // The arguments are the byte count, 64 × 64 = 4096, and the scale as an unsigned byte, -7 → 249.
  EXPECT_THAT(widening[0]->arguments, ElementsAre(4096, 249));
  EXPECT_EQ(widening[0]->metadata->at("f143_scale"), "-7");
  // The weights stay one byte each; the widened copy lives in the interleaved window.
  EXPECT_EQ(plan.schedule.allocations[1].tensor, plan.right[0].tensor);
  EXPECT_EQ(plan.schedule.allocations[1].size, 4096u);
  const Allocation& widened = plan.schedule.allocations[5];
  EXPECT_EQ(widened.tensor, widening[0]->output);
  // The widened block doubles the 4096 one-byte weights to 8192 two-byte f16 values and must sit
  // wholly inside the 0x80000–0x88000 window.
  EXPECT_EQ(widened.size, 8192u);
  EXPECT_GE(widened.address, 0x80000u);
  EXPECT_LE(widened.address + widened.size, 0x88000u);
  EXPECT_TRUE(IsWellFormed(plan.schedule));
  EXPECT_TRUE(LowersOnK318(plan.schedule));
}

// Four output blocks on two tiles take two waves, and each wave widens all four weight blocks
// again; the second wave alone already widens every block, yet the first must use the scales too.
TEST(SetF8WeightBlockScales, EveryWaveUsesTheBlocksScale) {
  // 128 with 64-wide blocks gives 2 × 2 output blocks; with only two tiles they run in two waves.
  BlockedGemmPlan plan = fp8_plan(128, 2, false);
  std::vector<std::int8_t> scales;
  std::map<TensorId, std::uint32_t> expected;
  for (std::size_t i = 0; i < plan.right.size(); ++i) {
    const auto scale = static_cast<std::int8_t>(-3 - static_cast<int>(i));
    scales.push_back(scale);
    // The expectation stores the scale's unsigned byte, e.g. -3 → 253, matching how the command
    // argument holds it.
    expected[plan.right[i].tensor] = static_cast<std::uint8_t>(scale);
  }
  ASSERT_THAT(set_f8_weight_block_scales(plan.schedule, plan.right, scales), Succeeds());

  const auto widening = widening_commands(plan.schedule);
  ASSERT_EQ(widening.size(), 8u);  // two waves × two inner blocks × two output blocks
  std::map<TensorId, std::size_t> widenings_per_block;
  for (const KernelCommand* command : widening) {
    // inputs[0] is the one-byte weight tensor, so each widening is checked against its own block's
    // scale.
    EXPECT_EQ(command->arguments[1], expected.at(command->inputs[0]));
    // Without retained metadata the scale appears only in the argument, not as f143_scale.
    EXPECT_TRUE(command->metadata->empty());
    ++widenings_per_block[command->inputs[0]];
  }
  EXPECT_EQ(widenings_per_block.size(), 4u);
  for (const auto& [block, count] : widenings_per_block) EXPECT_EQ(count, 2u) << block;
}

// Scales set on a copy of a schedule change the copy alone, and the copy's phases that widen no
// weight block keep sharing their commands with the original.
TEST(SetF8WeightBlockScales, ChangesACopyAloneAndUnsharesOnlyWhatItChanges) {
  const BlockedGemmPlan original = fp8_plan(128, 2, true);
  Schedule copy = original.schedule;
  ASSERT_THAT(set_f8_weight_block_scales(copy, original.right, std::vector<std::int8_t>(original.right.size(), -5)),
              Succeeds());
  // A freshly planned schedule serves as the reference, proving the rewrite of the copy left the
  // original untouched.
  EXPECT_EQ(original.schedule, fp8_plan(128, 2, true).schedule);
  ASSERT_EQ(copy.phases.size(), original.schedule.phases.size());
  std::size_t shared = 0;
  for (std::size_t phase = 0; phase < copy.phases.size(); ++phase) {
    const auto* compute = copy.phases[phase].compute();
    if (compute == nullptr) continue;
    const auto& before = *original.schedule.phases[phase].compute();
    const bool widens = std::ranges::any_of(before.commands, [](const KernelCommand& command) {
      return command.specialization->operation == "expand_f8_f143_to_f16";
    });
    // Phases without widening must still share command storage with the original and compare
    // equal; widening phases must be unshared and differ.
    EXPECT_EQ(compute->commands.shares_with(before.commands), !widens) << "phase " << phase;
    EXPECT_EQ(compute->commands == before.commands, !widens) << "phase " << phase;
    shared += widens ? 0 : 1;
  }
  // At least one shared phase keeps the check above from passing vacuously.
  EXPECT_GT(shared, 0u);
}

TEST(SetF8WeightBlockScales, RejectsInconsistentLists) {
  const BlockedGemmPlan plan = fp8_plan(128, 3, false);
  const std::vector<BlockPlacement> two = {plan.right[0], plan.right[1]};
  const std::vector<BlockPlacement> twice = {plan.right[0], plan.right[0]};
  const std::vector<BlockPlacement> left = {plan.left[0]};
  struct Case {
    const char* name;
    std::vector<BlockPlacement> blocks;
    std::vector<std::int8_t> scales;
    const char* error;
  };
  const Case cases[] = {
      {"counts", two, {1, 2, 3}, "invalid graph: FP8 weight block and scale counts differ"},
      {"duplicate", twice, {1, 2}, "invalid graph: FP8 weight block tensors are not unique"},
      {"not widened", left, {1}, "invalid graph: some FP8 weight blocks have no expansion command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy so one failed call cannot affect the next.
    Schedule schedule = plan.schedule;
    EXPECT_THAT(set_f8_weight_block_scales(schedule, c.blocks, c.scales), FailsWith(c.error));
  }

  Schedule schedule = plan.schedule;
  for (Phase& phase : schedule.phases) {
    auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      // Cutting arguments to one removes the scale slot, which must fail even though the block
      // list and scales are consistent.
      if (command.specialization->operation == "expand_f8_f143_to_f16") command.arguments.resize(1);
    }
  }
  EXPECT_THAT(set_f8_weight_block_scales(schedule, two, std::vector<std::int8_t>{1, 2}),
              FailsWith("invalid graph: FP8 expansion command has no scale argument"));
}

}  // namespace
}  // namespace vek::compiler
