// The transformer layer assembled from the planners: every step checked, the whole lowered, and
// the totals pinned so that a planner change that moves them is noticed.
#include "layer_assembly.hpp"
#include "layer_simulation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "expected_matchers.hpp"
#include "support/schedule_checks.hpp"
#include "vek/log/log.hpp"

namespace vek::driver {
namespace {

using compiler::Allocation;
using compiler::BlockPlacement;
using compiler::LIVE_TO_END;
using compiler::Phase;
using compiler::RowShardPlacement;
using compiler::Schedule;
using compiler::TensorId;
using compiler::testing::IsWellFormed;
using compiler::testing::LowersOnK318;
using ::testing::ElementsAreArray;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// A layer small enough for a unit test that still meets every planner's limits: 4 row shards of
// 12 rows, 2 heads of 64 columns, an up GEMM of 16 output blocks computed in 2 waves on 12 tiles.
LayerAssemblyConfig small_config() {
  LayerAssemblyConfig config;
  config.sequence = 48;
  config.hidden = 128;
  config.heads = 2;
  config.feed_forward = 256;
  config.row_block = 12;
  config.tile_count = 12;
  return config;
}

// What the small layer adds up to. These move whenever a planner changes what it emits or where
// it places data; re-measure them here when such a change is intended.
struct Totals {
  std::size_t phases = 0;
  std::size_t compute_phases = 0;
  std::size_t allocations = 0;
  std::size_t epochs = 0;
  std::uint64_t exchange_cycles = 0;  // estimated, summed over the epochs
  std::uint32_t peak_live_bytes = 0;  // the largest home storage live in one phase on one tile
  friend bool operator==(const Totals&, const Totals&) = default;
};

std::ostream& operator<<(std::ostream& out, const Totals& totals) {
  return out << "{phases " << totals.phases << ", compute phases " << totals.compute_phases << ", allocations "
             << totals.allocations << ", epochs " << totals.epochs << ", exchange cycles " << totals.exchange_cycles
             << ", peak live bytes " << totals.peak_live_bytes << "}";
}

constexpr Totals SMALL_LAYER_TOTALS{.phases = 68,
                                    .compute_phases = 43,
                                    .allocations = 515,
                                    .epochs = 24,
                                    .exchange_cycles = 31225,
                                    .peak_live_bytes = 28288};

// Phases and allocations of the schedule after each step, in program order.
const std::vector<LayerStep> SMALL_LAYER_STEPS = {
    {LayerStepKind::Input, 0, 4},       {LayerStepKind::LayerNorm, 2, 16},     {LayerStepKind::Attention, 29, 156},
    {LayerStepKind::Gather, 31, 172},   {LayerStepKind::ResidualAdd, 33, 172}, {LayerStepKind::A16View, 33, 180},
    {LayerStepKind::UpGemm, 47, 333},   {LayerStepKind::UpBias, 49, 345},      {LayerStepKind::Gelu, 50, 361},
    {LayerStepKind::DownGemm, 66, 507}, {LayerStepKind::DownScales, 66, 507},  {LayerStepKind::DownBias, 68, 515},
};

// On each tile, the bytes of home storage live in one phase, bytes shared by views of the same
// storage counted once; the largest over tiles and phases. A peak starts where some allocation
// becomes live, so only those phases are looked at.
std::uint32_t peak_live_bytes(const Schedule& schedule) {
  std::map<std::uint16_t, std::vector<const Allocation*>> homes;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_home() && allocation.live_from < allocation.live_until) {
      homes[allocation.tile].push_back(&allocation);
    }
  }
  std::uint32_t peak = 0;
  for (const auto& [tile, allocations] : homes) {
    std::set<std::size_t> starts;
    for (const Allocation* allocation : allocations) starts.insert(allocation->live_from);
    for (const std::size_t phase : starts) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> live;
      for (const Allocation* allocation : allocations) {
        if (allocation->live_from <= phase && phase < allocation->live_until) {
          live.emplace_back(allocation->address, allocation->address + allocation->size);
        }
      }
      std::sort(live.begin(), live.end());
      std::uint32_t bytes = 0;
      std::uint32_t covered_to = 0;
      for (const auto& [start, end] : live) {
        const std::uint32_t from = std::max(start, covered_to);
        if (end > from) bytes += end - from;
        covered_to = std::max(covered_to, end);
      }
      peak = std::max(peak, bytes);
    }
  }
  return peak;
}

