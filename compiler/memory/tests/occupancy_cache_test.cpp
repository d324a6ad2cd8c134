// The occupancy cache of a memory policy: incremental growth, the conditions that rebuild it, and
// use from several threads through copies of one handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "schedule_checks.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/occupancy.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using testing::IsWellFormed;

constexpr std::uint32_t BASE = 0x58000;
constexpr std::uint32_t LIMIT = 0xe8000;

Allocation home(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t live_from = 0,
                std::size_t live_until = LIVE_TO_END) {
  return Allocation{TensorId{1}, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

// A schedule of `count` non-overlapping allocations spread over `tile_count` tiles with varied
// lifetimes, some never live; `seed` varies the layout.
Schedule spread_schedule(std::uint16_t tile_count, std::size_t count, std::uint32_t seed = 0) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (std::size_t i = 0; i < count; ++i) {
    const auto slot = static_cast<std::uint32_t>(i / tile_count);
    const std::uint32_t offset = ((static_cast<std::uint32_t>(i) + seed) % 3) * 0x20;
    const std::size_t live_from = i % 5;
    const std::size_t live_until = i % 11 == 0 ? 0 : (i % 7 == 0 ? LIVE_TO_END : live_from + 1 + i % 3);
    schedule.allocations.push_back(
        home(static_cast<std::uint16_t>(i % tile_count), BASE + slot * 0x100 + offset, 0x80, live_from, live_until));
  }
  return schedule;
}

TileOccupancy from_scratch(const Schedule& schedule, std::uint32_t base = BASE, std::uint32_t limit = LIMIT) {
  return occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0, LIVE_TO_END, base, limit);
}

TEST(OccupancyCache, GrowsWithTheScheduleAndMergesTouchingIntervals) {
  const MemoryPolicy policy;
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.allocations = {home(1, 0x60100, 0x100), home(0, 0x60000, 0x40, 0, 0)};  // the second is never live
  const TileOccupancy first = policy.occupied_all(schedule, BASE, LIMIT);
  EXPECT_EQ(policy.occupied_all(schedule, BASE, LIMIT), first);
  EXPECT_TRUE(first[0].empty());
  EXPECT_THAT(first[1], ElementsAre(OccupiedInterval{0x60100, 0x60200}));

  schedule.allocations.push_back(home(1, 0x60200, 0x100, 3, 4));
  schedule.allocations.push_back(home(0, 0x57f00, 0x200, 1, 2));  // clipped to the window
  ASSERT_TRUE(IsWellFormed(schedule));
  const TileOccupancy grown = policy.occupied_all(schedule, BASE, LIMIT);
  EXPECT_THAT(grown[0], ElementsAre(OccupiedInterval{0x58000, 0x58100}));
  EXPECT_THAT(grown[1], ElementsAre(OccupiedInterval{0x60100, 0x60300}));
  EXPECT_EQ(policy.allocation_occupancy.snapshot()->allocation_count, 4u);
}

TEST(OccupancyCache, IncrementalFoldsMatchFromScratchWhereverNewDataLands) {
  // Addresses in scrambled order over 64 slots of 0x40 bytes, each region 0x40 or 0x80 long: new
  // intervals land below, between, across and on top of folded ones. Lifetimes are disjoint so
  // the schedule stays well formed.
  const MemoryPolicy policy;
  Schedule schedule;
  schedule.tile_count = 3;
  for (std::size_t i = 0; i < 96; ++i) {
    const auto slot = static_cast<std::uint32_t>((i * 37) % 64);
    const std::uint32_t size = i % 3 == 0 ? 0x80 : 0x40;
    schedule.allocations.push_back(home(static_cast<std::uint16_t>(i % 2), 0x60000 + slot * 0x40, size, i, i + 1));
    if (i % 8 != 7) continue;
    ASSERT_TRUE(IsWellFormed(schedule));
    ASSERT_EQ(policy.occupied_all(schedule, BASE, LIMIT), from_scratch(schedule)) << "after " << i + 1;
  }
}

