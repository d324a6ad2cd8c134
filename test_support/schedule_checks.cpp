/*
 * Implements the two test assertions. IsWellFormed runs the schedule checker, then walks each
 * compute phase's commands and fails on the first kernel outside the catalogue. LowersOnK318
 * lowers the schedule onto a k318 topology built once and expects one program per tile.
 */
#include "schedule_checks.hpp"

#include "vek/compiler/kernel_catalogue.hpp"
#include "vek/compiler/schedule_check.hpp"
#include "vek/compiler/tile_programs.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::compiler::testing {

::testing::AssertionResult IsWellFormed(const Schedule& schedule) {
  auto checked = check_schedule(schedule);
  // A checker error stops here, before the catalogue is consulted.
  if (!checked) return ::testing::AssertionFailure() << to_string(checked.error());
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const Phase::Compute* compute = schedule.phases[phase].compute();
    // Exchange phases carry no kernel commands and are skipped.
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (is_catalogued_kernel(command.specialization->operation)) continue;
      return ::testing::AssertionFailure() << "compute phase " << phase << ": kernel '"
                                           << command.specialization->operation << "' is not in the catalogue";
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult LowersOnK318(const Schedule& schedule) {
  static const exchange::Topology k318 = exchange::Topology::k318();
  auto programs = lower_tile_programs(schedule, k318);
  if (!programs) return ::testing::AssertionFailure() << "lowering failed: " << to_string(programs.error());
  // A lowering that succeeds but yields a program count other than the tile count is still
  // reported as a failure.
  if (programs->size() != schedule.tile_count) {
    return ::testing::AssertionFailure() << programs->size() << " programs for " << schedule.tile_count << " tiles";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vek::compiler::testing
