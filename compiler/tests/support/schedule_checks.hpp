// The structural promises every schedule makes, checked in one place for all tests.
#pragma once

#include <gtest/gtest.h>

#include "vek/compiler/schedule.hpp"

namespace vek::compiler::testing {

// Checks that every tile number is below `tile_count`; that two allocations on one tile whose
// lifetimes overlap share no byte unless one lies wholly inside the other, or both lie wholly
// inside a third that is live whenever both are (views of one storage); that staging lies in
// the exchange window [0x50000, 0x58000); and that every command's output has home storage on
// its tile and every input resolves to home storage or to staging received before the command.
::testing::AssertionResult IsWellFormed(const Schedule& schedule);

}  // namespace vek::compiler::testing
