// The rules about a schedule's records that the graph path, lowering and the checker share.
#include "vek/compiler/schedule_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "expected_matchers.hpp"

namespace vek::compiler {
namespace {

using vek::testing::FailsWith;
using vek::testing::Succeeds;

TEST(ValidateTransfers, StopsAtTheFirstBrokenRule) {
  const TensorId t{2};
  EXPECT_THAT(validate_transfers(std::vector<Transfer>{{0, 1, t, 4}, {0, 2, t, 4}}), Succeeds());
  EXPECT_THAT(validate_transfers(std::vector<Transfer>{{1, 1, t, 4}}),
              FailsWith("invalid graph: invalid exchange transfer"));
  EXPECT_THAT(validate_transfers(std::vector<Transfer>{{0, 1, t, 0}}),
              FailsWith("invalid graph: invalid exchange transfer"));
  EXPECT_THAT(validate_transfers(std::vector<Transfer>{{0, 1, t, 4}, {2, 1, t, 8}, {3, 3, t, 4}}),
              FailsWith("invalid graph: multiple sends target one tensor region in an epoch"));
}

// The one rule for the phases that hold an allocation's bytes, which the checker, SRAM usage and the
// simulator share: a staging buffer is also held in the phase that reads it, unless its lifetime
// is empty or runs to the end.
TEST(HeldPhases, StagingIsHeldThroughTheReadingPhaseAndAnEmptyLifetimeHoldsNothing) {
  struct Case {
    const char* name;
    Allocation allocation;
    std::size_t held_until;
  };
  const auto home = [](std::size_t from, std::size_t until) {
    return Allocation{TensorId{0}, 0, 0x58000, 64, from, until, AllocationKind::Home{}};
  };
  const auto staging = [](std::size_t from, std::size_t until) {
    return Allocation{TensorId{0}, 0, 0x50000, 64, from, until, AllocationKind::ExchangeStaging{from}};
  };
  const Case cases[] = {
      {"home", home(2, 5), 5},
      {"staging", staging(2, 5), 6},
      {"empty home", home(3, 3), 3},
      {"empty staging", staging(3, 3), 3},
      {"staging to the end", staging(2, LIVE_TO_END), LIVE_TO_END},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(held_until(c.allocation), c.held_until);
    EXPECT_FALSE(is_held_in(c.allocation, c.allocation.live_from - 1));
    EXPECT_EQ(is_held_in(c.allocation, c.allocation.live_from), c.allocation.live_from < c.held_until);
    if (c.held_until != LIVE_TO_END) {
      EXPECT_FALSE(is_held_in(c.allocation, c.held_until));
    }
    if (c.held_until != LIVE_TO_END && c.held_until > c.allocation.live_from) {
      EXPECT_TRUE(is_held_in(c.allocation, c.held_until - 1));
    }
  }
}

}  // namespace
}  // namespace vek::compiler
