/*
 * Tests the planners that put a blocked GEMM after an existing schedule. They cover choosing a
 * resident tile rotation that evens out SRAM load, rotating and renumbering a planned GEMM, and
 * setting an appended plan's lifetimes. They also cover appending a GEMM whose left operand comes
 * from A16 blocks already in place, and planning under a memory policy. The A16 tests build a
 * parent schedule holding the blocks, append, and check staging, prelude phases, allocations and
 * placements before running IsWellFormed and LowersOnK318. Failure cases check the error text and,
 * for checks made before any change, that the schedule is unchanged; one case shows staging left
 * behind by a failure in progress.
 */
#include "vek/compiler/gemm_append.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <span>
#include <tuple>
#include <utility>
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

using Staging = AllocationKind::ExchangeStaging;
// Default kind for the home allocations these tests build and expect.
const AllocationKind HOME = AllocationKind::Home{};

// Every config uses 64-wide column and inner blocks and the data window 0xb0000..0xe8000; only the
// shape, row block, tile count and data type vary.
BlockedGemmConfig f16_gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t row_block,
                           std::uint16_t tiles, GemmDataType type = GemmDataType::F16{}) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0xb0000,
                           .data_limit = 0xe8000,
                           .data_type = type,
                           .retain_profile_metadata = false};
}

// An A16 block of rows [row_start, row_start + rows) and columns [column_start, column_start + 64).
BlockPlacement a16_block(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t block_row,
                         std::uint16_t block_column, std::uint16_t rows) {
  // Row start is block_row × rows, so all row shards must share one height; block_row 1 with 12
  // rows starts at row 12.
  return BlockPlacement{TensorId{tensor},
                        tile,
                        address,
                        block_row,
                        block_column,
                        static_cast<std::uint16_t>(block_row * rows),
                        rows,
                        static_cast<std::uint16_t>(block_column * 64),
                        64};
}

// A schedule without phases whose A16 blocks are resident where `blocks` say.
Schedule parent_holding(std::uint16_t tiles, const std::vector<BlockPlacement>& blocks) {
  Schedule schedule;
  schedule.tile_count = tiles;
  for (const BlockPlacement& block : blocks) {
    // Each block gets a home allocation of rows × columns × 2 bytes, live for the whole schedule,
    // so a 12 × 64 block takes 1536.
    schedule.allocations.push_back(Allocation{block.tensor, block.tile, block.address,
                                              std::uint32_t{block.rows} * block.columns * 2, 0, LIVE_TO_END, HOME});
  }
  return schedule;
}

MemoryPolicy policy(std::vector<MemoryArena> resident, std::vector<MemoryArena> transient,
                    ResidentTileAssignment assignment = ResidentTileAssignment::Balanced{}) {
  // Resident and transient arena lists are passed through as given, and allocation occupancy stays
  // empty.
  return MemoryPolicy{.resident = std::move(resident),
                      .transient = std::move(transient),
                      .resident_tile_assignment = assignment,
                      .allocation_occupancy = {}};
}

// Collects the exchange-staging allocations recorded for one phase, in schedule order.
std::vector<Allocation> staging_of_phase(const Schedule& schedule, std::size_t phase) {
  std::vector<Allocation> staged;
  for (const Allocation& allocation : schedule.allocations) {
    const auto* staging = allocation.kind.staging();
    if (staging != nullptr && staging->phase == phase) staged.push_back(allocation);
  }
  return staged;
}

TEST(ResidentTileRotation, BalancesWeightsAgainstParentData) {
  Schedule parent;
  parent.tile_count = 4;
  // Parent data of 128 bytes on tile 0, inside the arena below.
  parent.allocations.push_back(Allocation{TensorId{0}, 0, 0xa0000, 128, 0, LIVE_TO_END, HOME});
  // Two 1 × 32 FP16 blocks, 64 bytes each, on tiles 0 and 1.
  const std::vector<BlockPlacement> child = {BlockPlacement{TensorId{1}, 0, 0, 0, 0, 0, 1, 0, 32},
                                             BlockPlacement{TensorId{2}, 1, 0, 0, 1, 0, 1, 32, 32}};
  const std::vector<MemoryArena> arenas = {{0xa0000, 0xe8000}};
  // Rotations 0 and 3 stack a block on tile 0; 1 and 2 tie at loads {128, 64, 64, 0}.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 0), 1);
  // Counting only allocations from index 1 on leaves nothing of the parent: no rotation is better.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 1), 0);
  // A start index past the end of the allocation list also counts nothing.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 7), 0);
  // Data outside the arenas does not count.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, std::vector<MemoryArena>{{0xb0000, 0xe8000}}, 0),
            0);
  // A schedule of zero tiles yields rotation 0.
  parent.tile_count = 0;
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 0), 0);
}

