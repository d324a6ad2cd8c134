// A second pair of eyes on any schedule: checks what its records promise.
//
// `check_schedule` returns the first violation it finds as `CompileError::Graph`, with a message
// that names the tile, the tensors, the byte ranges and the phases involved, or success. It is
// meant to run after every planner and append operation, like a verifier after a compiler pass:
//
//   if (auto checked = vek::compiler::check_schedule(schedule); !checked) report(checked.error());
//
// What it checks, in this order:
//  1. every allocation: its tile is below `tile_count`, its region ends within 32 bits, and
//     staging lies inside the exchange window [0x50000, 0x58000) and names an exchange phase;
//  2. on each tile, two allocations whose lifetimes overlap share no byte, unless one lies wholly
//     inside the other or both lie wholly inside a third allocation that is live whenever both
//     are (views of the same storage); two staging buffers of one exchange phase never share a byte;
//  3. every exchange phase: its transfers pass `validate_transfers`, name tiles below `tile_count`,
//     have a source allocation and a staging allocation for the phase at least as large as the
//     transfer;
//  4. every compute command: its tile is below `tile_count`, its output has a home allocation on
//     the tile and every input resolves as lowering resolves it;
//  5. with 3 and 4, phase by phase, liveness: the storage lowering picks for each access is live
//     in the phase that makes it
//     (live_from <= phase < live_until), so no other allocation may hold those bytes then. That is
//     the source a transfer sends from and the staging it receives into, in its exchange phase, and
//     the home allocation a command writes and the home allocations its inputs resolve to, in its
//     compute phase. An input resolved to staging needs no more: lowering picks a staging buffer
//     only for the compute phases after its exchange up to and including `live_until`.
//
// An empty lifetime (live_from >= live_until) overlaps nothing and is live in no phase. The check
// does not look at kernel arguments, shapes or metadata, nor at whether a tensor is written before
// it is read.
// It runs in O(n log n) in the number of allocations plus the number of overlapping aliases.
#pragma once

#include <expected>

#include "vek/compiler/error.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

[[nodiscard]] std::expected<void, CompileError> check_schedule(const Schedule& schedule);

}  // namespace vek::compiler
