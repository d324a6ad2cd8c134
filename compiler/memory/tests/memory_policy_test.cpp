/*
 * Tests for MemoryPolicy, the resident and transient arena lists that bound where tile SRAM data
 * may go. `vek21` maps a low base, a data limit and an order of the three VEK21 regions to arenas,
 * and rejects bounds or orders it cannot map. `validate` checks lists built by hand, and copies of
 * one policy share a single occupancy cache. The expected error texts fix the exchange window
 * [0x50000, 0x58000) and the SRAM end 0xe8000, so a change to either bound also changes these
 * strings.
 */
#include "vek/compiler/memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_matchers.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

using Region = Vek21MemoryRegion;

// The same order serves both lists in most tests, so the resident and transient arenas then come
// out equal.
const std::vector<Region> HIGH_LOW_INTERLEAVED = {Region::OrdinaryHigh{}, Region::OrdinaryLow{}, Region::Interleaved{}};

// Sets the lists directly, with no checks, so `validate` can be given arenas that `vek21` would
// never produce.
MemoryPolicy policy_with(std::vector<MemoryArena> resident, std::vector<MemoryArena> transient) {
  MemoryPolicy policy;
  policy.resident = std::move(resident);
  policy.transient = std::move(transient);
  return policy;
}

// Arenas are half-open: [a, b) and [b, c) touch without overlapping.
bool disjoint(const MemoryArena& a, const MemoryArena& b) { return a.limit <= b.base || b.limit <= a.base; }

TEST(MemoryPolicy, Vek21BuildsTheRegionsInOrder) {
  // With low base 0x68000 and limit 0xe8000, high is [0x88000, 0xe8000), low is [0x68000, 0x80000)
  // and interleaved is [0x80000, 0x88000). They are listed in the order given, not by address.
  const auto policy = MemoryPolicy::vek21(0x68000, 0xe8000, HIGH_LOW_INTERLEAVED, HIGH_LOW_INTERLEAVED);
  ASSERT_THAT(policy, Succeeds());
  EXPECT_THAT(policy->resident,
              ElementsAre(MemoryArena{0x88000, 0xe8000}, MemoryArena{0x68000, 0x80000}, MemoryArena{0x80000, 0x88000}));
  EXPECT_EQ(policy->transient, policy->resident);
  EXPECT_EQ(policy->resident_tile_assignment, ResidentTileAssignment{ResidentTileAssignment::Balanced{}});
  // A freshly built policy has not yet filled its occupancy cache.
  EXPECT_FALSE(policy->allocation_occupancy.snapshot().has_value());
  const auto& arenas = policy->resident;
  for (std::size_t i = 0; i < arenas.size(); ++i) {
    EXPECT_LT(arenas[i].base, arenas[i].limit);
    for (std::size_t j = i + 1; j < arenas.size(); ++j) EXPECT_TRUE(disjoint(arenas[i], arenas[j])) << i << ", " << j;
  }
}

