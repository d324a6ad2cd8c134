// Lowering as a test assertion: a planner's schedule is only useful if it lowers for the board.
#pragma once

#include <gtest/gtest.h>

#include "vek/compiler/error.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/compiler/tile_programs.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::compiler::testing {

// Succeeds when `schedule.lower_tile_programs` succeeds for the k318 board; otherwise fails with
// the lowering error's display text.
inline ::testing::AssertionResult LowersOnK318(const Schedule& schedule) {
  static const exchange::Topology board = exchange::Topology::k318();
  auto programs = schedule.lower_tile_programs(board);
  if (programs) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "lowering failed: " << to_string(programs.error());
}

}  // namespace vek::compiler::testing