// The rotation by definition: every rotation's loads, compared by (largest, sum of squares, rotation).
std::uint16_t rotation_by_definition(std::span<const std::uint64_t> parent, std::span<const std::uint64_t> child) {
  // Loads reach 2^36 bytes in the random test, and their squares exceed 64 bits, so sums are kept
  // in 128 bits.
  __extension__ using Wide = unsigned __int128;
  const std::size_t tiles = parent.size();
  std::pair<std::uint64_t, Wide> best{std::numeric_limits<std::uint64_t>::max(), 0};
  std::uint16_t chosen = 0;
  for (std::size_t rotation = 0; rotation < tiles; ++rotation) {
    std::pair<std::uint64_t, Wide> key{0, 0};
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      // Rotation r moves the child's load from tile t to tile (t + r) mod tiles; with 4 tiles and
      // r = 1, tile 3 adds child[2].
      const std::uint64_t load = parent[tile] + child[(tile + tiles - rotation) % tiles];
      key.first = std::max(key.first, load);
      key.second += Wide{load} * load;
    }
    // Pairs compare lexicographically, and only a strictly smaller key replaces the best, so ties
    // keep the smallest rotation.
    if (key < best) std::tie(best, chosen) = std::pair{key, static_cast<std::uint16_t>(rotation)};
  }
  return chosen;
}

// Random loads over more tiles than one scoring block, in a few value ranges: small ones where
// ties are common, SRAM-sized ones, and ones whose squares need more than 64 bits.
TEST(ResidentTileRotation, MatchesItsDefinitionOnRandomLoads) {
  // A fixed seed makes every run draw the same loads.
  std::mt19937 random(7);
  // At 1 << 30 bytes per element, 64 columns give a load of 2^36, whose square needs 72 bits.
  for (const std::uint32_t element_bytes : {1U, 2U, 1U << 30}) {
    for (const std::uint16_t tiles : {std::uint16_t{1}, std::uint16_t{3}, std::uint16_t{70}, std::uint16_t{200}}) {
      for (int trial = 0; trial < 20; ++trial) {
        Schedule parent;
        parent.tile_count = tiles;
        std::vector<std::uint64_t> parent_load(tiles);
        std::vector<std::uint64_t> child_load(tiles);
        std::vector<BlockPlacement> child;
        for (std::uint16_t tile = 0; tile < tiles; ++tile) {
          // Parent loads are 0, 64 or 128 bytes at 0xa0000 inside the arena; a zero load gets no
          // allocation.
          parent_load[tile] = 64 * (random() % 3);
          if (parent_load[tile] != 0) {
            parent.allocations.push_back(Allocation{
                TensorId{tile}, tile, 0xa0000, static_cast<std::uint32_t>(parent_load[tile]), 0, LIVE_TO_END, HOME});
          }
          // Each tile's child block is one row of 0, 32 or 64 columns, and empty ones are left
          // out.
          const auto columns = static_cast<std::uint16_t>(random() % 3 * 32);
          child_load[tile] = std::uint64_t{columns} * element_bytes;
          if (columns != 0) child.push_back(BlockPlacement{TensorId{1000U + tile}, tile, 0, 0, 0, 0, 1, 0, columns});
        }
        const std::vector<MemoryArena> arenas = {{0xa0000, 0xe8000}};
        EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, element_bytes, arenas, 0),
                  rotation_by_definition(parent_load, child_load))
            << tiles << " tiles, trial " << trial << ", " << element_bytes << " bytes per element";
      }
    }
  }
}

BlockedGemmPlan small_plan() {
  // value() assumes planning succeeds for this 64 × 64 × 64 four-tile shape.
  return plan_blocked_gemm(f16_gemm(64, 64, 64, 64, 4, GemmDataType::F16F8Weights{-7})).value();
}

