/*
 * Tests the SRAM placement helpers and the interval lists they work on. find_free_region looks in
 * one window for an aligned region that no allocation on the same tile occupies during an
 * overlapping half-open lifetime, and find_free_region_in_arenas does the same over a list of
 * arenas. allocate_from_occupied_arenas and allocate_from_occupied instead take a sorted, disjoint
 * list of occupied intervals with no lifetimes, place the region and insert it into the list in
 * address order. Low placement takes the lowest fit and High the highest, and each failure is
 * checked against its exact error text. occupied_intervals_by_tile and merge_occupied_intervals
 * build and merge those per-tile lists.
 */
#include "vek/compiler/occupancy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "expected_matchers.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// Every allocation made here belongs to the same tensor and is a Home allocation, so only tile,
// address, size and the half-open lifetime [live_from, live_until) differ between them.
Allocation home(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t live_from,
                std::size_t live_until) {
  return Allocation{TensorId{1}, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

constexpr std::size_t END = LIVE_TO_END;

// Builds the exact text that allocate_from_occupied returns when the window has no room; only the
// size appears in it, not the window.
std::string no_region_in_arena(std::uint32_t size) {
  return "SRAM allocation failed: no " + std::to_string(size) + "-byte region in SRAM arena";
}

TEST(FindFreeRegion, HighPlacementRespectsTileAndLifetime) {
  // A 0x4000-byte window with 32-byte alignment and High placement, so an empty window places the
  // 256-byte request at 0x54000 - 0x100 = 0x53f00.
  const MemoryConstraint window{0x50000, 0x54000, 32, MemoryPlacement::High};
  const std::vector<Allocation> none;
  const std::vector<Allocation> top = {home(0, 0x53f00, 256, 0, 1)};
  struct Case {
    const char* name;
    const std::vector<Allocation>& allocations;
    std::uint16_t tile;
    std::size_t live_from;
    std::size_t live_until;
    std::uint32_t expected;
  };
  // Lifetimes are half-open: the second case overlaps [0, 1) and drops one region to 0x53e00, the
  // third starts at phase 1 and reuses 0x53f00, and an allocation on tile 0 never blocks a request
  // for tile 1.
  const Case cases[] = {
      {"empty window", none, 0, 0, 1, 0x53f00},
      {"below a live allocation", top, 0, 0, 1, 0x53e00},
      {"after that allocation ends", top, 0, 1, 2, 0x53f00},
      {"on another tile", top, 1, 0, 1, 0x53f00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto address = find_free_region(c.allocations, c.tile, 256, c.live_from, c.live_until, window);
    ASSERT_THAT(address, Succeeds());
    EXPECT_EQ(*address, c.expected);
    EXPECT_EQ(*address % 32, 0u);
    EXPECT_GE(*address, window.base);
    EXPECT_LE(*address + 256, window.limit);
  }
}

// A 64-byte window that one 64-byte allocation fills during [3, 5): a request for [4, 6) overlaps
// it and fails with zero gap, while [5, 7) starts when the allocation ends and gets the base.
TEST(FindFreeRegion, ReportsLiveBytesAndLargestGapWhenNothingFits) {
  const std::vector<Allocation> allocations = {home(7, 0x50000, 64, 3, 5)};
  const MemoryConstraint window{0x50000, 0x50040, 32, MemoryPlacement::Low};
  EXPECT_THAT(find_free_region(allocations, 7, 32, 4, 6, window),
              FailsWith("SRAM allocation failed: no 32-byte region for tile 7 in 0x50000..0x50040: 64 live bytes, "
                        "0-byte largest gap"));
  EXPECT_EQ(find_free_region(allocations, 7, 32, 5, 7, window), 0x50000u);

  // Two 64-byte gaps around live data: neither holds 80 bytes.
  const std::vector<Allocation> split = {home(2, 0x1040, 0x40, 0, END), home(2, 0x10c0, 0x40, 0, END)};
  EXPECT_THAT(find_free_region(split, 2, 80, 0, 1, MemoryConstraint{0x1000, 0x1100, 16, MemoryPlacement::High}),
              FailsWith("SRAM allocation failed: no 80-byte region for tile 2 in 0x1000..0x1100: 128 live bytes, "
                        "64-byte largest gap"));
}

TEST(FindFreeRegion, LowPlacementTakesTheFirstGapThatHoldsTheAlignedRegion) {
  // Occupied [0x1000, 0x1010) and [0x1050, 0x1100) for the whole schedule; the only free space
  // before 0x1100 is the 64-byte gap between them.
  const std::vector<Allocation> allocations = {home(0, 0x1000, 0x10, 0, END), home(0, 0x1050, 0xb0, 0, END)};
  // The gap [0x1010, 0x1050) holds 48 bytes, but not from its 64-aligned start 0x1040.
  EXPECT_EQ(find_free_region(allocations, 0, 48, 0, 1, MemoryConstraint{0x1000, 0x2000, 64, MemoryPlacement::Low}),
            0x1100u);
  // With 16-byte alignment the gap's own start 0x1010 works: 0x1010 + 0x30 = 0x1040, which is
  // inside the gap.
  EXPECT_EQ(find_free_region(allocations, 0, 48, 0, 1, MemoryConstraint{0x1000, 0x2000, 16, MemoryPlacement::Low}),
            0x1010u);
}

TEST(FindFreeRegion, RejectsInvalidRequests) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::size_t live_from;
    std::size_t live_until;
    MemoryConstraint constraint;
  };
  // Each case breaks one precondition: a zero size, an empty lifetime, an alignment that is zero
  // or not a power of two, an empty window, or a size above the window's 0x1000 bytes. All of them
  // return the same message.
  const Case cases[] = {
      {"zero size", 0, 0, 1, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
      {"empty lifetime", 64, 2, 2, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
      {"zero alignment", 64, 0, 1, {0x1000, 0x2000, 0, MemoryPlacement::Low}},
      {"alignment not a power of two", 64, 0, 1, {0x1000, 0x2000, 48, MemoryPlacement::High}},
      {"empty window", 64, 0, 1, {0x2000, 0x2000, 16, MemoryPlacement::Low}},
      {"window smaller than the size", 0x1001, 0, 1, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(find_free_region({}, 0, c.size, c.live_from, c.live_until, c.constraint),
                FailsWith("SRAM allocation failed: invalid allocation constraint"));
  }
}

TEST(FindFreeRegionInArenas, LifetimeDecidesWhetherStorageIsShared) {
  // The live allocation at 4096 lasts only for phase 0, so a request for [1, 2) can reuse its
  // bytes; a request that also covers phase 0 must go beside it, at 4096 + 64 = 4160 for Low or
  // 4352 - 64 = 4288 for High.
  const std::vector<Allocation> allocations = {home(0, 4096, 64, 0, 1)};
  const std::vector<MemoryArena> arena = {{4096, 4352}};
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 1, 2, arena, 16, MemoryPlacement::Low), 4096u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 0, END, arena, 16, MemoryPlacement::Low), 4160u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 0, END, arena, 16, MemoryPlacement::High), 4288u);
  EXPECT_THAT(find_free_region_in_arenas(allocations, 0, 64, 0, 1, {}, 16, MemoryPlacement::Low),
              FailsWith("SRAM allocation failed: allocation requires an SRAM arena"));
}

