// `retain_profile_metadata` means the same in every planner and append: off, no command carries
// metadata; on, every command does; either way the schedule is otherwise the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/attention.hpp"
#include "vek/compiler/gelu_transition.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/gemm_bias.hpp"
#include "vek/compiler/gemm_scales.hpp"
#include "vek/compiler/layer_norm.hpp"
#include "vek/compiler/mlp.hpp"
#include "vek/compiler/rowwise.hpp"

namespace vek::compiler {
namespace {

using testing::IsWellFormed;
using testing::LowersOnK318;

// Commands whose metadata holds coordinates only, without a "label".
constexpr std::string_view UNLABELLED[] = {"layer_norm_affine_f16"};

// One 128×128×128 GEMM on 4 tiles with 64-wide blocks. Only the data type and the flag vary, so
// the off and on schedules can be compared directly.
BlockedGemmConfig gemm_config(GemmDataType data_type, bool retain) {
  return BlockedGemmConfig{.rows = 128,
                           .inner_dimension = 128,
                           .columns = 128,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 64,
                           .tile_count = 4,
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = data_type,
                           .retain_profile_metadata = retain};
}

// A `rows` × 64 FP16 block of column block `column`, at 0xa0000 on `tile`.
BlockPlacement c16_block(std::size_t tensor, std::uint16_t tile, std::uint16_t column, std::uint16_t rows) {
  // Fields run tensor, tile, address, block row, block column, row start, rows, column start,
  // columns. Block row and row start are 0 here, and column 1 starts at column 64.
  return BlockPlacement{
      TensorId{tensor}, tile, 0xa0000, 0, column, 0, rows, static_cast<std::uint16_t>(column * 64), 64};
}

RowShardPlacement band(std::uint16_t tile, std::uint16_t row_start, std::size_t tensor, std::uint32_t address) {
  // Fields run tile, row start, rows, columns, tensor, address. Each band is 12 rows × 64 FP16
  // columns, which is 1536 bytes.
  return RowShardPlacement{tile, row_start, 12, 64, TensorId{tensor}, address};
}

// A schedule without phases whose home allocations hold `blocks` (or `bands`) for the whole run.
Schedule holding(std::uint16_t tiles, const std::vector<BlockPlacement>& blocks,
                 const std::vector<RowShardPlacement>& bands = {}) {
  // Each placement becomes a home allocation of rows × columns × 2 bytes, live from phase 0 to
  // LIVE_TO_END. For example, a 13-row block takes 13 × 64 × 2 = 1664 bytes.
  Schedule schedule;
  schedule.tile_count = tiles;
  for (const BlockPlacement& block : blocks) {
    schedule.allocations.push_back(Allocation{block.tensor, block.tile, block.address,
                                              std::uint32_t{block.rows} * block.columns * 2, 0, LIVE_TO_END,
                                              AllocationKind::Home{}});
  }
  for (const RowShardPlacement& placed : bands) {
    schedule.allocations.push_back(Allocation{placed.tensor, placed.tile, placed.address,
                                              std::uint32_t{placed.rows} * placed.columns * 2, 0, LIVE_TO_END,
                                              AllocationKind::Home{}});
  }
  return schedule;
}

// .value() throws if planning fails, which fails the test rather than comparing empty schedules.
Schedule gemm(bool retain) { return plan_blocked_gemm(gemm_config(GemmDataType::F16{}, retain)).value().schedule; }

Schedule scaled_fp8_gemm(bool retain) {
  BlockedGemmPlan plan = plan_blocked_gemm(gemm_config(GemmDataType::F16F8Weights{0}, retain)).value();
  // Gives one scale to each right-hand block, all with the same value. An EXPECT rather than an
  // ASSERT lets the schedule still be returned if setting the scales fails.
  const std::vector<std::int8_t> scales(plan.right.size(), -7);
  EXPECT_THAT(set_f8_weight_block_scales(plan.schedule, plan.right, scales), vek::testing::Succeeds());
  return plan.schedule;
}

Schedule mlp(bool retain) {
  return plan_blocked_mlp(BlockedMlpConfig{.batch = 24,
                                           .width = 128,
                                           .layers = 2,
                                           .block_dimension = 64,
                                           .inner_block_dimension = 64,
                                           .row_block_dimension = 12,
                                           .tile_count = 8,
                                           .data_base = 0xa0000,
                                           .data_limit = 0xe8000,
                                           .data_type = GemmDataType::F16{},
                                           .retain_profile_metadata = retain})
      .value()
      .schedule;
}

Schedule layer_norm(bool retain) {
  return plan_affine_layer_norm_f16(AffineLayerNormConfig{.rows = 40,
                                                          .columns = 128,
                                                          .row_block_dimension = 12,
                                                          .tile_count = 4,
                                                          .data_base = 0xa0000,
                                                          .data_limit = 0xe8000,
                                                          .epsilon_bits = 0x3727c5ac,  // 1e-5
                                                          .retain_profile_metadata = retain})
      .value()
      .schedule;
}

Schedule attention(bool retain) {
  return plan_flash_attention(FlashAttentionConfig{.batch_size = 1,
                                                   .query_sequence_length = 0,
                                                   .sequence_length = 32,
                                                   .hidden_size = 32,
                                                   .attention_heads = 2,
                                                   .query_block_rows = 16,
                                                   .key_block_rows = 16,
                                                   .tile_count = 4,
                                                   .data_base = 0xa0000,
                                                   .data_limit = 0xe8000,
                                                   .retain_profile_metadata = retain})
      .value()
      .schedule;
}

Schedule gelu(bool retain) {
  // Two 13-row C16 blocks, column 0 on tile 0 and column 1 on tile 1, held as home allocations
  // before the GeLU reads them.
  const std::vector<BlockPlacement> source = {c16_block(1, 0, 0, 13), c16_block(2, 1, 1, 13)};
  Schedule schedule = holding(2, source);
  // The flag reaches the append through its options argument, just as it reaches the planners
  // through their configs.
  EXPECT_THAT(append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000, {retain}),
              vek::testing::Succeeds());
  return schedule;
}

Schedule bias(bool retain) {
  // The bias window starts at 0xa4000, above the 1536-byte blocks held at 0xa0000.
  const std::vector<BlockPlacement> output = {c16_block(0, 0, 0, 12), c16_block(1, 1, 1, 12)};
  Schedule schedule = holding(2, output);
  EXPECT_THAT(append_bias_f16_c16(schedule, output, 0xa4000, 0xe8000, {retain}), vek::testing::Succeeds());
  return schedule;
}

Schedule residual_add(bool retain) {
  // The second source band lies on another tile than its destination, so it travels.
  const std::vector<RowShardPlacement> destination = {band(0, 0, 1, 0xa0000), band(1, 12, 2, 0xa0000)};
  // Tile 0's source sits at 0xa1000, clear of its destination band's 1536 bytes at 0xa0000. The
  // other source is on tile 2, while its destination is on tile 1.
  const std::vector<RowShardPlacement> source = {band(0, 0, 3, 0xa1000), band(2, 12, 4, 0xa0000)};
  std::vector<RowShardPlacement> all = destination;
  all.insert(all.end(), source.begin(), source.end());
  // All four bands are registered on four tiles, because the add reads the sources and writes the
  // destinations in place.
  Schedule schedule = holding(4, {}, all);
  EXPECT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source, {retain}), vek::testing::Succeeds());
  return schedule;
}

