/*
 * Checks how a per-column FP16 bias is added to a grid of 12 × 64 C16 output blocks that a
 * schedule already holds. The helpers place those blocks and record each one as a home allocation
 * from phase 0 to the end. Each test then calls append_bias_f16_c16, or its arena form, and checks
 * three things: the bias placements it returns, the allocations and phases it appends, and its
 * failure message. A success appends an exchange phase that stages biases to other tiles, then a
 * compute phase of in-place adds. A failure either leaves the schedule as it was or keeps what was
 * placed before the error.
 */
#include "vek/compiler/gemm_bias.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Every shape, alignment and empty-input failure in RejectsUnusableInput is expected to report
// this one text.
constexpr const char* PRECONDITIONS = "invalid graph: C16 bias add requires 64-column output blocks and aligned SRAM";

// A 12 × 64 FP16 output block at 0xa0000.
BlockPlacement c16_block(std::size_t tensor, std::uint16_t tile, std::uint16_t block_row, std::uint16_t block_column) {
  // Rows start at 12 per block row and columns at 64 per block column, so c16_block(3, 3, 1, 1)
  // covers rows 12..24 and columns 64..128.
  return BlockPlacement{TensorId{tensor},
                        tile,
                        0xa0000,
                        block_row,
                        block_column,
                        static_cast<std::uint16_t>(12 * block_row),
                        12,
                        static_cast<std::uint16_t>(64 * block_column),
                        64};
}

// A schedule without phases that holds `blocks` resident.
Schedule holding(std::uint16_t tiles, const std::vector<BlockPlacement>& blocks) {
  Schedule schedule;
  schedule.tile_count = tiles;
  for (const BlockPlacement& block : blocks) {
    // Each block takes rows × columns × 2 bytes of FP16, so 12 × 64 × 2 = 1536 bytes (0x600), live
    // from phase 0 to LIVE_TO_END.
    schedule.allocations.push_back(Allocation{block.tensor, block.tile, block.address,
                                              std::uint32_t{block.rows} * block.columns * 2, 0, LIVE_TO_END,
                                              AllocationKind::Home{}});
  }
  return schedule;
}

// Block (r, c) of a 2 × 2 grid on tile 2r + c.
std::vector<BlockPlacement> two_by_two() {
  // Tensor ids 0 to 3 equal the tile numbers, so the allocations' indices 0 to 3 follow the same
  // order.
  return {c16_block(0, 0, 0, 0), c16_block(1, 1, 0, 1), c16_block(2, 2, 1, 0), c16_block(3, 3, 1, 1)};
}

TEST(AppendBiasC16, OneBiasPerColumnOnItsFirstBlocksTile) {
  const std::vector<BlockPlacement> output = two_by_two();
  Schedule schedule = holding(4, output);
  // The blocks start at the region base, so each tile's bias can only go above its block: 0xa0000
  // + 0x600 = 0xa0600.
  const auto biases =
      append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000, AppendOptions{.retain_profile_metadata = true});
  ASSERT_THAT(biases, Succeeds());
  // The lowest free 8-byte aligned address after each tile's 1536-byte output block.
  EXPECT_THAT(*biases, ElementsAre(BlockPlacement{TensorId{4}, 0, 0xa0600, 0, 0, 0, 1, 0, 64},
                                   BlockPlacement{TensorId{5}, 1, 0xa0600, 0, 1, 0, 1, 64, 64}));
  // Index 4 is the first allocation appended after the four blocks; a 64-value FP16 bias takes 128
  // bytes.
  EXPECT_EQ(schedule.allocations[4],
            (Allocation{TensorId{4}, 0, 0xa0600, 128, 0, LIVE_TO_END, AllocationKind::Home{}}));

  ASSERT_EQ(schedule.phases.size(), 2u);
  // A column's bias is sent from its row-0 tile to its row-1 tile: column 0 goes from tile 0 to 2,
  // column 1 from tile 1 to 3.
  EXPECT_THAT(schedule.phases[0].exchange()->transfers,
              ElementsAre(Transfer{0, 2, TensorId{4}, 128}, Transfer{1, 3, TensorId{5}, 128}));
  // Received copies sit at 0x50000 on the receiving tile and live from exchange phase 0 until
  // phase 1, where the add reads them; indices 6 and 7 follow the bias homes at 4 and 5.
  EXPECT_EQ(schedule.allocations[6],
            (Allocation{TensorId{4}, 2, 0x50000, 128, 0, 1, AllocationKind::ExchangeStaging{0}}));
  EXPECT_EQ(schedule.allocations[7],
            (Allocation{TensorId{5}, 3, 0x50000, 128, 0, 1, AllocationKind::ExchangeStaging{0}}));
  const Phase::Compute& add = *schedule.phases[1].compute();
  EXPECT_EQ(add.op, OpId{1});
  ASSERT_EQ(add.commands.size(), 4u);
  // The tile-2 block (row 1, column 0) is updated in place: it is both the output and the first
  // input, next to bias tensor 4, and its row_start of 12 matches block row 1.
  EXPECT_EQ(add.commands[2],
            (KernelCommand{2,
                           TensorId{2},
                           {TensorId{2}, TensorId{4}},
                           {12, 2, 0},
                           SpecializationKey{"add_bias_f16_c16", {12, 64}, 6, "blocked-bias", 8},
                           KernelMetadata{{"label", "blocked bias add"}, {"row_start", "12"}, {"column_start", "0"}}}));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// Three blocks of one column, two of them on tile 1: the bias goes to tile 1 once.