Totals totals_of(const Schedule& schedule) {
  Totals totals;
  totals.phases = schedule.phases.size();
  totals.compute_phases = static_cast<std::size_t>(std::count_if(
      schedule.phases.begin(), schedule.phases.end(), [](const Phase& p) { return p.compute() != nullptr; }));
  totals.allocations = schedule.allocations.size();
  auto lowered = schedule.lower_exchanges(exchange::Topology::k318());
  EXPECT_THAT(lowered, Succeeds());
  if (lowered) {
    for (const compiler::LoweredExchangePhase& phase : *lowered) {
      totals.epochs += phase.epochs.size();
      totals.exchange_cycles += phase.cost.estimated_cycles;
    }
  }
  totals.peak_live_bytes = peak_live_bytes(schedule);
  return totals;
}

TEST(LayerAssembly, AssemblesCheckedStepsThatLowerOnK318) {
  auto layer = assemble_layer(small_config());
  ASSERT_THAT(layer, Succeeds());
  // A step is recorded only once the checker has accepted the schedule it left.
  EXPECT_THAT(layer->steps, ElementsAreArray(SMALL_LAYER_STEPS));
  EXPECT_TRUE(IsWellFormed(layer->schedule));
  EXPECT_TRUE(LowersOnK318(layer->schedule));
  EXPECT_EQ(totals_of(layer->schedule), SMALL_LAYER_TOTALS);

  EXPECT_EQ(layer->input.size(), 4u);
  EXPECT_EQ(layer->attention.tasks.size(), 8u);
  EXPECT_EQ(layer->up.weights.size(), 8u);    // 128 x 256 in 64 x 64 blocks
  EXPECT_EQ(layer->up.bias.size(), 4u);       // one per output column block
  EXPECT_EQ(layer->down.weights.size(), 8u);  // 256 x 128
  EXPECT_EQ(layer->output, layer->down.output);
  ASSERT_EQ(layer->output.size(), 8u);  // 4 row shards x 2 column blocks of the hidden width
  for (const BlockPlacement& block : layer->output) EXPECT_EQ(block.rows, 12);
}

// Every kernel command of the schedule.
std::vector<const compiler::KernelCommand*> commands_of(const Schedule& schedule) {
  std::vector<const compiler::KernelCommand*> commands;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const compiler::KernelCommand& command : compute->commands) commands.push_back(&command);
    }
  }
  return commands;
}

// The schedule without what only profiling asks for: metadata, and the GEMM's shapes and roles.
Schedule without_profile(Schedule schedule) {
  for (Phase& phase : schedule.phases) {
    auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (compiler::KernelCommand& command : compute->commands) {
      command.metadata = compiler::KernelMetadata{};
      command.specialization.edit([](compiler::SpecializationKey& key) {
        key.shape.clear();
        key.role.clear();
      });
    }
  }
  return schedule;
}

