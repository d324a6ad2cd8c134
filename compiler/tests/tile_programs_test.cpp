/*
 * Tests Schedule::lower_tile_programs against the k318 board, mostly on small hand-built
 * schedules, and checks the step list each tile receives. A tile gets one exchange step for each
 * exchange phase that has transfers. For each compute phase it gets one step per command it runs,
 * or a single idle step if it runs none. Command steps carry the addresses their tensors resolve
 * to on that tile, either home storage or exchange staging. The failure cases fix which error is
 * reported first, and the last test lowers a compiled encoder end to end.
 */
#include "vek/compiler/tile_programs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "expected_matchers.hpp"
#include "support/schedule_checks.hpp"
#include "vek/compiler/compile.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

using exchange::Topology;
using vek::testing::FailsWith;
using vek::testing::Succeeds;
using vek::compiler::testing::IsWellFormed;

const Topology& k318() {
  // Built once and shared by every test.
  static const Topology topology = Topology::k318();
  return topology;
}

KernelCommand command(std::uint16_t tile, std::size_t output, std::vector<TensorId> inputs = {}) {
  // Every command gets the same fixed specialization key; the tests vary only the tile, the output
  // and the inputs.
  return KernelCommand{tile, TensorId{output}, std::move(inputs), {}, SpecializationKey{"gelu", {4}, 1, "tail", 16}, {}};
}

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
  // Home storage of 64 bytes, live from phase 0 to the end.
  return Allocation{TensorId{tensor}, tile, address, 64, 0, LIVE_TO_END, AllocationKind::Home{}};
}

TEST(TilePrograms, EveryTileGetsAStepPerComputePhase) {
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.allocations = {home(1, 1, 0x60000), home(2, 1, 0x60100)};
  // Both commands run on tile 1, and the second reads the first's output. So tile 1 gets two steps
  // for phase 0, while tiles 0 and 2 get one idle step each.
  schedule.phases.push_back(Phase::Compute{OpId{7}, {command(1, 1), command(1, 2, {TensorId{1}})}});
  // A compute phase with no commands still gives every tile an idle step for it.
  schedule.phases.push_back(Phase::Compute{OpId{8}, {}});
  log::Capture capture;
  auto programs = schedule.lower_tile_programs(k318());
  ASSERT_THAT(programs, Succeeds());
  ASSERT_EQ(programs->size(), 3u);
  for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{2}}) {
    const auto& steps = (*programs)[tile].steps;
    EXPECT_EQ((*programs)[tile].tile, tile);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0], LoweredTileStep(LoweredTileStep::IdleCompute{OpId{7}, 0}));
    EXPECT_EQ(steps[1], LoweredTileStep(LoweredTileStep::IdleCompute{OpId{8}, 1}));
  }
  const auto& busy = (*programs)[1].steps;
  ASSERT_EQ(busy.size(), 3u);
  ASSERT_NE(busy[0].compute(), nullptr);
  EXPECT_EQ(busy[0].compute()->command->op, OpId{7});
  EXPECT_EQ(busy[0].compute()->command->phase, 0u);
  EXPECT_EQ(busy[1].compute()->command->output_address, 0x60100u);
  // The input, tensor 1, resolves to its home on tile 1 at 0x60000.
  EXPECT_EQ(busy[1].compute()->command->input_addresses, (std::vector<std::uint32_t>{0x60000}));
  EXPECT_NE(busy[2].idle(), nullptr);
  const auto event = capture.with_message("lowered per-tile programs");
  ASSERT_EQ(event.size(), 1u);
  // The whole lowering logs one event, and that event records the tile count 3.
  EXPECT_EQ(*event[0].field("tiles"), log::FieldValue(std::uint64_t{3}));
}

