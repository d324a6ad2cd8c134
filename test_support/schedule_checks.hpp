// The structural promises every schedule makes, checked in one place for all tests.
#pragma once

#include <gtest/gtest.h>

#include "vek/compiler/schedule.hpp"

namespace vek::compiler::testing {

// The schedule passes `check_schedule`, and every command runs a kernel of the catalogue (so the
// simulator can run it); the failure message names the first fault.
::testing::AssertionResult IsWellFormed(const Schedule& schedule);

// Lowers the schedule into tile programs on the k318 board and reports the lowering error, if any.
::testing::AssertionResult LowersOnK318(const Schedule& schedule);

}  // namespace vek::compiler::testing
