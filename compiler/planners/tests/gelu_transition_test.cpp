/*
 * Exercises append_c16_to_a16_blocks_gelu_f16. The call appends one compute phase that applies
 * GeLU to C16 blocks, gives each output a new home allocation inside a data window and returns the
 * output placements. Schedules are built by hand from home allocations and c16 placements, or come
 * from an appended GEMM. The tests check output addresses, the recorded allocations and kernel
 * command, and how source lifetimes are extended, then run IsWellFormed and LowersOnK318.
 * Rejection cases compare the exact error text and check that the schedule still equals its copy
 * from before the call; the allocation-failure case shows outputs placed before the failure
 * remain.
 */
#include "vek/compiler/gelu_transition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <ranges>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/gemm_append.hpp"
#include "vek/compiler/rowwise.hpp"

namespace vek::compiler {
namespace {

using testing::IsWellFormed;
using testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// Shorthand for LIVE_TO_END, the live_until of allocations that stay live through the end of the
// schedule.
constexpr std::size_t END = LIVE_TO_END;
// Shared error text for the cases whose block width, empty block list, window alignment or empty
// window the transition cannot take.
constexpr const char* UNSUPPORTED = "invalid graph: blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM";

// Builds a home allocation; with the defaults live_from 0 and live_until END it is live for the
// whole schedule.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from = 0, std::size_t live_until = END) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

// A C16 block of `rows` × 64 FP16 values in column block `column`.
BlockPlacement c16(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t column,
                   std::uint16_t rows = 13) {
  // Fields in order: tensor, tile, address, block row 0, block column, row start 0, rows, first
  // column and width, so column 1 gives first column 64. At the default 13 rows a block takes 13 ×
  // 64 × 2 = 1664 bytes, the size of every home allocation these tests give a source.
  return BlockPlacement{
      TensorId{tensor}, tile, address, 0, column, 0, rows, static_cast<std::uint16_t>(column * 64), 64};
}

// Two 13 × 64 blocks at 0xa0000 on tiles 0 and 1, each in 1664 bytes of home storage.
Schedule two_block_schedule() {
  Schedule schedule;
  schedule.tile_count = 2;
  // With no phases yet, the appended GeLU phase gets index 0.
  schedule.allocations = {home(1, 0, 0xa0000, 1664), home(2, 1, 0xa0000, 1664)};
  return schedule;
}

TEST(GeluTransition, WritesEachBlockAboveItsSourceOnTheSameTile) {
  Schedule schedule = two_block_schedule();
  const std::vector<BlockPlacement> source = {c16(1, 0, 0xa0000, 0), c16(2, 1, 0xa0000, 1)};

  // The window starts at the sources' own address, so outputs must be placed past the bytes the
  // sources occupy; profile metadata is requested so the command below carries labels.
  auto a16 = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000,
                                               AppendOptions{.retain_profile_metadata = true});

