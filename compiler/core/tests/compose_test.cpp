/*
 * Tests append_child_schedule, which moves a child schedule's phases and allocations onto the end
 * of a parent's. The child's phase numbers, live ranges, staging phases and operation ids are
 * shifted by the parent's phase count, and peaks merge per tile by maximum. The builders below
 * make schedules small enough to check each shifted number by hand. Every failing case must leave
 * both schedules exactly as they were.
 */
#include "vek/compiler/compose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using testing::IsWellFormed;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// Short name for the marker that keeps an allocation live to the end of the schedule.
constexpr std::size_t END = LIVE_TO_END;

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t live_from,
                std::size_t live_until) {
  // Every allocation here is 64 bytes, so only the tensor, tile, address and live range tell them
  // apart.
  return Allocation{TensorId{tensor}, tile, address, 64, live_from, live_until, AllocationKind::Home{}};
}

Allocation staging(std::size_t tensor, std::uint16_t tile, std::size_t phase) {
  // A staging buffer lives for the single phase [phase, phase + 1) and records that same phase in
  // its kind.
  return Allocation{TensorId{tensor}, tile, 0x50000, 64, phase, phase + 1, AllocationKind::ExchangeStaging{phase}};
}

Phase compute(std::size_t op, std::uint16_t tile, std::size_t output, std::size_t input) {
  // The command reads its input tensor twice and has no arguments or metadata; of a compute phase,
  // the tests check only the operation id.
  KernelCommand command{tile,
                        TensorId{output},
                        {TensorId{input}, TensorId{input}},
                        {},
                        SpecializationKey{"copy_u64", {16}, 6, "body", 16},
                        {}};
  return Phase::Compute{OpId{op}, {command}};
}

Phase exchange(std::uint16_t source, std::uint16_t destination, std::size_t tensor) {
  return Phase::Exchange{{Transfer{source, destination, TensorId{tensor}, 64}}};
}

// Five phases: tensor 1 lives on tile 0, is received on tile 1 in phase 0 and copied into tensor 2.
Schedule five_phase_parent() {
  Schedule parent;
  parent.tile_count = 4;
  parent.layouts.push_back(Layout{TensorId{1}, {0}, Sharding::Replicated, 16});
  // The two empty exchange phases still count, so the parent has five phases and the child's
  // numbers move by five.
  parent.phases = {exchange(0, 1, 1), compute(1, 1, 2, 1), Phase::Exchange{}, compute(3, 0, 1, 1), Phase::Exchange{}};
  parent.allocations = {home(1, 0, 0x58000, 0, END), staging(1, 1, 0), home(2, 1, 0x58000, 1, END)};
  parent.peak_sram = {{0, 100}, {1, 50}};
  return parent;
}

// Three phases numbered from 0: tensor 10 is made on tile 0, sent to tile 1 in phase 1 and
// copied into tensor 11 there in phase 2; tensor 12 is kept from phase 2 on.
Schedule three_phase_child() {
  Schedule child;
  child.tile_count = 4;
  child.phases = {compute(0, 0, 10, 10), exchange(0, 1, 10), compute(2, 1, 11, 10)};
  // home(10) is live from phase 0 to the end; the append test expects it to keep its start of 0.
  child.allocations = {home(11, 1, 0x60000, 1, 3), home(10, 0, 0x60000, 0, END), home(12, 0, 0x60100, 2, END),
                       staging(10, 1, 1)};
  child.peak_sram = {{1, 80}, {2, 10}};
  return child;
}