// Every step passes the option on: without it no command carries metadata, with it every
// command does (all but the layer norm and the attention packs with a label), and the schedules
// are otherwise the same.
TEST(LayerAssembly, CarriesMetadataOnlyWhenAskedFor) {
  LayerAssemblyConfig config = small_config();
  auto bare = assemble_layer(config);
  config.retain_profile_metadata = true;
  auto profiled = assemble_layer(config);
  ASSERT_THAT(bare, Succeeds());
  ASSERT_THAT(profiled, Succeeds());

  for (const compiler::KernelCommand* command : commands_of(bare->schedule)) {
    EXPECT_TRUE(command->metadata->empty()) << *command;
  }
  for (const compiler::KernelCommand* command : commands_of(profiled->schedule)) {
    const std::string& operation = command->specialization->operation;
    const bool unlabelled = operation == "layer_norm_affine_f16" || operation.starts_with("attention_pack_");
    EXPECT_FALSE(command->metadata->empty()) << *command;
    if (!unlabelled) {
      EXPECT_TRUE(command->metadata->contains("label")) << *command;
    }
  }
  EXPECT_EQ(without_profile(bare->schedule), without_profile(profiled->schedule));
  EXPECT_EQ(profiled->steps, bare->steps);
  EXPECT_TRUE(IsWellFormed(profiled->schedule));
  EXPECT_TRUE(LowersOnK318(profiled->schedule));
  EXPECT_EQ(totals_of(profiled->schedule), SMALL_LAYER_TOTALS);
}

const Allocation& home_of(const Schedule& schedule, TensorId tensor) {
  return *std::find_if(schedule.allocations.begin(), schedule.allocations.end(),
                       [&](const Allocation& a) { return a.tensor == tensor && a.kind.is_home(); });
}

// Only what the host loads or reads stays live to the end: the affine pair, the weights and
// biases, the output blocks, and views inside them. Everything else was ended for later steps.
TEST(LayerAssembly, EndsEverythingNoLaterStepReads) {
  auto layer = assemble_layer(small_config());
  ASSERT_THAT(layer, Succeeds());
  std::set<TensorId> kept;
  const auto keep = [&](const auto& placements) {
    for (const auto& placement : placements) kept.insert(placement.tensor);
  };
  keep(layer->layer_norm_affine);
  keep(layer->up.weights);
  keep(layer->up.bias);
  keep(layer->down.weights);
  keep(layer->down.bias);
  keep(layer->output);
  const Schedule& schedule = layer->schedule;
  const auto inside_kept = [&](const Allocation& view) {
    return std::any_of(kept.begin(), kept.end(), [&](TensorId tensor) {
      return std::any_of(schedule.allocations.begin(), schedule.allocations.end(), [&](const Allocation& a) {
        return a.tensor == tensor && a.kind.is_home() && a.tile == view.tile && a.address <= view.address &&
               view.address + view.size <= a.address + a.size;
      });
    });
  };
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.live_until != LIVE_TO_END || kept.contains(allocation.tensor)) continue;
    EXPECT_TRUE(inside_kept(allocation)) << allocation;
  }
  // The residual stream itself ends with the up GEMM, its last reader.
  EXPECT_EQ(home_of(schedule, layer->input[0].tensor).live_until, SMALL_LAYER_STEPS[6].phases);
}

// The glue: column block c of a band is the `rows` x 128 bytes at address + c x rows x 128, a
// view inside the band that the up GEMM's prelude copies from.
TEST(LayerAssembly, DescribesTheResidualStreamAsA16Blocks) {
  auto layer = assemble_layer(small_config());
  ASSERT_THAT(layer, Succeeds());
  ASSERT_EQ(layer->input_blocks.size(), 8u);  // 4 bands x 2 column blocks
  const std::size_t view_phase = SMALL_LAYER_STEPS[5].phases;
  std::set<TensorId> views;
  for (const BlockPlacement& block : layer->input_blocks) {
    SCOPED_TRACE(::testing::Message() << "block (" << block.block_row << ", " << block.block_column << ")");
    const RowShardPlacement& band = layer->input[block.block_row];
    EXPECT_EQ(block.tile, band.tile);
    EXPECT_EQ(block.row_start, band.row_start);
    EXPECT_EQ(block.rows, band.rows);
    EXPECT_EQ(block.column_start, 64 * block.block_column);
    EXPECT_EQ(block.columns, 64);
    EXPECT_EQ(block.address, band.address + block.block_column * band.rows * 128u);
    const Allocation& view = home_of(layer->schedule, block.tensor);
    EXPECT_EQ(view.size, band.rows * 128u);
    EXPECT_EQ(view.live_from, view_phase);
    EXPECT_EQ(view.live_until, SMALL_LAYER_STEPS[6].phases);  // ended with the band
    views.insert(block.tensor);
  }
  // The prelude's copy phase reads every view, and nothing else.
  const Phase& prelude_copy = layer->schedule.phases[view_phase + 1];
  ASSERT_NE(prelude_copy.compute(), nullptr);
  std::set<TensorId> read;
  for (const compiler::KernelCommand& command : prelude_copy.compute()->commands) read.insert(command.inputs[0]);
  EXPECT_EQ(read, views);
}