TEST(AllocateFromOccupiedArenas, TriesArenasInOrderAndInsertsSorted) {
  const std::vector<MemoryArena> arenas = {{4096, 4160}, {8192, 8320}};
  // The first arena [4096, 4160) is already fully occupied, so the 32-byte region goes to the
  // start of the second arena.
  OccupiedList occupied = {{4096, 4160}};
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 32, arenas, 16, MemoryPlacement::Low), 8192u);
  EXPECT_THAT(occupied, ElementsAre(OccupiedInterval{4096, 4160}, OccupiedInterval{8192, 8224}));

  // The placement picks the end of an arena, never a later arena.
  const std::vector<MemoryArena> two = {{0x1000, 0x2000}, {0x3000, 0x4000}};
  OccupiedList empty;
  // High takes the end of the first arena, 0x2000 - 0x100 = 0x1f00, and not the end of the last
  // one; the Low call that follows then lands at 0x1000, in front of it in the sorted list.
  EXPECT_EQ(allocate_from_occupied_arenas(empty, 0x100, two, 16, MemoryPlacement::High), 0x1f00u);
  EXPECT_EQ(allocate_from_occupied_arenas(empty, 0x100, two, 16, MemoryPlacement::Low), 0x1000u);
  EXPECT_THAT(empty, ElementsAre(OccupiedInterval{0x1000, 0x1100}, OccupiedInterval{0x1f00, 0x2000}));
}