  ASSERT_THAT(a16, Succeeds());
  ASSERT_EQ(a16->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    BlockPlacement expected = source[i];
    // Output tensors take the next ids after the sources 1 and 2.
    expected.tensor = TensorId{3 + i};
    expected.address = 0xa0680;  // 0xa0000 + 1664
    EXPECT_EQ((*a16)[i], expected);
    // Each new home allocation starts at phase 0, the index of the appended phase, and stays live
    // to the end.
    EXPECT_EQ(schedule.allocations[2 + i], home(3 + i, source[i].tile, 0xa0680, 1664, 0));
  }
  // Both blocks share one compute phase, with one command per block in source order.
  ASSERT_EQ(schedule.phases.size(), 1u);
  const Phase::Compute* compute = schedule.phases[0].compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{0});
  ASSERT_EQ(compute->commands.size(), 2u);
  // Command 1 serves the tile 1 block: it reads tensor 2 in both input slots and writes tensor 4,
  // and its column_start of 64 comes from the block's column 1.
  EXPECT_EQ(compute->commands[1],
            (KernelCommand{
                .tile = 1,
                .output = TensorId{4},
                .inputs = {TensorId{2}, TensorId{2}},
                .arguments = {13, 2, 1},
                .specialization = SpecializationKey{"gelu_f16_c16_to_a16", {13, 64}, 6, "blocked-gelu", 8},
                .metadata = KernelMetadata{{"column_start", "64"}, {"label", "blocked GeLU"}, {"row_start", "0"}},
            }));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// An allocation naming a tile the schedule does not have blocks nothing and breaks nothing.
TEST(GeluTransition, LooksPastAllocationsOnTilesOutsideTheSchedule) {
  Schedule schedule = two_block_schedule();
  // Tile 9 lies beyond the schedule's two tiles; this 4096-byte allocation covers 0xa0680, the
  // very address the tile 0 output is expected to take.
  schedule.allocations.push_back(home(3, 9, 0xa0680, 4096));

  auto a16 = append_c16_to_a16_blocks_gelu_f16(schedule, std::array{c16(1, 0, 0xa0000, 0)}, 0xa0000, 0xe8000);

  ASSERT_THAT(a16, Succeeds());
  // The output lands just past the source's 1664 bytes, as if the stray allocation were absent.
  EXPECT_EQ((*a16)[0].address, 0xa0680u);
}

TEST(GeluTransition, BlocksOnOneTileGetDisjointOutputs) {
  Schedule schedule;
  schedule.tile_count = 1;
  // Both sources share tile 0 and lie back to back from 0xa0000 to 0xa0d00.
  schedule.allocations = {home(1, 0, 0xa0000, 1664), home(2, 0, 0xa0680, 1664)};

  auto a16 = append_c16_to_a16_blocks_gelu_f16(schedule, std::array{c16(1, 0, 0xa0000, 0), c16(2, 0, 0xa0680, 1)},
                                               0xa0000, 0xe8000);

  ASSERT_THAT(a16, Succeeds());
  // Outputs go above both sources: 0xa0000 + 2 × 1664 = 0xa0d00 for the first, then 1664 bytes
  // further at 0xa1380, so no output overlaps a source or the other output.
  EXPECT_EQ((*a16)[0].address, 0xa0d00u);
  EXPECT_EQ((*a16)[1].address, 0xa1380u);
  EXPECT_TRUE(IsWellFormed(schedule));
}

TEST(GeluTransition, ReusesStorageEndedBeforeIt) {
  Schedule schedule;
  schedule.tile_count = 1;
  // The exchange phase gives the appended phase index 1, so tensor 1 can be ended before it.
  schedule.phases = {Phase::Exchange{}};
  // Tensor 1 holds 4096 bytes at the bottom of the window, while the source sits apart at 0xb0000.
  schedule.allocations = {home(1, 0, 0xa0000, 4096), home(2, 0, 0xb0000, 1664)};
  // Ending tensor 1 frees its bytes for the phase appended next.
  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{1}}), Succeeds());

  auto a16 = append_c16_to_a16_blocks_gelu_f16(schedule, std::array{c16(2, 0, 0xb0000, 0)}, 0xa0000, 0xe8000);

  ASSERT_THAT(a16, Succeeds());
  // The output reuses the bottom of the window that tensor 1 held.
  EXPECT_EQ((*a16)[0].address, 0xa0000u);
  EXPECT_TRUE(IsWellFormed(schedule));
}

// The phase reads its source blocks, so their bytes stay taken even when the caller ended them
// just before; the block is kept live through the phase that reads it.
TEST(GeluTransition, NeverWritesOverASourceBlockItReads) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases = {Phase::Exchange{}};
  // The source's lifetime ends at 1, the index the appended phase will get.
  schedule.allocations = {home(1, 0, 0xa0000, 1664, 0, 1)};

  auto a16 = append_c16_to_a16_blocks_gelu_f16(schedule, std::array{c16(1, 0, 0xa0000, 0)}, 0xa0000, 0xe8000);

  ASSERT_THAT(a16, Succeeds());
  // The output skips the source's 1664 bytes instead of reusing them.
  EXPECT_EQ((*a16)[0].address, 0xa0680u);
  // live_until rises from 1 to 2, so the source stays live through the appended phase at index 1.
  EXPECT_EQ(schedule.allocations[0], home(1, 0, 0xa0000, 1664, 0, 2));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// A block ended before the schedule's last phase, or whose bytes another tensor holds from then