// The schedule with every command's metadata cleared; with `drop_shapes` also the specialization
// shape and role, which the GEMM planner fills only with the metadata.
Schedule without_profile(Schedule schedule, bool drop_shapes) {
  // Only compute phases carry kernel commands. Other phases are skipped because compute() returns
  // null for them.
  for (Phase& phase : schedule.phases) {
    auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      // Resetting to a default KernelMetadata makes two schedules compare equal whatever metadata
      // they held.
      command.metadata = KernelMetadata{};
      if (!drop_shapes) continue;
      // Shape and role are cleared only when asked. GEMM commands carry them only with the
      // metadata, so leaving them would make the GEMM schedules differ.
      command.specialization.edit([](SpecializationKey& key) {
        key.shape.clear();
        key.role.clear();
      });
    }
  }
  return schedule;
}

// Pointers into `schedule`. They stay valid only while the schedule is neither moved nor resized,
// which holds inside each test loop.
std::vector<const KernelCommand*> commands_of(const Schedule& schedule) {
  std::vector<const KernelCommand*> commands;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const KernelCommand& command : compute->commands) commands.push_back(&command);
    }
  }
  return commands;
}

bool labelled(const KernelCommand& command) {
  // A command must carry a label unless its operation is listed in UNLABELLED.
  return std::ranges::find(UNLABELLED, command.specialization->operation) == std::end(UNLABELLED);
}

struct Case {
  std::string_view name;
  std::function<Schedule(bool)> build;
  bool plans_gemm = false;  // GEMM commands also carry their shapes only with the metadata
};

// clang-format off: one case a line
const Case kTests[] = {
    {"blocked GEMM", gemm, true},   {"FP8 GEMM with block scales", scaled_fp8_gemm, true},
    {"blocked MLP", mlp, true},     {"affine layer norm", layer_norm},
    {"flash attention", attention}, {"C16-to-A16 GeLU", gelu},
    {"C16 bias add", bias},         {"row-sharded residual add", residual_add},
};
// clang-format on

TEST(ProfileMetadata, OffLeavesEveryCommandWithoutMetadata) {
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    const Schedule schedule = test.build(false);
    const auto commands = commands_of(schedule);
    // Guards against a build that adds no commands, which would let the checks below pass
    // vacuously. ASSERT ends the whole test, not just this case.
    ASSERT_FALSE(commands.empty());
    for (const KernelCommand* command : commands) {
      EXPECT_TRUE(command->metadata->empty()) << *command;
    }
    // Turning metadata off must still give a schedule that is well formed and lowers on k318.
    EXPECT_TRUE(IsWellFormed(schedule));
    EXPECT_TRUE(LowersOnK318(schedule));
  }
}

TEST(ProfileMetadata, OnGivesEveryCommandItsLabelAndCoordinates) {
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    const Schedule schedule = test.build(true);
    for (const KernelCommand* command : commands_of(schedule)) {
      // Every command needs some metadata. Unlabelled operations are exempt only from the label.
      EXPECT_FALSE(command->metadata->empty()) << *command;
      if (labelled(*command)) {
        EXPECT_TRUE(command->metadata->contains("label")) << *command;
      }
    }
    EXPECT_TRUE(IsWellFormed(schedule));
    EXPECT_TRUE(LowersOnK318(schedule));
  }
}

TEST(ProfileMetadata, ChangesNothingButTheMetadata) {
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    const Schedule bare = test.build(false);
    const Schedule profiled = test.build(true);
    // Confirms the flag changed something, so the equality below is not trivially true.
    EXPECT_NE(bare, profiled);
    // Phases, allocations and their addresses, transfers, arguments and kernel operations.
    EXPECT_EQ(without_profile(bare, test.plans_gemm), without_profile(profiled, test.plans_gemm));
    // For non-GEMM cases the flag leaves shapes alone. Clearing only the profiled schedule's
    // metadata must therefore reproduce the bare schedule exactly.
    if (!test.plans_gemm) {
      EXPECT_EQ(bare, without_profile(profiled, false));
    }
  }
}

}  // namespace
}  // namespace vek::compiler