struct Lifetime {
  std::size_t from;
  std::size_t until;
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

std::vector<Lifetime> lifetimes(const std::vector<Allocation>& allocations) {
  std::vector<Lifetime> result;
  for (const Allocation& allocation : allocations) result.push_back({allocation.live_from, allocation.live_until});
  return result;
}

TEST(AppendChildSchedule, RenumbersTheChildAfterTheParentsPhases) {
  Schedule parent = five_phase_parent();
  Schedule child = three_phase_child();
  ASSERT_TRUE(IsWellFormed(parent));
  ASSERT_TRUE(IsWellFormed(child));

  ASSERT_THAT(append_child_schedule(parent, child), Succeeds());
  EXPECT_TRUE(IsWellFormed(parent));
  ASSERT_EQ(parent.phases.size(), 8u);
  ASSERT_EQ(parent.allocations.size(), 7u);
  const std::vector<Allocation> appended(parent.allocations.begin() + 3, parent.allocations.end());
  // With a shift of 5, [1, 3) becomes [6, 8), [2, end) becomes [7, end) and the staging range [1,
  // 2) becomes [6, 7), while the allocation live from 0 to the end keeps [0, end).
  EXPECT_THAT(lifetimes(appended), ElementsAre(Lifetime{6, 8}, Lifetime{0, END}, Lifetime{7, END}, Lifetime{6, 7}));
  EXPECT_EQ(appended[3].kind, AllocationKind{AllocationKind::ExchangeStaging{6}});
  // Child operations 0 and 2 become 5 and 7, moving with their phases. The exchange between them
  // is unchanged because tile numbers are not shifted.
  EXPECT_EQ(parent.phases[5].compute()->op, OpId{5});
  EXPECT_EQ(parent.phases[7].compute()->op, OpId{7});
  EXPECT_EQ(parent.phases[6], exchange(0, 1, 10));

  // The child's phases and allocations are moved out, while its peak_sram is left as it was.
  EXPECT_TRUE(child.phases.empty());
  EXPECT_TRUE(child.allocations.empty());
  EXPECT_EQ(child.peak_sram, three_phase_child().peak_sram);
  // The child has no layouts, so the parent's layout list is unchanged.
  EXPECT_EQ(parent.layouts, five_phase_parent().layouts);
  EXPECT_EQ(parent.tile_count, 4);
}

TEST(AppendChildSchedule, AnEmptyParentTakesTheChildUnchanged) {
  Schedule parent;
  parent.tile_count = 4;
  Schedule child = three_phase_child();
  ASSERT_THAT(append_child_schedule(parent, child), Succeeds());
  // With no parent phases the shift is zero, so the child's records arrive equal to a fresh
  // child's.
  EXPECT_EQ(parent.phases, three_phase_child().phases);
  EXPECT_EQ(parent.allocations, three_phase_child().allocations);
  EXPECT_TRUE(IsWellFormed(parent));
}

TEST(AppendChildSchedule, MergesPeaksByMaximum) {
  Schedule parent = five_phase_parent();
  Schedule child = three_phase_child();
  ASSERT_THAT(append_child_schedule(parent, child), Succeeds());
  // Peaks merge per tile by maximum: tile 0 keeps 100, tile 1 takes the child's 80 over 50, and
  // tile 2 comes only from the child.
  EXPECT_EQ(parent.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 100}, {1, 80}, {2, 10}}));
}

TEST(AppendChildSchedule, FailuresChangeNeitherSchedule) {
  struct Case {
    const char* name;
    std::function<void(Schedule& parent, Schedule& child)> change;
    const char* error;
  };
  // Each number is chosen so that adding the parent's five phases goes past END: END − 3 and END −
  // 2 for allocation bounds, END − 1 for a staging phase, END − 4 for an operation id. END − 5
  // lands exactly on END.
  const Case cases[] = {
      {"different tile counts",
       [](Schedule& parent, Schedule& child) {
         parent.tile_count = 64;
         child.tile_count = 32;
       },
       "invalid graph: composed schedules have different tile counts"},
      {"start overflows", [](Schedule&, Schedule& child) { child.allocations[2].live_from = END - 3; },
       "invalid graph: allocation phase overflow"},
      {"end overflows", [](Schedule&, Schedule& child) { child.allocations[2].live_until = END - 2; },
       "invalid graph: allocation phase overflow"},
      // A bounded lifetime must not turn into one live to the end.
      {"end reaches live-to-end", [](Schedule&, Schedule& child) { child.allocations[2].live_until = END - 5; },
       "invalid graph: allocation phase overflow"},
      {"staging phase overflows",
       [](Schedule&, Schedule& child) { child.allocations[3].kind = AllocationKind::ExchangeStaging{END - 1}; },
       "invalid graph: staging phase overflow"},
      {"operation id overflows", [](Schedule&, Schedule& child) { child.phases[2].compute()->op = OpId{END - 4}; },
       "invalid graph: operation ID overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule parent = five_phase_parent();
    Schedule child = three_phase_child();
    c.change(parent, child);
    // Copies are taken after the change and before the call, so the checks below would show any
    // partial append left behind by an error.
    const Schedule parent_before = parent;
    const Schedule child_before = child;
    EXPECT_THAT(append_child_schedule(parent, child), FailsWith(c.error));
    EXPECT_EQ(parent, parent_before);
    EXPECT_EQ(child, child_before);
  }
}

TEST(AppendChildSchedule, RefusesToAppendAScheduleToItself) {
  Schedule schedule = three_phase_child();
  // Passing one schedule as both parent and child fails, and the schedule still equals a fresh
  // one.
  EXPECT_THAT(append_child_schedule(schedule, schedule),
              FailsWith("invalid graph: a schedule cannot be appended to itself"));
  EXPECT_EQ(schedule, three_phase_child());
}

}  // namespace
}  // namespace vek::compiler