TEST(AppendBiasC16, StagesABiasOncePerTile) {
  // Column 0 is split over three block rows on tiles 0, 1 and 1.
  const std::vector<BlockPlacement> output = {c16_block(0, 0, 0, 0), c16_block(1, 1, 1, 0), c16_block(2, 1, 2, 0)};
  Schedule schedule = holding(2, output);
  // Every block from `holding` sits at 0xa0000, so the second tile-1 block's allocation is moved
  // above the first to keep them from overlapping.
  schedule.allocations[2].address = 0xa0600;
  ASSERT_THAT(append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000), Succeeds());
  // Bias tensor 3 follows outputs 0 to 2, and tile 1 gets one copy even though two of its blocks
  // read it.
  EXPECT_THAT(schedule.phases[0].exchange()->transfers, ElementsAre(Transfer{0, 1, TensorId{3}, 128}));
  EXPECT_EQ(schedule.phases[1].compute()->commands.size(), 3u);
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// Each case starts from a fresh four-tile schedule and compares it with a copy taken beforehand,
// so every refusal must leave the schedule untouched.
TEST(AppendBiasC16, RejectsUnusableInput) {
  const std::vector<BlockPlacement> grid = two_by_two();
  BlockPlacement wide = grid[0];
  wide.columns = 128;
  BlockPlacement stray = grid[3];
  stray.tile = 4;
  struct Case {
    const char* name;
    std::vector<BlockPlacement> output;
    std::vector<MemoryArena> arenas;
    const char* error;
  };
  // "no room" ends the region exactly at the end of the 1536-byte block, which leaves no space for
  // a 128-byte bias; "unaligned region" starts 4 bytes past an 8-byte boundary.
  const Case cases[] = {
      {"128 columns", {wide}, {{0xa0000, 0xe8000}}, PRECONDITIONS},
      {"no blocks", {}, {{0xa0000, 0xe8000}}, PRECONDITIONS},
      {"unaligned region", grid, {{0xa0004, 0xe8000}}, PRECONDITIONS},
      {"empty region", grid, {{0xa0000, 0xa0000}}, PRECONDITIONS},
      {"no arenas", grid, {}, PRECONDITIONS},
      {"tile beyond the schedule",
       {grid[0], stray},
       {{0xa0000, 0xe8000}},
       "invalid graph: C16 output block (1, 1) lies on tile 4 beyond the schedule's 4 tiles"},
      {"no room", grid, {{0xa0000, 0xa0600}}, "SRAM allocation failed: no arena can hold a 128-byte SRAM allocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = holding(4, two_by_two());
    const Schedule before = schedule;
    EXPECT_THAT(append_bias_f16_c16_in_arenas(schedule, c.output, c.arenas), FailsWith(c.error));
    EXPECT_EQ(schedule, before);
  }
}

// The output block ended when the schedule ended and tensor 9 took its bytes: the add in place
// must not read them.
TEST(AppendBiasC16, RefusesAnOutputBlockWhoseStorageHasEnded) {
  const std::vector<BlockPlacement> output = {c16_block(0, 0, 0, 0)};
  Schedule schedule = holding(1, output);
  schedule.phases = {Phase::Exchange{}};
  // Tensor 0 now ends at phase 1 and tensor 9 reuses its 1536 bytes from then on; with one phase
  // already present, the appended exchange would be phase 1 and the add phase 2.
  schedule.allocations[0].live_until = 1;
  schedule.allocations.push_back(Allocation{TensorId{9}, 0, 0xa0000, 1536, 1, LIVE_TO_END, AllocationKind::Home{}});
  const Schedule before = schedule;

  EXPECT_THAT(append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000),
              FailsWith("invalid graph: tensor 0 on tile 0 is not live at phase 2, where the append reads it"));
  EXPECT_EQ(schedule, before);
}

// Column blocks 0 and 2 exist but 1 does not.
TEST(AppendBiasC16, MissingColumnBlockFailsAfterTheEarlierBiases) {
  const std::vector<BlockPlacement> output = {c16_block(0, 0, 0, 0), c16_block(1, 1, 0, 2)};
  Schedule schedule = holding(2, output);
  EXPECT_THAT(append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000),
              FailsWith("invalid graph: C16 output has a missing column block"));
  // Column 0's bias was placed before column 1 was found missing.
  EXPECT_EQ(schedule.allocations.size(), 3u);
  // Unlike the precondition failures, this error keeps column 0's bias allocation (2 blocks + 1)
  // but adds no phase.
  EXPECT_TRUE(schedule.phases.empty());
}

// 257 column blocks owned by tile 0, each with a second block on tile 1: 257 staged copies of
// 128 bytes need 32896 bytes of tile 1's exchange window.
TEST(AppendBiasC16, StagingBeyondTheExchangeWindowFails) {
  std::vector<BlockPlacement> output;
  // Tile 0 owns outputs 0 to 256, which are row 0 of every column, so every bias lives there and
  // must be sent to tile 1.
  for (std::uint16_t column = 0; column < 257; ++column) output.push_back(c16_block(output.size(), 0, 0, column));
  for (std::uint16_t column = 0; column < 257; ++column) output.push_back(c16_block(output.size(), 1, 1, column));
  // No block allocations are recorded, so every allocation counted below comes from the append
  // itself.
  Schedule schedule;
  schedule.tile_count = 2;
  EXPECT_THAT(append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000),
              FailsWith("SRAM allocation failed: C16 bias staging exhausts tile 1 exchange window"));
  // Every bias block and the 256 copies staged before the failure stay recorded; no phase is added.
  EXPECT_EQ(schedule.allocations.size(), 257u + 256u);
  EXPECT_TRUE(schedule.phases.empty());
}

}  // namespace
}  // namespace vek::compiler