TEST(AllocateFromOccupiedArenas, FillsAnArenaRegionByRegionFromEitherEnd) {
  struct Case {
    MemoryPlacement placement;
    std::vector<std::uint32_t> expected;
  };
  // Four 64-byte regions fill the 256-byte arena: Low hands them out upward from 0 and High
  // downward from 192.
  const Case cases[] = {{MemoryPlacement::Low, {0, 64, 128, 192}}, {MemoryPlacement::High, {192, 128, 64, 0}}};
  const std::vector<MemoryArena> arena = {{0, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placement == MemoryPlacement::Low ? "low" : "high");
    OccupiedList occupied;
    for (std::uint32_t expected : c.expected)
      EXPECT_EQ(allocate_from_occupied_arenas(occupied, 64, arena, 16, c.placement), expected);
    // Adjacent regions stay as separate entries: inserting does not merge touching intervals.
    EXPECT_THAT(occupied, ElementsAre(OccupiedInterval{0, 64}, OccupiedInterval{64, 128}, OccupiedInterval{128, 192},
                                      OccupiedInterval{192, 256}));
    EXPECT_THAT(allocate_from_occupied_arenas(occupied, 64, arena, 16, c.placement),
                FailsWith("SRAM allocation failed: no arena can hold a 64-byte SRAM allocation"));
  }
}

TEST(AllocateFromOccupiedArenas, FailuresLeaveTheListUnchanged) {
  const std::vector<MemoryArena> arena = {{0x1000, 0x1100}};
  // Each failure case below starts from one of these lists, and afterwards the list must equal its
  // starting value.
  const OccupiedList sorted = {{0x1000, 0x1080}};
  const OccupiedList unsorted = {{0x1080, 0x1100}, {0x1000, 0x1040}};
  const OccupiedList overlapping = {{0x1000, 0x1080}, {0x1040, 0x10c0}};
  struct Case {
    const char* name;
    OccupiedList occupied;
    std::uint32_t size;
    std::vector<MemoryArena> arenas;
    std::uint32_t alignment;
    const char* error;
  };
  const char* invalid = "SRAM allocation failed: invalid SRAM arena allocation";
  // With [0x1000, 0x1080) occupied the arena has 0x80 = 128 free bytes, so 129 bytes fail even
  // with alignment 1. A list out of order or with overlapping entries is rejected with its own
  // message.
  const Case cases[] = {
      {"zero size", sorted, 0, arena, 16, invalid},
      {"no arenas", sorted, 64, {}, 16, invalid},
      {"alignment not a power of two", sorted, 64, arena, 3, invalid},
      {"zero alignment", sorted, 64, arena, 0, invalid},
      {"empty arena", sorted, 64, {{0x1000, 0x1100}, {0x2000, 0x2000}}, 16, invalid},
      {"no room", sorted, 0x81, arena, 1, "SRAM allocation failed: no arena can hold a 129-byte SRAM allocation"},
      {"unsorted list", unsorted, 16, arena, 16,
       "SRAM allocation failed: occupied intervals are not sorted and disjoint"},
      {"overlapping list", overlapping, 16, arena, 16,
       "SRAM allocation failed: occupied intervals are not sorted and disjoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OccupiedList occupied = c.occupied;
    EXPECT_THAT(allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment, MemoryPlacement::Low),
                FailsWith(c.error));
    EXPECT_EQ(occupied, c.occupied);
  }
}