TEST(LayerAssembly, GivesEveryFp8WeightBlockItsScale) {
  LayerAssemblyConfig config = small_config();
  for (int block = 0; block < 8; ++block) config.down_weight_scales.push_back(static_cast<std::int8_t>(-block));
  auto layer = assemble_layer(config);
  ASSERT_THAT(layer, Succeeds());
  std::map<TensorId, std::uint32_t> expected;
  for (std::size_t block = 0; block < layer->down.weights.size(); ++block) {
    expected[layer->down.weights[block].tensor] = static_cast<std::uint8_t>(config.down_weight_scales[block]);
  }
  std::size_t widenings = 0;
  for (const Phase& phase : layer->schedule.phases) {
    if (phase.compute() == nullptr) continue;
    for (const compiler::KernelCommand& command : phase.compute()->commands) {
      if (command.specialization->operation != "expand_f8_f143_to_f16") continue;
      ++widenings;
      ASSERT_EQ(command.arguments.size(), 2u);
      EXPECT_EQ(command.arguments[1], expected.at(command.inputs[0])) << command;
    }
  }
  EXPECT_EQ(widenings, 32u);  // 8 output blocks, each widening its 4 inner weight blocks
}

TEST(LayerAssembly, NamesTheStepThatFails) {
  struct Case {
    const char* name;
    void (*change)(LayerAssemblyConfig&);
    std::string message;
  };
  const Case cases[] = {
      {"a width that is not whole A16 blocks", [](LayerAssemblyConfig& c) { c.hidden = 96; },
       "input: invalid graph: layer assembly requires a hidden width that is a non-zero multiple of 64, not 96"},
      {"a feed-forward width that is not whole A16 blocks", [](LayerAssemblyConfig& c) { c.feed_forward = 0; },
       "input: invalid graph: layer assembly requires a feed-forward width that is a non-zero multiple of 64, not 0"},
      {"no tokens", [](LayerAssemblyConfig& c) { c.sequence = 0; },
       "input: invalid graph: layer assembly requires a non-zero sequence"},
      {"no rows per shard", [](LayerAssemblyConfig& c) { c.row_block = 0; },
       "input: invalid graph: layer assembly requires a non-zero row block"},
      {"more shards than tiles", [](LayerAssemblyConfig& c) { c.tile_count = 3; },
       "input: invalid graph: layer assembly needs 4 row shards but only 3 tiles are available"},
      {"a band larger than the window", [](LayerAssemblyConfig& c) { c.data_limit = c.data_base + 3000; },
       "input: SRAM allocation failed: layer input shard 0 of 3072 bytes does not fit 0xa0000..0xa0bb8"},
      {"epsilon 0", [](LayerAssemblyConfig& c) { c.epsilon_bits = 0; },
       "layer norm: invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon"},
      {"heads that do not divide the width", [](LayerAssemblyConfig& c) { c.heads = 3; },
       "attention: invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory"},
      // Shards of 11 and 12 rows suit the attention but not the GEMM.
      {"shards shorter than a GEMM row block", [](LayerAssemblyConfig& c) { c.sequence = 47; },
       "up GEMM: invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"a scale list of the wrong length",
       [](LayerAssemblyConfig& c) {
         c.down_weight_scales = {1, 2, 3};
       },
       "down scales: invalid graph: FP8 weight block and scale counts differ"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LayerAssemblyConfig config = small_config();
    test.change(config);
    EXPECT_THAT(assemble_layer(config), FailsWith(test.message));
  }
}

// Every planner and append the assembly calls reports its step: "step begun", then "step done"
// with the schedule's counts, properly nested (an append may plan a child schedule inside it) and
// in program order. The checker reports its own step after each one.
TEST(LayerAssembly, ReportsEveryStepBegunAndDoneInOrder) {
  LayerAssemblyConfig config = small_config();
  config.check_each_step = true;
  const log::Capture capture(log::Level::Info);
  const auto layer = assemble_layer(config);
  ASSERT_TRUE(layer) << to_string(layer.error());

  std::vector<std::string> open;   // steps begun and not yet done, innermost last
  std::vector<std::string> outer;  // the steps begun with nothing open, in order
  std::uint64_t last_phases = 0;
  for (const log::RecordedEvent& event : capture.events()) {
    if (event.message != log::STEP_BEGUN && event.message != log::STEP_DONE) continue;
    ASSERT_EQ(event.target, log::COMPILER_TARGET);
    ASSERT_EQ(event.level, log::Level::Info);
    const auto& step = std::get<std::string>(*event.field("step"));
    if (event.message == log::STEP_BEGUN) {
      if (open.empty()) outer.push_back(step);
      open.push_back(step);
      continue;
    }
    ASSERT_FALSE(open.empty()) << step << " done before it began";
    EXPECT_EQ(open.back(), step) << "steps must end innermost first";
    open.pop_back();
    // A step done at the outermost level reports the schedule as it stands: phases only grow.
    if (open.empty()) {
      const auto phases = std::get<std::uint64_t>(*event.field("phases"));
      EXPECT_GE(phases, last_phases);
      last_phases = phases;
    }
  }
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(last_phases, layer->schedule.phases.size());
  const std::vector<std::string> expected = {
      "check_schedule",  // input
      "append_affine_layer_norm_f16",
      "check_schedule",  // layer norm
      "append_flash_attention_from_a16_qkv",
      "check_schedule",  // attention
      "append_flash_attention_to_a16_row_shards",
      "check_schedule",  // gather
      "append_add_f16_row_shards_in_place",
      "check_schedule",  // residual add
      "check_schedule",  // A16 view
      "append_blocked_gemm_f16_with_a16_blocks",
      "check_schedule",  // up GEMM
      "append_bias_f16_c16",
      "check_schedule",  // up bias
      "append_c16_to_a16_blocks_gelu_f16",
      "check_schedule",  // GeLU
      "append_blocked_gemm_f16_with_a16_blocks",
      "check_schedule",  // down GEMM
      "check_schedule",  // down scales
      "append_bias_f16_c16",
      "check_schedule",  // down bias
  };
  EXPECT_EQ(outer, expected);
}

// The assembled layer run on the simulator: its output against the layer's mathematics on the
// host, with a scale on every FP8 down weight block, and every read finding live data.
TEST(LayerAssembly, ComputesTheLayerTheHostComputes) {
  LayerAssemblyConfig config = small_config();
  auto plain = assemble_layer(config);
  ASSERT_TRUE(plain.has_value()) << to_string(plain.error());
  for (std::size_t i = 0; i < plain->down.weights.size(); ++i) {
    config.down_weight_scales.push_back(static_cast<std::int8_t>(static_cast<int>(i % 3) - 1));
  }
  auto layer = assemble_layer(config);
  ASSERT_TRUE(layer.has_value()) << to_string(layer.error());
  const SimulationWorkload workload = layer_workload(*layer, config);
  sim::Machine machine(layer->schedule.tile_count);
  ASSERT_TRUE(workload.load(machine).has_value());
  auto report = sim::simulate(machine, layer->schedule, exchange::Topology::k318());
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_TRUE(report->data_flow.empty()) << *report;
  auto comparison = workload.compare(machine);
  ASSERT_TRUE(comparison.has_value()) << comparison.error();
  EXPECT_LE(comparison->max_abs_error, 0.01);
}

}  // namespace
}  // namespace vek::driver
