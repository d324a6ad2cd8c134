/*
 * Tests sram_usage, which gives the bytes of tile SRAM live on each tile in each phase, as a list
 * of steps for each tile and as one peak for the whole schedule. Each expected count comes from
 * union_of_live_ranges, a plain sweep over the sorted byte ranges, so overlapping views are
 * counted once. The tests compare the two on small hand-made cases, on a planned FP8 GEMM schedule
 * and on randomly generated schedules.
 */
#include "vek/compiler/sram_usage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>

#include "expected_matchers.hpp"
#include "random_allocations.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/gemm.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using vek::compiler::testing::IsWellFormed;
using vek::testing::Succeeds;

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from,
                std::size_t until) {
  return {TensorId{tensor}, tile, address, size, from, until, AllocationKind::Home{}};
}

// Staging for a phase starts its lifetime at that phase and records the phase in its kind as well.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t phase,
                   std::size_t until) {
  return {TensorId{tensor}, tile, address, size, phase, until, AllocationKind::ExchangeStaging{phase}};
}

// The union of live byte ranges, counted the slow way: merge the sorted ranges of each tile and phase.
std::uint64_t union_of_live_ranges(const Schedule& schedule, std::uint16_t tile, std::size_t phase) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile != tile || allocation.size == 0) continue;
    // Staging with a finite, non-empty lifetime also holds its bytes in phase live_until, so its
    // last phase is inclusive; every other allocation is last live in live_until - 1.
    const bool staged = allocation.kind.staging() != nullptr && allocation.live_until != LIVE_TO_END &&
                        allocation.live_from < allocation.live_until;
    const std::size_t last = staged ? allocation.live_until : allocation.live_until - 1;  // inclusive
    if (allocation.live_from >= allocation.live_until || phase < allocation.live_from || phase > last) continue;
    // The end is computed in 64 bits so that address + size cannot wrap.
    ranges.emplace_back(allocation.address, std::uint64_t{allocation.address} + allocation.size);
  }
  std::ranges::sort(ranges);
  std::uint64_t bytes = 0;
  std::uint64_t reached = 0;
  // Sweep in address order, counting only the bytes past the furthest end seen so far. For [0x100,
  // 0x140) then [0x110, 0x120): 0x40 is added, reached becomes 0x140, and the nested range adds
  // nothing.
  for (const auto& [begin, end] : ranges) {
    const std::uint64_t from = std::max(begin, reached);
    if (end > from) bytes += end - from;
    reached = std::max(reached, end);
  }
  return bytes;
}

Schedule schedule_with(std::size_t phases, std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Every phase is an Exchange phase, so lifetimes can be given as plain phase numbers without
  // phases of other kinds.
  for (std::size_t phase = 0; phase < phases; ++phase) schedule.phases.push_back(Phase::Exchange{});
  schedule.allocations = std::move(allocations);
  return schedule;
}

TEST(SramUsage, CountsTheUnionOfLiveRanges) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::vector<SramStep> tile_zero;
  };
  // Each step gives a phase and the live byte count from that phase on, and a new step appears
  // only where the count changes. In the first case tile 0 holds 0x10, then 0x10 + 0x20 = 0x30,
  // then 0x20, then nothing from phase 3 on.
  const Case kTests[] = {
      {"disjoint allocations add up",
       {home(1, 0, 0x100, 0x10, 0, 2), home(2, 0, 0x200, 0x20, 1, 3)},
       {{0, 0x10}, {1, 0x30}, {2, 0x20}, {3, 0}}},
      {"a view inside live storage is not counted twice",
       {home(1, 0, 0x100, 0x40, 0, 4), home(2, 0, 0x110, 0x10, 1, 3)},
       {{0, 0x40}, {4, 0}}},
      {"a view outliving its storage keeps its own bytes",
       {home(1, 0, 0x100, 0x40, 0, 2), home(2, 0, 0x110, 0x10, 1, 3)},
       {{0, 0x40}, {2, 0x10}, {3, 0}}},
      {"staging also holds its bytes in phase live_until", {staging(1, 0, 0x50000, 0x20, 1, 2)}, {{1, 0x20}, {3, 0}}},
      {"live to the end stops at the last phase", {home(1, 0, 0, 8, 2, LIVE_TO_END)}, {{2, 8}}},
      {"an empty lifetime holds nothing", {home(1, 0, 0, 8, 3, 3), home(2, 0, 0, 8, 4, 2)}, {}},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    const Schedule schedule = schedule_with(5, test.allocations);
    const SramUsage usage = sram_usage(schedule);
    const TileSramUsage* tile = usage.tile_usage(0);
    // A tile that never holds live bytes has no usage entry at all.
    if (test.tile_zero.empty()) {
      EXPECT_EQ(tile, nullptr);
      continue;
    }
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->steps, test.tile_zero);
    for (std::size_t phase = 0; phase < 5; ++phase) {
      EXPECT_EQ(usage.live_bytes(0, phase), union_of_live_ranges(schedule, 0, phase)) << "phase " << phase;
    }
  }
}

