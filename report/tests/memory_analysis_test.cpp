#include "vek/report/memory_analysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "random_allocations.hpp"
#include "schedule_checks.hpp"

namespace vek::report {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::LIVE_TO_END;
using compiler::OpId;
using compiler::Phase;
using compiler::Schedule;
using compiler::SpecializationKey;
using compiler::TensorId;
using compiler::Transfer;
using compiler::testing::IsWellFormed;
using compiler::testing::LowersOnK318;

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from,
                std::size_t until) {
  return {TensorId{tensor}, tile, address, size, from, until, AllocationKind::Home{}};
}

KernelCommand command(std::uint16_t tile, std::size_t output, std::size_t first, std::size_t second) {
  return {tile, TensorId{output}, {TensorId{first}, TensorId{second}}, {}, SpecializationKey{"copy_u64", {}, 6, "", 8},
          {}};
}

// Two tiles over six phases. Tile 1 receives T1, computes T2 from it and the input T8, then T3 from
// T2; T8 is read once in phase 1 but held to the end. Tile 0 sends T1 in phase 0 and keeps it,
// reads T5 (which has a view T6 inside it) in phase 3, and holds T7 without touching it.
class HeldAfterLastAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schedule_.tile_count = 2;
    schedule_.phases = {Phase::Exchange{{Transfer{0, 1, TensorId{1}, 16}}},
                        Phase::Compute{OpId{1}, {command(1, 2, 1, 8)}},
                        Phase::Compute{OpId{2}, {command(1, 3, 2, 2)}},
                        Phase::Compute{OpId{3}, {command(0, 4, 5, 5)}},
                        Phase::Compute{OpId{4}, {}},
                        Phase::Compute{OpId{5}, {}}};
    schedule_.allocations = {
        home(1, 0, 0x100, 16, 0, 6),                                              // 0
        {TensorId{1}, 1, 0x50000, 16, 0, 1, AllocationKind::ExchangeStaging{0}},  // 1
        home(2, 1, 0x200, 32, 1, 6),                                              // 2
        home(3, 1, 0x300, 64, 2, LIVE_TO_END),                                    // 3
        home(5, 0, 0x400, 64, 0, 6),                                              // 4
        home(6, 0, 0x410, 16, 0, 6),                                              // 5: view in 4
        home(4, 0, 0x500, 8, 3, 4),                                               // 6
        home(7, 0, 0x600, 4, 1, 3),                                               // 7
        home(8, 1, 0x400, 64, 0, 6),                                              // 8
    };
    ASSERT_TRUE(IsWellFormed(schedule_));
    ASSERT_TRUE(LowersOnK318(schedule_));
  }

  Schedule schedule_;
};

TEST_F(HeldAfterLastAccessTest, FindsTheLastAccessOfEveryAllocation) {
  const MemoryAnalysis analysis = analyse_memory(schedule_);
  struct Expected {
    std::size_t last_access;
    bool reads;
    std::size_t phases_after;
    AllocationDrawKind kind;
  };
  const Expected kTests[] = {
      {0, true, 5, AllocationDrawKind::Home},  {1, true, 0, AllocationDrawKind::Staging},
      {2, true, 3, AllocationDrawKind::Home},  {2, false, 3, AllocationDrawKind::Home},
      {3, true, 2, AllocationDrawKind::Home},  {3, true, 2, AllocationDrawKind::View},
      {3, false, 0, AllocationDrawKind::Home}, {NEVER_ACCESSED, false, 2, AllocationDrawKind::Home},
      {1, true, 4, AllocationDrawKind::Home},
  };
  ASSERT_EQ(analysis.allocations.size(), std::size(kTests));
  for (std::size_t index = 0; index < std::size(kTests); ++index) {
    SCOPED_TRACE(testing::Message() << "allocation " << index);
    const AllocationUse& use = analysis.allocations[index];
    EXPECT_EQ(use.last_access, kTests[index].last_access);
    EXPECT_EQ(use.last_access_reads, kTests[index].reads);
    EXPECT_EQ(use.phases_held_after_last_access, kTests[index].phases_after);
    EXPECT_EQ(use.kind, kTests[index].kind);
  }
  // 16·5 + 32·3 + 64·3 + 64·2 + 16·2 + 4·2 + 64·4
  EXPECT_EQ(analysis.total_byte_phases_held, 792u);
}