// on, may hold other data by the time the phase reads it.
TEST(GeluTransition, RefusesSourceBlocksWhoseStorageHasEnded) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
  };
  // With two phases the append reads at phase 2. The first case ends the block at 1. In the
  // second, tensor 5 holds 0xa0600..0xa0700 from phase 2 on, overlapping the block's last 0x80
  // bytes below 0xa0680.
  const Case cases[] = {
      {"ended a phase earlier", {home(1, 0, 0xa0000, 1664, 0, 1)}},
      {"bytes taken from the end on", {home(1, 0, 0xa0000, 1664, 0, 2), home(5, 0, 0xa0600, 0x100, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 1;
    schedule.phases = {Phase::Exchange{}, Phase::Exchange{}};
    schedule.allocations = c.allocations;
    // A copy kept so the check below can show that the failure changed nothing.
    const Schedule before = schedule;
    EXPECT_THAT(append_c16_to_a16_blocks_gelu_f16(schedule, std::array{c16(1, 0, 0xa0000, 0)}, 0xa0000, 0xe8000),
                FailsWith("invalid graph: tensor 1 on tile 0 is not live at phase 2, where the append reads it"));
    EXPECT_EQ(schedule, before);
  }
}

// An appended FP16 GEMM's output blocks go through the transition and the result lowers.
TEST(GeluTransition, FollowsAnAppendedGemm) {
  Schedule schedule;
  schedule.tile_count = 2;
  // The GEMM's A16 input: 12 × 64 FP16 values in 1536 bytes on tile 1.
  schedule.allocations = {home(1, 1, 0xa0000, 1536)};
  const std::array input = {BlockPlacement{TensorId{1}, 1, 0xa0000, 0, 0, 0, 12, 0, 64}};
  const BlockedGemmConfig config{.rows = 12,
                                 .inner_dimension = 64,
                                 .columns = 64,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 12,
                                 .tile_count = 2,
                                 .data_base = 0xb0000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::F16{},
                                 .retain_profile_metadata = false};
  auto appended = append_blocked_gemm_f16_with_a16_blocks(schedule, input, config);
  ASSERT_THAT(appended, Succeeds());

  // The GeLU window starts below the GEMM's 0xb0000 data base, and the GEMM's C16 output blocks
  // are passed straight through as sources.
  auto a16 = append_c16_to_a16_blocks_gelu_f16(schedule, appended->output, 0xa0000, 0xe8000);
  ASSERT_THAT(a16, Succeeds());
  // Ending the C16 output also ends the GEMM's views of its evacuated rows, which lie inside it.
  ASSERT_THAT(end_tensor_lifetimes(schedule, appended->output | std::views::transform(&BlockPlacement::tensor)),
              Succeeds());

  // Only the first output block is checked; its 1536 bytes hold 12 × 64 FP16 values.
  const BlockPlacement& c16_block = appended->output.at(0);
  // Every home allocation lying wholly within that block's bytes on its tile must have a finite
  // live_until once the output lifetimes are ended.
  for (const Allocation& allocation : schedule.allocations) {
    const bool inside = allocation.kind.is_home() && allocation.tile == c16_block.tile &&
                        allocation.address >= c16_block.address &&
                        allocation.address + allocation.size <= c16_block.address + 1536;
    if (!inside) continue;
    EXPECT_NE(allocation.live_until, END) << allocation;
  }
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

TEST(GeluTransition, AFullWindowKeepsEarlierOutputsButAppendsNoPhase) {
  Schedule schedule = two_block_schedule();
  // Tensor 3 takes the first 0x100 bytes of the window on tile 1, so that tile's 1664-byte output
  // no longer fits below 0xb0700 (0xb0100 + 0x680 = 0xb0780).
  schedule.allocations.push_back(home(3, 1, 0xb0000, 0x100));

  // The window 0xb0000..0xb0700 holds 1792 bytes, room for one 1664-byte output on tile 0 only.
  EXPECT_THAT(append_c16_to_a16_blocks_gelu_f16(schedule, std::array{c16(1, 0, 0xa0000, 0), c16(2, 1, 0xa0000, 1)},
                                                0xb0000, 0xb0700),
              FailsWith("SRAM allocation failed: no 1664-byte region in SRAM arena"));

  EXPECT_TRUE(schedule.phases.empty());
  // The tile 0 output placed before the failure stays as tensor 4, live from phase 0, since tensor
  // 3 was already taken.
  EXPECT_EQ(schedule.allocations.back(), home(4, 0, 0xb0000, 1664, 0));
}

TEST(GeluTransition, RejectsBlocksAndWindowsItCannotServe) {
  const Schedule base = two_block_schedule();
  const BlockPlacement good = c16(1, 0, 0xa0000, 0);
  BlockPlacement narrow = good;
  // Only 64-column blocks are accepted, so both 32 and 128 columns are refused.
  narrow.columns = 32;
  BlockPlacement wide = good;
  wide.columns = 128;
  struct Case {
    const char* name;
    std::vector<BlockPlacement> source;
    std::uint32_t data_base;
    std::uint32_t data_limit;
    const char* error;
  };
  // In the "no home storage" case, tensor 1 is placed on tile 1, where only tensor 2 has storage.
  // In the "taller" case, 14 rows need 14 × 64 × 2 = 1792 bytes, more than the 1664-byte
  // allocation.
  const Case cases[] = {
      {"32 columns", {narrow}, 0xa0000, 0xe8000, UNSUPPORTED},
      {"128 columns", {wide}, 0xa0000, 0xe8000, UNSUPPORTED},
      {"no blocks", {}, 0xa0000, 0xe8000, UNSUPPORTED},
      {"window base not a multiple of 8", {good}, 0xa0004, 0xe8000, UNSUPPORTED},
      {"empty window", {good}, 0xa0000, 0xa0000, UNSUPPORTED},
      {"window over the exchange window",
       {good},
       0x40000,
       0x60000,
       "invalid graph: blocked C16-to-A16 GeLU data window overlaps the exchange window"},
      {"tile beyond the schedule",
       {c16(1, 2, 0xa0000, 0)},
       0xa0000,
       0xe8000,
       "invalid graph: blocked C16-to-A16 GeLU block (0, 0) lies on tile 2 beyond the schedule's 2 tiles"},
      {"no home storage",
       {c16(1, 1, 0xa0000, 0)},
       0xa0000,
       0xe8000,
       "invalid graph: blocked C16-to-A16 GeLU block (0, 0) has no home allocation on tile 1"},
      {"not at the home address",
       {c16(1, 0, 0xa0040, 0)},
       0xa0000,
       0xe8000,
       "invalid graph: blocked C16-to-A16 GeLU block (0, 0) is not at its tensor's home address on tile 0"},
      {"taller than its storage",
       {c16(1, 0, 0xa0000, 0, 14)},
       0xa0000,
       0xe8000,
       "invalid graph: blocked C16-to-A16 GeLU block (0, 0) does not fit its home allocation on tile 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the two-block schedule.
    Schedule schedule = base;
    EXPECT_THAT(append_c16_to_a16_blocks_gelu_f16(schedule, c.source, c.data_base, c.data_limit), FailsWith(c.error));
    // Every rejection leaves the schedule equal to the base it was copied from.
    EXPECT_EQ(schedule, base);
  }
}

}  // namespace
}  // namespace vek::compiler
