/*
 * Tests that a Schedule lowers into one step program per tile. Small schedules are built by hand
 * from the `home` and `command` helpers, and larger ones come from the planners and the compiled
 * encoder in `planned_schedules`. Each is lowered through `lower_tile_programs`, `lower_exchanges`
 * and `lower`. The checks cover the order and kind of each tile's steps, idle steps for tiles
 * without commands, and exchange rows matched to the lowered epochs. They also cover addresses
 * resolved from home or staging allocations, value semantics of step sequences, error text and
 * which error wins, and agreement between the entry points.
 */
#include "vek/compiler/tile_programs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/attention.hpp"
#include "vek/compiler/compile.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/layer_norm.hpp"
#include "vek/compiler/mlp.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

using exchange::Topology;
using vek::compiler::testing::IsWellFormed;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// The function-local static builds the topology once, so every lowering in these tests receives a
// reference to the same object.
const Topology& k318() {
  static const Topology topology = Topology::k318();
  return topology;
}

// Every command built here carries an identical specialization key, so the tests vary only the
// tile, the output tensor and the inputs.
KernelCommand command(std::uint16_t tile, std::size_t output, std::vector<TensorId> inputs = {}) {
  return KernelCommand{tile, TensorId{output}, std::move(inputs), {}, SpecializationKey{"gelu", {4}, 1, "tail", 16},
                       {}};
}

// Home allocation of one tensor on one tile, with LIVE_TO_END as its end. Tests find a command's
// output and input addresses through these.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
  return Allocation{TensorId{tensor}, tile, address, 64, 0, LIVE_TO_END, AllocationKind::Home{}};
}

TEST(TilePrograms, EveryTileGetsAStepPerComputePhase) {
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.allocations = {home(1, 1, 0x60000), home(2, 1, 0x60100)};
  schedule.phases.push_back(Phase::Compute{OpId{7}, {command(1, 1), command(1, 2, {TensorId{1}})}});
  schedule.phases.push_back(Phase::Compute{OpId{8}, {}});
  // The capture must exist before lowering runs, or the summary event below would not be recorded.
  log::Capture capture;
  auto programs = lower_tile_programs(schedule, k318());
  ASSERT_THAT(programs, Succeeds());
  ASSERT_EQ(programs->size(), 3u);
  // Tiles 0 and 2 have no commands, so each compute phase gives them one idle step. That step
  // carries the phase's op and index, even when the phase has no commands at all, like op 8.
  for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{2}}) {
    const auto& steps = (*programs)[tile].steps;
    EXPECT_EQ((*programs)[tile].tile, tile);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0], LoweredTileStep(LoweredTileStep::IdleCompute{OpId{7}, 0}));
    EXPECT_EQ(steps[1], LoweredTileStep(LoweredTileStep::IdleCompute{OpId{8}, 1}));
  }
  // Tile 1 gets two command steps in phase 0 and an idle step for the empty phase 1, which makes
  // three steps.
  const auto& busy = (*programs)[1].steps;
  ASSERT_EQ(busy.size(), 3u);
  ASSERT_NE(busy[0].compute(), nullptr);
  EXPECT_EQ(busy[0].compute()->command->op, OpId{7});
  EXPECT_EQ(busy[0].compute()->command->phase, 0u);
  // The second command writes tensor 2, whose home is at 0x60100, and reads tensor 1 from its home
  // at 0x60000.
  EXPECT_EQ(busy[1].compute()->command->output_address, 0x60100u);
  EXPECT_EQ(busy[1].compute()->command->input_addresses, (std::vector<std::uint32_t>{0x60000}));
  EXPECT_NE(busy[2].idle(), nullptr);
  // Exactly one summary event is expected per lowering, with the tile count as a field.
  const auto event = capture.with_message("lowered per-tile programs");
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(*event[0].field("tiles"), log::FieldValue(std::uint64_t{3}));
}

