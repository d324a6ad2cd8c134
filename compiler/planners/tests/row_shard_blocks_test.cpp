/*
 * Tests the gather of 64-column C16 blocks into A16 row shards, and the view that treats row
 * shards as A16 blocks. The gather adds an exchange phase that stages each block lying off its
 * shard's tile. It then adds a compute phase with one command per block, copying it into a new
 * band allocated in the given window. When staging runs out of room, the gather takes further
 * exchange and compute rounds. Each test builds home allocations, runs one append, and checks
 * phases, transfers, commands and allocations, or, for a refusal, that the schedule is unchanged.
 * The last test chains view, GEMM, gather and residual add.
 */
#include "vek/compiler/row_shard_blocks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/attention.hpp"
#include "vek/compiler/gemm_append.hpp"
#include "vek/compiler/rowwise.hpp"

namespace vek::compiler {
namespace {

using testing::IsWellFormed;
using testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

constexpr std::size_t END = LIVE_TO_END;

// A home allocation of `tensor` on `tile`, live by default from phase 0 to the end of the program.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from = 0, std::size_t live_until = END) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

// A C16 block (block_row, column) of `rows` × 64 at 0xa0000 on `tile`, rows starting at
// block_row × rows.
BlockPlacement c16(std::size_t tensor, std::uint16_t tile, std::uint16_t block_row, std::uint16_t column,
                   std::uint16_t rows = 12) {
  // Row start is block_row × rows, so c16(3, 3, 1, 0) covers rows 12–23 of column block 0 (columns
  // 0–63) on tile 3.
  return BlockPlacement{TensorId{tensor},
                        tile,
                        0xa0000,
                        block_row,
                        column,
                        static_cast<std::uint16_t>(block_row * rows),
                        rows,
                        static_cast<std::uint16_t>(column * 64),
                        64};
}

// A schedule holding `blocks` in home allocations live over the whole program.
Schedule holding(std::uint16_t tile_count, const std::vector<BlockPlacement>& blocks) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (const BlockPlacement& block : blocks) {
    // Sized as rows × 128 bytes, that is rows × 64 FP16 columns, whatever block.columns says. A
    // test that narrows a block's columns still leaves full 64-column storage. A 12-row block
    // takes 1536 bytes (0x600).
    schedule.allocations.push_back(home(block.tensor.value, block.tile, block.address, block.rows * 128u));
  }
  return schedule;
}

// 24 rows × 128 columns in four 12-row blocks, two of them already on their shard's tile.
std::vector<BlockPlacement> two_by_two() {
  // Block (0, 0) sits on tile 0 and block (1, 1) on tile 1, the tiles of shards 0 and 1. Blocks
  // (0, 1) on tile 2 and (1, 0) on tile 3 must travel.
  return {c16(1, 0, 0, 0), c16(2, 2, 0, 1), c16(3, 3, 1, 0), c16(4, 1, 1, 1)};
}

TEST(BlocksToRowShards, SendsRemoteBlocksToTheShardTileAndCopiesEveryBlockIntoItsBand) {
  const std::vector<BlockPlacement> blocks = two_by_two();
  Schedule schedule = holding(4, blocks);

  // Metadata is kept so that the copy commands carry the column_start checked below.
  auto shards =
      append_c16_blocks_to_a16_row_shards(schedule, blocks, 0xa0000, 0xe8000, {.retain_profile_metadata = true});

  ASSERT_THAT(shards, Succeeds());
  // Each band goes above the block its tile still holds.
  const std::vector<RowShardPlacement> expected = {{0, 0, 12, 128, TensorId{5}, 0xa0600},
                                                   {1, 12, 12, 128, TensorId{6}, 0xa0600}};
  EXPECT_EQ(*shards, expected);
  ASSERT_EQ(schedule.phases.size(), 2u);
  // Only the two remote blocks are sent, 1536 bytes each: tensor 2 from tile 2 to tile 0, and
  // tensor 3 from tile 3 to tile 1.
  EXPECT_THAT(schedule.phases[0].exchange()->transfers,
              ::testing::ElementsAre(Transfer{2, 0, TensorId{2}, 1536}, Transfer{3, 1, TensorId{3}, 1536}));
  const auto& commands = schedule.phases[1].compute()->commands;
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].tile, 0u);
  EXPECT_EQ(commands[0].inputs, (std::vector<TensorId>{TensorId{1}, TensorId{1}}));
  EXPECT_EQ(commands[0].arguments, (std::vector<std::uint32_t>{12, 2, 0, 0}));
  // The last argument is the block's column start, 0 for column 0 and 64 for column 1, matching
  // column_start in the metadata. The first argument, 12, is the block's row count.
  EXPECT_EQ(commands[1].arguments, (std::vector<std::uint32_t>{12, 2, 0, 64}));
  EXPECT_EQ(commands[1].specialization->operation, C16_TO_A16_BAND_KERNEL);
  EXPECT_EQ(commands[1].metadata->at("column_start"), "64");
  // The staged copies are live from the exchange through the copy; the bands from the copy on.
  EXPECT_THAT(
      schedule.allocations,
      ::testing::IsSupersetOf({Allocation{TensorId{2}, 0, 0x50000, 1536, 0, 1, AllocationKind::ExchangeStaging{0}},
                               home(5, 0, 0xa0600, 3072, 1, END), home(6, 1, 0xa0600, 3072, 1, END)}));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