TEST(RotateGemmPlanTiles, MovesEveryTileNumber) {
  const BlockedGemmPlan original = small_plan();
  BlockedGemmPlan plan = original;
  // Rotation 0 must leave the plan unchanged.
  ASSERT_THAT(rotate_gemm_plan_tiles(plan, 0), Succeeds());
  EXPECT_EQ(plan, original);

  // With four tiles, rotation 3 sends tile t to (t + 3) mod 4: the left block moves from tile 0 to
  // 3, and the weights and output from 1 to 0.
  ASSERT_THAT(rotate_gemm_plan_tiles(plan, 3), Succeeds());
  EXPECT_EQ(plan.left[0].tile, 3);
  EXPECT_EQ(plan.right[0].tile, 0);
  EXPECT_EQ(plan.output[0].tile, 0);
  // The 4096-byte transfer of tensor 1 now runs from tile 0 to tile 3.
  EXPECT_THAT(plan.schedule.phases[0].exchange()->transfers, ElementsAre(Transfer{0, 3, TensorId{1}, 4096}));
  EXPECT_EQ(plan.schedule.phases[1].compute()->commands[0].tile, 3);
  // Every allocation moves by the same rotation.
  for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
    EXPECT_EQ(plan.schedule.allocations[i].tile, (original.schedule.allocations[i].tile + 3) % 4);
  }
  EXPECT_TRUE(IsWellFormed(plan.schedule));
  EXPECT_TRUE(LowersOnK318(plan.schedule));
}

TEST(RotateGemmPlanTiles, CollidingPeakEntriesLeaveThePlanUnchanged) {
  BlockedGemmPlan plan = small_plan();
  // Rotating by 1 on four tiles maps both tile 0 and tile 4 to tile 1, so these two peak entries
  // would collide.
  plan.schedule.peak_sram = {{0, 10}, {4, 20}};
  const BlockedGemmPlan original = plan;
  EXPECT_THAT(rotate_gemm_plan_tiles(plan, 1),
              FailsWith("invalid graph: GEMM tile rotation produced duplicate peak SRAM entries"));
  EXPECT_EQ(plan, original);
  // With tile 3 instead, 3 goes to 0 and 0 to 1, and each value moves with its tile.
  plan.schedule.peak_sram = {{0, 10}, {3, 20}};
  ASSERT_THAT(rotate_gemm_plan_tiles(plan, 1), Succeeds());
  EXPECT_EQ(plan.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 20}, {1, 10}}));
}

TEST(RemapGemmTensors, ShiftsEveryTensorOrNone) {
  const BlockedGemmPlan original = small_plan();
  BlockedGemmPlan plan = original;
  // Each tensor id grows by the offset, so left 0, weights 1 and output 2 become 100, 101 and 102.
  ASSERT_THAT(remap_gemm_tensors(plan, 100), Succeeds());
  EXPECT_EQ(plan.left[0].tensor, TensorId{100});
  EXPECT_EQ(plan.right[0].tensor, TensorId{101});
  EXPECT_EQ(plan.output[0].tensor, TensorId{102});
  // After the shift, the phase 2 compute command reads the left tensor and tensor 104.
  EXPECT_THAT(plan.schedule.phases[2].compute()->commands[0].inputs, ElementsAre(TensorId{100}, TensorId{104}));
  for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
    EXPECT_EQ(plan.schedule.allocations[i].tensor.value, original.schedule.allocations[i].tensor.value + 100);
  }
  EXPECT_TRUE(IsWellFormed(plan.schedule));
  EXPECT_TRUE(LowersOnK318(plan.schedule));

  plan = original;
  // An offset 4 below the largest size_t overflows for some tensor of the plan, so the call fails
  // and the plan still equals its copy.
  EXPECT_THAT(remap_gemm_tensors(plan, std::numeric_limits<std::size_t>::max() - 4),
              FailsWith("invalid graph: GEMM tensor ID overflow"));
  EXPECT_EQ(plan, original);
}