TEST(TilePrograms, ExchangeStepsShareTheInactiveRow) {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.allocations = {home(0, 0, 0x62000), home(1, 1, 0x60000),
                          Allocation{TensorId{0}, 1, 0x52000, 64, 0, 2, AllocationKind::ExchangeStaging{0}}};
  schedule.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}});
  schedule.phases.push_back(Phase::Compute{OpId{1}, {command(1, 1, {TensorId{0}})}});
  schedule.phases.push_back(Phase::Exchange{{}});
  ASSERT_TRUE(IsWellFormed(schedule));
  auto programs = schedule.lower_tile_programs(k318());
  ASSERT_THAT(programs, Succeeds());
  auto lowered = schedule.lower_exchanges(k318());
  ASSERT_THAT(lowered, Succeeds());
  // The exchange lowering supplies the row each tile program's exchange step is expected to carry.
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];

  for (const LoweredTileProgram& program : *programs) {
    SCOPED_TRACE(program.tile);
    ASSERT_EQ(program.steps.size(), 2u);  // the empty exchange phase adds no step
    const auto* exchange = program.steps[0].exchange();
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->phase, 0u);
    EXPECT_EQ(exchange->epoch, 0u);
    EXPECT_EQ(*exchange->row, epoch.row_for(program.tile));
    EXPECT_EQ(program.steps[1].idle() != nullptr, program.tile != 1);
  }
  // Tiles 2 and 3 take no part in the transfer, and their row pointers compare equal, so they
  // share one row object.
  EXPECT_EQ((*programs)[2].steps[0].exchange()->row, (*programs)[3].steps[0].exchange()->row);  // one instance
  const auto& compute = *(*programs)[1].steps[1].compute()->command;
  // Tile 1 has no home for tensor 0, so the input resolves to the staging address rather than to
  // tile 0's home at 0x62000.
  EXPECT_EQ(compute.input_addresses, (std::vector<std::uint32_t>{0x52000}));
  EXPECT_EQ(compute.output_address, 0x60000u);
}

TEST(TilePrograms, ErrorsInTheirOrder) {
  Schedule base;
  base.tile_count = 4;
  base.allocations = {home(1, 1, 0x60000),
                      Allocation{TensorId{2}, 2, 0x52000, 64, 0, 1, AllocationKind::ExchangeStaging{0}}};

  Schedule out_of_range = base;
  // A command on tile 4 with tile_count 4, where valid tiles run from 0 to 3.
  out_of_range.phases.push_back(Phase::Compute{OpId{0}, {command(4, 1)}});
  Schedule staging_only_output = base;
  // Tensor 2 has only staging on tile 2, and staging does not count as a home for an output.
  staging_only_output.phases.push_back(Phase::Compute{OpId{0}, {command(2, 2)}});
  Schedule missing_input = base;
  missing_input.phases.push_back(Phase::Compute{OpId{0}, {command(1, 1, {TensorId{3}})}});
  Schedule too_wide = base;
  // More tiles than the k318 topology offers, according to the expected message.
  too_wide.tile_count = 1473;
  // This copies out_of_range, so it still holds the bad compute command. The expected message
  // shows that the transfer size 6, which the error calls not whole words, is reported first.
  Schedule exchange_first = out_of_range;
  exchange_first.allocations.push_back(home(9, 0, 0x61000));
  exchange_first.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{9}, 6}}});

  struct Case {
    const char* name;
    // These are references to the schedules declared above, which outlive the loop.
    const Schedule& schedule;
    std::string error;
  };
  const Case cases[] = {
      {"tile out of range", out_of_range, "invalid graph: compute command tile 4 exceeds tile count 4"},
      {"output only staged", staging_only_output,
       "SRAM allocation failed: missing home allocation for tensor 2 on tile 2"},
      {"input missing", missing_input, "SRAM allocation failed: missing home allocation for tensor 3 on tile 1"},
      {"too few tiles", too_wide, "invalid graph: exchange topology has too few tiles"},
      {"exchange errors first", exchange_first, "invalid graph: tensor 9 exchange size is not whole words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.schedule.lower_tile_programs(k318()), FailsWith(c.error));
  }
}

TEST(TilePrograms, CompiledEncoderRunsEndToEnd) {
  auto schedule = compile(encoder_graph({}).value(), CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  auto programs = schedule->lower_tile_programs(k318());
  ASSERT_THAT(programs, Succeeds());
  ASSERT_EQ(programs->size(), 64u);
  for (const LoweredTileProgram& program : *programs) {
    std::size_t exchange_steps = 0;
    std::size_t compute_phases_seen = 0;
    // SIZE_MAX matches no phase index, so the first step always counts as a new phase.
    std::size_t last_phase = SIZE_MAX;
    for (const LoweredTileStep& step : program.steps) {
      if (step.exchange() != nullptr) ++exchange_steps;
      const std::size_t phase = step.exchange()  ? step.exchange()->phase
                                : step.idle()    ? step.idle()->phase
                                                 : step.compute()->command->phase;
      // A tile running several commands in one phase gets consecutive steps with the same phase
      // index, and these are counted once. Exchange steps also update last_phase, so a compute
      // phase that follows an exchange is counted as new.
      if (step.exchange() == nullptr && phase != last_phase) ++compute_phases_seen;
      last_phase = phase;
    }
    EXPECT_EQ(exchange_steps, 2u) << "tile " << program.tile;
    // Each of the 64 tiles sees the same two exchanges and fifteen compute phases.
    EXPECT_EQ(compute_phases_seen, 15u) << "tile " << program.tile;
  }
}

}  // namespace
}  // namespace vek::compiler