TEST_F(HeldAfterLastAccessTest, SavingIsThePeakDropWhenEverythingEndsAtItsLastAccess) {
  const MemoryAnalysis analysis = analyse_memory(schedule_, {.worst_held_count = 3});
  // Tile 1 in phase 2: T2, T3 and the held T8 (32 + 64 + 64); without T8 past phase 1 the worst is
  // phase 1: staged T1, T2 and T8 (16 + 32 + 64).
  EXPECT_EQ(analysis.usage.peak, (compiler::SramPeak{160, 1, 2}));
  EXPECT_EQ(analysis.peak_if_ended_at_last_access, (compiler::SramPeak{112, 1, 1}));
  EXPECT_EQ(analysis.peak_saving_bytes, 48u);
  EXPECT_THAT(analysis.worst_held,
              ::testing::ElementsAre(HeldAfterLastAccess{8, 256, 48}, HeldAfterLastAccess{3, 192, 0},
                                     HeldAfterLastAccess{4, 128, 0}));
}

// The kind of each allocation the plain way: home storage is a view when an allocation ranked
// before it on its tile (by address, the larger of two at one address first, then schedule order)
// holds its bytes in a common phase.
std::vector<AllocationDrawKind> kinds_the_slow_way(const Schedule& schedule) {
  std::vector<compiler::HeldRegion> held;
  for (const Allocation& allocation : schedule.allocations) {
    held.push_back(compiler::held_region(allocation, schedule.phases.size()));
  }
  const auto end = [](const compiler::HeldRegion& region) { return std::uint64_t{region.address} + region.size; };
  const auto holds = [](const compiler::HeldRegion& region) { return region.size != 0 && region.from < region.until; };
  std::vector<AllocationDrawKind> kinds(held.size(), AllocationDrawKind::Home);
  for (std::size_t inner = 0; inner < held.size(); ++inner) {
    if (!holds(held[inner])) continue;
    if (schedule.allocations[inner].kind.staging() != nullptr) {
      kinds[inner] = AllocationDrawKind::Staging;
      continue;
    }
    for (std::size_t outer = 0; outer < held.size(); ++outer) {
      const compiler::HeldRegion& a = held[outer];
      const compiler::HeldRegion& b = held[inner];
      if (outer == inner || !holds(a) || a.tile != b.tile) continue;
      const bool ranked_before = std::tuple(a.address, ~end(a), outer) < std::tuple(b.address, ~end(b), inner);
      if (ranked_before && end(b) <= end(a) && a.from < b.until && b.from < a.until) {
        kinds[inner] = AllocationDrawKind::View;
      }
    }
  }
  return kinds;
}

// Nested, crossing and repeated byte ranges over many phases, home and staging, some held to the end.
TEST(MemoryAnalysis, FindsViewsAsThePlainComparisonDoes) {
  std::mt19937 engine(3);
  for (int trial = 0; trial < 300; ++trial) {
    const Schedule schedule = compiler::testing::random_allocations(engine, 12, 40);
    const MemoryAnalysis analysis = analyse_memory(schedule);
    const std::vector<AllocationDrawKind> expected = kinds_the_slow_way(schedule);
    for (std::size_t index = 0; index < expected.size(); ++index) {
      ASSERT_EQ(analysis.allocations[index].kind, expected[index]) << "trial " << trial << " allocation " << index;
    }
  }
}

}  // namespace
}  // namespace vek::report