TEST(MemoryPolicy, Vek21RejectsBoundsOutsideTheMapAndBadOrders) {
  struct Case {
    const char* name;
    std::uint32_t ordinary_low_base;
    std::uint32_t data_limit;
    std::vector<Region> resident_order;
  };
  // Rejected: a repeated or empty order, a low base at 0x80000 that leaves the low region empty, a
  // limit at 0x88000 that leaves the high region empty, a limit above 0xe8000, and a low base
  // inside the exchange window.
  const Case cases[] = {
      {"region named twice", 0x68000, 0xe8000, {Region::OrdinaryHigh{}, Region::OrdinaryHigh{}}},
      {"empty order", 0x68000, 0xe8000, {}},
      {"low base at the interleaved region", 0x80000, 0xe8000, HIGH_LOW_INTERLEAVED},
      {"data limit at the interleaved limit", 0x68000, 0x88000, HIGH_LOW_INTERLEAVED},
      {"data limit above the allocatable bound", 0x68000, 0xe8001, HIGH_LOW_INTERLEAVED},
      // Staging lands in [0x50000, 0x58000) without consulting occupancy.
      {"low base inside the exchange window", 0x50000, 0xe8000, HIGH_LOW_INTERLEAVED},
      {"low base just below the exchange limit", 0x57fff, 0xe8000, HIGH_LOW_INTERLEAVED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(MemoryPolicy::vek21(c.ordinary_low_base, c.data_limit, c.resident_order, HIGH_LOW_INTERLEAVED),
                FailsWith("SRAM allocation failed: invalid allocatable VEK21 SRAM bounds"));
  }
  // The tightest bounds accepted: the low base sits exactly at the exchange limit, and the limit
  // is one byte above the interleaved region, so high keeps a single byte. The transient list
  // holds only the low region.
  const std::vector<Region> low_only = {Region::OrdinaryLow{}};
  const auto lowest = MemoryPolicy::vek21(0x58000, 0x88001, HIGH_LOW_INTERLEAVED, low_only);
  ASSERT_THAT(lowest, Succeeds());
  EXPECT_THAT(lowest->transient, ElementsAre(MemoryArena{0x58000, 0x80000}));
}

TEST(MemoryPolicy, ValidateRejectsEmptyListsEmptyArenasTheExchangeWindowAndUnaddressableSram) {
  const MemoryArena fine{0x60000, 0x70000};
  const std::string invalid = "SRAM allocation failed: invalid tile-memory policy";
  const std::string prefix = "SRAM allocation failed: tile-memory policy ";
  const std::string past = "reaches past 0xe8000, the end of the tile's SRAM";
  struct Case {
    const char* name;
    std::vector<MemoryArena> resident;
    std::vector<MemoryArena> transient;
    std::string error;
  };
  // An arena faults by a single byte when it ends at 0x50001 or starts at 0x57fff. The messages
  // name the list and the arena's index, so a fault can be traced to one arena.
  const Case rejected[] = {
      {"empty transient list", {fine}, {}, invalid},
      {"empty resident list", {}, {fine}, invalid},
      {"empty arena", {fine}, {fine, {0x60000, 0x60000}}, invalid},
      {"reversed arena", {{0x70000, 0x60000}}, {fine}, invalid},
      // An empty list or arena is reported first, even after an arena with another fault.
      {"empty arena after one into the exchange window", {{0x40000, 0x50001}}, {{0x60000, 0x60000}}, invalid},
      {"arena ending inside the exchange window",
       {{0x40000, 0x50001}},
       {fine},
       prefix + "resident arena 0 [0x40000, 0x50001) reaches into the exchange window [0x50000, 0x58000)"},
      {"arena starting inside the exchange window",
       {fine},
       {fine, {0x57fff, 0x60000}},
       prefix + "transient arena 1 [0x57fff, 0x60000) reaches into the exchange window [0x50000, 0x58000)"},
      {"arena covering the exchange window",
       {{0x0, 0xe8000}},
       {fine},
       prefix + "resident arena 0 [0x0, 0xe8000) reaches into the exchange window [0x50000, 0x58000)"},
      {"resident arena one byte past the SRAM",
       {fine, {0xe0000, 0xe8001}},
       {fine},
       prefix + "resident arena 1 [0xe0000, 0xe8001) " + past},
      {"arena above the SRAM, below what a send could address",
       {{0xe8000, 0x100000}},
       {fine},
       prefix + "resident arena 0 [0xe8000, 0x100000) " + past},
      {"transient arena past 1 MiB",
       {fine},
       {{0x100000, 0x200000}},
       prefix + "transient arena 0 [0x100000, 0x200000) " + past},
  };
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(policy_with(c.resident, c.transient).validate(), FailsWith(c.error));
  }
  // An arena ending exactly at 0xe8000 is accepted.
  EXPECT_THAT(policy_with({{0xe0000, 0xe8000}}, {fine}).validate(), Succeeds());

  // Arenas may overlap within one list, and transient arenas may end at 0x50000 or start at
  // 0x58000, touching the window without entering it.
  const MemoryPolicy overlapping =
      policy_with({{0x60000, 0x70000}, {0x68000, 0x78000}}, {{0x40000, 0x50000}, {0x58000, 0x60000}});
  EXPECT_THAT(overlapping.validate(), Succeeds());
}

TEST(MemoryPolicy, RegionArenasAndUniqueness) {
  // `arena(low_base, data_limit)` gives: low from the base up to 0x80000, interleaved fixed at
  // [0x80000, 0x88000), and high from 0x88000 up to the limit.
  EXPECT_EQ(Region(Region::OrdinaryLow{}).arena(0x60000, 0xe0000), (MemoryArena{0x60000, 0x80000}));
  EXPECT_EQ(Region(Region::Interleaved{}).arena(0x60000, 0xe0000), (MemoryArena{0x80000, 0x88000}));
  EXPECT_EQ(Region(Region::OrdinaryHigh{}).arena(0x60000, 0xe0000), (MemoryArena{0x88000, 0xe0000}));

  EXPECT_TRUE(unique_vek21_regions(HIGH_LOW_INTERLEAVED));
  // Uniqueness also requires at least one region.
  EXPECT_FALSE(unique_vek21_regions({}));
  const std::vector<Region> repeated = {Region::OrdinaryLow{}, Region::Interleaved{}, Region::OrdinaryLow{}};
  EXPECT_FALSE(unique_vek21_regions(repeated));
}

// Equality takes in the shared cache as well as the arenas: a policy built again from the same
// arguments compares unequal, while a copy, and a move of that copy, compare equal.
TEST(MemoryPolicy, CopiesShareOneOccupancyCache) {
  const auto policy = MemoryPolicy::vek21(0x68000, 0xe8000, HIGH_LOW_INTERLEAVED, HIGH_LOW_INTERLEAVED).value();
  MemoryPolicy copy = policy;
  const MemoryPolicy moved_from_copy = std::move(copy);
  EXPECT_EQ(moved_from_copy, policy);
  EXPECT_NE(MemoryPolicy::vek21(0x68000, 0xe8000, HIGH_LOW_INTERLEAVED, HIGH_LOW_INTERLEAVED).value(), policy);

  Schedule schedule;
  schedule.tile_count = 1;
  schedule.allocations.push_back(Allocation{TensorId{1}, 0, 0x68000, 64, 0, LIVE_TO_END, AllocationKind::Home{}});
  (void)moved_from_copy.occupied_all(schedule, 0x58000, 0xe8000);
  // The handle left behind by the move still reaches the same cache.
  ASSERT_TRUE(copy.allocation_occupancy.snapshot().has_value());  // NOLINT(bugprone-use-after-move)
  // Filling the cache through the moved-to policy shows in both the moved-from handle and the
  // original, with the single allocation counted.
  EXPECT_EQ(policy.allocation_occupancy.snapshot()->allocation_count, 1u);
}

}  // namespace
}  // namespace vek::compiler