TEST(TilePrograms, ExchangeStepsShareTheInactiveRow) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Tensor 0 has its home on tile 0. It also has a staging copy on tile 1 at 0x52000, tied to
  // exchange phase 0, which is where tile 1's command must read it.
  schedule.allocations = {home(0, 0, 0x62000), home(1, 1, 0x60000),
                          Allocation{TensorId{0}, 1, 0x52000, 64, 0, 2, AllocationKind::ExchangeStaging{0}}};
  schedule.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}});
  schedule.phases.push_back(Phase::Compute{OpId{1}, {command(1, 1, {TensorId{0}})}});
  schedule.phases.push_back(Phase::Exchange{{}});
  ASSERT_TRUE(IsWellFormed(schedule));
  auto programs = lower_tile_programs(schedule, k318());
  ASSERT_THAT(programs, Succeeds());
  auto lowered = lower_exchanges(schedule, k318());
  ASSERT_THAT(lowered, Succeeds());
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];

  for (const LoweredTileProgram& program : *programs) {
    SCOPED_TRACE(program.tile);
    // With three phases and the last exchange empty, every tile ends with an exchange step and one
    // compute-phase step.
    ASSERT_EQ(program.steps.size(), 2u);  // the empty exchange phase adds no step
    const LoweredTileStep first = program.steps[0];
    const auto* exchange = first.exchange();
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->phase, 0u);
    EXPECT_EQ(exchange->epoch, 0u);
    // Each tile's step holds the same row that the lowered epoch gives for that tile, including
    // tiles 2 and 3, which take no part in the transfer.
    EXPECT_EQ(*exchange->row, epoch.row_for(program.tile));
    // Only tile 1 has a command in phase 1, so every other tile idles there.
    EXPECT_EQ(program.steps[1].idle() != nullptr, program.tile != 1);
  }
  // The comparison here is on the row handles themselves, unlike the dereferenced comparison in
  // the loop.
  EXPECT_EQ((*programs)[2].steps[0].exchange()->row, (*programs)[3].steps[0].exchange()->row);  // one instance
  const LoweredTileStep busy = (*programs)[1].steps[1];
  const auto& compute = *busy.compute()->command;
  // Tile 1 has no home for tensor 0, so its input resolves to the staging address rather than tile
  // 0's home at 0x62000.
  EXPECT_EQ(compute.input_addresses, (std::vector<std::uint32_t>{0x52000}));
  EXPECT_EQ(compute.output_address, 0x60000u);
}

TEST(TilePrograms, StepsReadAtAnyIndexMatchTheStepsInOrder) {
  // Tile 1 runs three commands in phase 1 and two in phase 3, interleaved with tile 0's, so its
  // later steps move back; tile 2 only idles and exchanges.
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.allocations = {
      home(1, 1, 0x60000), home(2, 1, 0x60100),
      home(3, 1, 0x60200), home(4, 0, 0x60000),
      home(0, 0, 0x62000), Allocation{TensorId{0}, 1, 0x52000, 64, 2, 3, AllocationKind::ExchangeStaging{2}}};
  schedule.phases.push_back(Phase::Compute{OpId{0}, {command(0, 4)}});
  schedule.phases.push_back(Phase::Compute{OpId{1}, {command(1, 1), command(0, 4), command(1, 2), command(1, 3)}});
  schedule.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}});
  schedule.phases.push_back(Phase::Compute{OpId{3}, {command(1, 3, {TensorId{0}}), command(1, 1)}});
  schedule.phases.push_back(Phase::Compute{OpId{4}, {}});
  ASSERT_TRUE(IsWellFormed(schedule));
  auto programs = lower_tile_programs(schedule, k318());
  ASSERT_THAT(programs, Succeeds());

  // The helper relies on op ids equal to phase indices in this schedule, as with op 0 in phase 0
  // and op 4 in phase 4.
  const auto idle = [](std::size_t phase) { return LoweredTileStep::IdleCompute{OpId{phase}, phase}; };
  const LoweredTileSteps& busy = (*programs)[1].steps;
  ASSERT_EQ(busy.size(), 8u);  // 1 idle, 3 commands, 1 exchange, 2 commands, 1 idle
  const std::vector<std::size_t> outputs = {1, 2, 3};
  for (std::size_t i = 0; i < outputs.size(); ++i)
    EXPECT_EQ(busy[1 + i].compute()->command->output, TensorId{outputs[i]});
  EXPECT_EQ(busy[0], LoweredTileStep(idle(0)));
  EXPECT_EQ(busy[4].exchange()->phase, 2u);
  // Step 5 is tile 1's first command in phase 3, which reads tensor 0 through its staging copy.
  EXPECT_EQ(busy[5].compute()->command->input_addresses, (std::vector<std::uint32_t>{0x52000}));
  EXPECT_EQ(busy[6].compute()->command->output, TensorId{1});
  EXPECT_EQ(busy[7], LoweredTileStep(idle(4)));
  // Tile 2 has no commands, so it gets four idle steps, one per compute phase, plus the exchange
  // step: five steps.
  EXPECT_EQ((*programs)[2].steps.size(), 5u);

  for (const LoweredTileProgram& program : *programs) {
    SCOPED_TRACE(program.tile);
    // Index by index, iterator by iterator, and as a vector: one sequence.
    const std::vector<LoweredTileStep> held = program.steps.to_vector();
    ASSERT_EQ(held.size(), program.steps.size());
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(program.steps[i], held[i]) << "step " << i;
    EXPECT_TRUE(std::ranges::equal(program.steps.begin(), program.steps.end(), held.begin(), held.end()));
    // Iterator subtraction must count the same steps as size().
    EXPECT_EQ(program.steps.end() - program.steps.begin(), static_cast<std::ptrdiff_t>(held.size()));
    // A sequence rebuilt from a plain vector must compare equal, so equality goes by content, not
    // by how the steps are held.
    EXPECT_EQ(program.steps, LoweredTileSteps(held));
    EXPECT_EQ(program, (LoweredTileProgram{program.tile, held}));
  }
}