TEST(PrepareAppendedGemmLifetimes, LeftEndsWithThePlanAndOutputIsShifted) {
  BlockedGemmPlan plan = small_plan();
  // Allocation 0 is the left block, 1 the weights and 2 the output block.
  prepare_appended_gemm_lifetimes(plan);
  const auto& allocations = plan.schedule.allocations;
  EXPECT_EQ(allocations[0].tensor, plan.left[0].tensor);
  // The left block's lifetime ends at 5.
  EXPECT_EQ(allocations[0].live_until, 5u);
  EXPECT_EQ(allocations[1].live_from, 0u);  // weights stay resident
  EXPECT_EQ(allocations[1].live_until, LIVE_TO_END);
  EXPECT_EQ(allocations[2].tensor, plan.output[0].tensor);
  // The output block's lifetime begins at phase 1.
  EXPECT_EQ(allocations[2].live_from, 1u);

  // Only allocations of the listed left tensors get the new start; the output keeps its own start.
  set_appended_gemm_left_start(plan.schedule.allocations, {plan.left[0].tensor}, 7);
  EXPECT_EQ(allocations[0].live_from, 7u);
  EXPECT_EQ(allocations[2].live_from, 1u);
}

// One 12 × 64 A16 block on tile 1; the GEMM's left block is on tile 0.
TEST(AppendGemmOnA16Blocks, OneBlockPreludeStagesAndCopiesTheInput) {
  const BlockPlacement input = a16_block(0, 1, 0xa0000, 0, 0, 12);
  // Two tiles, with the A16 block resident on tile 1 as tensor 0.
  Schedule schedule = parent_holding(2, {input});
  // The prelude's copy carries its metadata even when the GEMM's commands carry none.
  const BlockedGemmConfig config = f16_gemm(12, 64, 64, 12, 2);
  ASSERT_FALSE(config.retain_profile_metadata);
  const auto appended = append_blocked_gemm_f16_with_a16_blocks(schedule, std::vector{input}, config);
  ASSERT_THAT(appended, Succeeds());
  ASSERT_EQ(appended->output.size(), 1u);
  // The output block, tensor 3, lands on the input's tile 1 at the data base 0xb0000.
  EXPECT_EQ(appended->output[0], (BlockPlacement{TensorId{3}, 1, 0xb0000, 0, 0, 0, 12, 0, 64}));
  // The weights, 64 × 64 FP16 in 8192 bytes, end at the window limit: 0xe8000 − 0x2000 = 0xe6000.
  EXPECT_EQ(appended->right[0], (BlockPlacement{TensorId{2}, 1, 0xe6000, 0, 0, 0, 64, 0, 64}));  // high end

  // An exchange and a copy prelude come first, so the GEMM's own phases run from 2 to 5.
  ASSERT_EQ(schedule.phases.size(), 6u);
  // Phase 0 sends the 1536-byte block from tile 1 to tile 0, where the left block lives.
  EXPECT_THAT(schedule.phases[0].exchange()->transfers, ElementsAre(Transfer{1, 0, TensorId{0}, 1536}));
  const Phase::Compute& prelude = *schedule.phases[1].compute();
  EXPECT_EQ(prelude.op, OpId{1});
  ASSERT_EQ(prelude.commands.size(), 1u);
  // The prelude copies the staged block into left tensor 1 on tile 0, reading tensor 0 in both
  // input slots.
  EXPECT_EQ(prelude.commands[0],
            (KernelCommand{
                0,
                TensorId{1},
                {TensorId{0}, TensorId{0}},
                {192, 32, 0},
                SpecializationKey{"copy_u64", {192}, 6, "distributed A16 GEMM input placement", 8},
                KernelMetadata{{"label", "place distributed GEMM input"}, {"row_start", "0"}, {"column_start", "0"}}}));
  // The GEMM's second phase, index 3, carries op 3.
  EXPECT_EQ(schedule.phases[3].compute()->op, OpId{3});

  // Left block 1, weights 2, output 3, accumulator 4, evacuation chunk 6; the GEMM starts at phase 2.
  EXPECT_THAT(schedule.allocations, ElementsAre(Allocation{TensorId{0}, 1, 0xa0000, 1536, 0, LIVE_TO_END, HOME},
                                                Allocation{TensorId{0}, 0, 0x50000, 1536, 0, 1, Staging{0}},
                                                Allocation{TensorId{1}, 0, 0xb0000, 1536, 1, 6, HOME},
                                                Allocation{TensorId{2}, 1, 0xe6000, 8192, 0, LIVE_TO_END, HOME},
                                                Allocation{TensorId{3}, 1, 0xb0000, 1536, 3, LIVE_TO_END, HOME},
                                                Allocation{TensorId{4}, 0, 0x80000, 1536, 2, 5, HOME},
                                                Allocation{TensorId{2}, 0, 0x50600, 8192, 2, 3, Staging{2}},
                                                Allocation{TensorId{6}, 0, 0x80000, 1536, 4, 5, HOME},
                                                Allocation{TensorId{6}, 1, 0x50000, 1536, 4, 5, Staging{4}},
                                                // The chunk's home view moved with its output block.
                                                Allocation{TensorId{6}, 1, 0xb0000, 1536, 5, LIVE_TO_END, HOME}));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// Six blocks of two row shards by three column blocks, each on the other tile than its left block.
TEST(AppendGemmOnA16Blocks, StagesEachTilesInputsOneAfterAnother) {
  std::vector<BlockPlacement> input;
  for (std::uint16_t row = 0; row < 2; ++row) {
    for (std::uint16_t column = 0; column < 3; ++column) {
      // The left tile alternates with (row × 3 + column) mod 2, and each input sits on the other
      // tile, so all six blocks must be sent.
      const auto left_tile = static_cast<std::uint16_t>((row * 3 + column) % 2);
      // Blocks are 12 × 64 and spaced 0x1000 apart by column on their tile.
      input.push_back(a16_block(input.size(), 1 - left_tile, 0xa0000 + 0x1000 * column, row, column, 12));
    }
  }
  Schedule schedule = parent_holding(2, input);
  // 24 rows in two 12-row shards, with inner dimension 192 = 3 × 64.
  ASSERT_THAT(append_blocked_gemm_f16_with_a16_blocks(schedule, input, f16_gemm(24, 192, 64, 12, 2)), Succeeds());

  const auto staged = staging_of_phase(schedule, 0);
  ASSERT_EQ(staged.size(), 6u);
  std::map<std::uint16_t, std::vector<std::uint32_t>> addresses;
  // Groups the staged addresses by tile.
  for (const Allocation& allocation : staged) addresses[allocation.tile].push_back(allocation.address);
  // Each tile receives three 1536-byte blocks, staged back to back from 0x50000 in steps of 0x600.
  EXPECT_THAT(addresses[0], ElementsAre(0x50000, 0x50600, 0x50c00));
  EXPECT_THAT(addresses[1], ElementsAre(0x50000, 0x50600, 0x50c00));
  EXPECT_EQ(schedule.phases[0].exchange()->transfers.size(), 6u);
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

TEST(AppendGemmOnA16Blocks, InputMustCoverALeftBlockExactly) {
  BlockPlacement narrow = a16_block(0, 1, 0xa0000, 0, 0, 12);
  // With 32 of 64 columns the block no longer covers left block (0, 0), which then counts as
  // missing.
  narrow.columns = 32;
  Schedule schedule = parent_holding(2, {narrow});
  const Schedule before = schedule;
  EXPECT_THAT(append_blocked_gemm_f16_with_a16_blocks(schedule, std::vector{narrow}, f16_gemm(12, 64, 64, 12, 2)),
              FailsWith("invalid graph: GEMM input block (0, 0) is missing"));
  // The failure leaves the schedule unchanged.
  EXPECT_EQ(schedule, before);
}

// Two shards of five 64 × 64 left blocks alternate between the tiles: each tile needs 40 KiB of
// staged input, 8 KiB more than the exchange window holds.
TEST(AppendGemmOnA16Blocks, StagingBeyondTheExchangeWindowFails) {
  std::vector<BlockPlacement> input;
  for (std::uint16_t row = 0; row < 2; ++row) {
    for (std::uint16_t column = 0; column < 5; ++column) {
      const auto left_tile = static_cast<std::uint16_t>((row * 5 + column) % 2);
      // Blocks are 64 × 64 FP16, 8192 bytes each, spaced 0x2000 apart.
      input.push_back(a16_block(input.size(), 1 - left_tile, 0x60000 + 0x2000 * column, row, column, 64));
    }
  }
  Schedule schedule = parent_holding(2, input);
  const std::size_t allocations_before = schedule.allocations.size();
  // 128 rows in two 64-row shards, with inner dimension 320 = 5 × 64.
  EXPECT_THAT(append_blocked_gemm_f16_with_a16_blocks(schedule, input, f16_gemm(128, 320, 64, 64, 2)),
              FailsWith("SRAM allocation failed: distributed A16 GEMM input staging exhausts tile 0 exchange window"));
  // The staging of the eight blocks placed before the failure stays; no phase was appended.
  EXPECT_EQ(schedule.allocations.size(), allocations_before + 8);
  EXPECT_TRUE(schedule.phases.empty());
}

TEST(AppendGemmOnA16Blocks, RejectsBeforeTouchingTheSchedule) {
  const BlockPlacement input = a16_block(0, 1, 0xa0000, 0, 0, 12);
  BlockPlacement stray = input;
  // Tile 5 lies outside the two-tile schedule.
  stray.tile = 5;
  struct Case {
    const char* name;
    std::vector<BlockPlacement> input;
    BlockedGemmConfig config;
    const char* error;
  };
  // Each case fails a check made before the schedule is touched: an FP32 type, a tile count of 4
  // against the parent's 2, the stray block's tile, and an 11-row GEMM below the 12-row block.
  const Case cases[] = {
      {"FP32",
       {input},
       f16_gemm(12, 64, 64, 12, 2, GemmDataType::F32{}),
       "invalid graph: A16 block composition requires an FP16 GEMM"},
      {"tile count",
       {input},
       f16_gemm(12, 64, 64, 12, 4),
       "invalid graph: composed schedules have different tile counts"},
      {"input tile",
       {input, stray},
       f16_gemm(12, 64, 64, 12, 2),
       "invalid graph: GEMM input block (0, 0) lies on tile 5 beyond the schedule's 2 tiles"},
      {"plan",
       {input},
       f16_gemm(11, 64, 64, 12, 2),
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = parent_holding(2, {input});
    const Schedule before = schedule;
    EXPECT_THAT(append_blocked_gemm_f16_with_a16_blocks(schedule, c.input, c.config), FailsWith(c.error));
    EXPECT_EQ(schedule, before);
  }

  Schedule schedule = parent_holding(2, {input});
  // A policy with no transient arena is refused.
  const MemoryPolicy no_transient = policy({{0xb0000, 0xe8000}}, {});
  EXPECT_THAT(append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, std::vector{input},
                                                                         f16_gemm(12, 64, 64, 12, 2), no_transient),
              FailsWith("SRAM allocation failed: invalid tile-memory policy"));
}

// A policy may keep data in the interleaved window, where the GEMM's accumulators are written at
// fixed addresses.
TEST(AppendGemmOnA16Blocks, FixedScratchMustNotMeetLiveData) {
  const BlockPlacement input = a16_block(0, 1, 0xa0000, 0, 0, 12);
  Schedule schedule = parent_holding(2, {input});
  // The existing exchange phase puts the first appended phase at index 1.
  schedule.phases.emplace_back(Phase::Exchange{});
  // Tensor 1 holds 256 bytes at 0x80100 on tile 0, inside the 0x80000..0x80600 scratch the GEMM
  // writes on that tile.
  schedule.allocations.push_back(Allocation{TensorId{1}, 0, 0x80100, 256, 0, LIVE_TO_END, HOME});
  const Schedule before = schedule;
  EXPECT_THAT(append_blocked_gemm_f16_with_a16_blocks(schedule, std::vector{input}, f16_gemm(12, 64, 64, 12, 2)),
              FailsWith("SRAM allocation failed: appended GEMM scratch 0x80000..0x80600 on tile 0 overlaps live "
                        "data of the schedule"));
  EXPECT_EQ(schedule, before);

  // Data that ended before the GEMM does not count.
  schedule.allocations.back().live_until = 1;
  // Once tensor 1 ends at 1, the index of the first appended phase, the same append succeeds.
  ASSERT_THAT(append_blocked_gemm_f16_with_a16_blocks(schedule, std::vector{input}, f16_gemm(12, 64, 64, 12, 2)),
              Succeeds());
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// Transient blocks may reuse SRAM whose data has ended; the weights placed after them must still
// avoid that data, which was live at the start of the program.
TEST(AppendGemmOnA16Blocks, WeightsAvoidBothPastDataAndNewTransientBlocks) {
  // A 64 × 64 A16 block of 8192 bytes on tile 1.
  const BlockPlacement input = a16_block(0, 1, 0xa0000, 0, 0, 64);
  Schedule schedule = parent_holding(2, {input});
  schedule.phases.emplace_back(Phase::Exchange{});
  // Tensor 1 filled 0xb0000..0xe0000 on both tiles and ended at phase 1, before the appended
  // phases.
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    schedule.allocations.push_back(Allocation{TensorId{1}, tile, 0xb0000, 0x30000, 0, 1, HOME});
  }
  // FP8 weights (4 KiB) are smaller than the FP16 blocks (8 KiB), so they are placed last.
  const auto appended = append_blocked_gemm_f16_with_a16_blocks(
      schedule, std::vector{input}, f16_gemm(64, 64, 64, 64, 2, GemmDataType::F16F8Weights{0}));
  ASSERT_THAT(appended, Succeeds());
  // The output block reuses the ended bytes at the bottom of the window.
  EXPECT_EQ(appended->output[0].tile, 1);
  EXPECT_EQ(appended->output[0].address, 0xb0000u);  // reused
  EXPECT_EQ(appended->right[0].tile, 1);
  // The weights, 64 × 64 FP8 in 4096 bytes, sit at 0xe8000 − 0x1000 = 0xe7000, above tensor 1's
  // old bytes, because resident weights are live from phase 0, when tensor 1 was too.
  EXPECT_EQ(appended->right[0].address, 0xe7000u);
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// The blocks fill the data window exactly: on one tile the left block, output block and weights
// (1536 + 1536 + 8192 bytes), on two the output block and weights on the input's tile. The
// output's evacuation view lies inside the output block and moves with it, so it claims no room
// of its own.
TEST(AppendGemmOnA16Blocks, ViewsThatMoveWithTheirBlockClaimNoRoom) {
  struct Case {
    const char* name;
    std::uint16_t tiles;
    std::uint16_t input_tile;
    std::uint32_t data_limit;
    std::uint32_t output_address;
  };
  // Two tiles: 0xb2600 − 0xb0000 = 9728 = 1536 + 8192 for the output and weights on tile 1. One
  // tile: 0x2c00 = 11264 also holds the left block, which takes 0xb0000 and pushes the output to
  // 0xb0600.
  const Case cases[] = {
      {"two tiles", 2, 1, 0xb2600, 0xb0000},
      {"one tile", 1, 0, 0xb2c00, 0xb0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockPlacement input = a16_block(0, c.input_tile, 0xa0000, 0, 0, 12);
    Schedule schedule = parent_holding(c.tiles, {input});
    BlockedGemmConfig config = f16_gemm(12, 64, 64, 12, c.tiles);
    config.data_limit = c.data_limit;

    const auto appended = append_blocked_gemm_f16_with_a16_blocks(schedule, std::vector{input}, config);

    ASSERT_THAT(appended, Succeeds());
    EXPECT_EQ(appended->output[0].address, c.output_address);
    // The weights take the top 8192 bytes of the window in both cases.
    EXPECT_EQ(appended->right[0].address, c.data_limit - 8192);
    // A one-tile GEMM evacuates from tile 0 to tile 0, which does not lower (see gemm.hpp).
    if (c.tiles == 1) continue;
    EXPECT_TRUE(IsWellFormed(schedule));
    EXPECT_TRUE(LowersOnK318(schedule));
  }
}

// The A16 block ended after phase 0 and tensor 9 took its bytes: the prelude must not read them,
// where it sends the block to another tile (exchange phase) or copies it on its own (copy phase).
TEST(AppendGemmOnA16Blocks, RefusesInputBlocksWhoseStorageHasEnded) {
  struct Case {
    const char* name;
    std::uint16_t tiles;
    std::uint16_t input_tile;
    const char* error;
  };
  const Case cases[] = {
      {"sent", 2, 1, "invalid graph: tensor 0 on tile 1 is not live at phase 2, where the append reads it"},
      {"copied in place", 1, 0, "invalid graph: tensor 0 on tile 0 is not live at phase 3, where the append reads it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockPlacement input = a16_block(0, c.input_tile, 0xa0000, 0, 0, 12);
    Schedule schedule = parent_holding(c.tiles, {input});
    schedule.phases = {Phase::Exchange{}, Phase::Exchange{}};
    // The block ends at phase 1, and tensor 9 takes its 1536 bytes from phase 1 on.
    schedule.allocations[0].live_until = 1;
    schedule.allocations.push_back(Allocation{TensorId{9}, c.input_tile, 0xa0000, 1536, 1, LIVE_TO_END, HOME});
    const Schedule before = schedule;
    EXPECT_THAT(
        append_blocked_gemm_f16_with_a16_blocks(schedule, std::vector{input}, f16_gemm(12, 64, 64, 12, c.tiles)),
        FailsWith(c.error));
    // The refusal leaves the schedule unchanged.
    EXPECT_EQ(schedule, before);
  }
}

TEST(PlanAppendedGemm, FixedAssignmentKeepsThePlannersTiles) {
  Schedule parent;
  parent.tile_count = 4;
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    // Parent data fills 0xe0000..0xe8000 on tiles 0 and 1.
    parent.allocations.push_back(Allocation{TensorId{0}, tile, 0xe0000, 0x8000, 0, LIVE_TO_END, HOME});
  }
  const BlockedGemmConfig config = f16_gemm(64, 64, 64, 64, 4, GemmDataType::F16F8Weights{0});
  // Resident and transient arenas both span the data window.
  MemoryPolicy memory = policy({{0xb0000, 0xe8000}}, {{0xb0000, 0xe8000}}, ResidentTileAssignment::Fixed{});
  const auto fixed = plan_appended_blocked_gemm_with_memory_policy(parent, config, memory);
  ASSERT_THAT(fixed, Succeeds());
  // Fixed keeps the planner's tile 1 for the weights, so their 4096 bytes go just below the
  // parent's data: 0xe0000 − 0x1000 = 0xdf000.
  EXPECT_EQ(fixed->right[0].tile, 1);
  EXPECT_EQ(fixed->right[0].address, 0xdf000u);  // below the parent's resident data
  EXPECT_TRUE(IsWellFormed(fixed->schedule));
  EXPECT_TRUE(LowersOnK318(fixed->schedule));

  // Balanced: tiles 2 and 3 hold nothing; the first rotation that lands the weights there wins.
  memory.resident_tile_assignment = ResidentTileAssignment::Balanced{};
  const auto balanced = plan_appended_blocked_gemm_with_memory_policy(parent, config, memory);
  ASSERT_THAT(balanced, Succeeds());
  EXPECT_EQ(balanced->right[0].tile, 2);
  // On empty tile 2 the weights take the top of the arena, 0xe8000 − 0x1000.
  EXPECT_EQ(balanced->right[0].address, 0xe7000u);
  EXPECT_TRUE(IsWellFormed(balanced->schedule));
  EXPECT_TRUE(LowersOnK318(balanced->schedule));

  // Counting only allocations from index 1 on frees tile 0 as well; ties fall to the smaller rotation.
  memory.resident_tile_assignment = ResidentTileAssignment::WindowBalanced{1};
  const auto window = plan_appended_blocked_gemm_with_memory_policy(parent, config, memory);
  ASSERT_THAT(window, Succeeds());
  // Tile 2 still wins, as the first of the tied rotations.
  EXPECT_EQ(window->right[0].tile, 2);
}

TEST(PlanAppendedGemm, ReportsWhichBlockFindsNoRoom) {
  Schedule parent;
  parent.tile_count = 2;
  const BlockedGemmConfig config = f16_gemm(64, 64, 64, 64, 2);
  // The 4096-byte resident arena cannot hold the 8192-byte FP16 weights, reported as tensor 1 on
  // tile 1.
  const MemoryPolicy tight = policy({{0xb0000, 0xb1000}}, {{0xb0000, 0xe8000}}, ResidentTileAssignment::Fixed{});
  EXPECT_THAT(plan_appended_blocked_gemm_with_memory_policy(parent, config, tight),
              FailsWith("SRAM allocation failed: cannot place 8192-byte resident GEMM tensor 1 on tile 1: no arena "
                        "can hold a 8192-byte SRAM allocation"));
  // With no arenas at all, planning fails before any tensor is placed.
  const MemoryPolicy none = policy({}, {});
  EXPECT_THAT(plan_appended_blocked_gemm_with_memory_policy(parent, config, none),
              FailsWith("SRAM allocation failed: appended GEMM requires at least one SRAM arena"));
}

}  // namespace
}  // namespace vek::compiler
