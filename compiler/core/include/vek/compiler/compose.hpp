// Schedule composition: appending a child schedule to a parent.
//
// Planners that extend a schedule often plan their piece as a child schedule numbered from phase
// 0 and append it here. Every phase index the child carries (lifetimes, staging phases, compute
// operation ids) is shifted by the parent's phase count so that it names the same phase in the
// parent; lifetimes resident for the whole program ([0, LIVE_TO_END)) and the LIVE_TO_END end
// stay as they are. Tensor ids are not renumbered: the caller makes them distinct first.
//
//   Schedule child = plan_piece(...);  // phases numbered from 0
//   if (auto appended = vek::compiler::append_child_schedule(schedule, child); !appended) {
//     return std::unexpected(appended.error());
//   }
#pragma once

#include <expected>

#include "vek/compiler/error.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// Moves the child's allocations, then its phases, to the end of the parent's, renumbered, and
// merges `peak_sram` per tile by maximum. On success the child's phases and allocations are empty;
// its other fields and the parent's `layouts` and `tile_count` are unchanged.
// Fails with `Graph` "composed schedules have different tile counts"; "allocation phase overflow"
// when a shifted lifetime bound overflows (or a finite end would become LIVE_TO_END); "staging
// phase overflow"; "operation ID overflow"; or "a schedule cannot be appended to itself" when both
// arguments are one object. Every check runs before the first change, so on failure neither
// schedule is changed.
[[nodiscard]] std::expected<void, CompileError> append_child_schedule(Schedule& parent, Schedule& child);

}  // namespace vek::compiler