TEST(OccupancyCache, AHitExaminesOnlyAppendedAllocations) {
  const MemoryPolicy policy;
  Schedule schedule = spread_schedule(4, 40);
  const TileOccupancy before = policy.occupied_all(schedule, BASE, LIMIT);

  // An edit in the middle of the already-folded allocations is not seen on a hit: that is what
  // makes a hit cheap.
  schedule.allocations[9].address += 0x1000;
  ASSERT_TRUE(IsWellFormed(schedule));
  EXPECT_EQ(policy.occupied_all(schedule, BASE, LIMIT), before);
  EXPECT_NE(from_scratch(schedule), before);
}

// A hit shares the cached lists instead of copying them, yet what a caller got never changes:
// growth while a snapshot is held folds into a copy, and a caller's own copy is its own.
TEST(OccupancyCache, SnapshotsAreSharedAndNeverChange) {
  const MemoryPolicy policy;
  Schedule schedule = spread_schedule(4, 40);
  const TileOccupancy at_40 = from_scratch(schedule);
  const SharedTileOccupancy first = policy.occupied_all(schedule, BASE, LIMIT);
  EXPECT_EQ(&policy.occupied_all(schedule, BASE, LIMIT).value(), &first.value());

  TileOccupancy mine = first;
  mine[0].clear();
  EXPECT_EQ(policy.occupied_all(schedule, BASE, LIMIT), at_40);

  schedule.allocations = spread_schedule(4, 80).allocations;  // the same 40, then 40 more
  ASSERT_TRUE(IsWellFormed(schedule));
  const TileOccupancy* folded_into = nullptr;
  {
    const SharedTileOccupancy grown = policy.occupied_all(schedule, BASE, LIMIT);
    EXPECT_EQ(first, at_40);
    EXPECT_EQ(grown, from_scratch(schedule));
    EXPECT_NE(&grown.value(), &first.value());
    folded_into = &grown.value();
  }
  // Nobody reads those lists any more, so the next growth folds into them in place.
  schedule.allocations = spread_schedule(4, 120).allocations;
  ASSERT_TRUE(IsWellFormed(schedule));
  const SharedTileOccupancy again = policy.occupied_all(schedule, BASE, LIMIT);
  EXPECT_EQ(&again.value(), folded_into);
  EXPECT_EQ(again, from_scratch(schedule));
  EXPECT_EQ(first, at_40);
}