TEST(AllocateFromOccupied, NeverPlacesOutsideItsWindowWhateverTheList) {
  struct Case {
    const char* name;
    OccupiedList occupied;
    std::uint32_t size;
    MemoryConstraint window;
    std::optional<std::uint32_t> expected;
  };
  // Occupied intervals may reach outside the window; only the part inside counts, and free space
  // outside never does.
  const Case cases[] = {
      {"low, intervals straddling both ends",
       {{0x0, 0x1100}, {0x1f00, 0x3000}},
       0x100,
       {0x1000, 0x2000, 16, MemoryPlacement::Low},
       0x1100},
      {"high, intervals straddling both ends",
       {{0x0, 0x1100}, {0x1f00, 0x3000}},
       0x100,
       {0x1000, 0x2000, 16, MemoryPlacement::High},
       0x1e00},
      // Counting the interval past the limit would place [0x1000, 0x2080).
      {"low, free space beyond the limit",
       {{0x2100, 0x2200}},
       0x1080,
       {0x1000, 0x2000, 16, MemoryPlacement::Low},
       std::nullopt},
      // Counting the interval below the base would place at 0xf00.
      {"high, free space below the base",
       {{0x0, 0x100}},
       0x200,
       {0x1000, 0x1100, 16, MemoryPlacement::High},
       std::nullopt},
      {"high, alignment pushes below the base", {}, 0x20, {0x1010, 0x1030, 0x20, MemoryPlacement::High}, std::nullopt},
      {"low, aligned end reaches the top of memory",
       {},
       0x20,
       {0xffffffc1, 0xffffffff, 0x20, MemoryPlacement::Low},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OccupiedList occupied = c.occupied;
    const auto address = allocate_from_occupied(occupied, c.size, c.window);
    if (!c.expected) {
      EXPECT_THAT(address, FailsWith(no_region_in_arena(c.size)));
      EXPECT_EQ(occupied, c.occupied);
      continue;
    }
    ASSERT_THAT(address, Succeeds());
    EXPECT_EQ(*address, *c.expected);
    // On success exactly one interval is added, and the list stays sorted by start.
    EXPECT_EQ(occupied.size(), c.occupied.size() + 1);
    EXPECT_TRUE(std::is_sorted(occupied.begin(), occupied.end(),
                               [](const auto& a, const auto& b) { return a.start < b.start; }));
  }
}

TEST(AllocateFromOccupied, RejectsMalformedRequests) {
  struct Case {
    const char* name;
    std::uint32_t size;
    MemoryConstraint window;
    const char* error;
  };
  // Unlike the arena allocator, each malformed request gets its own message naming the bad value;
  // a reversed window is reported as empty.
  const Case cases[] = {
      {"zero size", 0, {0x1000, 0x2000, 16, MemoryPlacement::High}, "SRAM arena request for 0 bytes"},
      {"zero alignment",
       64,
       {0x1000, 0x2000, 0, MemoryPlacement::Low},
       "SRAM arena request alignment 0 is not a non-zero power of two"},
      {"alignment not a power of two",
       64,
       {0x1000, 0x2000, 12, MemoryPlacement::Low},
       "SRAM arena request alignment 12 is not a non-zero power of two"},
      {"empty window",
       64,
       {0x2000, 0x2000, 16, MemoryPlacement::High},
       "SRAM arena request window [0x2000, 0x2000) is empty"},
      {"reversed window",
       64,
       {0x2000, 0x1000, 16, MemoryPlacement::Low},
       "SRAM arena request window [0x2000, 0x1000) is empty"},
  };
  const OccupiedList original = {{0x1000, 0x1040}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OccupiedList occupied = original;
    EXPECT_THAT(allocate_from_occupied(occupied, c.size, c.window),
                FailsWith(std::string("SRAM allocation failed: ") + c.error));
    EXPECT_EQ(occupied, original);
  }
}

TEST(Occupancy, MergesTouchingAndOverlappingIntervals) {
  // Tile 1: [0x100, 0x200) touches [0x200, 0x300) and merges with it, and [0x280, 0x2a0) lies
  // inside the result. The allocation live in [5, 6) starts at the query's end. Tile 0's [0,
  // 0x200) is clipped to the base 0x100. Tile 3 is past tile_count 2 and is dropped.
  const std::vector<Allocation> allocations = {
      home(1, 0x200, 0x100, 0, END), home(1, 0x100, 0x100, 2, 3),  // touching: one interval
      home(1, 0x280, 0x20, 0, 1),                                  // nested
      home(1, 0x400, 0x10, 5, 6),                                  // not live in [0, 5)
      home(0, 0x0, 0x200, 0, END),                                 // clipped to the window
      home(3, 0x100, 0x100, 0, END),                               // no such tile
  };
  const TileOccupancy occupied = occupied_intervals_by_tile(allocations, 2, 0, 5, 0x100, 0x1000);
  ASSERT_EQ(occupied.size(), 2u);
  EXPECT_THAT(occupied[0], ElementsAre(OccupiedInterval{0x100, 0x200}));
  EXPECT_THAT(occupied[1], ElementsAre(OccupiedInterval{0x100, 0x300}));

  // The unsorted input is sorted by start and merged: [0x100, 0x200) absorbs [0x150, 0x180) and
  // touches [0x200, 0x250), which gives [0x100, 0x250).
  TileOccupancy lists = {{{0x300, 0x400}, {0x100, 0x200}, {0x150, 0x180}, {0x200, 0x250}}, {}};
  merge_occupied_intervals(lists);
  EXPECT_THAT(lists[0], ElementsAre(OccupiedInterval{0x100, 0x250}, OccupiedInterval{0x300, 0x400}));
  EXPECT_TRUE(lists[1].empty());
}

TEST(Occupancy, RegionEndsSaturateAtTheTopOfTheAddressSpace) {
  // 0xffffff00 + 0x200 would wrap to 0x100 in 32 bits; the interval must end at 0xffffffff
  // instead, which here is also the limit.
  const std::vector<Allocation> allocations = {home(0, 0xffffff00, 0x200, 0, END)};
  const TileOccupancy occupied = occupied_intervals_by_tile(allocations, 1, 0, END, 0xffff0000, 0xffffffff);
  EXPECT_THAT(occupied[0], ElementsAre(OccupiedInterval{0xffffff00, 0xffffffff}));
}

}  // namespace
}  // namespace vek::compiler