TEST(TilePrograms, EditingStepsChangesOnlyThatProgram) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.allocations = {home(1, 1, 0x60000)};
  schedule.phases.push_back(Phase::Compute{OpId{0}, {command(1, 1)}});
  auto programs = lower_tile_programs(schedule, k318());
  ASSERT_THAT(programs, Succeeds());
  // Snapshot taken before any edits, as the reference that the lowering's result must still match
  // afterwards.
  const std::vector<LoweredTileProgram> original = *programs;

  std::vector<LoweredTileProgram> edited = *programs;
  // edit() gives mutable access to the steps. Popping tile 1's only command step leaves it empty.
  edited[1].steps.edit().pop_back();
  // Tile 0 started with one idle step for phase 0, so appending gives it two.
  edited[0].steps.push_back(LoweredTileStep::IdleCompute{OpId{9}, 9});
  EXPECT_EQ(edited[1].steps.size(), 0u);
  EXPECT_EQ(edited[0].steps.size(), 2u);
  EXPECT_EQ(*programs, original);  // the lowering's own programs keep their steps
  EXPECT_EQ((*programs)[1].steps.size(), 1u);
  // The edits stay visible in the copy, so the equal results above are not because the edits had
  // no effect.
  EXPECT_NE(edited, original);
}

TEST(TilePrograms, ErrorsInTheirOrder) {
  Schedule base;
  base.tile_count = 4;
  base.allocations = {home(1, 1, 0x60000),
                      Allocation{TensorId{2}, 2, 0x52000, 64, 0, 1, AllocationKind::ExchangeStaging{0}}};

  // Tile ids run from 0 to tile_count - 1, so tile 4 is one past the end for four tiles.
  Schedule out_of_range = base;
  out_of_range.phases.push_back(Phase::Compute{OpId{0}, {command(4, 1)}});
  Schedule staging_only_output = base;
  // Tensor 2 has only a staging allocation on tile 2, so looking up the output's home fails.
  staging_only_output.phases.push_back(Phase::Compute{OpId{0}, {command(2, 2)}});
  Schedule missing_input = base;
  missing_input.phases.push_back(Phase::Compute{OpId{0}, {command(1, 1, {TensorId{3}})}});
  Schedule too_wide = base;
  // This schedule has no phases, yet lowering still fails because the topology cannot hold this
  // many tiles.
  too_wide.tile_count = 1473;
  // The copy keeps the failing tile-4 compute phase, and the bad exchange is appended after it.
  // The expected text names the exchange size of 6, so exchanges are checked before compute
  // commands, whatever their phase order.
  Schedule exchange_first = out_of_range;
  exchange_first.allocations.push_back(home(9, 0, 0x61000));
  exchange_first.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{9}, 6}}});

  struct Case {
    const char* name;
    // Cases hold the schedules by reference, which works because all of them are locals declared
    // above that outlive the array.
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
    EXPECT_THAT(lower_tile_programs(c.schedule, k318()), FailsWith(c.error));
  }
}