TEST(OccupancyCache, RebuildsWhenTheScheduleOrWindowNoLongerMatches) {
  struct Case {
    const char* name;
    void (*change)(Schedule& schedule, std::uint32_t& base, std::uint32_t& limit);
  };
  const Case cases[] = {
      {"fewer allocations", [](Schedule& s, std::uint32_t&, std::uint32_t&) { s.allocations.resize(25); }},
      {"another base", [](Schedule&, std::uint32_t& base, std::uint32_t&) { base = 0x58100; }},
      {"another limit", [](Schedule&, std::uint32_t&, std::uint32_t& limit) { limit = 0x58200; }},
      {"another tile count", [](Schedule& s, std::uint32_t&, std::uint32_t&) { s.tile_count = 8; }},
      {"another schedule at the same address, grown past the cache",
       [](Schedule& s, std::uint32_t&, std::uint32_t&) { s = spread_schedule(4, 60, 1); }},
      {"last folded allocation changed",
       [](Schedule& s, std::uint32_t&, std::uint32_t&) {
         s.allocations[39].address += 0x20;
         s.allocations.push_back(home(0, 0x70000, 0x40));
       }},
      {"first allocation changed",
       [](Schedule& s, std::uint32_t&, std::uint32_t&) { s.allocations[0] = home(0, 0x70000, 0x40); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryPolicy policy;
    Schedule schedule = spread_schedule(4, 40);
    (void)policy.occupied_all(schedule, BASE, LIMIT);
    std::uint32_t base = BASE;
    std::uint32_t limit = LIMIT;
    c.change(schedule, base, limit);
    ASSERT_TRUE(IsWellFormed(schedule));
    EXPECT_EQ(policy.occupied_all(schedule, base, limit), from_scratch(schedule, base, limit));
    const auto cached = policy.allocation_occupancy.snapshot();
    EXPECT_EQ(cached->allocation_count, schedule.allocations.size());
    EXPECT_EQ(cached->base, base);
    EXPECT_EQ(cached->limit, limit);
  }
}

TEST(OccupancyCache, AnotherScheduleObjectRebuilds) {
  const MemoryPolicy policy;
  const Schedule first = spread_schedule(4, 30);
  const Schedule second = spread_schedule(4, 30, 2);
  ASSERT_EQ(policy.occupied_all(first, BASE, LIMIT), from_scratch(first));
  EXPECT_EQ(policy.occupied_all(second, BASE, LIMIT), from_scratch(second));
  EXPECT_EQ(policy.occupied_all(first, BASE, LIMIT), from_scratch(first));
}

// Several threads share one cache through copies of the policy: each grows its own schedule and
// also reads a shared one, so rebuilds and incremental folds interleave under the lock. Every
// result must equal the occupancy computed from scratch, and keep equalling it while held. Run under ThreadSanitizer in
// CI.
TEST(OccupancyCacheThreads, ConcurrentCallersGetExactOccupancy) {
  const MemoryPolicy shared_policy;
  const Schedule shared_schedule = spread_schedule(16, 400, 5);
  const TileOccupancy shared_expected = from_scratch(shared_schedule);
  constexpr int THREADS = 4;
  constexpr std::size_t STEPS = 40;
  std::vector<int> mismatches(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t, policy = shared_policy] {
      const Schedule full = spread_schedule(16, STEPS * 10, static_cast<std::uint32_t>(t));
      Schedule growing;
      growing.tile_count = full.tile_count;
      // The previous step's result, held while the cache folds for this step and other threads.
      SharedTileOccupancy held;
      TileOccupancy held_expected;
      for (std::size_t step = 0; step < STEPS; ++step) {
        growing.allocations.insert(growing.allocations.end(), full.allocations.begin() + step * 10,
                                   full.allocations.begin() + (step + 1) * 10);
        SharedTileOccupancy grown = policy.occupied_all(growing, BASE, LIMIT);
        if (grown != from_scratch(growing)) ++mismatches[t];
        if (policy.occupied_all(shared_schedule, BASE, LIMIT) != shared_expected) ++mismatches[t];
        if (held != held_expected) ++mismatches[t];
        held = std::move(grown);
        held_expected = from_scratch(growing);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(mismatches, ::testing::Each(0));
  EXPECT_TRUE(shared_policy.allocation_occupancy.snapshot().has_value());
}

// One thread grows a schedule and asks for its occupancy after every allocation; others take
// snapshots of it and read them outside any lock while the cache folds the next allocations.
// A snapshot must keep the occupancy of the allocations it was taken at, and under
// ThreadSanitizer the cache must never write lists that a snapshot still reads.
TEST(OccupancyCacheThreads, SnapshotsStayExactWhileTheCacheFolds) {
  const MemoryPolicy policy;
  Schedule schedule;
  schedule.tile_count = 8;
  std::mutex schedule_mutex;
  constexpr int READERS = 3;
  std::vector<int> mismatches(READERS, 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (std::size_t i = 0; i < 400; ++i) {
      const std::lock_guard lock(schedule_mutex);
      schedule.allocations.push_back(home(static_cast<std::uint16_t>(i % 8),
                                          BASE + static_cast<std::uint32_t>(i / 8) * 0x40,
                                          static_cast<std::uint32_t>(0x20 + (i % 3) * 0x10)));
      (void)policy.occupied_all(schedule, BASE, LIMIT);
    }
  });
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&, r] {
      for (int k = 0; k < 200; ++k) {
        SharedTileOccupancy snapshot;
        Schedule taken_at;
        {
          const std::lock_guard lock(schedule_mutex);
          snapshot = policy.occupied_all(schedule, BASE, LIMIT);
          taken_at = schedule;
        }
        if (snapshot != from_scratch(taken_at)) ++mismatches[r];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(mismatches, ::testing::Each(0));
  EXPECT_TRUE(IsWellFormed(schedule));
}

}  // namespace
}  // namespace vek::compiler