TEST(BlocksToRowShards, EndsTheInputsAndTheViewsInsideThemOnlyWhenAsked) {
  for (const bool end_inputs : {false, true}) {
    SCOPED_TRACE(end_inputs);
    const std::vector<BlockPlacement> blocks = two_by_two();
    Schedule schedule = holding(4, blocks);
    // A view of the second half of block (0, 1), as a GEMM writes its output through, and an
    // allocation beside the block that must stay.
    schedule.allocations.push_back(home(9, 2, 0xa0300, 768));
    // Tensor 10 starts at 0xa0600, exactly where the block ends, so it shares no byte with the
    // block and must keep its lifetime.
    schedule.allocations.push_back(home(10, 2, 0xa0600, 64));
    ASSERT_THAT(append_c16_blocks_to_a16_row_shards(schedule, blocks, 0xa0000, 0xe8000, {.end_inputs = end_inputs}),
                Succeeds());
    // Indices 0–3 are the four blocks and index 4 is the view inside block (0, 1). With end_inputs
    // they end at 2, the number of phases after the append; otherwise they keep END.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(schedule.allocations[i].live_until, end_inputs ? 2 : END) << i;
    EXPECT_EQ(schedule.allocations[5].live_until, END);
    EXPECT_TRUE(IsWellFormed(schedule));
  }
}