TEST(TilePrograms, CompiledEncoderRunsEndToEnd) {
  // Default compiler options; this yields 64 tiles, and the counts below hold for every tile.
  auto schedule = compile(encoder_graph({}).value(), CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  auto programs = lower_tile_programs(*schedule, k318());
  ASSERT_THAT(programs, Succeeds());
  ASSERT_EQ(programs->size(), 64u);
  for (const LoweredTileProgram& program : *programs) {
    std::size_t exchange_steps = 0;
    std::size_t compute_phases_seen = 0;
    // SIZE_MAX starts the scan so that the first step always counts as a new phase.
    std::size_t last_phase = SIZE_MAX;
    for (const LoweredTileStep& step : program.steps) {
      if (step.exchange() != nullptr) ++exchange_steps;
      // Each step is one of exchange, idle or compute, and the phase is read from whichever kind
      // it is.
      const std::size_t phase = step.exchange() ? step.exchange()->phase
                                : step.idle()   ? step.idle()->phase
                                                : step.compute()->command->phase;
      // Exchange steps still update last_phase, but only a change of phase on a non-exchange step
      // counts. So a tile's several commands in one phase count once.
      if (step.exchange() == nullptr && phase != last_phase) ++compute_phases_seen;
      last_phase = phase;
    }
    EXPECT_EQ(exchange_steps, 13u) << "tile " << program.tile;
    EXPECT_EQ(compute_phases_seen, 19u) << "tile " << program.tile;
  }
}

// Streams all parts through one ostringstream to build expected error text, e.g. cat(3, "
// lowered") gives "3 lowered".
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Planner schedules small enough to lower three ways in a test.
struct PlannedCase {
  const char* name;
  Schedule schedule;
};

std::vector<PlannedCase> planned_schedules() {
  const std::uint32_t epsilon = 0x3727c5ac;  // 1e-5f
  // Case order matters: ExchangesOfAnotherScheduleAreRefused takes index 0 as the gemm and index 4
  // as the encoder.
  std::vector<PlannedCase> cases;
  cases.push_back({"gemm", plan_blocked_gemm(BlockedGemmConfig{.rows = 128,
                                                               .inner_dimension = 128,
                                                               .columns = 128,
                                                               .block_dimension = 64,
                                                               .inner_block_dimension = 32,
                                                               .row_block_dimension = 64,
                                                               .tile_count = 16,
                                                               .data_base = 0xa0000,
                                                               .data_limit = 0xe8000,
                                                               .data_type = GemmDataType::F32{},
                                                               .retain_profile_metadata = true})
                               .value()
                               .schedule});
  cases.push_back({"mlp", plan_blocked_mlp(BlockedMlpConfig{.batch = 24,
                                                            .width = 128,
                                                            .layers = 2,
                                                            .block_dimension = 64,
                                                            .inner_block_dimension = 64,
                                                            .row_block_dimension = 12,
                                                            .tile_count = 8,
                                                            .data_base = 0xa0000,
                                                            .data_limit = 0xe8000,
                                                            .data_type = GemmDataType::F16{}})
                              .value()
                              .schedule});
  cases.push_back(
      {"layer norm",
       plan_affine_layer_norm_f16(AffineLayerNormConfig{40, 64, 12, 5, 0xa0000, 0xe8000, epsilon}).value().schedule});
  cases.push_back({"attention", plan_flash_attention(FlashAttentionConfig{.batch_size = 1,
                                                                          .sequence_length = 24,
                                                                          .hidden_size = 32,
                                                                          .attention_heads = 2,
                                                                          .query_block_rows = 12,
                                                                          .tile_count = 6,
                                                                          .data_base = 0xa0000,
                                                                          .data_limit = 0xe8000})
                                    .value()
                                    .schedule});
  // The same default-option encoder as in CompiledEncoderRunsEndToEnd, so the largest case here is
  // the full compiled schedule.
  cases.push_back({"encoder", compile(encoder_graph({}).value(), CompilerOptions{}).value()});
  return cases;
}

// Lowering in one call, from exchanges lowered earlier, and the plain way give the same exchanges
// and the same programs.
TEST(TilePrograms, EveryEntryPointLowersAlike) {
  for (const PlannedCase& c : planned_schedules()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(IsWellFormed(c.schedule));
    auto programs = lower_tile_programs(c.schedule, k318());
    ASSERT_THAT(programs, Succeeds());
    auto exchanges = lower_exchanges(c.schedule, k318());
    ASSERT_THAT(exchanges, Succeeds());
    auto lowered = lower(c.schedule, k318());
    ASSERT_THAT(lowered, Succeeds());
    EXPECT_EQ(lowered->tile_programs, *programs);
    EXPECT_EQ(lowered->exchanges, *exchanges);
    // The overload taking exchanges lowered beforehand must yield the same programs as lowering
    // from scratch.
    EXPECT_EQ(lower_tile_programs(c.schedule, *exchanges, k318()), *programs);
    // Lowering gives one program per scheduled tile.
    EXPECT_EQ(programs->size(), c.schedule.tile_count);
  }
}

// Lowered commands share the schedule's commands, specializations and metadata instead of copying
// them, yet stay whole once the schedule is changed or gone; the commands of a phase share one key.
TEST(TilePrograms, LoweredCommandsShareWithTheScheduleAndOutliveIt) {
  for (const PlannedCase& c : planned_schedules()) {
    SCOPED_TRACE(c.name);
    // The copy is held in a unique_ptr so it can be destroyed while the lowered result is still
    // checked.
    auto schedule = std::make_unique<Schedule>(c.schedule);
    auto lowered = lower(*schedule, k318());
    ASSERT_THAT(lowered, Succeeds());
    for (const Phase& phase : schedule->phases) {
      const auto* compute = phase.compute();
      if (compute == nullptr) continue;
      for (std::size_t i = 1; i < compute->commands.size(); ++i) {
        const KernelCommand& before = compute->commands[i - 1];
        const KernelCommand& command = compute->commands[i];
        // Adjacent commands with equal specializations are expected to share them, not just hold
        // equal values.
        if (before.specialization == command.specialization) {
          EXPECT_TRUE(before.specialization.shares_with(command.specialization));
        }
      }
    }
    for (const LoweredTileProgram& program : lowered->tile_programs) {
      for (const LoweredTileStep& step : program.steps) {
        const auto* compute = step.compute();
        if (compute == nullptr) continue;
        // A lowered command's phase indexes the schedule's phases. Its original is found by
        // matching tile and output.
        const auto& commands = schedule->phases[compute->command->phase].compute()->commands;
        const auto original = std::find_if(commands.begin(), commands.end(), [&](const KernelCommand& command) {
          return command.tile == program.tile && command.output == compute->command->output;
        });
        ASSERT_NE(original, commands.end());
        EXPECT_TRUE(compute->command->specialization.shares_with(original->specialization));
        EXPECT_TRUE(compute->command->metadata.shares_with(original->metadata));
      }
    }
    // The programs share the schedule's commands, but a change to the schedule after lowering
    // leaves them as lowered.
    for (Phase& phase : schedule->phases) {
      if (auto* compute = phase.compute(); compute != nullptr && !compute->commands.empty()) {
        // Changes the first command of each compute phase in place, after lowering, to a tensor id
        // the checks compare against.
        compute->commands[0].output = TensorId{1u << 30};
      }
    }
    schedule.reset();
    // After the edit and the destruction of the copy, the lowered programs must still equal a
    // fresh lowering of the untouched schedule. Sharing must not let either change reach them.
    EXPECT_EQ(lowered->tile_programs, lower_tile_programs(c.schedule, k318()));
  }
}

TEST(TilePrograms, OneCallFailsAsTheProgramLowering) {
  Schedule exchange_error;
  exchange_error.tile_count = 4;
  exchange_error.allocations = {home(9, 0, 0x61000)};
  // A size of 6 is not whole words, while the compute case fails on tile 4 of four tiles. These
  // are the two error sources that `lower` has to report the same way.
  exchange_error.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{9}, 6}}});
  Schedule compute_error;
  compute_error.tile_count = 4;
  compute_error.phases.push_back(Phase::Compute{OpId{0}, {command(4, 1)}});
  for (const Schedule* schedule : {&exchange_error, &compute_error}) {
    const auto expected = lower_tile_programs(*schedule, k318());
    ASSERT_FALSE(expected.has_value());
    EXPECT_THAT(lower(*schedule, k318()), FailsWith(to_string(expected.error())));
  }
}

