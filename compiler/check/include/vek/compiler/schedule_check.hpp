// A second pair of eyes on any schedule: checks what its records promise.
//
// `check_schedule` returns the first violation it finds as `CompileError::Graph`, with a message
// that names the tile, the tensors, the byte ranges and the phases involved, or success. It is
// meant to run after every planner and append operation, like a verifier after a compiler pass:
//
//   if (auto checked = vek::compiler::check_schedule(schedule); !checked) report(checked.error());
//
// The promise: every schedule it accepts lowers (`lower_exchanges`, `lower_tile_programs`) on any
// topology with at least its tile count, and no access reads bytes that another live tensor holds.
// What it checks, in this order:
//  1. every allocation: its tile is below `tile_count`, its region ends within the tile's SRAM
//     (at or below 0xe8000), and
//     staging lies inside the exchange window [0x50000, 0x58000) and names an exchange phase;
//  2. on each tile, two allocations that hold their bytes in a common phase share no byte, unless
//     one lies wholly inside the other or both lie wholly inside a third allocation that holds its
//     bytes whenever both do (views of the same storage); two staging buffers of one exchange phase
//     never share a byte. An allocation holds its bytes over its lifetime [live_from, live_until);
//     staging also in phase `live_until`, which may still read it, so a command's output placed
//     over a staged input it reads is rejected;
//  3. every exchange phase: its transfers pass `validate_transfers`, name tiles below `tile_count`,
//     move whole 4-byte words and at most 4148 words (16592 bytes, one transfer's limit), and have a
//     source allocation and a staging allocation for the phase at least as large as the transfer,
//     both at 4-byte aligned addresses, the bytes sent ending at or below 0xe8000 (the end of the
//     tile's SRAM); a relay (a copy staged in the phase and sent on in it) is
//     delivered by a send of the same phase, and the phase's sends can be ordered so that every
//     relay runs after the send that delivers it (no cycle), decided as lowering decides it;
//  4. every compute command: its tile is below `tile_count`, its output has a home allocation on
//     the tile and every input resolves as lowering resolves it;
//  5. with 3 and 4, phase by phase, liveness: the storage lowering picks for each access is live
//     in the phase that makes it
//     (live_from <= phase < live_until), so no other allocation may hold those bytes then. That is
//     the source a transfer sends from and the staging it receives into, in its exchange phase, and
//     the home allocation a command writes and the home allocations its inputs resolve to, in its
//     compute phase. An input resolved to staging needs no more: lowering picks a staging buffer
//     only for the compute phases after its exchange up to and including `live_until`.
// The form that takes a topology also requires `tile_count` to be at most the topology's.
//
// An empty lifetime (live_from >= live_until) overlaps nothing and is live in no phase. The check
// does not look at kernel arguments, shapes or metadata, nor at whether a tensor is written before
// it is read.
// It runs in O((n + a) log n) for n allocations of which a pairs hold common bytes in a common
// phase (views of one storage), plus, for each such pair that does not nest, a look through the
// allocations holding one of the two; bytes reused phase after phase cost nothing more. A phase
// with relays also costs one colouring of its sends.
#pragma once

#include <expected>

#include "vek/compiler/error.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::compiler {

// Returns the first violation as `CompileError::Graph`, or success.
[[nodiscard]] std::expected<void, CompileError> check_schedule(const Schedule& schedule);

// As above, and first fails when the schedule spans more tiles than `topology` has.
[[nodiscard]] std::expected<void, CompileError> check_schedule(const Schedule& schedule,
                                                               const exchange::Topology& topology);

}  // namespace vek::compiler