TEST(BlocksToRowShards, StagesWhatTheExchangeWindowCannotHoldAtOnceInAFurtherRound) {
  // Four 128-row blocks of 16384 bytes for one shard: the window holds two at a time.
  std::vector<BlockPlacement> blocks;
  // Block column c lies on tile 1 + c as tensor 1 + c. All are in block row 0, so they form one
  // shard whose tile, 0, holds none of them, and every block must travel.
  for (std::uint16_t column = 0; column < 4; ++column) blocks.push_back(c16(1 + column, 1 + column, 0, column, 128));
  Schedule schedule = holding(5, blocks);

  auto shards = append_c16_blocks_to_a16_row_shards(schedule, blocks, 0xa0000, 0xe8000);

  ASSERT_THAT(shards, Succeeds());
  // Two rounds, each an exchange followed by a compute phase, move two blocks each.
  ASSERT_EQ(schedule.phases.size(), 4u);
  for (const std::size_t exchange : {0u, 2u}) {
    SCOPED_TRACE(exchange);
    EXPECT_EQ(schedule.phases[exchange].exchange()->transfers.size(), 2u);
    EXPECT_EQ(schedule.phases[exchange + 1].compute()->commands.size(), 2u);
  }
  // Tensor 3, the third block, is staged in the second round at 0x50000 again, with the range 2 to
  // 3. It reuses room that the first round no longer needs.
  EXPECT_THAT(schedule.allocations, ::testing::Contains(Allocation{TensorId{3}, 0, 0x50000, 16384, 2, 3,
                                                                   AllocationKind::ExchangeStaging{2}}));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

TEST(BlocksToRowShards, RejectsBlocksItCannotBringIntoShards) {
  // Copies the given blocks, applies one edit and returns the changed list.
  const auto with = [](std::vector<BlockPlacement> blocks, auto edit) {
    edit(blocks);
    return blocks;
  };
  struct Case {
    const char* name;
    std::vector<BlockPlacement> blocks;
    std::uint16_t tile_count;
    const char* error;
    bool own_storage = false;  // the schedule holds these blocks, not those of `two_by_two`
  };
  // Blocks are named (block row, block column). An empty list is refused with the 64-column
  // message. The beyond-SRAM block at 0xe7c00 ends at 0xe7c00 + 0x600 = 0xe8200. The 130-row block
  // takes 130 × 128 = 16640 bytes.
  const std::vector<Case> cases = {
      {"no blocks", {}, 4, "invalid graph: blocks to row shards requires 64-column blocks"},
      {"narrow", with(two_by_two(), [](auto& b) { b[1].columns = 32; }), 4,
       "invalid graph: blocks to row shards requires 64-column blocks"},
      {"misplaced column", with(two_by_two(), [](auto& b) { b[1].column_start = 0; }), 4,
       "invalid graph: blocks to row shards requires 64-column blocks"},
      {"tile", two_by_two(), 3,
       "invalid graph: blocks to row shards block (1, 0) lies on tile 3 beyond the schedule's 3 tiles"},
      {"not at home", with(two_by_two(), [](auto& b) { b[2].address = 0xa0040; }), 4,
       "invalid graph: blocks to row shards block (1, 0) is not at its tensor's home address on tile 3"},
      {"missing", with(two_by_two(), [](auto& b) { b.pop_back(); }), 4,
       "invalid graph: blocks to row shards is missing block (1, 1)"},
      {"twice", with(two_by_two(), [](auto& b) { b[3].block_column = 0, b[3].column_start = 0; }), 4,
       "invalid graph: blocks to row shards has block (1, 0) twice"},
      {"ragged", with(two_by_two(), [](auto& b) { b[3].row_start = 13; }), 4,
       "invalid graph: blocks to row shards block row 1 does not have one row range"},
      {"overlap", with(two_by_two(), [](auto& b) { b[2].row_start = b[3].row_start = 6; }), 4,
       "invalid graph: blocks to row shards block rows overlap at row 6"},
      {"more shards than tiles",
       {c16(1, 0, 0, 0), c16(2, 1, 1, 0), c16(3, 1, 2, 0)},
       2,
       "invalid graph: blocks to row shards needs 3 row shards but only 2 tiles are available",
       true},
      {"beyond the SRAM", with(two_by_two(), [](auto& b) { b[1].address = 0xe7c00; }), 4,
       "invalid graph: blocks to row shards block (0, 1) on tile 2 reaches past 0xe8000, the end of the tile's SRAM",
       true},
      {"larger than a transfer",
       {c16(1, 0, 0, 0, 130)},
       1,
       "invalid graph: blocks to row shards block (0, 0) of 16640 bytes exceeds one exchange transfer",
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Storage comes from two_by_two unless own_storage is set, so most cases describe blocks that
    // differ from what the schedule actually holds.
    Schedule schedule = holding(test.tile_count, test.own_storage ? test.blocks : two_by_two());
    const Schedule before = schedule;
    EXPECT_THAT(append_c16_blocks_to_a16_row_shards(schedule, test.blocks, 0xa0000, 0xe8000), FailsWith(test.error));
    // Every refusal must leave the schedule exactly as it was.
    EXPECT_EQ(schedule, before);
  }
}

TEST(BlocksToRowShards, RefusesABlockEndedBeforeItIsRead) {
  const std::vector<BlockPlacement> blocks = two_by_two();
  Schedule schedule = holding(4, blocks);
  // An earlier compute phase makes the append's exchange phase 1, so block (0, 1) must still be
  // live there.
  schedule.phases.push_back(Phase::Compute{OpId{0}, {}});
  schedule.allocations[1].live_until = 1;  // block (0, 1), sent in the exchange phase 1

  EXPECT_THAT(append_c16_blocks_to_a16_row_shards(schedule, blocks, 0xa0000, 0xe8000),
              FailsWith("invalid graph: tensor 2 on tile 2 is not live at phase 1, where the append reads it"));
}

TEST(BlocksToRowShards, RefusesADataWindowInTheExchangeWindow) {
  const std::vector<BlockPlacement> blocks = two_by_two();
  Schedule schedule = holding(4, blocks);
  // [0x40000, 0x60000) overlaps the exchange window [0x50000, 0x58000) used for staging, and it is
  // refused under the policy's resident arena name.
  EXPECT_THAT(
      append_c16_blocks_to_a16_row_shards(schedule, blocks, 0x40000, 0x60000),
      FailsWith("SRAM allocation failed: tile-memory policy resident arena 0 [0x40000, 0x60000) reaches into the "
                "exchange window [0x50000, 0x58000)"));
}

TEST(A16View, DescribesEachShardAsConsecutiveBlocksInsideIt) {
  Schedule schedule;
  schedule.tile_count = 2;
  // A 12-row shard on tile 0 and an 11-row shard on tile 1, each 128 FP16 columns wide.
  schedule.allocations = {home(1, 0, 0xa0000, 12 * 128 * 2), home(2, 1, 0xa0000, 11 * 128 * 2)};
  schedule.phases.push_back(Phase::Compute{OpId{0}, {}});
  const std::vector<RowShardPlacement> shards = {{0, 0, 12, 128, TensorId{1}, 0xa0000},
                                                 {1, 12, 11, 128, TensorId{2}, 0xa0000}};

  // Each shard becomes two blocks, the second starting rows × 128 bytes in: 12 × 128 = 0x600 on
  // tile 0 and 11 × 128 = 0x580 on tile 1. A shard's index is its block row, and tensors 3–6 are
  // new.
  auto blocks = view_row_shards_as_a16_blocks(schedule, shards);

  ASSERT_THAT(blocks, Succeeds());
  const std::vector<BlockPlacement> expected = {{TensorId{3}, 0, 0xa0000, 0, 0, 0, 12, 0, 64},
                                                {TensorId{4}, 0, 0xa0600, 0, 1, 0, 12, 64, 64},
                                                {TensorId{5}, 1, 0xa0000, 1, 0, 12, 11, 0, 64},
                                                {TensorId{6}, 1, 0xa0580, 1, 1, 12, 11, 64, 64}};
  EXPECT_EQ(*blocks, expected);
  // Views are home allocations of rows × 128 bytes, live from phase 1, the phase after the one
  // that existed when they were made.
  EXPECT_EQ(schedule.allocations.back(), home(6, 1, 0xa0580, 11 * 128, 1, END));

  // Ending the shards, once a phase has read the views, ends the views too.
  schedule.phases.push_back(Phase::Compute{OpId{1}, {}});
  ASSERT_THAT(end_tensor_lifetimes(schedule, std::vector{TensorId{1}, TensorId{2}}), Succeeds());
  // All six allocations, shards and views alike, end at 2.
  for (const Allocation& allocation : schedule.allocations) EXPECT_EQ(allocation.live_until, 2u);
}

TEST(A16View, RejectsShardsThatAreNotWholeBlocksAtHome) {
  struct Case {
    const char* name;
    RowShardPlacement shard;
    const char* error;
  };
  const Case cases[] = {
      {"width",
       {0, 0, 12, 96, TensorId{1}, 0xa0000},
       "invalid graph: A16 view requires row shards of whole 64-column blocks"},
      {"tile",
       {2, 0, 12, 128, TensorId{1}, 0xa0000},
       "invalid graph: A16 view shard on tile 2 is outside the schedule's 2 tiles"},
      {"too long",
       {0, 0, 13, 128, TensorId{1}, 0xa0000},
       "invalid graph: A16 view shard of tensor 1 does not fit its home allocation on tile 0"},
      {"unknown",
       {0, 0, 12, 128, TensorId{7}, 0xa0000},
       "invalid graph: A16 view shard of tensor 7 has no home allocation on tile 0"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Schedule schedule;
    schedule.tile_count = 2;
    // Tensor 1 holds 12 × 128 × 2 = 3072 bytes, so the 13-row shard (3328 bytes) overflows it. A
    // 96-column width is not a whole number of 64-column blocks.
    schedule.allocations = {home(1, 0, 0xa0000, 12 * 128 * 2)};
    const Schedule before = schedule;
    EXPECT_THAT(view_row_shards_as_a16_blocks(schedule, std::vector{test.shard}), FailsWith(test.error));
    EXPECT_EQ(schedule, before);
  }
}

// The residual stream as the row-wise kernels keep it: ⌈rows / row_block⌉ balanced shards, shard
// i on tile i at 0xa0000.
std::vector<RowShardPlacement> residual_shards(Schedule& schedule, std::uint16_t rows, std::uint16_t width,
                                               std::uint16_t row_block) {
  // Rounds up: 50 rows with row_block 13 give (50 + 12) / 13 = 4 shards, and balanced_partition
  // then spreads the rows over them.
  const auto count = static_cast<std::uint16_t>((rows + row_block - 1) / row_block);
  std::vector<RowShardPlacement> shards;
  for (std::uint16_t i = 0; i < count; ++i) {
    const RowRange range = balanced_partition(rows, count, i);
    shards.push_back({i, range.start, range.count, width, TensorId{1u + i}, 0xa0000});
    // Each shard's home holds rows × width FP16 values at 2 bytes each.
    schedule.allocations.push_back(home(1u + i, i, 0xa0000, range.count * width * 2u));
  }
  return shards;
}

TEST(BlocksToRowShards, RoundTripThroughAGemmLandsEveryRowWhereTheRowWiseKernelsReadIt) {
  struct Case {
    std::uint16_t rows;
    std::uint16_t inner;
    std::uint16_t columns;
    std::uint16_t row_block;
  };
  // The first case widens 128 to 192 columns. The second keeps 192, so only it can add the output
  // back onto the input.
  for (const Case& test : {Case{24, 128, 192, 12}, Case{50, 192, 192, 13}}) {
    SCOPED_TRACE(test.rows);
    Schedule schedule;
    schedule.tile_count = 64;
    const std::vector<RowShardPlacement> input = residual_shards(schedule, test.rows, test.inner, test.row_block);
    auto view = view_row_shards_as_a16_blocks(schedule, input);
    ASSERT_THAT(view, Succeeds());
    // Starts from the k318 defaults and overrides the shape, the block cuts and the tile count.
    BlockedGemmConfig config = BlockedGemmConfig::k318_default();
    config.rows = test.rows;
    config.inner_dimension = test.inner;
    config.columns = test.columns;
    config.block_dimension = 64;
    config.inner_block_dimension = 64;            // a left block is one A16 block
    config.row_block_dimension = test.row_block;  // the shards' row cut
    config.tile_count = 64;
    auto gemm = append_blocked_gemm_f16_with_a16_blocks(schedule, *view, config);
    ASSERT_THAT(gemm, Succeeds());

    // end_inputs ends the GEMM's output blocks once they are copied into shards.
    auto shards = append_c16_blocks_to_a16_row_shards(schedule, gemm->output, 0xa0000, 0xe8000, {.end_inputs = true});

    ASSERT_THAT(shards, Succeeds());
    // Each output shard must sit on the same tile with the same rows as its input shard, differing
    // only in the GEMM's column count, so the row-wise kernels find every row where they read it.
    ASSERT_EQ(shards->size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
      EXPECT_EQ((*shards)[i].tile, input[i].tile);
      EXPECT_EQ((*shards)[i].row_start, input[i].row_start);
      EXPECT_EQ((*shards)[i].rows, input[i].rows);
      EXPECT_EQ((*shards)[i].columns, test.columns);
    }
    // The in-place add needs the output and input widths to be equal.
    if (test.columns == test.inner) {
      ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, input, *shards), Succeeds());
    }
    EXPECT_TRUE(IsWellFormed(schedule));
    EXPECT_TRUE(LowersOnK318(schedule));
  }
}

}  // namespace
}  // namespace vek::compiler
