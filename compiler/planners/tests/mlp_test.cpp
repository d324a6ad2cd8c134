/*
 * Tests the blocked MLP planner, which chains one blocked GEMM per layer through GeLU transition
 * phases into a single schedule. Two assertion helpers scan a finished schedule. One checks that
 * every GeLU command's inputs are live, in home storage or staged, in the phase that reads them.
 * The other checks that GEMM accumulators placed at 0x80000 on a tile never have overlapping
 * lifetimes. The tests cover an eight-layer FP32 plan, a one-layer plan compared with a standalone
 * GEMM, three-layer stitching for two data types, and configurations that must be refused with
 * exact messages.
 */
#include "vek/compiler/mlp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/allocation_index.hpp"

namespace vek::compiler {
namespace {

using testing::IsWellFormed;
using testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// Phases holding at least one command of `operation`.
std::size_t phases_running(const Schedule& schedule, std::string_view operation) {
  // Counts phases, not commands, so a phase in which many tiles run the operation counts once.
  return static_cast<std::size_t>(std::ranges::count_if(schedule.phases, [&](const Phase& phase) {
    const auto* compute = phase.compute();
    return compute != nullptr && std::ranges::any_of(compute->commands, [&](const KernelCommand& command) {
             return command.specialization->operation == operation;
           });
  }));
}

bool same_layout(const BlockPlacement& a, const BlockPlacement& b) {
  // Compares only the rows and columns a block covers, not its tile, tensor or address.
  return a.row_start == b.row_start && a.rows == b.rows && a.column_start == b.column_start && a.columns == b.columns;
}

// Every block a GeLU transition reads from home storage is live in the transition's phase: an
// accumulator read where it lies must not have its lifetime over already.
::testing::AssertionResult TransitionInputsAreLiveWhenRead(const Schedule& schedule) {
  // The index gives all allocations of a tensor on a tile, which the loop below searches by kind.
  const AllocationIndex index(schedule.allocations);
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const auto* compute = schedule.phases[phase].compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (!command.specialization->operation.starts_with("gelu")) continue;
      for (TensorId input : command.inputs) {
        bool staged = false;
        const Allocation* home = nullptr;
        for (const Allocation& allocation : index.at(input, command.tile)) {
          // A staging allocation covers a read in phase p when an earlier phase filled it and it
          // lasts through p. For example, a buffer staged over [2, 3) serves a read in phase 3.
          if (allocation.kind.staging() != nullptr && allocation.live_from < phase && phase <= allocation.live_until) {
            staged = true;
          }
          // Only the first home allocation found for the tensor on that tile is checked.
          if (allocation.kind.is_home() && home == nullptr) home = &allocation;
        }
        // An input with no home allocation on the tile is skipped, not treated as a failure.
        if (staged || home == nullptr || (home->live_from <= phase && phase < home->live_until)) continue;
        return ::testing::AssertionFailure() << "phase " << phase << " reads " << *home << " outside its lifetime";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Each computing tile holds one accumulator at a time at the base of the interleaved window, so
// two accumulators of one tile are never live together. Layers stitched without shifting their
// first-wave lifetimes would all claim it from phase 0.
::testing::AssertionResult AccumulatorsTakeTurns(const Schedule& schedule) {
  // Accumulators are what the GEMM commands write; the evacuation views at the same address only
  // name an accumulator's bytes while it is live.
  std::set<TensorId> accumulator_tensors;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.specialization->role == "blocked-gemm") accumulator_tensors.insert(command.output);
    }
  }
  std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
  for (const Allocation& allocation : schedule.allocations) {
    const bool live = allocation.live_from < allocation.live_until;
    // Lifetimes with live_from equal to live_until hold no bytes and are ignored.
    if (!allocation.kind.is_home() || allocation.address != 0x80000 || !live) continue;
    if (!accumulator_tensors.contains(allocation.tensor)) continue;
    by_tile[allocation.tile].push_back(&allocation);
  }
  for (auto& [tile, accumulators] : by_tile) {
    // After sorting by start, checking neighbours is enough. If an interval overlaps any later
    // one, it also overlaps the next in order, because that one starts no later.
    std::ranges::sort(accumulators, {}, &Allocation::live_from);
    for (std::size_t i = 1; i < accumulators.size(); ++i) {
      // Lifetimes are half-open, so one ending in the phase where the next begins does not clash.
      if (accumulators[i - 1]->live_until <= accumulators[i]->live_from) continue;
      return ::testing::AssertionFailure()
             << "tile " << tile << " holds " << *accumulators[i - 1] << " and " << *accumulators[i] << " at once";
    }
  }
  return ::testing::AssertionSuccess();
}

BlockedMlpConfig small_config(std::uint16_t layers, GemmDataType data_type) {
  // Batch 24 in 12-row blocks and width 128 in 64-column blocks, on 8 tiles inside [0xa0000,
  // 0xe8000).
  return BlockedMlpConfig{.batch = 24,
                          .width = 128,
                          .layers = layers,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = 12,
                          .tile_count = 8,
                          .data_base = 0xa0000,
                          .data_limit = 0xe8000,
                          .data_type = data_type};
}

TEST(BlockedMlp, EightLayersChainSingleWaveGemmsThroughFusedGeluTransitions) {
  // The row block comes from the library's own choice for this shape on 1472 tiles rather than a
  // fixed value.
  const auto row_block = choose_gemm_row_block_for(512, 64, 2048, 64, 1472, GemmDataType::F32{});
  ASSERT_TRUE(row_block.has_value());
  const BlockedMlpConfig config{.batch = 512,
                                .width = 2048,
                                .layers = 8,
                                .block_dimension = 64,
                                .inner_block_dimension = 64,
                                .row_block_dimension = *row_block,
                                .tile_count = 1472,
                                .data_base = 0xa0000,
                                .data_limit = 0xe8000,
                                .data_type = GemmDataType::F32{}};

  auto plan = plan_blocked_mlp(config);

  ASSERT_THAT(plan, Succeeds());
  EXPECT_EQ(plan->weights.size(), 8u);
  ASSERT_EQ(plan->input.size(), plan->output.size());
  for (std::size_t i = 0; i < plan->input.size(); ++i) {
    // Each output block covers the same rows and columns as the input block at the same index.
    ASSERT_TRUE(same_layout(plan->input[i], plan->output[i])) << "block " << i;
  }
  const Schedule& schedule = plan->schedule;
  // Expects one GeLU transition phase per layer and exactly one phase running copy_u64.
  EXPECT_EQ(phases_running(schedule, "gelu_c16_to_a8"), 8u);
  EXPECT_EQ(phases_running(schedule, "copy_u64"), 1u);
  for (const Allocation& allocation : schedule.allocations) {
    const bool staged_low = allocation.kind.staging() != nullptr && allocation.address < 0xa0000;
    // Only exchange staging below 0xa0000 is exempt; everything else must end by 0xe8000. The sum
    // is widened to 64 bits so it cannot wrap.
    ASSERT_TRUE(staged_low || std::uint64_t{allocation.address} + allocation.size <= 0xe8000) << allocation;
  }
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(AccumulatorsTakeTurns(schedule));
  EXPECT_TRUE(TransitionInputsAreLiveWhenRead(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

TEST(BlockedMlp, OneLayerKeepsItsWholeGemmAndAddsTheFinalTransition) {
  BlockedMlpConfig config = small_config(1, GemmDataType::F16{});
  config.retain_profile_metadata = true;
  // A standalone GEMM with the same shape and options gives the expected start of the MLP's
  // schedule.
  auto gemm = plan_blocked_gemm(BlockedGemmConfig{.rows = 24,
                                                  .inner_dimension = 128,
                                                  .columns = 128,
                                                  .block_dimension = 64,
                                                  .inner_block_dimension = 64,
                                                  .row_block_dimension = 12,
                                                  .tile_count = 8,
                                                  .data_base = 0xa0000,
                                                  .data_limit = 0xe8000,
                                                  .data_type = GemmDataType::F16{},
                                                  .retain_profile_metadata = true});
  ASSERT_THAT(gemm, Succeeds());

  auto plan = plan_blocked_mlp(config);

  ASSERT_THAT(plan, Succeeds());
  const Schedule& schedule = plan->schedule;
  // The MLP adds exactly two phases to the GEMM's, the last being the GeLU transition.
  ASSERT_EQ(schedule.phases.size(), gemm->schedule.phases.size() + 2);
  EXPECT_TRUE(
      std::equal(gemm->schedule.allocations.begin(), gemm->schedule.allocations.end(), schedule.allocations.begin()));
  const auto* first_gemm_phase = schedule.phases[1].compute();
  ASSERT_NE(first_gemm_phase, nullptr);
  // The first GEMM command is expected in phase 1, labelled with its layer and block indices.
  EXPECT_EQ(first_gemm_phase->commands[0].metadata->at("label"), "MLP layer 0: GEMM block (0, 0) inner block 0");
  EXPECT_EQ(first_gemm_phase->commands[0].metadata->at("layer"), "0");
  EXPECT_EQ(plan->input, gemm->left);
  EXPECT_EQ(plan->weights, std::vector<std::vector<BlockPlacement>>{gemm->right});
  const auto* transition = schedule.phases.back().compute();
  ASSERT_NE(transition, nullptr);
  ASSERT_EQ(transition->commands.size(), plan->output.size());
  EXPECT_EQ(transition->commands[0].specialization->operation, "gelu_f16_c16_to_a16");
  EXPECT_EQ(transition->commands[0].specialization->role, "layer-0");
  EXPECT_EQ(transition->commands[0].metadata->at("label"), "MLP layer 0 GeLU");
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// Later layers' first-wave storage must be shifted past the earlier layers, and each cut layer's
// accumulators must stay live until the transition has read them.
TEST(BlockedMlp, StitchedLayersKeepTheirLifetimesApart) {
  // The same three-layer checks run for an all-FP16 layer and for FP16 with FP8 weights.
  for (const GemmDataType type : {GemmDataType{GemmDataType::F16{}}, GemmDataType{GemmDataType::F16F8Weights{-7}}}) {
    SCOPED_TRACE(::testing::PrintToString(type));
    auto plan = plan_blocked_mlp(small_config(3, type));
    ASSERT_THAT(plan, Succeeds());
    EXPECT_EQ(phases_running(plan->schedule, "gelu_f16_c16_to_a16"), 3u);
    EXPECT_EQ(plan->weights.size(), 3u);
    EXPECT_TRUE(IsWellFormed(plan->schedule));
    EXPECT_TRUE(AccumulatorsTakeTurns(plan->schedule));
    EXPECT_TRUE(TransitionInputsAreLiveWhenRead(plan->schedule));
    EXPECT_TRUE(LowersOnK318(plan->schedule));
  }
}

TEST(BlockedMlp, RejectsConfigurationsItCannotChain) {
  const auto with = [](BlockedMlpConfig config, auto change) {
    change(config);
    return config;
  };
  const BlockedMlpConfig two_layers = small_config(2, GemmDataType::F16{});
  // One layer of 24 × 64 on 4 tiles keeps at most 9728 bytes per tile above its base.
  const BlockedMlpConfig tight{.batch = 24,
                               .width = 64,
                               .layers = 1,
                               .block_dimension = 64,
                               .inner_block_dimension = 64,
                               .row_block_dimension = 12,
                               .tile_count = 4,
                               .data_base = 0xa0000,
                               .data_limit = 0xa2a00,
                               .data_type = GemmDataType::F16{}};
  struct Case {
    const char* name;
    BlockedMlpConfig config;
    const char* error;
  };
  const Case cases[] = {
      {"no layers, before any GEMM is planned",
       with(two_layers,
            [](auto& c) {
              // Block dimension 32 on its own fails GEMM planning (see the last case), so this
              // error shows that the layer count is checked first.
              c.layers = 0;
              c.block_dimension = 32;
            }),
       "invalid graph: blocked MLP requires at least one layer"},
      {"window over the exchange window", with(two_layers, [](auto& c) { c.data_base = 0x48000; }),
       "invalid graph: blocked MLP data window overlaps the exchange window"},
      {"inner blocks narrower than output blocks", with(two_layers, [](auto& c) { c.inner_block_dimension = 32; }),
       "invalid graph: MLP activation block counts differ between layers"},
      {"more output blocks than tiles", with(two_layers, [](auto& c) { c.tile_count = 2; }),
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      // Known as soon as the first layer is planned: the second would be planned in vain.
      {"layers beyond the window", with(tight, [](auto& c) { c.layers = 40; }),
       "SRAM allocation failed: blocked MLP layers take 0x2600 bytes of a tile's data window each: 40 layers need "
       "0x5f000, but [0xa0000, 0xa2a00) holds 0x2a00; at most 1 fit"},
      {"output above the window", tight,
       "SRAM allocation failed: MLP resident data exhausts tile 0: 0xa2c00 exceeds 0xa2a00"},
      {"output in the interleaved window",
       with(tight,
            [](auto& c) {
              // The base sits 0x2600 below 0x80000, where accumulators are placed, so the output
              // area placed from the base runs into that window.
              c.data_base = 0x7da00;
              c.data_limit = 0xe8000;
            }),
       "SRAM allocation failed: MLP output area on tile 0 overlaps the interleaved window"},
      {"an output block larger than one transfer",
       {.batch = 65,
        .width = 64,
        .layers = 1,
        .block_dimension = 64,
        .inner_block_dimension = 8,
        .row_block_dimension = 65,
        .tile_count = 2,
        .data_base = 0xa0000,
        .data_limit = 0xe8000,
        .data_type = GemmDataType::F32{}},
       "invalid graph: MLP transition block of 16640 bytes exceeds one exchange transfer"},
      {"a GEMM it cannot plan", with(two_layers, [](auto& c) { c.block_dimension = 32; }),
       "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each configuration must fail with its exact message; the case name tags any mismatch.
    EXPECT_THAT(plan_blocked_mlp(c.config), FailsWith(c.error));
  }
}

}  // namespace
}  // namespace vek::compiler