// Exchanges that cannot be the schedule's own are refused before any row is used.
TEST(TilePrograms, ExchangesOfAnotherScheduleAreRefused) {
  const std::vector<PlannedCase> planned = planned_schedules();
  const Schedule& gemm = planned[0].schedule;
  const Schedule& encoder = planned[4].schedule;
  const auto gemm_exchanges = lower_exchanges(gemm, k318()).value();
  const auto encoder_exchanges = lower_exchanges(encoder, k318()).value();
  // At least two exchange phases are needed for the swap case below.
  ASSERT_GE(gemm_exchanges.size(), 2u);
  const std::size_t first = gemm_exchanges[0].phase;
  const std::size_t second = gemm_exchanges[1].phase;
  // The first exchange phase's transfer count appears in the expected epoch-count messages.
  const std::size_t transfers = gemm.phases[first].exchange()->transfers.size();
  // Each edit works on its own copy, so every case starts from the unaltered gemm exchanges.
  const auto edited = [&](auto edit) {
    auto exchanges = gemm_exchanges;
    edit(exchanges);
    return exchanges;
  };
  const auto& first_rows = gemm_exchanges[0].epochs.at(0).tile_rows;
  // Tile 15 lies within the gemm's 16 tiles but has no row in the first epoch, which the assertion
  // confirms.
  const std::uint16_t spare_tile = 15;
  ASSERT_FALSE(first_rows.contains(spare_tile));

  // One transfer to a tile outside the schedule, with exchanges made up for it.
  Schedule outside;
  outside.tile_count = 4;
  outside.phases.push_back(Phase::Exchange{{Transfer{0, 9, TensorId{0}, 64}}});
  std::vector<LoweredExchangePhase> made_up(1);
  // The made-up rows name only tiles 0 and 3, yet the expected error names transfer tile 9. So the
  // transfer tile's range is checked before rows are compared.
  made_up[0].epochs.emplace_back().tile_rows = {{0, std::vector<std::uint32_t>{1, 2}},
                                                {3, std::vector<std::uint32_t>{1, 2}}};

  const std::string prefix = "invalid graph: lowered exchanges do not match the schedule: ";
  struct Case {
    const char* name;
    const Schedule& schedule;
    std::vector<LoweredExchangePhase> exchanges;
    std::string error;
  };
  const Case cases[] = {
      {"another schedule's exchanges", gemm, encoder_exchanges,
       prefix + cat(encoder_exchanges.size(), " lowered phases for ", gemm_exchanges.size(), " exchange phases")},
      {"none", gemm, {}, prefix + cat("0 lowered phases for ", gemm_exchanges.size(), " exchange phases")},
      {"phases swapped", gemm, edited([](auto& e) { std::swap(e[0], e[1]); }),
       prefix + cat("lowered phase ", second, " where exchange phase ", first, " is")},
      {"phase number out of range", gemm, edited([](auto& e) { e[0].phase = SIZE_MAX; }),
       prefix + cat("lowered phase ", SIZE_MAX, " where exchange phase ", first, " is")},
      {"epoch dropped", gemm, edited([](auto& e) { e[0].epochs.clear(); }),
       prefix + cat("phase ", first, " has 0 epochs for ", transfers, " transfers")},
      {"epoch doubled", gemm, edited([](auto& e) { e[0].epochs.push_back(e[0].epochs[0]); }),
       prefix + cat("phase ", first, " has 2 epochs for ", transfers, " transfers")},
      {"row moved to another tile", gemm, edited([&](auto& e) {
         auto& rows = e[0].epochs[0].tile_rows;
         const auto moved = rows.begin()->second;  // inserting below moves the entries
         // The first row moves to the spare tile and the original entry is erased. The row count
         // stays the same, but the tile set no longer matches the transfers.
         rows[spare_tile] = moved;
         rows.erase(rows.begin());
       }),
       prefix + cat("phase ", first, " has rows for other tiles than its transfers")},
      {"row for a tile outside the schedule", gemm,
       edited([&](auto& e) { e[0].epochs[0].tile_rows.emplace(60000, std::vector<std::uint32_t>{}); }),
       prefix + cat("phase ", first, " has rows for other tiles than its transfers")},
      {"transfer tile outside the schedule", outside, made_up,
       "invalid graph: exchange transfer tile 9 exceeds tile count 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(lower_tile_programs(c.schedule, c.exchanges, k318()), FailsWith(c.error));
  }

  Schedule too_wide = gemm;
  // Even with the schedule's own exchanges, a tile count the topology cannot hold is refused.
  too_wide.tile_count = 1473;
  EXPECT_THAT(lower_tile_programs(too_wide, gemm_exchanges, k318()),
              FailsWith("invalid graph: exchange topology has too few tiles"));
}

}  // namespace
}  // namespace vek::compiler