TEST(SramUsage, PeakIsTheLargestCellLowestTileFirst) {
  // Tiles 1 and 2 both reach 0x30 bytes, tile 2 at phase 1 and tile 1 at phase 2; the tie goes to
  // the lower tile, so the peak is tile 1 at phase 2. Tile 3 holds 0x20 only in phase 0.
  const Schedule schedule = schedule_with(4, {home(1, 2, 0, 0x30, 1, 3), home(2, 1, 0, 0x30, 2, 4),
                                              home(3, 3, 0, 0x10, 0, 4), home(4, 3, 0x10, 0x10, 0, 1)});
  const SramUsage usage = sram_usage(schedule);
  EXPECT_EQ(usage.peak, (SramPeak{0x30, 1, 2}));
  std::vector<std::uint16_t> tiles;
  // Only tiles with live bytes appear in the tile list, in ascending order; tile 0 has none.
  for (const TileSramUsage& tile : usage.tiles) tiles.push_back(tile.tile);
  EXPECT_THAT(tiles, ElementsAre(1, 2, 3));
  EXPECT_EQ(usage.tile_usage(3)->peak_bytes, 0x20u);
  EXPECT_EQ(usage.tile_usage(3)->peak_phase, 0u);
  EXPECT_EQ(sram_usage(Schedule{}).peak, SramPeak{});
}

// The planner's FP8 GEMM widens weights into the interleaved region and evacuates accumulators
// through views of the accumulator and of the output blocks, so views and staging both occur.
TEST(SramUsage, MatchesTheSlowUnionOnAPlannedGemm) {
  const BlockedGemmConfig config{.rows = 128,
                                 .inner_dimension = 128,
                                 .columns = 128,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 64,
                                 .tile_count = 16,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::F16F8Weights{0},
                                 .retain_profile_metadata = false};
  const auto plan = plan_blocked_gemm(config);
  ASSERT_THAT(plan, Succeeds());
  ASSERT_TRUE(IsWellFormed(plan->schedule));
  const SramUsage usage = sram_usage(plan->schedule);
  // Keeping only a strictly larger count, with tiles in the outer loop, keeps the first maximum by
  // tile and then by phase, which is the same tie rule that sram_usage follows.
  SramPeak slow_peak;
  for (std::uint16_t tile = 0; tile < config.tile_count; ++tile) {
    for (std::size_t phase = 0; phase < plan->schedule.phases.size(); ++phase) {
      const std::uint64_t bytes = union_of_live_ranges(plan->schedule, tile, phase);
      ASSERT_EQ(usage.live_bytes(tile, phase), bytes) << "tile " << tile << " phase " << phase;
      if (bytes > slow_peak.bytes) slow_peak = {bytes, tile, phase};
    }
  }
  EXPECT_EQ(usage.peak, slow_peak);
  EXPECT_GT(usage.peak.bytes, 0u);
}

// Allocations in no particular order (starts and stops out of phase order, nested and crossing
// ranges, staging read in its last phase, lifetimes past the end) count as the slow union says.
TEST(SramUsage, MatchesTheSlowUnionOnRandomAllocations) {
  // A fixed seed makes each run see the same 300 schedules, so a failing trial number can be
  // reproduced.
  std::mt19937 engine(7);
  for (int trial = 0; trial < 300; ++trial) {
    const Schedule schedule = testing::random_allocations(engine, 10, 24);
    const SramUsage usage = sram_usage(schedule);
    // Only tiles 0 and 1 are compared, for every phase of the schedule.
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
      for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
        ASSERT_EQ(usage.live_bytes(tile, phase), union_of_live_ranges(schedule, tile, phase))
            << "trial " << trial << " tile " << tile << " phase " << phase;
      }
    }
  }
}

}  // namespace
}  // namespace vek::compiler
